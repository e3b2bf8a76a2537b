#pragma once
// The two long-lived tasks of one connection. Both run on the connection's strand, so only one of
// them touches the socket at a time; the reader only reads, the writer only writes.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/state.h"

namespace vorn::p2p {

// Reads frames until the stream ends or a rule ends the connection, handles maintenance messages,
// checks gossip, forwards application messages to the node; at the end removes its own entry.
// `link` is the connection's own, the one in its table entry.
boost::asio::awaitable<void> peer_reader_task(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                              SocketAddress remote, P2pState handles,
                                              std::shared_ptr<PeerLink> link);

// Writes every queued message as one frame; ends on a write failure or when the queue is closed
// and drained, then shuts down the sending direction. Messages already queued behind the one it
// waited for (at most kWriteBatchMessages, until kWriteBatchBytes of payload) go out in the same
// write, in queue order.
inline constexpr size_t kWriteBatchMessages = 256;
inline constexpr size_t kWriteBatchBytes = 1 << 20;
boost::asio::awaitable<void> peer_writer_task(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                              PeerReceiver queue, SocketAddress remote,
                                              std::shared_ptr<const P2pOptions> options);

}  // namespace vorn::p2p
