#include "p2p/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "p2p/error_text.h"
#include "p2p/gossip_check.h"
#include "p2p/net.h"

namespace vorn::p2p {
namespace {

std::atomic<uint64_t> g_next_connection_id{1};

}  // namespace

SocketAddress to_socket_address(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) return SocketAddress::v4(addr.to_v4().to_bytes(), ep.port());
    return SocketAddress::v6(addr.to_v6().to_bytes(), ep.port());
}

tcp::endpoint to_endpoint(const SocketAddress& a) {
    if (a.is_v4()) return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
    return {asio::ip::address_v6(a.ip), a.port};
}

void spawn_peer_connection(tcp::socket socket, const SocketAddress& remote, ConnectionType direction,
                           const P2pState& handles) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = asio::make_strand(socket.get_executor());
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    const uint64_t id = g_next_connection_id.fetch_add(1);

    auto link = std::make_shared<PeerLink>(id, [weak = std::weak_ptr<tcp::socket>(sock), strand] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock()) {
                boost::system::error_code ec;
                s->shutdown(tcp::socket::shutdown_both, ec);
                s->close(ec);
            }
        });
    });

    // The queue is filled before the entry becomes visible, so nothing another task sends can go
    // ahead of this node's own handshake and the `GetPeers` request.
    auto [tx, rx] = make_peer_queue(*handles.options);
    if (handles.options->identity) {
        PeerPayload hs = encode_for_peers(make_handshake(*handles.options->identity));
        tx.try_send(hs);
    }
    PeerPayload get_peers = encode_for_peers(GetPeers{});
    tx.try_send(get_peers);

    PeerEntry entry;
    entry.sender = std::move(tx);
    entry.direction = direction;
    entry.link = link;
    handles.peer_table->insert(remote, std::move(entry));
    handles.peer_scores->set(remote, kInitialPeerScore);

    asio::co_spawn(strand, peer_reader_task(sock, remote, handles, std::move(link)), asio::detached);
    asio::co_spawn(strand, peer_writer_task(sock, std::move(rx), remote, handles.options), asio::detached);
}

asio::awaitable<void> peer_writer_task(std::shared_ptr<tcp::socket> socket, PeerReceiver queue,
                                       SocketAddress remote, std::shared_ptr<const P2pOptions> options) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The frames of one write: the message the writer waited for and those already queued behind
    // it, up to the batch bounds, in queue order. One system call and one timer per batch instead of
    // per message; the bytes on the wire are the same.
    std::vector<std::array<uint8_t, 4>> headers;
    std::vector<PeerPayload> payloads;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        auto payload = co_await queue.receive();
        if (!payload) break;
        headers.clear();
        payloads.clear();
        size_t batch_bytes = 0;
        std::optional<Error> failed;
        while (payload) {
            auto header = frame_header((*payload)->size());
            if (!header) {
                failed = header.error();
                break;
            }
            batch_bytes += (*payload)->size();
            headers.push_back(*header);
            payloads.push_back(std::move(*payload));
            if (payloads.size() >= kWriteBatchMessages || batch_bytes >= kWriteBatchBytes) break;
            payload = queue.try_receive();
        }
        if (!payloads.empty()) {
            buffers.clear();
            for (size_t i = 0; i < payloads.size(); ++i) {
                buffers.push_back(asio::buffer(headers[i]));
                buffers.push_back(asio::buffer(*payloads[i]));
            }
            timer.expires_after(options->write_timeout);
            auto r = co_await (asio::async_write(*socket, buffers, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) {
                log::warn(log::target::p2p, "P2P failed to write message to peer {}: {}", remote,
                          "timed out writing frame to transport");
                break;
            }
            if (auto [ec, n] = std::get<0>(r); ec) {
                log::warn(log::target::p2p, "P2P failed to write message to peer {}: {}", remote,
                          error_text(ec));
                break;
            }
        }
        // A message too large for a frame: what was queued before it is written, then the writer ends.
        if (failed) {
            log::warn(log::target::p2p, "P2P failed to write message to peer {}: {}", remote,
                      failed->message);
            break;
        }
    }
    // Later sends to this peer fail at once; the peer sees the end of our stream.
    queue.close();
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace vorn::p2p
