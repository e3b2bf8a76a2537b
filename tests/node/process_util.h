#pragma once
// Runs a program as a child process and collects what it printed and how it ended (tests only).

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct ProcessResult {
    std::string out;     // standard output
    std::string err;     // standard error
    int exit_code = -1;  // -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool timed_out = false;
    bool stopped = false;  // sent `stop_signal` because `stop_when` held
};

// The environment of the child: the parent's, with each named variable set to its value or, for
// nullopt, removed.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
    EnvChanges env;
    int timeout_ms = 60000;  // a child still running then is killed
    // When set, the child is sent `stop_signal` as soon as its standard output so far satisfies it:
    // a wait for what a long-running program prints, bounded by `timeout_ms`.
    std::function<bool(const std::string& out)> stop_when;
    int stop_signal = SIGKILL;
    // Standard output is a pipe that nobody reads: its read end is closed before the child starts,
    // so every write to it fails (or raises SIGPIPE).
    bool stdout_unread = false;
};

// Runs `program` with `args` (without the program name), standard input from /dev/null.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace vorn::test
