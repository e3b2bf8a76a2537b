#include "p2p/state.h"

#include <tbb/concurrent_hash_map.h>

namespace vorn::p2p {

std::string_view to_string(ConnectionType t) {
    return t == ConnectionType::Inbound ? "Inbound" : "Outbound";
}

// ---- PeerTable ----------------------------------------------------------------------------------

void PeerTable::insert(const SocketAddress& addr, PeerEntry entry) {
    std::optional<PeerEntry> replaced;
    {
        std::unique_lock lock(mu_);
        auto [it, inserted] = map_.try_emplace(addr, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
    // The replaced entry (and its queue sender) is released here, outside the lock.
}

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

PeerTable::Removal PeerTable::remove_connection(const SocketAddress& addr, uint64_t id) {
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
    Impl::Map::accessor a;
    impl_->map.insert(a, addr);
    a->second = score;
}

std::optional<int32_t> PeerScores::get(const SocketAddress& addr) const {
    Impl::Map::const_accessor a;
    if (!impl_->map.find(a, addr)) return std::nullopt;
    return a->second;
}

void PeerScores::reward(const SocketAddress& addr) {
    Impl::Map::accessor a;
    if (!impl_->map.find(a, addr)) return;
    a->second = std::min(a->second + kValidMessageReward, kMaxPeerScore);
}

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

// ---- State --------------------------------------------------------------------------------------

size_t queued_size(const NetworkMessage& m) {
    return encoded_size(m);
}

QueuePair<NetworkMessage> make_peer_queue(const P2pOptions& options) {
    return make_queue<NetworkMessage>(kPeerQueueCapacity, options.peer_queue_bytes, queued_size);
}

NewP2pState p2p_state_new(const SocketAddress& local_addr, const std::vector<SocketAddress>& anchors,
                          P2pOptions options) {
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
    return {std::move(state), std::move(rx)};
}

}  // namespace vorn::p2p
