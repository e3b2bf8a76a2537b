#pragma once
// The handler of one application message from a peer (transactions, blocks, vertices, strategy
// signals, agent messages, DKG shares, finality votes).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/hash.h"
#include "node/context.h"
#include "p2p/message.h"
#include "p2p/state.h"

namespace vorn::node {

// At most this many gossiped transactions are handled at once. Under load a transaction beyond
// them is dropped on arrival (shed), while blocks, vertices, votes and the rest are always handled.
inline constexpr size_t kMaxTransactionTasks = 16384;

// Starts the handler of one inbound message on `ex` (a gossiped transaction only within
// kMaxTransactionTasks); returns at once. False when the message was shed.
bool spawn_p2p_message(const boost::asio::any_io_executor& ex, NodeContext ctx, p2p::InboundMessage inbound,
                       const core::Ed25519Keypair& identity);

boost::asio::awaitable<void> handle_p2p_message(NodeContext ctx, p2p::NetworkMessage message,
                                                p2p::SocketAddress from, core::Ed25519Keypair identity);

}  // namespace vorn::node
