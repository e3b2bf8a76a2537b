#pragma once
// The process entry of vorn-node: signals, runtime, logging, command line, dispatch, exit status.
//
// Exit statuses: 0 after a successful subcommand or requested help; 1 after a subcommand error,
// written to standard error as "Error: " and its text; 2 after a command-line error (or no
// arguments). A bad VORN_WORKER_THREADS value or a runtime that cannot be built stops the process
// abnormally with a message.

#include <string>

#include "core/error.h"

namespace vorn::node {

int node_main(int argc, char** argv);

// What standard error shows for a failed subcommand: "Error: " and the text, then a line feed.
std::string error_report(const Error& error);

}  // namespace vorn::node
