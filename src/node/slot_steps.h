#pragma once
// The consensus steps of one handled slot, in the order the slot scheduler runs them.

#include <boost/asio/awaitable.hpp>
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

// After the slot's execution: the transactions of this node's own vertices that no list run here has
// run kRequeueAfterSlots slots after their vertex (OwnVertexTransactions), and whose sender has not
// used their nonce, go into the mempool again for the next vertex.
boost::asio::awaitable<void> requeue_unexecuted_step(NodeContext ctx, uint64_t slot);

// The transactions that execute as the slot's own commit: those of the committed anchor whose slot it
// is (the anchor of round slot - 1), empty when there is none. What the slot's block carries.
std::vector<core::Transaction> own_slot_transactions(std::vector<consensus::CommittedAnchor> committed,
                                                     uint64_t slot);

// On the node's leader slots: the block (PoH hash chained from the tip, ZK-Burn proof, signature),
// the new chain tip, its broadcast and the node's own finality vote. No block when the signing
// record refuses the slot.
boost::asio::awaitable<void> block_production_step(NodeContext ctx, core::Ed25519Keypair identity,
                                                   uint64_t slot, std::vector<core::Transaction> commit_list);

}  // namespace vorn::node
