#pragma once
// The kept rounds for a peer that (re)connects: once a peer has proven its key on a connection, the
// node sends it the vertices of the DAG rounds it keeps, oldest first, as ordinary `DagVertex`
// messages on that peer's queue. A node that was down takes them in like any gossiped vertex and
// commits and executes from them what the network committed meanwhile (catch_up.h); a peer that
// holds them already drops them as repeats.
//
// Who gets it: only a peer whose proven key is a validator of the node's set (the validator registry
// in its ledger); any other peer gets the ordinary gossip only, so that a handshake of a hundred bytes
// with a fresh key buys no megabytes of upload. One stream per peer key at a time, and at most as
// many streams at once as the set has validators (kept_rounds_gate).
//
// Bounds: the newest whole rounds whose vertices encode to at most `kKeptRoundsByteBound` bytes, so
// a busy network does not send gigabytes to every peer that reconnects. The stream never starves
// the peer's other traffic: it puts a vertex only while the peer's queue is at most half full
// (places and bytes) and nobody waits for room there, and otherwise pauses a few milliseconds, so
// blocks, vertices and votes always find room before it. It reads the DAG a bounded batch at a time
// under its read lock; a vertex pruned meanwhile is passed over. It ends with the connection (its
// table entry gone or replaced, or its queue closed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "consensus/distributed_dag.h"
#include "core/hash.h"
#include "node/context.h"
#include "p2p/state.h"

namespace vorn::node {

inline constexpr size_t kKeptRoundsByteBound = size_t{64} << 20;
// The pause while the peer's queue is past the stream's share.
inline constexpr std::chrono::milliseconds kKeptRoundsPause{10};

// The vertices of the newest whole rounds that fit `byte_bound` (their encoded messages counted),
// oldest round first; within a round by author.
struct KeptRoundsPlan {
    std::vector<std::pair<uint64_t, core::Pubkey>> vertices;  // (round, author)
    size_t bytes = 0;
    bool empty() const { return vertices.empty(); }
    uint64_t first_round() const { return vertices.empty() ? 0 : vertices.front().first; }
    uint64_t last_round() const { return vertices.empty() ? 0 : vertices.back().first; }
};
KeptRoundsPlan plan_kept_rounds(const consensus::DistributedDag& dag,
                                size_t byte_bound = kKeptRoundsByteBound);

// What one stream did.
struct KeptRoundsSent {
    size_t vertices = 0;
    size_t bytes = 0;
    size_t planned = 0;
    bool completed = false;  // false: the connection ended first
};

// Sends the planned vertices to the peer under `peer` while its table entry belongs to `link`; logs
// at INFO what it sent ("[Catch-up] Sent ..."), nothing when the node keeps no rounds.
boost::asio::awaitable<KeptRoundsSent> send_kept_rounds(NodeContext ctx, p2p::SocketAddress peer,
                                                        std::shared_ptr<p2p::PeerLink> link,
                                                        size_t byte_bound = kKeptRoundsByteBound);

// Whether a peer that proved `key` gets the kept rounds now, given the node's validator keys
// (sorted ascending) and the keys whose streams are running.
enum class KeptRoundsGate {
    Send,
    NotValidator,    // the key is not in the validator set
    AlreadySending,  // a stream to that key is running
    AtBound,         // as many streams run as the set has validators
};
KeptRoundsGate kept_rounds_gate(const core::Pubkey& key, const std::vector<core::Pubkey>& validators,
                                const std::set<core::Pubkey>& streaming);

// The peer layer's `peer_authenticated` hook. It is made before the node context exists (the peer
// layer's options come first) and bound to the context and executor by `start`, before the network
// starts; a peer that authenticates before that gets nothing. A peer key that already has a stream
// running gets no second one; a declined peer is logged at DEBUG, once (the hook runs once per
// connection). It holds the context weakly: the context holds the peer layer, whose options hold
// this.
class KeptRoundsServer : public std::enable_shared_from_this<KeptRoundsServer> {
  public:
    static std::shared_ptr<KeptRoundsServer> create() {
        return std::shared_ptr<KeptRoundsServer>(new KeptRoundsServer);
    }
    KeptRoundsServer(const KeptRoundsServer&) = delete;
    KeptRoundsServer& operator=(const KeptRoundsServer&) = delete;

    void start(const NodeContext& ctx, boost::asio::any_io_executor ex);
    // Returns at once; the stream runs as a task of its own.
    void on_peer_authenticated(const p2p::SocketAddress& peer, const std::shared_ptr<p2p::PeerLink>& link);
    // The hook for the peer layer's options.
    std::function<void(const p2p::SocketAddress&, const std::shared_ptr<p2p::PeerLink>&)> hook();
    // The streams running now, and the peers declined so far.
    size_t streaming() const;
    uint64_t declined() const { return declined_.load(std::memory_order_relaxed); }

  private:
    KeptRoundsServer() = default;
    // The gate, then the stream when the peer passes it.
    static boost::asio::awaitable<void> serve(std::shared_ptr<KeptRoundsServer> self, NodeContext ctx,
                                              p2p::SocketAddress peer, std::shared_ptr<p2p::PeerLink> link,
                                              core::Pubkey key);

    std::weak_ptr<const NodeState> ctx_;
    boost::asio::any_io_executor ex_;
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> declined_{0};
    mutable std::mutex mu_;  // held for one decision or change of `streaming_`
    std::set<core::Pubkey> streaming_;
};

}  // namespace vorn::node
