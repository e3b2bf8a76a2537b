#pragma once
// The peer-to-peer layer's shared state: the node's listen address, the table of live connections,
// the sending end of the inbound queue to the node, the anchor peers, the peer scores and the
// node's own network coordinate.
//
// Locking (the order is table first, then a coordinate lock; nothing else nests):
//  - `PeerTable`: a std::shared_mutex held only to look up, count, copy or change entries; never
//    across a wait or a send. Callers copy what they need (a sender, a coordinate) and release it.
//  - `SharedCoordinate`: a short std::shared_mutex over 32 bytes, never held across a wait.
//  - `PeerScores`: a concurrent hash map locking per entry; touched with no other lock held.
//  - The anchor set is immutable after creation and read without a lock.
//  - `BanList`: a short std::mutex, never held across a wait or with another lock.
//  - `PeerLink`: its peer-key mutex may be taken while the table is held (table first).
//
// Memory, whatever peers send: the table holds at most kMaxInboundPeers accepted connections and the
// outbound ones (the anchors, and at most kMaxOutboundPeers found by discovery); each queue holds at
// most kPeerQueueCapacity messages and kPeerQueueByteBudget bytes (payloads shared between queues),
// the inbound queue at most kInboundQueueCapacity messages and kInboundQueueByteBudget bytes; one
// score per connection, dropped with it; at most kMaxBans bans of addresses and as many of keys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/hash.h"
#include "p2p/dkg_check.h"
#include "p2p/message.h"
#include "p2p/queue.h"

namespace vorn::p2p {

inline constexpr size_t kPeerQueueCapacity = 128;
inline constexpr size_t kInboundQueueCapacity = 1024;
// Byte budgets (encoded message sizes): two maximal frames per peer, eight for the node's queue.
inline constexpr size_t kPeerQueueByteBudget = 2 * kMaxFrameLength;
inline constexpr size_t kInboundQueueByteBudget = 8 * kMaxFrameLength;

// Under load, gossiped transactions give way to everything else: they never wait for room in a
// queue and fill at most three quarters of it (places and bytes), so vertices, blocks and votes
// always find room, and a peer whose queue is full of transactions is never counted as stalled. A
// transaction that finds no room is dropped (shed): the node that has it still carries it in its
// own vertex.
inline constexpr size_t kPeerQueueTransactionShare = kPeerQueueCapacity * 3 / 4;
inline constexpr size_t kInboundQueueTransactionShare = kInboundQueueCapacity * 3 / 4;

inline constexpr int32_t kInitialPeerScore = 100;
inline constexpr int32_t kValidMessageReward = 1;
inline constexpr int32_t kMaxPeerScore = 150;
inline constexpr int32_t kInvalidMessagePenalty = 20;
inline constexpr int32_t kBanScoreThreshold = 50;

// How long a peer whose score fell below 50 stays refused, and how many bans of each kind (addresses,
// keys) are kept at most.
inline constexpr std::chrono::milliseconds kBanDuration{10 * 60 * 1000};
inline constexpr size_t kMaxBans = 1024;

inline constexpr size_t kMaxInboundPeers = 8;
inline constexpr size_t kMaxPeersPerSubnet = 3;
inline constexpr size_t kMaxOutboundPeers = 4;

enum class ConnectionType : uint8_t { Inbound = 0, Outbound = 1 };
// "Inbound" or "Outbound".
std::string_view to_string(ConnectionType t);

// An accepted application message and the peer that sent it.
struct InboundMessage {
    NetworkMessage message;
    SocketAddress from;
};

// A message on its way out to peers: its payload, encoded once and shared by every peer queue it is
// put in, so a relay to several peers neither copies the message nor encodes it again per peer.
using PeerPayload = std::shared_ptr<const Bytes>;
inline PeerPayload encode_for_peers(const NetworkMessage& m) {
    return std::make_shared<const Bytes>(encode_network_message(m));
}

using PeerSender = QueueSender<PeerPayload>;
using PeerReceiver = QueueReceiver<PeerPayload>;
using InboundSender = QueueSender<InboundMessage>;
using InboundReceiver = QueueReceiver<InboundMessage>;

// A coordinate behind a short blocking read/write lock.
class SharedCoordinate {
  public:
    SharedCoordinate() = default;
    explicit SharedCoordinate(VivaldiCoordinate c) : c_(c) {}
    VivaldiCoordinate get() const {
        std::shared_lock lock(mu_);
        return c_;
    }
    void set(const VivaldiCoordinate& c) {
        std::unique_lock lock(mu_);
        c_ = c;
    }
    // Runs `f(coordinate&)` under the write lock; `f` must not wait.
    template <class F>
    void update(F&& f) {
        std::unique_lock lock(mu_);
        f(c_);
    }

  private:
    mutable std::shared_mutex mu_;
    VivaldiCoordinate c_;
};

// Per-connection control shared by the table entry and the connection's tasks.
class PeerLink {
  public:
    PeerLink(uint64_t id, std::function<void()> disconnect) : id_(id), disconnect_(std::move(disconnect)) {}
    // Unique per connection: tells a connection's own entry apart from a newer one under its address.
    uint64_t id() const { return id_; }
    // Closes the connection's socket from any thread; both tasks then end. Idempotent.
    void disconnect() {
        if (!closed_.exchange(true) && disconnect_) disconnect_();
    }
    bool disconnected() const { return closed_.load(); }
    // A put into this peer's queue gave up for lack of room; the new count of such puts in a row.
    uint32_t strike() { return strikes_.fetch_add(1) + 1; }
    void clear_strikes() {
        if (strikes_.load(std::memory_order_relaxed) != 0) strikes_.store(0, std::memory_order_relaxed);
    }

    // Liveness, kept by the ping loop: when the oldest of our Pings that the peer has not answered
    // was sent (milliseconds of the loop's monotonic clock), or none. Any Pong answers them all.
    void ping_sent(int64_t now_ms) {
        int64_t none = kNoPing;
        unanswered_since_.compare_exchange_strong(none, now_ms);
    }
    void pong_received() { unanswered_since_.store(kNoPing); }
    std::optional<int64_t> unanswered_since() const {
        const int64_t t = unanswered_since_.load();
        return t == kNoPing ? std::nullopt : std::optional<int64_t>(t);
    }

    // The key the peer proved in its handshake; set once, by the connection's reader.
    void set_peer_key(const core::Pubkey& key) {
        std::lock_guard lock(key_mu_);
        key_ = key;
    }
    std::optional<core::Pubkey> peer_key() const {
        std::lock_guard lock(key_mu_);
        return key_;
    }

  private:
    static constexpr int64_t kNoPing = INT64_MIN;

    const uint64_t id_;
    std::function<void()> disconnect_;
    std::atomic<bool> closed_{false};
    std::atomic<uint32_t> strikes_{0};
    std::atomic<int64_t> unanswered_since_{kNoPing};
    mutable std::mutex key_mu_;
    std::optional<core::Pubkey> key_;
};

// The value of the peer table; its handles are shared by every copy.
struct PeerEntry {
    PeerSender sender;
    std::shared_ptr<std::atomic<uint64_t>> latency_ms = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<SharedCoordinate> coord = std::make_shared<SharedCoordinate>();
    ConnectionType direction = ConnectionType::Inbound;
    std::shared_ptr<PeerLink> link;
};

class PeerTable {
  public:
    enum class Removal { Removed, Absent, Replaced };

    // Inserts the entry, replacing (and releasing) any entry under the same address.
    void insert(const SocketAddress& addr, PeerEntry entry);
    std::optional<PeerEntry> find(const SocketAddress& addr) const;
    bool contains(const SocketAddress& addr) const;
    // Removes the entry under `addr` only when it belongs to connection `id`.
    Removal remove_connection(const SocketAddress& addr, uint64_t id);
    // Removes whatever entry is under `addr`.
    bool remove(const SocketAddress& addr);
    std::vector<std::pair<SocketAddress, PeerEntry>> snapshot() const;
    size_t size() const;
    size_t count(ConnectionType direction) const;
    // IPv4 entries in the same /24 network as `addr`, either direction.
    size_t count_subnet(const SocketAddress& addr) const;
    // Calls `f(address, entry)` for every entry under the read lock; `f` must not wait or send.
    template <class F>
    void for_each(F&& f) const {
        std::shared_lock lock(mu_);
        for (const auto& [a, e] : map_) f(a, e);
    }

  private:
    mutable std::shared_mutex mu_;
    std::unordered_map<SocketAddress, PeerEntry, SocketAddressHash> map_;
};

// Reputation of each connection's remote address.
class PeerScores {
  public:
    PeerScores();
    ~PeerScores();
    void set(const SocketAddress& addr, int32_t score);
    std::optional<int32_t> get(const SocketAddress& addr) const;
    // +1 capped at 150; nothing without an entry.
    void reward(const SocketAddress& addr);
    // -20; the new score, or nothing without an entry.
    std::optional<int32_t> penalize(const SocketAddress& addr);
    void erase(const SocketAddress& addr);
    size_t size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using AnchorSet = std::unordered_set<SocketAddress, SocketAddressHash>;

// Peers refused after their score fell below 50, each until its ban ends: by the address of the
// connection as the peer table keys it (the source address and port of an accepted connection, the
// dialled address of an outbound one; never a whole host, which several nodes may share) and by
// the key the peer proved in its handshake. The listener refuses a banned address, the dialling
// tasks skip one, and a handshake with a banned key ends its connection. At most `kMaxBans` bans
// of each kind are kept: one beyond that replaces the ban that ends soonest.
class BanList {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `clock` empty: std::chrono::steady_clock.
    explicit BanList(std::chrono::milliseconds duration, Clock clock = {});

    // Bans the address, and the key when there is one, for the duration from now.
    void ban(const SocketAddress& addr, const std::optional<core::Pubkey>& key);
    bool banned(const SocketAddress& addr) const;
    bool banned(const core::Pubkey& key) const;
    // Bans in force (addresses plus keys).
    size_t size() const;

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint now() const;

    const std::chrono::milliseconds duration_;
    const Clock clock_;
    mutable std::mutex mu_;
    std::unordered_map<SocketAddress, TimePoint, SocketAddressHash> addresses_;
    std::map<core::Pubkey, TimePoint> keys_;
};

struct P2pState;

// Where the discovery layer plugs in. Every hook is optional.
struct DiscoveryHooks {
    // A `Pong` arrived on a connection (before or after its handshake). Without a hook the round
    // trip is stored in the entry's `latency_ms` and the advertised coordinate in its `coord`.
    std::function<void(const P2pState&, const SocketAddress& from, const Pong&)> on_pong;
    // A `Peers` list arrived; `authenticated` tells whether the connection passed its handshake.
    // Without a hook the list is ignored.
    std::function<void(const P2pState&, const SocketAddress& from, std::vector<PeerAdvert> peers,
                       bool authenticated)>
        on_peers;
    // Starts the long-running discovery loops (anchor redial, ping and swap) from `p2p_start`.
    std::function<void(const P2pState&, const boost::asio::any_io_executor&)> start;
};

struct P2pOptions {
    // When set, every new connection first sends a freshly signed `HandshakeIdent` of this key.
    std::optional<core::Ed25519Keypair> identity;
    // The share check of `EpochDkgShare`; `crypto::verify_feldman_share` when empty.
    FeldmanCheck feldman;
    // Bound on a put into a peer queue that stays full; a put that gives up is dropped.
    std::chrono::milliseconds send_timeout{2000};
    // Puts in a row that give up before the peer counts as stalled and is disconnected.
    uint32_t stall_strikes = 3;
    // Bound on writing one frame to a peer that takes no bytes; the writer then ends.
    std::chrono::milliseconds write_timeout{60000};
    // First pause after a failed accept; doubles up to `accept_backoff_max`.
    std::chrono::milliseconds accept_backoff{50};
    std::chrono::milliseconds accept_backoff_max{1000};
    // How long a peer whose score fell below 50 is refused.
    std::chrono::milliseconds ban_duration = kBanDuration;
    size_t peer_queue_bytes = kPeerQueueByteBudget;
    size_t inbound_queue_bytes = kInboundQueueByteBudget;
    DiscoveryHooks hooks;
    // True for a gossiped transaction whose handling would change nothing: the node already holds
    // or has executed it and has sent it on. Such a copy (every peer relays what it takes) is
    // dropped as it is read, before its signatures are checked or it takes room in the inbound
    // queue. Called on the readers' threads. Without it every copy is forwarded.
    std::function<bool(const GossipTransaction&)> transaction_settled;
    // Called by a connection's reader once the peer has proven its key there (its first valid
    // `HandshakeIdent`), with the connection's address and link: where the node starts what it
    // sends a peer that has just connected or come back. Must return at once.
    std::function<void(const SocketAddress&, const std::shared_ptr<PeerLink>&)> peer_authenticated;
};

// The shared handles of the layer. Copying the struct clones every handle (and adds one sender to
// the inbound queue), which is how the layer's tasks get their own.
struct P2pState {
    SocketAddress local_addr;
    std::shared_ptr<PeerTable> peer_table;
    InboundSender inbound_tx;
    std::shared_ptr<const AnchorSet> anchor_set;
    std::shared_ptr<PeerScores> peer_scores;
    std::shared_ptr<SharedCoordinate> local_coord;
    std::shared_ptr<const P2pOptions> options;
    // The port the listener bound (0 until it listens); differs from `local_addr` for port 0.
    std::shared_ptr<std::atomic<uint16_t>> listen_port;
    // Peers refused until their ban ends (options' `ban_duration`).
    std::shared_ptr<BanList> bans;
};

struct NewP2pState {
    std::shared_ptr<P2pState> state;
    InboundReceiver inbound_rx;
};

// Opens no socket and cannot fail. Duplicate anchors collapse into one.
NewP2pState p2p_state_new(const SocketAddress& local_addr, const std::vector<SocketAddress>& anchors,
                          P2pOptions options = {});

// Approximate queued size of a message (its encoded size), for the byte budgets.
size_t queued_size(const NetworkMessage& m);

// Whether the message is shed under load rather than waited for (a gossiped transaction).
inline bool sheddable(const NetworkMessage& m) {
    return m.kind() == MessageKind::GossipTransaction;
}
// The bytes of a queue's byte budget that sheddable messages may fill (three quarters).
inline size_t transaction_byte_share(size_t byte_budget) {
    return byte_budget / 4 * 3;
}

// A new outbound queue for one peer.
QueuePair<PeerPayload> make_peer_queue(const P2pOptions& options);

}  // namespace vorn::p2p
