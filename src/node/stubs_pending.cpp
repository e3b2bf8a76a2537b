// Steps whose full form is still being written: each does the least that keeps the node running.
#include <boost/asio/use_awaitable.hpp>

#include "node/api_handlers.h"
#include "node/http/api.h"
#include "node/inbound.h"

namespace vorn::node {

boost::asio::awaitable<void> handle_p2p_message(NodeContext, p2p::NetworkMessage, p2p::SocketAddress,
                                                core::Ed25519Keypair) {
    co_return;
}

}  // namespace vorn::node
