#include "node/entry.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "node/ceremony_cmd.h"
#include "node/cli.h"
#include "node/run.h"
#include "node/runtime.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;

[[noreturn]] void stop_process(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void write_all(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

// How the root task ended: the parser's own exit, or the subcommand's result.
struct Outcome {
    std::optional<int> parser_status;
    Status result;
};

asio::awaitable<Status> dispatch(Command command) {
    // (Results of co_await are kept in named locals: GCC 12 mishandles temporaries that hold them.)
    if (auto* args = std::get_if<Args>(&command)) {
        Status result = co_await run_node(std::move(*args));
        co_return result;
    }
    if (auto* mpc = std::get_if<MpcArgs>(&command)) {
        log::info(log::target::node, "[MPC] Starting Phase-2 contribution as '{}'", mpc->contributor);
        log::info(log::target::node, "[MPC] Setup file: {}", mpc->setup_path);
        co_return mpc_contribute_command(std::move(*mpc));
    }
    co_return mpc_verify_command(std::move(std::get<MpcVerifyArgs>(command)));
}

// The root task: logging first, then the command line, then the chosen subcommand.
asio::awaitable<Outcome> cli_main(std::vector<std::string> args) {
    log::init_from_env();
    ParseResult parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_all(exit->to_stdout ? stdout : stderr, exit->text);
        co_return Outcome{exit->status, {}};
    }
    Status result = co_await dispatch(std::move(std::get<Command>(parsed)));
    co_return Outcome{std::nullopt, std::move(result)};
}

// Flushes the log output, waiting at most `limit`: a reader that no longer reads standard output
// must not keep the process from ending.
void flush_log_within(std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto flushed = done->get_future();
    std::thread([done] {
        log::flush();
        done->set_value();
    }).detach();
    flushed.wait_for(limit);
}

std::terminate_handler g_default_terminate = nullptr;

// An exception that nothing catches ends the process as before, after the log lines written so far.
[[noreturn]] void terminate_after_flush() {
    log::flush();
    if (g_default_terminate) g_default_terminate();
    std::abort();
}

}  // namespace

std::string error_report(const Error& error) {
    return "Error: " + error.message + "\n";
}

void exit_with_error(const Error& error) {
    log::flush();
    write_all(stderr, error_report(error));
    // Not exit(): the other tasks keep running on the runtime's threads while static objects would
    // be torn down under them.
    ::_exit(1);
}

namespace {
std::mutex g_stop_hook_mutex;
std::function<void()> g_stop_hook;
}  // namespace

void set_stop_hook(std::function<void()> hook) {
    std::lock_guard lk(g_stop_hook_mutex);
    g_stop_hook = std::move(hook);
}

void flush_log_on_termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        // An ignored signal stays ignored (a blocked one would be queued for the waiting thread).
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        std::function<void()> hook;
        {
            std::lock_guard lk(g_stop_hook_mutex);
            hook = g_stop_hook;
        }
        if (hook) hook();
        flush_log_within(kSignalFlushLimit);
        // The signal's default action ends the process, so that its parent sees the signal.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::signal(sig, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

void bound_malloc_arenas() {
#ifdef M_ARENA_MAX
    if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) return;
    mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

int node_main(int argc, char** argv) {
    bound_malloc_arenas();
    std::signal(SIGPIPE, SIG_IGN);
    flush_log_on_termination_signals();
    g_default_terminate = std::set_terminate(terminate_after_flush);

    auto workers = worker_count(std::getenv(kWorkerThreadsVariable));
    if (!workers) stop_process(workers.error());
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(*workers);
    } catch (const std::exception&) {
        stop_process("Failed building the Runtime");
    }

    Outcome outcome = runtime->block_on(cli_main(std::vector<std::string>(argv + 1, argv + argc)));
    runtime->shutdown();

    log::flush();
    if (outcome.parser_status) return *outcome.parser_status;
    if (outcome.result) return 0;
    write_all(stderr, error_report(outcome.result.error()));
    return 1;
}

}  // namespace vorn::node
