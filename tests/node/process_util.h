#pragma once
// Runs a program as a child process and collects what it printed and how it ended (tests only).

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
};

// The environment of the child: the parent's, with each named variable set to its value or, for
// nullopt, removed.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` with `args` (without the program name), standard input closed. A child that is
// still running after `timeout_ms` is killed.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const EnvChanges& env = {}, int timeout_ms = 60000);

}  // namespace vorn::test
