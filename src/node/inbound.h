#pragma once
// The handler of one application message from a peer (transactions, blocks, vertices, strategy
// signals, agent messages, DKG shares, finality votes).

#include <boost/asio/awaitable.hpp>

#include "core/hash.h"
#include "node/context.h"
#include "p2p/message.h"

namespace vorn::node {

boost::asio::awaitable<void> handle_p2p_message(NodeContext ctx, p2p::NetworkMessage message,
                                                p2p::SocketAddress from, core::Ed25519Keypair identity);

}  // namespace vorn::node
