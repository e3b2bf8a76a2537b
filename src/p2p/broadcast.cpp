/*
 * Puts messages into the outgoing queues of one peer, a randomly picked peer or every listed peer;
 * the sockets are not touched here, so a message reported as sent has only been queued. Sheddable
 * messages go through shed_put, which never waits. The others may wait up to send_timeout for
 * room, and a wait that runs out adds a strike to the peer's link, which a later successful put
 * clears. Broadcast, relay and stem choose from a snapshot of the peer table, so they hold their
 * own list while a send is suspended.
 */
#include <random>

#include "core/hash.h"
#include "core/log.h"
#include "p2p/net.h"

namespace vorn::p2p {
namespace {

constexpr auto kTarget = log::target::p2p;

// A put that gave up: enough of them in a row mark the peer as stalled and disconnect it.
void count_stalled_put(const PeerEntry& entry, const SocketAddress& addr, const P2pOptions& options) {
    if (!entry.link) return;
    // Compared for equality, so counts past the limit neither log nor disconnect again.
    if (entry.link->strike() == options.stall_strikes) {
        log::warn(kTarget, "P2P peer {} stopped reading ({} sends timed out) — disconnecting", addr,
                  options.stall_strikes);
        entry.link->disconnect();
    }
}

std::mt19937_64& rng() {
    // One generator per thread, seeded at its first use there, so no lock is needed. Do not keep
    // the reference across a co_await: the coroutine may resume on another thread.
    thread_local std::mt19937_64 gen = [] {
        std::array<uint8_t, 8> seed{};
        core::random_bytes(seed);
        uint64_t s = 0;
        for (uint8_t b : seed) s = (s << 8) | b;
        return std::mt19937_64(s);
    }();
    return gen;
}

// A gossiped transaction into the peer's queue within the transactions' share, never waiting; a
// put that finds no room drops the copy and counts nothing against the peer.
SendStatus shed_put(const PeerEntry& entry, const PeerPayload& payload, const P2pOptions& options) {
    // Copies the handle and not the encoded bytes; the caller's payload stays usable for the next
    // peer.
    PeerPayload copy = payload;
    const SendStatus status = entry.sender.try_send_within(copy, kPeerQueueTransactionShare,
                                                           transaction_byte_share(options.peer_queue_bytes));
    if (status == SendStatus::Sent && entry.link) entry.link->clear_strikes();
    return status;
}

// The message to every listed peer (one encoding, shared by all their queues): first without
// waiting, then the peers whose queue was full, all sharing one deadline. Sheddable messages are
// never waited for.
asio::awaitable<void> fan_out(std::vector<std::pair<SocketAddress, PeerEntry>> peers, NetworkMessage message,
                              std::shared_ptr<const P2pOptions> options) {
    const bool shed = sheddable(message);
    const PeerPayload payload = encode_for_peers(message);
    // The decoded message is released before any waiting starts. Whatever depends on it, the
    // sheddable test and the encoding, has to come first.
    message = NetworkMessage{};
    std::vector<size_t> pending;
    for (size_t i = 0; i < peers.size(); ++i) {
        auto& [addr, entry] = peers[i];
        if (shed) {
            shed_put(entry, payload, *options);
            continue;
        }
        PeerPayload copy = payload;
        switch (entry.sender.try_send(copy)) {
            case SendStatus::Sent:
                if (entry.link) entry.link->clear_strikes();
                break;
            case SendStatus::Closed:
                break;
            // Without a wait, TimedOut means that the queue is full now. It is no strike yet; the
            // second round decides that.
            case SendStatus::TimedOut:
                pending.push_back(i);
                break;
        }
    }
    // The total wait does not grow with the number of full queues. With a timeout of 1000 ms, a
    // first peer that takes 700 ms leaves 300 ms for those after it, and the lower bound of zero
    // keeps the remainder from going negative.
    const auto deadline = QueueClock::now() + options->send_timeout;
    for (size_t i : pending) {
        auto& [addr, entry] = peers[i];
        auto left = std::max(deadline - QueueClock::now(), QueueClock::duration::zero());
        auto status = co_await entry.sender.send(payload, left);
        if (status == SendStatus::Sent && entry.link) entry.link->clear_strikes();
        if (status == SendStatus::TimedOut) count_stalled_put(entry, addr, *options);
    }
}

}  // namespace

// True means that the peer's queue took the message. For a sheddable message, false covers both a
// full share and a closed queue, which is why p2p_stem handles that case itself. The parameters
// are taken by value because the coroutine's frame must own them while it waits.
asio::awaitable<bool> send_to_peer(PeerEntry entry, SocketAddress addr, NetworkMessage message,
                                   std::shared_ptr<const P2pOptions> options) {
    const bool shed = sheddable(message);
    PeerPayload payload = encode_for_peers(message);
    message = NetworkMessage{};
    if (shed) co_return shed_put(entry, payload, *options) == SendStatus::Sent;
    auto status = co_await entry.sender.send(std::move(payload), options->send_timeout);
    if (status == SendStatus::TimedOut) count_stalled_put(entry, addr, *options);
    if (status == SendStatus::Sent && entry.link) entry.link->clear_strikes();
    co_return status == SendStatus::Sent;
}

asio::awaitable<void> p2p_broadcast(P2pState state, NetworkMessage message) {
    auto peers = state.peer_table->snapshot();
    // Returning here saves encoding a message that nobody would get.
    if (peers.empty()) co_return;
    co_await fan_out(std::move(peers), std::move(message), state.options);
}

asio::awaitable<void> p2p_relay(P2pState state, NetworkMessage message, SocketAddress except) {
    auto peers = state.peer_table->snapshot();
    std::erase_if(peers, [&](const auto& p) { return p.first == except; });
    if (peers.empty()) co_return;
    co_await fan_out(std::move(peers), std::move(message), state.options);
}

asio::awaitable<bool> p2p_send_to(P2pState state, SocketAddress to, NetworkMessage message) {
    auto entry = state.peer_table->find(to);
    // An address without a table entry is not dialed; the caller just gets false.
    if (!entry) co_return false;
    co_return co_await send_to_peer(std::move(*entry), to, std::move(message), state.options);
}

asio::awaitable<StemOutcome> p2p_stem(P2pState state, NetworkMessage message,
                                      std::optional<SocketAddress> except) {
    auto peers = state.peer_table->snapshot();
    if (except) std::erase_if(peers, [&](const auto& p) { return p.first == *except; });
    if (peers.empty()) co_return StemOutcome{StemOutcome::Kind::NoPeers, std::nullopt};
    // Both bounds are inclusive: three peers give 0 to 2. An empty list would make the upper bound
    // wrap, so the check above must stay ahead of this line.
    std::uniform_int_distribution<size_t> pick(0, peers.size() - 1);
    auto& [addr, entry] = peers[pick(rng())];
    if (sheddable(message)) {
        const SendStatus status = shed_put(entry, encode_for_peers(message), *state.options);
        // Shed is kept apart from Failed so that the caller can tell a live peer with no room from
        // one whose queue is closed.
        const auto kind = status == SendStatus::Sent     ? StemOutcome::Kind::Sent
                          : status == SendStatus::Closed ? StemOutcome::Kind::Failed
                                                         : StemOutcome::Kind::Shed;
        co_return StemOutcome{kind, addr};
    }
    const bool sent = co_await send_to_peer(entry, addr, std::move(message), state.options);
    co_return StemOutcome{sent ? StemOutcome::Kind::Sent : StemOutcome::Kind::Failed, addr};
}

// p2p_stem reports the route only through its StemOutcome and does not log it; the wording for the
// possible outcomes is in this function and those after it.
void log_stem_routed(const SocketAddress& peer) {
    log::info(kTarget, "P2P stem-routed transaction to peer {}", peer);
}
void log_stem_send_failed(const SocketAddress& peer) {
    log::warn(kTarget, "P2P failed to send stem transaction to peer {}", peer);
}
void log_stem_no_peers() {
    log::warn(kTarget, "P2P stem route failed: no connected peers. Dropping stem tx.");
}
void log_stem_forwarded(const SocketAddress& peer) {
    log::info(kTarget, "P2P forwarded stem transaction to peer {}", peer);
}
void log_stem_path_ended() {
    log::info(kTarget, "P2P stem route path ended, fluffing transaction to all other peers");
}

}  // namespace vorn::p2p
