/*
 * Starts a child with fork and execve, gathers its two output streams through pipes and reaps it.
 * The argument and environment arrays are built first; then one poll loop drains both pipes until
 * they reach end of file, or the deadline or a poll error cuts it short, and the child is waited
 * for last. Reading both streams together keeps a child from blocking on one full pipe while the
 * parent waits on the other.
 */
#include "node/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace vorn::test {
namespace {

// Changed names are left out of the copy before their new values are appended, so an old value
// cannot stand beside the new one. The name ends at the first '=': `A=b=c` is `A`.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// The pointers refer into `strings`, which must outlive them unchanged; execve needs the closing
// null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ProcessResult result;
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(options.env);
    // Everything the child needs is prepared before fork.
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    if (options.stdout_unread) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const pid_t pid = fork();
    // Close-on-exec drops the original pipe ends at execve, while the copies made by dup2 stay
    // open. _exit does not run the exit handlers inherited from the parent.
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = out_pipe[0] >= 0 ? 2 : 1;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll ignores negative descriptors, so a finished stream can keep its place in the array.
        const int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
                // The condition gets all output so far, so a text split over two reads is still
                // found. Reading goes on after the signal.
                if (i == 0 && !result.stopped && options.stop_when && options.stop_when(result.out)) {
                    result.stopped = true;
                    kill(pid, options.stop_signal);
                }
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace vorn::test
