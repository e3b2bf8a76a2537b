/*
 * Sizes and runs the worker pool: worker_count turns the override text into a thread count, the
 * constructor starts that many threads on one io_context, and the work guard keeps idle workers
 * inside run() until shutdown.
 */
#include "node/runtime.h"

#include <sched.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/codec.h"
#include "core/decimal.h"

namespace vorn::node {

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    // Reached when the affinity call fails, for example when the kernel's mask does not fit in
    // cpu_set_t; hardware_concurrency may itself return 0, hence the floor of 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

std::expected<std::size_t, std::string> worker_count(const char* setting) {
    if (setting == nullptr) return available_processors();
    const std::string_view value(setting);
    if (!core::utf8_error(value).empty())
        return std::unexpected(fmt::format("\"{}\" must be valid unicode", kWorkerThreadsVariable));
    const auto n = core::parse_decimal<std::size_t>(value);
    if (!n)
        return std::unexpected(fmt::format("\"{}\" must be a whole number, error: {}, value: {}",
                                           kWorkerThreadsVariable, core::decimal_error_text(n.error()),
                                           value));
    if (*n == 0) return std::unexpected(fmt::format("\"{}\" cannot be set to 0", kWorkerThreadsVariable));
    return *n;
}

Runtime::Runtime(std::size_t workers)
    : io_(static_cast<int>(std::min<std::size_t>(workers, 1u << 30))), work_(io_.get_executor()) {
    try {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread terminates the process, so the threads already started are joined first.
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace vorn::node
