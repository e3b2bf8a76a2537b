#pragma once
// Discovery: how the node finds, keeps and trims its peers.
//
//  - Round trips: every `Pong` is timed against the wall clock (plus the simulated latency when
//    VORN_SIMULATE_LATENCY is set) and moves the local Vivaldi coordinate.
//  - Peer exchange: a `Peers` list answering our `GetPeers` starts one dial task that tries the
//    nearest routable advertised peers while fewer than 4 outbound peers exist (anchors always).
//  - Anchor redial: at start and then every 5 s each anchor without a table entry is dialled.
//  - Ping and swap: every 10 s every peer is pinged; with 5 or more outbound peers the measured
//    non-anchor outbound peer estimated farthest away is dropped from the table, one per pass.
//  - Silent peers: a peer that has left a Ping of ours unanswered for 30 s is disconnected by the
//    next pass (checked before it is pinged again), so that connections which say nothing cannot
//    hold the admission slots. Before or after its handshake alike: a peer running this software
//    answers Ping in either state.
//  - Bans: neither loop nor an exchange dials an address that is banned (state.h, `BanList`).
//
// Wiring: `options.hooks = make_discovery_hooks();` before `p2p_state_new`; `p2p_start` then starts
// the two loops. Time, the dialer and the random direction of the coordinate step are injected
// through `DiscoveryConfig` so tests run the loops without waiting and without leaving loopback.
//
// Peer input is hostile: a `Peers` list counts only from a connection past its handshake, only as
// the one answer to the `GetPeers` that every connection sends first, and at most
// `kMaxPexTasks` dial tasks run at once (a list arriving while that many run is dropped); each task
// looks at the first 10 entries and dials one at a time. Coordinates that are not finite, or a
// negative height or error, are refused wherever they arrive; no NaN reaches a sort.
//
// Locking: the peer table, the local coordinate and an entry's coordinate are each taken on their
// own and released before the next; nothing is held across a dial or a send. The swap decision
// reads the table under its read lock, then removes the chosen connection by its id, so a newer
// connection under the same address is never removed in its place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/state.h"
#include "p2p/vivaldi.h"

namespace vorn::p2p {

inline constexpr size_t kPexMaxEntries = 10;
inline constexpr size_t kMaxPexTasks = 4;
inline constexpr std::chrono::milliseconds kAnchorReconnectInterval{5000};
inline constexpr std::chrono::milliseconds kPingInterval{10000};
inline constexpr std::chrono::milliseconds kPingTimeout{30000};

// IPv4 0.0.0.0, 127/8, 224/8..239/8; IPv6 ::, ::1, ff00::/8; port 0 in either family.
bool is_unroutable(const SocketAddress& a);

// A connected stream, or the text of the connect error.
using DialResult = std::expected<boost::asio::ip::tcp::socket, std::string>;
// Connects to an address; the socket must belong to the given executor's context.
using Dialer = std::function<boost::asio::awaitable<DialResult>(boost::asio::any_io_executor, SocketAddress)>;
// A plain TCP connect with no time limit of its own (the operating system's applies).
boost::asio::awaitable<DialResult> tcp_dial(boost::asio::any_io_executor ex, SocketAddress to);

struct DiscoveryClock {
    // Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
    std::function<uint64_t()> now_ms;
    // Milliseconds of a monotonic clock (how long a Ping has gone unanswered).
    std::function<int64_t()> monotonic_ms;
    // The pause before each pass of a loop; false ends the loop (tests), true goes on.
    std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)> sleep;
};
uint64_t system_wall_clock_ms();

struct DiscoveryConfig {
    DiscoveryClock clock;  // parts left empty use the system clock and a steady timer
    Dialer dialer;         // empty: `tcp_dial`
    AngleSource angle;     // empty: `random_angle`
    // Where dial tasks run; when unset, the executor `p2p_start` passes to the hooks.
    std::optional<boost::asio::any_io_executor> executor;
    size_t max_pex_tasks = kMaxPexTasks;
    // The pause between ping passes, and how long a Ping may go unanswered.
    std::chrono::milliseconds ping_interval = kPingInterval;
    std::chrono::milliseconds ping_timeout = kPingTimeout;
};

// The discovery layer of one node. Shared by its hooks and its tasks.
class Discovery : public std::enable_shared_from_this<Discovery> {
  public:
    explicit Discovery(DiscoveryConfig config = {});

    // The hooks for `P2pOptions::hooks`; they keep this object alive.
    DiscoveryHooks hooks();

    // A `Pong` from `from`: round trip, the entry's latency and coordinate, the Vivaldi step.
    void on_pong(const P2pState& h, const SocketAddress& from, const Pong& pong);
    // A `Peers` list from `from`: starts a dial task when the list is acceptable (see above).
    void on_peers(const P2pState& h, const SocketAddress& from, std::vector<PeerAdvert> peers,
                  bool authenticated);
    // Spawns the anchor redial loop, then the ping-and-swap loop, on `ex`.
    void start(const P2pState& h, const boost::asio::any_io_executor& ex);

    // One dial task over a received list (runs to its end; never fails).
    boost::asio::awaitable<void> pex_dial(P2pState h, SocketAddress from, std::vector<PeerAdvert> peers);
    // One pass over the anchors.
    boost::asio::awaitable<void> anchor_redial_pass(P2pState h);
    // Pings every peer of the table (the same timestamp, coordinate and port for all), after
    // disconnecting each peer that left a Ping unanswered for the ping time-out.
    boost::asio::awaitable<void> ping_pass(P2pState h);
    // The swap decision; the address removed, if any.
    std::optional<SocketAddress> swap_slowest(const P2pState& h);

    boost::asio::awaitable<void> anchor_reconnect_task(P2pState h);
    boost::asio::awaitable<void> peer_swapping_task(P2pState h);

    // Dial tasks running now.
    size_t running_pex_tasks() const { return running_pex_->load(); }

  private:
    uint64_t now_ms() const;
    int64_t monotonic_ms() const;
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds d) const;
    boost::asio::awaitable<DialResult> dial(SocketAddress to) const;
    // True the first time a connection (by its id) answers; later lists are unsolicited.
    bool take_answer(const P2pState& h, const SocketAddress& from);

    DiscoveryConfig config_;
    std::shared_ptr<std::atomic<size_t>> running_pex_ = std::make_shared<std::atomic<size_t>>(0);
    mutable std::mutex mu_;  // guards `executor_` and `answered_`; never held with another lock
    std::optional<boost::asio::any_io_executor> executor_;
    // Connection id whose answer was taken, per address (pruned against the table once it holds
    // more than 256 entries: the live connections' and at most 256 more).
    std::unordered_map<SocketAddress, uint64_t, SocketAddressHash> answered_;
};

// The hooks of a new `Discovery` for `P2pOptions::hooks`: the node's one-line wiring.
DiscoveryHooks make_discovery_hooks(DiscoveryConfig config = {});

// The port this node advertises: the configured listen port, or the bound one for port 0.
uint16_t own_listen_port(const P2pState& h);

}  // namespace vorn::p2p
