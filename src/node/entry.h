#pragma once
// The process entry of vorn-node: signals, runtime, logging, command line, dispatch, exit status.
//
// Exit statuses: 0 after a successful subcommand or requested help; 1 after a subcommand error,
// written to standard error as "Error: " and its text; 2 after a command-line error (or no
// arguments). A bad VORN_WORKER_THREADS value or a runtime that cannot be built stops the process
// abnormally with a message. Whatever ends the process (a subcommand's end, a failed start step,
// a fatal stop, an exception nothing catches, a termination signal), the log lines written before
// are on standard output first; only SIGKILL and a crash inside the process lose them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace vorn::node {

int node_main(int argc, char** argv);

// What standard error shows for a failed subcommand: "Error: " and the text, then a line feed.
std::string error_report(const Error& error);

// Ends the process from any thread as a failed subcommand ends it: the log lines written so far
// flushed to standard output, then `error_report(error)` on standard error, exit status 1. No other
// task runs on and no destructor runs.
[[noreturn]] void exit_with_error(const Error& error);

// The allocator keeps at most kMallocArenas arenas unless MALLOC_ARENA_MAX says otherwise (glibc;
// elsewhere nothing changes). Its default, eight per core, lets every worker and blocking-pool
// thread fill an arena of its own: the freed memory stays spread over them and the resident set
// keeps creeping up under steady traffic while what the node holds stays level. With two arenas
// it stays level too, at the same throughput. Called first in `node_main`, before any thread.
inline constexpr int kMallocArenas = 2;
void bound_malloc_arenas();

// Hands the allocator's free pages back to the system (glibc's malloc_trim; elsewhere nothing). The
// allocator keeps what a burst of traffic freed as its own, so without this the resident set stays
// at the burst's high-water mark long after what the node holds has gone back down. The slot
// scheduler calls it every kReturnFreeMemorySlots handled slots; it takes a few milliseconds.
inline constexpr uint64_t kReturnFreeMemorySlots = 250;
void return_free_memory();

// Makes the termination signals from outside (SIGHUP, SIGINT, SIGQUIT, SIGTERM; those the process
// does not ignore) end the process as their default action does, but only after the log lines
// written before them are flushed to standard output (waiting at most `kSignalFlushLimit` for a
// reader that stopped reading). They are blocked in the calling thread, and so in every thread
// started after it, and taken by a thread of its own. Call before any other thread is started.
inline constexpr std::chrono::milliseconds kSignalFlushLimit{2000};
void flush_log_on_termination_signals();

// Work to do when a termination signal arrives, before the log is flushed and the process ends (the
// node writes out what it accepted and has not executed): at most one hook, set once the node runs;
// it runs on the signal's thread and bounds its own wait by kStopHookLimit.
inline constexpr std::chrono::milliseconds kStopHookLimit{3000};
void set_stop_hook(std::function<void()> hook);

}  // namespace vorn::node
