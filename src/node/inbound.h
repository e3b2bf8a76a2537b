#pragma once
// The handler of one application message from a peer (transactions, blocks, vertices, strategy
// signals, agent messages, DKG shares, finality votes).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "core/hash.h"
#include "node/context.h"
#include "p2p/message.h"
#include "p2p/state.h"

namespace vorn::node {

// At most this many gossiped transactions are handled at once. Under load a transaction beyond
// them is dropped on arrival (shed), while blocks, vertices, votes and the rest are always handled.
inline constexpr size_t kMaxTransactionTasks = 16384;

// Gossiped transactions that arrived together are handled by one task, up to this many: one ledger
// read and one mempool lock for all of them instead of one each.
inline constexpr size_t kTransactionBatch = 256;

// Starts the handlers of inbound messages on `ex`, in order, and returns at once: each message other
// than a gossiped transaction gets a task of its own; gossiped transactions, taken only within
// kMaxTransactionTasks, go to tasks of up to kTransactionBatch. Returns how many were shed.
size_t spawn_p2p_messages(const boost::asio::any_io_executor& ex, const NodeContext& ctx,
                          std::vector<p2p::InboundMessage> inbound, const core::Ed25519Keypair& identity);

// The gossiped transactions of `batch` (other messages in it are passed over), each handled as
// handle_p2p_message handles it alone: stale or keyless ones dropped, the rest queued once per node
// in batch order (one log line each), then each sent on once per node.
boost::asio::awaitable<void> handle_gossip_transactions(NodeContext ctx,
                                                        std::vector<p2p::InboundMessage> batch);

boost::asio::awaitable<void> handle_p2p_message(NodeContext ctx, p2p::NetworkMessage message,
                                                p2p::SocketAddress from, core::Ed25519Keypair identity);

}  // namespace vorn::node
