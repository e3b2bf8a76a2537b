#pragma once
// What a failed ledger commit does to the node. A commit makes a slot's state durable; a node that
// went on after a failed one would build blocks on, vote for and announce state that a restart
// loses. So the node stops at once, at its last durable slot, and resumes from it when it is
// started again once the cause (a full disk, for example) is mended. The store keeps the keys of
// a failed append dirty, so nothing is lost while the process still runs either.

#include <cstdint>

#include "core/error.h"

namespace vorn::node {

// Logs "[VornDb Error] Failed to commit slot {}: {}" at ERROR, writes a line beginning "FATAL: "
// that names the slot and the cause to standard error, and ends the process with status 1 at once:
// no other task runs on and no destructor runs. Callable from any task.
[[noreturn]] void stop_after_failed_commit(uint64_t slot, const Error& error);

}  // namespace vorn::node
