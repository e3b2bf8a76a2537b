#pragma once
// The consensus steps of one handled slot, in the order the slot scheduler runs them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

#include "consensus/distributed_dag.h"
#include "core/hash.h"
#include "core/records.h"
#include "node/context.h"

namespace vorn::node {

// Drains the DAG mempool into the node's own signed vertex for round = slot, inserts it and
// spawns its broadcast; an equivocation found on insertion queues a slashing transaction. Nothing
// (not even the drain) when the signing record refuses the round.
boost::asio::awaitable<void> own_vertex_step(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot);

// The DAG commit rule for every anchor round the slot may decide that this node has not decided yet
// (the rounds of the slots it skipped included): the committed anchors in commit order, each with
// the transactions of its newly committed vertices.
boost::asio::awaitable<std::vector<consensus::CommittedAnchor>> dag_commit_step(NodeContext ctx,
                                                                                uint64_t slot);

// Records the slot's committed lists, as execution took them, in the chain record (the lists the
// node's blocks carry and peers' blocks are compared with), and compares the blocks that waited
// for them; logs a list that no block can carry and what the comparisons found.
boost::asio::awaitable<void> record_committed_lists(NodeContext ctx,
                                                    std::vector<consensus::CommittedAnchor> committed);

// After the slot's execution: the transactions of this node's own vertices that no list run here has
// run kRequeueAfterSlots slots after their vertex (OwnVertexTransactions), and whose sender has not
// used their nonce, go into the mempool again for the next vertex.
boost::asio::awaitable<void> requeue_unexecuted_step(NodeContext ctx, uint64_t slot);

// How long a leader waits for the block of the slot before its own: kPreviousBlockWait for each
// block missing between its tip and its slot, at most kPreviousBlocksAwaited of them; and how often
// it looks.
inline constexpr std::chrono::milliseconds kPreviousBlockWait{800};
inline constexpr uint64_t kPreviousBlocksAwaited = 4;
inline constexpr std::chrono::milliseconds kPreviousBlockPoll{10};

// On the node's leader slots: the block (PoH hash chained from the tip; the committed lists that
// the tip's chain does not carry yet, in commit order, whole, as many as fit one peer frame; ZK-Burn
// proof; signature), the new chain tip, its broadcast and the node's own finality vote. When
// another validator leads the slot before and its block has not arrived, a task of its own waits for
// it (as above) and then makes the block on the tip it holds, while this step returns at once. No
// block when the signing record refuses the slot.
boost::asio::awaitable<void> block_production_step(NodeContext ctx, core::Ed25519Keypair identity,
                                                   uint64_t slot);

}  // namespace vorn::node
