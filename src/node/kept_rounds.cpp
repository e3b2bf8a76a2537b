/*
 * Streams the recent DAG vertices this node still holds to a validator that has just authenticated
 * on a connection. The hook spawns `serve`, which settles the gate under the mutex and then awaits
 * `send_kept_rounds`. That first fixes a plan of (round, author) pairs, then turns it into
 * payloads batch by batch, taking the DAG read lock anew for each batch. Since the plan holds keys
 * and not vertices, the DAG may change between batches.
 */
#include "node/kept_rounds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "core/hex.h"
#include "core/log.h"
#include "p2p/message.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

// A vertex's message as the peer queue counts it: the variant index, then the vertex.
constexpr size_t kVariantIndexBytes = 4;
// Vertices read from the DAG and encoded per read lock: at most this many bytes (at least one vertex).
constexpr size_t kBatchBytes = size_t{4} << 20;

size_t message_bytes(const core::DagVertex& v) {
    return kVariantIndexBytes + core::encoded_size(v);
}

// The next planned vertices, from `next` on, encoded for the peer queue (pruned ones passed over).
std::vector<p2p::PeerPayload> encode_batch(const consensus::DistributedDag& dag, const KeptRoundsPlan& plan,
                                           size_t& next) {
    std::vector<p2p::PeerPayload> out;
    size_t bytes = 0;
    // The size is tested before a vertex is added, so the last one may carry the batch past the
    // limit: two vertices of 3 MiB make one batch of 6 MiB. Pruned entries add nothing and the
    // scan goes on, so an empty result means the plan is used up.
    while (next < plan.vertices.size() && (out.empty() || bytes < kBatchBytes)) {
        // `next` advances before the lookups, so a pruned entry is consumed and not looked up
        // again by the next batch.
        const auto& [round, author] = plan.vertices[next++];
        const consensus::DistributedDag::RoundMap* held = dag.round(round);
        if (held == nullptr) continue;
        auto it = held->find(author);
        if (it == held->end()) continue;
        out.push_back(p2p::encode_for_peers(p2p::NetworkMessage(consensus::clone_dag_vertex(it->second))));
        bytes += out.back()->size();
    }
    return out;
}

// Without a default case, a compiler that checks enum switches can point out a gate value added
// later.
const char* declined_because(KeptRoundsGate gate) {
    switch (gate) {
        case KeptRoundsGate::NotValidator:
            return "its key is not a validator's";
        case KeptRoundsGate::AlreadySending:
            return "a stream to its key is running";
        case KeptRoundsGate::AtBound:
            return "as many streams run as there are validators";
        case KeptRoundsGate::Send:
            break;
    }
    return "";
}

}  // namespace

KeptRoundsPlan plan_kept_rounds(const consensus::DistributedDag& dag, size_t byte_bound) {
    KeptRoundsPlan plan;
    // From the newest round down, whole rounds while they fit; then turned oldest first.
    std::vector<std::pair<uint64_t, core::Pubkey>> newest_first;
    const auto& rounds = dag.rounds();
    for (auto it = rounds.rbegin(); it != rounds.rend(); ++it) {
        size_t round_bytes = 0;
        std::vector<core::Pubkey> authors;
        for (const auto& [author, vertex] : it->second) {
            const size_t n = message_bytes(vertex);
            // One that no frame can carry would end the peer's writer: it is left out.
            if (n > p2p::kMaxFrameLength) continue;
            round_bytes += n;
            authors.push_back(author);
        }
        // Stops at the first round that does not fit, even if an older one would, so no round is
        // skipped in between. With a bound of 64 MiB and rounds 9, 8 and 7 of 30, 30 and 10 MiB,
        // rounds 9 and 8 are planned. If the newest round alone is over the bound, the plan is
        // empty.
        if (plan.bytes + round_bytes > byte_bound) break;
        plan.bytes += round_bytes;
        // Authors go in backwards because the whole list is reversed below: 5B, 5A, 4B, 4A becomes
        // 4A, 4B, 5A, 5B.
        for (auto a = authors.rbegin(); a != authors.rend(); ++a) newest_first.emplace_back(it->first, *a);
    }
    plan.vertices.assign(newest_first.rbegin(), newest_first.rend());
    return plan;
}

asio::awaitable<KeptRoundsSent> send_kept_rounds(NodeContext ctx, p2p::SocketAddress peer,
                                                 std::shared_ptr<p2p::PeerLink> link, size_t byte_bound) {
    KeptRoundsSent sent;
    KeptRoundsPlan plan;
    {
        // The block ends the read lock before any sending, which may pause for long.
        auto dag = co_await ctx->dag->read();
        plan = plan_kept_rounds(*dag, byte_bound);
    }
    sent.planned = plan.vertices.size();
    if (plan.empty()) {
        sent.completed = true;
        co_return sent;
    }
    const p2p::P2pOptions& options = *ctx->p2p->options;
    const size_t share_items = p2p::kPeerQueueCapacity / 2;
    const size_t share_bytes = options.peer_queue_bytes / 2;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    size_t next = 0;
    std::deque<p2p::PeerPayload> ready;
    bool ended = false;
    while (!ended && (next < plan.vertices.size() || !ready.empty())) {
        // The connection this stream belongs to, still in the table.
        const std::optional<p2p::PeerEntry> entry = ctx->p2p->peer_table->find(peer);
        // Looked up again on each pass, because the coroutine may have been suspended at the DAG
        // lock or the pause. Meanwhile the address can have passed to a new connection, which only
        // the comparison of links reveals.
        if (!entry || entry->link != link || link->disconnected()) break;
        if (ready.empty()) {
            auto dag = co_await ctx->dag->read();
            for (auto& p : encode_batch(*dag, plan, next)) ready.push_back(std::move(p));
            // Back to the loop's head, so the connection is checked again after the wait for the
            // lock, and an empty last batch ends the loop.
            continue;
        }
        while (!ready.empty()) {
            const size_t n = ready.front()->size();
            // The payload stays at the front until it is sent, so a refused one is tried again
            // after the pause and the order holds.
            const p2p::SendStatus status =
                entry->sender.try_send_within(ready.front(), share_items, share_bytes);
            if (status == p2p::SendStatus::Closed) ended = true;
            if (status != p2p::SendStatus::Sent) break;
            ready.pop_front();
            ++sent.vertices;
            sent.bytes += n;
        }
        if (!ended && !ready.empty()) {
            pause.expires_after(kKeptRoundsPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    // Completed does not mean that all planned vertices went out: with 100 planned and 3 pruned
    // meanwhile, 97 are sent and the stream is still complete.
    sent.completed = next == plan.vertices.size() && ready.empty() && !ended;
    if (sent.completed)
        log::info(log::target::node, "[Catch-up] Sent {} vertices of rounds {} to {} ({} bytes) to peer {}",
                  sent.vertices, plan.first_round(), plan.last_round(), sent.bytes, peer);
    else
        log::info(log::target::node,
                  "[Catch-up] Stopped sending the rounds {} to {} to peer {} after {} of {} vertices: the "
                  "connection ended",
                  plan.first_round(), plan.last_round(), peer, sent.vertices, sent.planned);
    co_return sent;
}

void KeptRoundsServer::start(const NodeContext& ctx, asio::any_io_executor ex) {
    ctx_ = ctx;
    ex_ = std::move(ex);
    // Stored last, with release: a hook call that reads true with acquire also sees `ctx_` and
    // `ex_` set.
    started_.store(true, std::memory_order_release);
}

std::function<void(const p2p::SocketAddress&, const std::shared_ptr<p2p::PeerLink>&)>
KeptRoundsServer::hook() {
    // The callback shares ownership, so the server lives as long as any copy of it.
    return [self = shared_from_this()](const p2p::SocketAddress& peer,
                                       const std::shared_ptr<p2p::PeerLink>& link) {
        self->on_peer_authenticated(peer, link);
    };
}

KeptRoundsGate kept_rounds_gate(const core::Pubkey& key, const std::vector<core::Pubkey>& validators,
                                const std::set<core::Pubkey>& streaming) {
    if (!std::binary_search(validators.begin(), validators.end(), key)) return KeptRoundsGate::NotValidator;
    if (streaming.contains(key)) return KeptRoundsGate::AlreadySending;
    // Reached only when some running stream belongs to a key that has left the set; otherwise the
    // running keys are validators other than `key`, at most one fewer than the set. With streams
    // to A and B and a set that is now C and D, C is declined here.
    if (streaming.size() >= validators.size()) return KeptRoundsGate::AtBound;
    return KeptRoundsGate::Send;
}

size_t KeptRoundsServer::streaming() const {
    std::lock_guard lock(mu_);
    return streaming_.size();
}

void KeptRoundsServer::on_peer_authenticated(const p2p::SocketAddress& peer,
                                             const std::shared_ptr<p2p::PeerLink>& link) {
    if (!started_.load(std::memory_order_acquire) || !link) return;
    const std::optional<core::Pubkey> key = link->peer_key();
    // The task gets this strong reference, so the node state outlives the stream.
    NodeContext ctx = ctx_.lock();
    if (!key || !ctx) return;
    asio::co_spawn(ex_, serve(shared_from_this(), std::move(ctx), peer, link, *key), asio::detached);
}

asio::awaitable<void> KeptRoundsServer::serve(std::shared_ptr<KeptRoundsServer> self, NodeContext ctx,
                                              p2p::SocketAddress peer, std::shared_ptr<p2p::PeerLink> link,
                                              core::Pubkey key) {
    // Awaited before the mutex is taken, so that the lock is never held across a suspension.
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    KeptRoundsGate gate;
    {
        std::lock_guard lock(self->mu_);
        gate = kept_rounds_gate(key, validators, self->streaming_);
        // Inserted under the same lock as the decision; otherwise two connections with one key
        // could both pass the gate.
        if (gate == KeptRoundsGate::Send) self->streaming_.insert(key);
    }
    if (gate != KeptRoundsGate::Send) {
        self->declined_.fetch_add(1, std::memory_order_relaxed);
        log::debug(log::target::node, "[Catch-up] Not sending the kept rounds to peer {} (key {}): {}", peer,
                   core::key_prefix(key), declined_because(gate));
        co_return;
    }
    // Frees the key however the coroutine ends, by return, exception or destruction of its frame.
    // A key left behind would be declined as already streaming from then on. `self` is a parameter
    // and so outlives this local.
    struct Done {
        KeptRoundsServer& server;
        core::Pubkey key;
        ~Done() {
            std::lock_guard lock(server.mu_);
            server.streaming_.erase(key);
        }
    } done{*self, key};
    co_await send_kept_rounds(std::move(ctx), peer, std::move(link));
}

}  // namespace vorn::node
