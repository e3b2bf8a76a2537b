#pragma once
// The network tasks of the layer on the caller's io_context: connections (one reader and one writer
// each, serialized on a strand of their own), the listener, broadcast and the start of the tasks.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/state.h"

namespace vorn::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

SocketAddress to_socket_address(const tcp::endpoint& ep);
tcp::endpoint to_endpoint(const SocketAddress& a);

// Registers a connected stream under `remote` and starts its reader and writer; returns at once.
// `remote` is the peer's source address for an accepted stream, the dialled address otherwise.
// The first frames on the stream are this node's freshly signed `HandshakeIdent` (when the options
// carry an identity) and a `GetPeers` request.
void spawn_peer_connection(tcp::socket socket, const SocketAddress& remote, ConnectionType direction,
                           const P2pState& handles);

// Binds `local_addr`, accepts connections within the admission limits and hands each to
// `spawn_peer_connection`. Ends only when binding fails.
asio::awaitable<void> p2p_listener_task(P2pState handles);

// The admission limits as the table stands: fewer than 8 inbound entries, and unless `local` is a
// loopback address, fewer than 3 IPv4 entries in an IPv4 peer's /24 network. A refusal is logged.
bool admit_inbound(const PeerTable& table, const SocketAddress& local, const SocketAddress& peer);

// Spawns the listener and the discovery loops on `ex`; returns at once.
void p2p_start(const std::shared_ptr<P2pState>& state, const asio::any_io_executor& ex);

// Puts one message into a peer's queue, waiting at most the configured send bound. A put that gives
// up counts against the peer; enough in a row disconnect it. A gossiped transaction is never waited
// for: it goes in only within the transactions' share of the queue (state.h) and is dropped
// otherwise, counting nothing against the peer. True when the message was queued.
asio::awaitable<bool> send_to_peer(PeerEntry entry, SocketAddress addr, NetworkMessage message,
                                   std::shared_ptr<const P2pOptions> options);

// Sends a copy of `message` to every peer in the table at the start (relay: all but `except`).
// Peers with room get their copy at once; peers whose queue is full are waited for together,
// at most the send bound in all, so a stalled peer delays no other peer and the whole call is
// bounded; a gossiped transaction is shed where it finds no room (as in send_to_peer). Never fails.
asio::awaitable<void> p2p_broadcast(P2pState state, NetworkMessage message);
asio::awaitable<void> p2p_relay(P2pState state, NetworkMessage message, SocketAddress except);

// One message to the peer under `to`; false when it has no entry or the put failed.
asio::awaitable<bool> p2p_send_to(P2pState state, SocketAddress to, NetworkMessage message);

// The stem route: one peer chosen uniformly at random (never `except`). Shed: the chosen peer's
// queue had no room for a transaction.
struct StemOutcome {
    enum class Kind { Sent, Failed, NoPeers, Shed } kind = Kind::NoPeers;
    std::optional<SocketAddress> peer;
};
asio::awaitable<StemOutcome> p2p_stem(P2pState state, NetworkMessage message,
                                      std::optional<SocketAddress> except = std::nullopt);

// Log lines of the stem route, for its callers.
void log_stem_routed(const SocketAddress& peer);
void log_stem_send_failed(const SocketAddress& peer);
void log_stem_no_peers();
void log_stem_forwarded(const SocketAddress& peer);
void log_stem_path_ended();

}  // namespace vorn::p2p
