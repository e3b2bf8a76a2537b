#pragma once
// The slot scheduler: every 50 ms it reads the Proof of History tick count and runs the per-slot
// steps once for each newly begun slot. Missed slots get no vertex, execution of their own or block;
// the commit step of the next handled slot decides their anchors.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/hash.h"
#include "node/context.h"

namespace vorn::node {

inline constexpr std::chrono::milliseconds SLOT_POLL_MS{50};

// The steps of one slot, in order: own vertex, commit step, execution and ledger commit, snapshot,
// executed slot, the committed lists recorded (as they ran) for blocks, leader check and block
// production, the own vertices' transactions that no list ran queued again, and every
// kReturnFreeMemorySlots slots the allocator's free pages handed back (entry.h). Until the node has
// caught up with its peers (catch_up.h): no own vertex and no block, and the commit step only when
// the catch-up lets it run.
boost::asio::awaitable<void> handle_slot(NodeContext ctx, const core::Ed25519Keypair& identity, uint64_t slot,
                                         const std::string& data_dir);

boost::asio::awaitable<void> slot_scheduler_task(NodeContext ctx, core::Ed25519Keypair identity,
                                                 std::string data_dir);

}  // namespace vorn::node
