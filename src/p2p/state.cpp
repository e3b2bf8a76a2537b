/*
 * Holds what the connections of a node share: the table of peers by address, their scores, the
 * bans and the bounded queues, put together by p2p_state_new. A reader raises or lowers its peer's
 * score per message, bans the peer when the score falls too low, and at its end removes its table
 * entry and usually the score. The table has a reader-writer lock, the scores a lock per element
 * and the bans one mutex; no function here holds two of them at once, so they need no order among
 * themselves.
 */
#include "p2p/state.h"

#include <tbb/concurrent_hash_map.h>

#include <algorithm>

namespace vorn::p2p {

std::string_view to_string(ConnectionType t) {
    return t == ConnectionType::Inbound ? "Inbound" : "Outbound";
}

// ---- PeerTable ----------------------------------------------------------------------------------

void PeerTable::insert(const SocketAddress& addr, PeerEntry entry) {
    std::optional<PeerEntry> replaced;
    {
        std::unique_lock lock(mu_);
        // When the address is already present, try_emplace leaves its argument unmoved, so `entry`
        // is still whole for the assignment below.
        auto [it, inserted] = map_.try_emplace(addr, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
    // The replaced entry (and its queue sender) is released here, outside the lock.
}

// Returns a copy, so the caller can keep using the entry across a suspension without holding the
// lock. The reader's latency and coordinate updates go through pointers in that copy.
std::optional<PeerEntry> PeerTable::find(const SocketAddress& addr) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(addr);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool PeerTable::contains(const SocketAddress& addr) const {
    std::shared_lock lock(mu_);
    return map_.contains(addr);
}

// The id keeps a connection that ends late from removing its successor. If connection 7 was
// replaced by 8 under the same address, removing 7 finds id 8, leaves the entry and answers
// Replaced, which tells the reader to keep the score too. An entry without a link also counts as
// Replaced.
PeerTable::Removal PeerTable::remove_connection(const SocketAddress& addr, uint64_t id) {
    // Declared before the lock so that it is destroyed after it: the entry's destructors then run
    // without the table locked.
    std::optional<PeerEntry> removed;
    std::unique_lock lock(mu_);
    auto it = map_.find(addr);
    if (it == map_.end()) return Removal::Absent;
    if (!it->second.link || it->second.link->id() != id) return Removal::Replaced;
    removed.emplace(std::move(it->second));
    map_.erase(it);
    lock.unlock();
    return Removal::Removed;
}

bool PeerTable::remove(const SocketAddress& addr) {
    std::optional<PeerEntry> removed;
    std::unique_lock lock(mu_);
    auto it = map_.find(addr);
    if (it == map_.end()) return false;
    removed.emplace(std::move(it->second));
    map_.erase(it);
    lock.unlock();
    return true;
}

std::vector<std::pair<SocketAddress, PeerEntry>> PeerTable::snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<std::pair<SocketAddress, PeerEntry>> out;
    out.reserve(std::max<size_t>(map_.size(), 4));
    for (const auto& kv : map_) out.push_back(kv);
    return out;
}

size_t PeerTable::size() const {
    std::shared_lock lock(mu_);
    return map_.size();
}

size_t PeerTable::count(ConnectionType direction) const {
    std::shared_lock lock(mu_);
    size_t n = 0;
    for (const auto& [a, e] : map_) n += e.direction == direction;
    return n;
}

size_t PeerTable::count_subnet(const SocketAddress& addr) const {
    std::shared_lock lock(mu_);
    size_t n = 0;
    for (const auto& [a, e] : map_)
        n += a.is_v4() && a.ip[0] == addr.ip[0] && a.ip[1] == addr.ip[1] && a.ip[2] == addr.ip[2];
    return n;
}

// ---- PeerScores ---------------------------------------------------------------------------------

struct PeerScores::Impl {
    struct HashCompare {
        static size_t hash(const SocketAddress& a) { return SocketAddressHash{}(a); }
        static bool equal(const SocketAddress& a, const SocketAddress& b) { return a == b; }
    };
    using Map = tbb::concurrent_hash_map<SocketAddress, int32_t, HashCompare>;
    Map map;
};

PeerScores::PeerScores() : impl_(std::make_unique<Impl>()) {}
PeerScores::~PeerScores() = default;

void PeerScores::set(const SocketAddress& addr, int32_t score) {
    // An accessor holds the element's write lock until it goes out of scope, which makes each
    // read-change-write of a score below atomic against other threads.
    Impl::Map::accessor a;
    impl_->map.insert(a, addr);
    a->second = score;
}

std::optional<int32_t> PeerScores::get(const SocketAddress& addr) const {
    Impl::Map::const_accessor a;
    if (!impl_->map.find(a, addr)) return std::nullopt;
    return a->second;
}

// An address without a score stays without one, so a reward that arrives after erase does not
// bring the entry back.
void PeerScores::reward(const SocketAddress& addr) {
    Impl::Map::accessor a;
    if (!impl_->map.find(a, addr)) return;
    a->second = std::min(a->second + kValidMessageReward, kMaxPeerScore);
}

// Returns the score after the deduction, read under the same element lock, so the caller compares
// exactly the value its own penalty produced. There is no lower limit here; nullopt means the
// address has no score.
std::optional<int32_t> PeerScores::penalize(const SocketAddress& addr) {
    Impl::Map::accessor a;
    if (!impl_->map.find(a, addr)) return std::nullopt;
    a->second -= kInvalidMessagePenalty;
    return a->second;
}

void PeerScores::erase(const SocketAddress& addr) {
    impl_->map.erase(addr);
}

size_t PeerScores::size() const {
    return impl_->map.size();
}

// ---- BanList ------------------------------------------------------------------------------------

namespace {

// Drops the bans that ended; when the map is still full, the one that ends soonest as well.
template <class Map, class TimePoint>
void make_room(Map& bans, TimePoint now) {
    std::erase_if(bans, [&](const auto& kv) { return kv.second <= now; });
    // Callers add one key afterwards, so leaving fewer than kMaxBans entries here keeps the map
    // within that limit.
    if (bans.size() < kMaxBans) return;
    auto soonest = std::min_element(bans.begin(), bans.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    bans.erase(soonest);
}

// A ban ends at the very instant stored: set at 1000 ms for 500 ms, it holds at 1499 and no longer
// at 1500. make_room uses the matching `<=`, so it never drops a ban in force as an ended one.
template <class Map, class Key, class TimePoint>
bool in_force(const Map& bans, const Key& key, TimePoint now) {
    auto it = bans.find(key);
    return it != bans.end() && it->second > now;
}

}  // namespace

BanList::BanList(std::chrono::milliseconds duration, Clock clock)
    : duration_(duration), clock_(std::move(clock)) {}

// The fallback is the steady clock, so a change of the system time neither shortens nor extends a
// ban.
BanList::TimePoint BanList::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void BanList::ban(const SocketAddress& addr, const std::optional<core::Pubkey>& key) {
    const TimePoint t = now();
    const TimePoint until = t + duration_;
    std::lock_guard lock(mu_);
    // Room is made only for a new address. Banning a listed one again just restarts its time, and
    // must not push out another ban when the map is full.
    if (!addresses_.contains(addr)) make_room(addresses_, t);
    addresses_.insert_or_assign(addr, until);
    if (key) {
        if (!keys_.contains(*key)) make_room(keys_, t);
        keys_.insert_or_assign(*key, until);
    }
}

bool BanList::banned(const SocketAddress& addr) const {
    const TimePoint t = now();
    std::lock_guard lock(mu_);
    return in_force(addresses_, addr, t);
}

bool BanList::banned(const core::Pubkey& key) const {
    const TimePoint t = now();
    std::lock_guard lock(mu_);
    return in_force(keys_, key, t);
}

// Ended bans stay stored until make_room drops them, so they are filtered out here. A ban of an
// address together with its key counts as two.
size_t BanList::size() const {
    const TimePoint t = now();
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [a, until] : addresses_) n += until > t;
    for (const auto& [k, until] : keys_) n += until > t;
    return n;
}

// ---- State --------------------------------------------------------------------------------------

size_t queued_size(const NetworkMessage& m) {
    return encoded_size(m);
}

QueuePair<PeerPayload> make_peer_queue(const P2pOptions& options) {
    return make_queue<PeerPayload>(kPeerQueueCapacity, options.peer_queue_bytes,
                                   [](const PeerPayload& p) { return p->size(); });
}

// Copies of P2pState share the table, scores, bans and options through their shared pointers. The
// receiving end of the inbound queue is not part of the state and goes to the caller alone.
NewP2pState p2p_state_new(const SocketAddress& local_addr, const std::vector<SocketAddress>& anchors,
                          P2pOptions options) {
    // The queue's byte limit is read here, before `options` is moved into the state further down;
    // after that, the options are read only through state->options.
    auto [tx, rx] =
        make_queue<InboundMessage>(kInboundQueueCapacity, options.inbound_queue_bytes,
                                   [](const InboundMessage& m) { return queued_size(m.message); });
    auto state = std::make_shared<P2pState>();
    state->local_addr = local_addr;
    state->peer_table = std::make_shared<PeerTable>();
    state->inbound_tx = std::move(tx);
    state->anchor_set = std::make_shared<const AnchorSet>(anchors.begin(), anchors.end());
    state->peer_scores = std::make_shared<PeerScores>();
    state->local_coord = std::make_shared<SharedCoordinate>();
    state->options = std::make_shared<const P2pOptions>(std::move(options));
    state->listen_port = std::make_shared<std::atomic<uint16_t>>(0);
    state->bans = std::make_shared<BanList>(state->options->ban_duration);
    return {std::move(state), std::move(rx)};
}

}  // namespace vorn::p2p
