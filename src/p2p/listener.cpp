/*
 * Accepts inbound TCP connections and hands the admitted ones to the peer code. `p2p_start`
 * launches one coroutine that binds, publishes the bound port and then loops over accepts. An
 * accepted socket passes the ban list, then the inbound and subnet limits, and is then moved into
 * `spawn_peer_connection`; a refused one is closed and the loop goes on. Accept errors slow the
 * loop down but do not end it.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "p2p/error_text.h"
#include "p2p/net.h"

namespace vorn::p2p {
namespace {

constexpr auto kTarget = log::target::p2p;

// Null when binding fails (logged).
std::unique_ptr<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const SocketAddress& local) {
    auto acceptor = std::make_unique<tcp::acceptor>(ex);
    const auto endpoint = to_endpoint(local);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // Must come before bind to have effect: it lets a restarted node take its port again while old
    // connections still linger. Each step runs only if the earlier ones succeeded, so `ec` holds
    // the first failure.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log::error(kTarget, "P2P failed to bind listener on {}: {}", local, error_text(ec));
        return nullptr;
    }
    return acceptor;
}

}  // namespace

bool admit_inbound(const PeerTable& table, const SocketAddress& local, const SocketAddress& peer) {
    // The candidate is not yet in the table when this runs, so reaching the limit is already a
    // refusal.
    if (table.count(ConnectionType::Inbound) >= kMaxInboundPeers) {
        log::warn(kTarget, "P2P connection rejected: max inbound limit ({}) reached. Peer: {}",
                  kMaxInboundPeers, peer);
        return false;
    }
    // The subnet limit covers IPv4 peers only, and is off when the node listens on loopback, where
    // many local nodes would share one subnet.
    if (peer.is_v4() && !local.is_loopback() && table.count_subnet(peer) >= kMaxPeersPerSubnet) {
        log::warn(kTarget,
                  "P2P connection rejected: IP subnet limit (max 3) reached for [{}, {}, {}]. Peer: {}",
                  peer.ip[0], peer.ip[1], peer.ip[2], peer);
        return false;
    }
    return true;
}

asio::awaitable<void> p2p_listener_task(P2pState h) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, h.local_addr);
    // Without a listener this task just ends; the discovery hooks are started separately, so the
    // node can still dial out.
    if (!acceptor) co_return;
    boost::system::error_code ec;
    // With a configured port of 0 the system picks one, so the real port is read back from the
    // socket. The log line below still shows the configured address.
    h.listen_port->store(acceptor->local_endpoint(ec).port());
    log::info(kTarget, "P2P gossip network server listening on TCP {}", h.local_addr);

    asio::steady_timer pause(ex);
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto [accept_ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            log::warn(kTarget, "P2P failed to accept peer connection: {}", error_text(accept_ec));
            // Back off (descriptor exhaustion would otherwise spin).
            backoff = backoff.count() == 0 ? h.options->accept_backoff
                                           : std::min(backoff * 2, h.options->accept_backoff_max);
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // One successful accept ends the run of failures, even if that peer is then refused.
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code peer_ec;
        const auto endpoint = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone already; the socket closes here
        const auto peer = to_socket_address(endpoint);
        if (h.bans->banned(peer)) {
            log::warn(kTarget, "P2P connection rejected: address is banned. Peer: {}", peer);
            socket.close(peer_ec);
            continue;
        }
        if (!admit_inbound(*h.peer_table, h.local_addr, peer)) {
            socket.close(peer_ec);
            continue;
        }
        log::info(kTarget, "P2P accepted incoming peer connection from {}", peer);
        spawn_peer_connection(std::move(socket), peer, ConnectionType::Inbound, h);
    }
}

void p2p_start(const std::shared_ptr<P2pState>& state, const asio::any_io_executor& ex) {
    // The coroutine takes the state by value, so it works on its own copy and does not depend on
    // the caller's pointer. It is detached: a failed bind is logged but not reported to the
    // caller.
    asio::co_spawn(ex, p2p_listener_task(*state), asio::detached);
    if (state->options->hooks.start) state->options->hooks.start(*state, ex);
}

}  // namespace vorn::p2p
