/*
 * Finds new peers, measures how far away the connected ones are, and keeps the number of outbound
 * connections near its limit. start spawns two loops: one redials anchors, the other sends Pings
 * and then drops at most one slow connection. Incoming messages arrive through the hooks: a Pong
 * updates the latency and coordinates that dialing order and swapping rely on, and a peer list
 * starts a dial task. mu_ guards executor_ and answered_, while the count of dial tasks is atomic.
 * Hooks and tasks share ownership of the object, so it must live in a shared_ptr.
 */
#include "p2p/discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// Above this many remembered answers, records of connections that left the table are dropped.
constexpr size_t kAnsweredPruneAt = 256;

// An address and its estimated round trip in milliseconds. pex_dial takes the smallest first;
// swap_slowest looks for the largest.
struct Candidate {
    SocketAddress address;
    double estimate;
};

// An estimate that is certainly a number: a coordinate that is not valid (a peer can store one in
// its entry through a `Ping`) counts as infinitely far away.
double safe_estimate(const VivaldiCoordinate& local, const VivaldiCoordinate& remote) {
    if (!coordinate_is_valid(local) || !coordinate_is_valid(remote))
        return std::numeric_limits<double>::infinity();
    const double d = vivaldi_distance(local, remote);
    // NaN compares false with everything, which would break the ordering that the sort in pex_dial
    // requires. Infinity keeps that ordering and puts the peer last.
    return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

// Releases one dial-task slot when the task's frame goes, whether the task ran or not.
class PexSlot {
  public:
    // Takes over a count that on_peers has already added; the constructor itself adds nothing.
    explicit PexSlot(std::shared_ptr<std::atomic<size_t>> running) : running_(std::move(running)) {}
    // The moved-from slot is left with a null pointer, so the count goes down once however often
    // the slot is moved on its way into the task's frame.
    PexSlot(PexSlot&& o) noexcept : running_(std::move(o.running_)) {}
    PexSlot(const PexSlot&) = delete;
    PexSlot& operator=(const PexSlot&) = delete;
    PexSlot& operator=(PexSlot&&) = delete;
    ~PexSlot() {
        if (running_) running_->fetch_sub(1);
    }

  private:
    // Shared with the Discovery object, so the counter is still there whichever of the two goes
    // first.
    std::shared_ptr<std::atomic<size_t>> running_;
};

// A free function, so that the coroutine's frame owns `self` and the slot as parameters. A member
// coroutine spawned directly would hold only a raw `this`.
asio::awaitable<void> run_pex_task(std::shared_ptr<Discovery> self, P2pState h, SocketAddress from,
                                   std::vector<PeerAdvert> peers, PexSlot slot) {
    co_await self->pex_dial(std::move(h), from, std::move(peers));
    (void)slot;
}

asio::awaitable<void> run_anchor_loop(std::shared_ptr<Discovery> self, P2pState h) {
    co_await self->anchor_reconnect_task(std::move(h));
}

asio::awaitable<void> run_swap_loop(std::shared_ptr<Discovery> self, P2pState h) {
    co_await self->peer_swapping_task(std::move(h));
}

}  // namespace

// Refuses port 0, the unspecified address, loopback and multicast, for IPv4 and IPv6. For IPv4 the
// first byte decides: 127 is loopback, 224 to 239 is multicast. Private ranges pass, so nodes on
// one local network can find each other.
bool is_unroutable(const SocketAddress& a) {
    if (a.port == 0) return true;
    if (a.is_v4()) {
        const uint8_t first = a.ip[0];
        const bool unspecified = a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 0;
        return unspecified || first == 127 || (first >= 224 && first <= 239);
    }
    // With the first 15 bytes zero the last one decides: 0 is the unspecified address, 1 is
    // loopback.
    const bool zero_prefix = std::all_of(a.ip.begin(), a.ip.begin() + 15, [](uint8_t b) { return b == 0; });
    const bool unspecified_or_loopback = zero_prefix && (a.ip[15] == 0 || a.ip[15] == 1);
    return unspecified_or_loopback || a.ip[0] == 0xff;
}

asio::awaitable<DialResult> tcp_dial(asio::any_io_executor ex, SocketAddress to) {
    tcp::socket socket(ex);
    const auto endpoint = to_endpoint(to);
    // as_tuple turns a failed connect into a value instead of an exception, so the dialing loops
    // can log it and go on to the next address.
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_text(ec));
    co_return DialResult(std::move(socket));
}

uint64_t system_wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint16_t own_listen_port(const P2pState& h) {
    // A zero port in local_addr says nothing about where the node listens, so the port is then
    // read from the shared listen_port, afresh on each call. Without that, the result stays 0.
    if (h.local_addr.port != 0 || !h.listen_port) return h.local_addr.port;
    return h.listen_port->load();
}

// executor_ is initialised from the member config_, since the parameter has been moved from by
// then; config_ must therefore stay declared before executor_.
Discovery::Discovery(DiscoveryConfig config) : config_(std::move(config)), executor_(config_.executor) {}

DiscoveryHooks Discovery::hooks() {
    DiscoveryHooks hooks;
    // Requires that a shared_ptr already owns the object, so this cannot be called from the
    // constructor. Each hook captures its own reference.
    auto self = shared_from_this();
    hooks.on_pong = [self](const P2pState& h, const SocketAddress& from, const Pong& pong) {
        self->on_pong(h, from, pong);
    };
    hooks.on_peers = [self](const P2pState& h, const SocketAddress& from, std::vector<PeerAdvert> peers,
                            bool authenticated) { self->on_peers(h, from, std::move(peers), authenticated); };
    hooks.start = [self](const P2pState& h, const asio::any_io_executor& ex) { self->start(h, ex); };
    return hooks;
}

DiscoveryHooks make_discovery_hooks(DiscoveryConfig config) {
    // Once this returns, the hooks are the only owners until start spawns its loops; dropping them
    // all before that destroys the object.
    return std::make_shared<Discovery>(std::move(config))->hooks();
}

uint64_t Discovery::now_ms() const {
    // Wall time, used for the Ping timestamps that on_pong compares with a Pong's. A clock from
    // the configuration takes precedence.
    return config_.clock.now_ms ? config_.clock.now_ms() : system_wall_clock_ms();
}

int64_t Discovery::monotonic_ms() const {
    // Used for the Ping timeout, where a step of the wall clock would otherwise make a peer look
    // silent for too long.
    if (config_.clock.monotonic_ms) return config_.clock.monotonic_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

asio::awaitable<bool> Discovery::sleep(std::chrono::milliseconds d) const {
    // A false result tells the loops to end. The timer below always yields true, so only a
    // configured sleep can stop them this way.
    if (config_.clock.sleep) co_return co_await config_.clock.sleep(d);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
}

asio::awaitable<DialResult> Discovery::dial(SocketAddress to) const {
    auto ex = co_await asio::this_coro::executor;
    if (config_.dialer) co_return co_await config_.dialer(ex, to);
    co_return co_await tcp_dial(ex, to);
}

// ---- Round trips ----------------------------------------------------------------------------------

void Discovery::on_pong(const P2pState& h, const SocketAddress& from, const Pong& pong) {
    const double rtt =
        measure_rtt(now_ms(), pong.timestamp_ms, own_listen_port(h), pong.port, simulate_latency_enabled());
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(rtt > 0.0)) return;
    // Tested before anything is stored: a bad position changes neither the peer's entry nor this
    // node's own coordinate, and the round trip is dropped with it.
    if (!coordinate_is_valid(pong.coordinate)) {
        log::debug(kTarget, "P2P ignoring Pong from {}: coordinate is not a valid position", from);
        return;
    }
    if (auto entry = h.peer_table->find(from)) {
        // A value other than zero makes the peer eligible in swap_slowest, which passes over
        // latency 0.
        entry->latency_ms->store(latency_ms_from_rtt(rtt), std::memory_order_relaxed);
        entry->coord->set(pong.coordinate);
    }
    // Runs even when the peer has left the table, since the measurement still says something about
    // this node's position.
    h.local_coord->update(
        [&](VivaldiCoordinate& local) { vivaldi_update(local, pong.coordinate, rtt, from, config_.angle); });
}

// ---- Peer exchange --------------------------------------------------------------------------------

bool Discovery::take_answer(const P2pState& h, const SocketAddress& from) {
    // Lets one peer list through per connection, matching the single GetPeers sent when a
    // connection opens. answered_ keeps the id of the last connection that answered from each
    // address: a list on connection 7 is accepted, a second one on 7 is refused, and after a
    // reconnect as 9 one more is accepted.
    auto entry = h.peer_table->find(from);
    if (!entry) return false;
    // Connection ids start at 1, so 0 can stand for an entry without a link.
    const uint64_t id = entry->link ? entry->link->id() : 0;
    entry.reset();

    bool prune = false;
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = answered_.try_emplace(from, id);
        if (!inserted) {
            if (it->second == id) return false;
            it->second = id;
        }
        // Read under the lock, but acted on after it is released, so mu_ is not held while the
        // peer table is copied.
        prune = answered_.size() > kAnsweredPruneAt;
    }
    if (prune) {
        std::unordered_map<SocketAddress, uint64_t, SocketAddressHash> live;
        for (const auto& [addr, e] : h.peer_table->snapshot()) live.emplace(addr, e.link ? e.link->id() : 0);
        std::lock_guard lock(mu_);
        // Drops records whose address has left the table or now belongs to another connection. The
        // threshold is no cap: 300 live connections that have answered keep 300 records.
        std::erase_if(answered_, [&](const auto& kv) {
            auto it = live.find(kv.first);
            return it == live.end() || it->second != kv.second;
        });
    }
    return true;
}

void Discovery::on_peers(const P2pState& h, const SocketAddress& from, std::vector<PeerAdvert> peers,
                         bool authenticated) {
    // Comes before take_answer, so a list that arrives too early does not use up the connection's
    // one answer.
    if (!authenticated) {
        log::debug(kTarget, "P2P PEX: ignoring peer list from {} before its handshake", from);
        return;
    }
    // This marks the answer as used, even if one of the checks below then turns the list away.
    if (!take_answer(h, from)) {
        log::debug(kTarget, "P2P PEX: ignoring unsolicited peer list from {}", from);
        return;
    }
    std::optional<asio::any_io_executor> ex;
    {
        std::lock_guard lock(mu_);
        ex = executor_;
    }
    if (!ex) {
        log::debug(kTarget, "P2P PEX: ignoring peer list from {}: discovery is not started", from);
        return;
    }
    // fetch_add returns the previous value. With a limit of 4, a previous 3 is accepted as the
    // fourth task and a previous 4 is refused. Adding before comparing keeps two simultaneous
    // calls from both taking the last place.
    if (running_pex_->fetch_add(1) >= config_.max_pex_tasks) {
        // Given back by hand, because no PexSlot holds this count yet.
        running_pex_->fetch_sub(1);
        log::debug(kTarget, "P2P PEX: ignoring peer list from {}: {} exchanges already running", from,
                   config_.max_pex_tasks);
        return;
    }
    // Only what the task reads is kept: the list can be long.
    if (peers.size() > kPexMaxEntries) peers.resize(kPexMaxEntries);
    asio::co_spawn(*ex, run_pex_task(shared_from_this(), h, from, std::move(peers), PexSlot(running_pex_)),
                   asio::detached);
}

asio::awaitable<void> Discovery::pex_dial(P2pState h, SocketAddress from, std::vector<PeerAdvert> peers) {
    // Read once, so that all candidates are measured from the same position.
    const VivaldiCoordinate local = h.local_coord->get();
    std::vector<Candidate> candidates;
    const size_t looked_at = std::min(peers.size(), kPexMaxEntries);
    candidates.reserve(looked_at);
    for (size_t i = 0; i < looked_at; ++i) {
        const PeerAdvert& advert = peers[i];
        if (advert.address == h.local_addr || advert.address == from) continue;
        if (is_unroutable(advert.address)) {
            log::debug(kTarget, "P2P PEX: skipping unroutable address {} received from {}", advert.address,
                       from);
            continue;
        }
        // After this check, an infinite estimate can come only from this node's own coordinate or
        // from the distance calculation.
        if (!coordinate_is_valid(advert.coordinate)) {
            log::debug(kTarget, "P2P PEX: skipping address {} with an invalid coordinate received from {}",
                       advert.address, from);
            continue;
        }
        candidates.push_back({advert.address, safe_estimate(local, advert.coordinate)});
    }
    // Nearest first, so free outbound places go to the closest peers. Equal estimates, such as all
    // infinite ones, keep the sender's order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.estimate < b.estimate; });

    for (const Candidate& c : candidates) {
        // Table, bans and limit are checked again for each candidate because every dial suspends
        // and they may change meanwhile. An address listed twice is skipped here once its first
        // dial has succeeded.
        if (h.peer_table->contains(c.address)) continue;
        if (h.bans->banned(c.address)) {
            log::debug(kTarget, "P2P PEX: skipping banned peer {}", c.address);
            continue;
        }
        // Anchors may exceed the outbound limit. For that reason the loop continues instead of
        // stopping: an anchor may still follow a candidate that was turned away.
        if (!h.anchor_set->contains(c.address) &&
            h.peer_table->count(ConnectionType::Outbound) >= kMaxOutboundPeers) {
            log::info(kTarget, "P2P PEX: Skipping dial to {} (est RTT: {:.1f}ms) - outbound limit reached",
                      c.address, c.estimate);
            continue;
        }
        log::info(kTarget, "P2P PEX discovered peer: dialing {} (est RTT: {:.1f}ms)", c.address, c.estimate);
        auto stream = co_await dial(c.address);
        if (!stream) {
            log::warn(kTarget, "P2P PEX failed to connect to discovered peer {}: {}", c.address,
                      stream.error());
            continue;
        }
        log::info(kTarget, "P2P PEX connected to discovered peer {}", c.address);
        // Inserts the table entry before it returns, so the checks for the next candidate already
        // count this connection.
        spawn_peer_connection(std::move(*stream), c.address, ConnectionType::Outbound, h);
    }
}

// ---- Anchor redial --------------------------------------------------------------------------------

asio::awaitable<void> Discovery::anchor_redial_pass(P2pState h) {
    // The set never changes after creation: iterating it is iterating a snapshot.
    const std::vector<SocketAddress> anchors(h.anchor_set->begin(), h.anchor_set->end());
    for (const SocketAddress& anchor : anchors) {
        // A connection in either direction is enough; an anchor that dialed this node is not
        // dialed back.
        if (h.peer_table->contains(anchor)) continue;
        // The ban is looked up on every pass, so an anchor is dialed again once it is no longer
        // banned.
        if (h.bans->banned(anchor)) {
            log::debug(kTarget, "P2P auto-reconnect: anchor peer {} is banned, not dialing", anchor);
            continue;
        }
        log::info(kTarget, "P2P auto-reconnect: dialing anchor peer {}", anchor);
        auto stream = co_await dial(anchor);
        if (!stream) {
            log::warn(kTarget, "P2P auto-reconnect failed to anchor peer {}: {}", anchor, stream.error());
            continue;
        }
        log::info(kTarget, "P2P auto-reconnect successful to anchor peer {}", anchor);
        spawn_peer_connection(std::move(*stream), anchor, ConnectionType::Outbound, h);
    }
}

asio::awaitable<void> Discovery::anchor_reconnect_task(P2pState h) {
    // The first pass runs at once: validators started together must be connected before the first
    // block of the first slot (400 ms), or each one builds a chain of its own whose blocks the
    // others refuse for their parent hash, and no shared chain ever forms.
    // The awaited result is named: GCC 12 miscompiles a co_await in a loop condition.
    for (;;) {
        co_await anchor_redial_pass(h);
        const bool go_on = co_await sleep(kAnchorReconnectInterval);
        if (!go_on) break;
    }
}

// ---- Ping and swap --------------------------------------------------------------------------------

asio::awaitable<void> Discovery::ping_pass(P2pState h) {
    // Works on a copy of the table, because the sends below may wait while connections come and
    // go.
    auto peers = h.peer_table->snapshot();
    const uint64_t timestamp = now_ms();
    const int64_t now = monotonic_ms();
    const VivaldiCoordinate local = h.local_coord->get();
    const uint16_t port = own_listen_port(h);
    for (auto& [addr, entry] : peers) {
        if (entry.link) {
            const std::optional<int64_t> since = entry.link->unanswered_since();
            // With a timeout of 30000 ms and a Ping unanswered since 5000, the peer is
            // disconnected at 35000 but not at 34999.
            if (since && now - *since >= config_.ping_timeout.count()) {
                log::warn(kTarget, "P2P peer {} answered no Ping within {} ms — disconnecting", addr,
                          config_.ping_timeout.count());
                entry.link->disconnect();
                continue;
            }
            // Noted before the Ping is queued, so that its answer cannot arrive ahead of the
            // record, and after the check above, which looks at earlier Pings only.
            entry.link->ping_sent(now);
        }
        // Named values, no temporaries inside the co_await. A closed queue is simply skipped; a full
        // one is waited for within the send bound.
        NetworkMessage ping(Ping{timestamp, local, port});
        PeerEntry to = std::move(entry);
        SocketAddress where = addr;
        co_await send_to_peer(std::move(to), where, std::move(ping), h.options);
    }
}

std::optional<SocketAddress> Discovery::swap_slowest(const P2pState& h) {
    const VivaldiCoordinate local = h.local_coord->get();
    const AnchorSet& anchors = *h.anchor_set;
    size_t outbound = 0;
    std::optional<Candidate> slowest;
    uint64_t slowest_id = 0;
    bool slowest_has_link = false;
    // The first largest estimate in table order is what a stable sort, largest first, puts first.
    h.peer_table->for_each([&](const SocketAddress& addr, const PeerEntry& e) {
        if (e.direction != ConnectionType::Outbound) return;
        ++outbound;
        // Anchors count towards the outbound total above but are never picked. Neither is a peer
        // with latency 0, which has no measured distance to judge it by.
        if (anchors.contains(addr) || e.latency_ms->load(std::memory_order_relaxed) == 0) return;
        const double estimate = safe_estimate(local, e.coord->get());
        // An infinite estimate beats any finite one, so a peer with an unusable coordinate is the
        // first to go.
        if (!slowest || estimate > slowest->estimate) {
            slowest = Candidate{addr, estimate};
            slowest_has_link = e.link != nullptr;
            slowest_id = e.link ? e.link->id() : 0;
        }
    });
    // At most one connection goes per call, so three above the limit take three rounds. Nothing is
    // removed when every outbound peer is an anchor or unmeasured.
    if (outbound <= kMaxOutboundPeers || !slowest) return std::nullopt;
    log::info(kTarget,
              "P2P swapping: disconnecting slowest peer {} (estimated distance {:.1f}ms) to maintain "
              "outbound limit",
              slowest->address, slowest->estimate);
    // By connection id: a newer connection that took the address meanwhile stays.
    if (slowest_has_link) {
        h.peer_table->remove_connection(slowest->address, slowest_id);
    } else {
        h.peer_table->remove(slowest->address);
    }
    return slowest->address;
}

asio::awaitable<void> Discovery::peer_swapping_task(P2pState h) {
    for (;;) {
        // Sleeping first gives new connections one interval before the first Ping.
        const bool go_on = co_await sleep(config_.ping_interval);
        if (!go_on) break;
        co_await ping_pass(h);
        // Judges by what earlier Pongs brought; the Pings just queued may not have been answered
        // yet.
        swap_slowest(h);
    }
}

// ---- Start ----------------------------------------------------------------------------------------

void Discovery::start(const P2pState& h, const asio::any_io_executor& ex) {
    {
        std::lock_guard lock(mu_);
        // An executor from the configuration is kept for the dial tasks, while the two loops run
        // on `ex` in either case. It is set before they are spawned, so a list from the first peer
        // they connect to finds it.
        if (!executor_) executor_ = ex;
    }
    // Each call spawns another pair of loops, so start must run only once per object.
    asio::co_spawn(ex, run_anchor_loop(shared_from_this(), h), asio::detached);
    asio::co_spawn(ex, run_swap_loop(shared_from_this(), h), asio::detached);
}

}  // namespace vorn::p2p
