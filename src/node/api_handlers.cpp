#include "node/api_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "consensus/bridge.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/http/api.h"
#include "node/http/json_writer.h"
#include "node/http/responses.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

http::Coordinates coordinates(const p2p::VivaldiCoordinate& c) {
    return http::Coordinates{c.x, c.y, c.h, c.error};
}

// One stem hop for an accepted transaction: one peer chosen uniformly at random, no retry; the
// outcome is only logged. A free function taking its arguments by value, so that the detached
// coroutine owns everything it uses.
asio::awaitable<void> stem_route_task(p2p::P2pState p2p, core::Transaction tx) {
    p2p::NetworkMessage msg(p2p::GossipTransaction{std::move(tx), false});
    const p2p::StemOutcome outcome = co_await p2p::p2p_stem(std::move(p2p), std::move(msg));
    switch (outcome.kind) {
        case p2p::StemOutcome::Kind::Sent:
            p2p::log_stem_routed(*outcome.peer);
            break;
        case p2p::StemOutcome::Kind::Failed:
            p2p::log_stem_send_failed(*outcome.peer);
            break;
        case p2p::StemOutcome::Kind::NoPeers:
            p2p::log_stem_no_peers();
            break;
        case p2p::StemOutcome::Kind::Shed:
            // The peer's queue is full of transactions: under load the stem copy gives way, and
            // the transaction still goes into this node's own vertex.
            break;
    }
}

// A transaction the mempool has no room for: 503 with the mempool's own text, in the shape of the
// route's other refusals. Not logged: under load it would repeat for every request.
Response mempool_full_response(std::string_view error_text) {
    Response r = Response::json(503, http::json::Object()
                                         .set("error", http::json::string(error_text))
                                         .set("status", http::json::string("failed"))
                                         .str());
    r.headers.push_back({"Retry-After", "1"});
    return r;
}

Response signal_id_too_long_response() {
    return Response::json(400, http::json::Object()
                                   .set("error", http::json::string(fmt::format(
                                                     "Signal id is longer than {} bytes", kMaxSignalIdBytes)))
                                   .set("status", http::json::string("failed"))
                                   .str());
}

asio::awaitable<Response> health_handler(NodeContext ctx) {
    uint64_t ticks = 0;
    {
        auto poh = co_await ctx->poh->read();
        ticks = poh->tick_count;
    }
    co_return http::health_response(ticks);
}

asio::awaitable<Response> get_account_handler(NodeContext ctx, Request req) {
    auto key = core::parse_hex_key(req.param("pubkey"));
    if (!key) co_return http::invalid_pubkey_response();
    auto ledger = co_await ctx->ledger->read();
    // The answer is written while the lock is held; the lock ends before it is sent.
    co_return http::account_response(ledger->vorndb_get_account(*key));
}

asio::awaitable<Response> network_handler(NodeContext ctx) {
    const auto local = coordinates(ctx->p2p->local_coord->get());
    std::vector<http::PeerSnapshot> peers;
    ctx->p2p->peer_table->for_each([&](const p2p::SocketAddress& addr, const p2p::PeerEntry& entry) {
        peers.push_back(http::PeerSnapshot{addr.to_string(),
                                           entry.direction == p2p::ConnectionType::Outbound
                                               ? http::Direction::Outbound
                                               : http::Direction::Inbound,
                                           coordinates(entry.coord->get()), entry.latency_ms->load()});
    });
    co_return http::network_response(ctx->p2p->local_addr.to_string(), local, peers);
}

asio::awaitable<Response> submit_transaction_handler(NodeContext ctx, core::Transaction tx) {
    if (auto v = core::verify_transaction_signatures(tx); !v)
        co_return http::transaction_signature_refusal(v.error().message);
    // Every submission is queued (the same body twice is held twice); its digest lets the node
    // recognise the copies that peers gossip back.
    const core::Hash digest = consensus::transaction_signatures_digest(tx);
    {
        auto mempool = co_await ctx->mempool->write();
        if (auto st = consensus::dag_mempool_add(*mempool, tx); !st)
            co_return mempool_full_response(st.error().message);
        ctx->known_transactions->with([&](DigestFifoSet& s) { s.insert(digest); });
        log::info(log::target::node, "[RPC] Queued transaction into DAG mempool. Total: {}",
                  consensus::dag_mempool_len(*mempool));
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, stem_route_task(*ctx->p2p, std::move(tx)), asio::detached);
    co_return http::transaction_queued_response();
}

asio::awaitable<Response> publish_signal_handler(NodeContext ctx, core::StrategySignal signal) {
    if (auto v = core::verify_strategy_signal_signature(signal); !v)
        co_return http::signal_signature_refusal(v.error().message);
    if (signal.id.size() > kMaxSignalIdBytes) co_return signal_id_too_long_response();
    ctx->seen_signals->with([&](auto& seen) { seen.insert(signal.id); });
    const std::string id = signal.id;
    p2p::P2pState p2p = *ctx->p2p;
    p2p::NetworkMessage message(std::move(signal));
    co_await p2p::p2p_broadcast(std::move(p2p), std::move(message));
    log::info(log::target::node, "[RPC] Published strategy signal {}", log::escape(id));
    co_return http::signal_published_response();
}

asio::awaitable<Response> bridge_verify_handler(http::BridgeVerifyRequest req) {
    co_return http::bridge_verify(
        req, [](std::span<const uint8_t> proof, uint64_t slot, uint64_t amount, const core::Pubkey& receiver,
                const core::Hash& lock_hash, const std::vector<core::Hash>& siblings, const core::Hash& root,
                uint64_t leaf_index) {
            return consensus::verify_bridge_transfer_proof(proof, slot, amount, receiver, lock_hash, siblings,
                                                           root, leaf_index);
        });
}

}  // namespace

http::Router node_router(NodeContext ctx) {
    http::ApiHandlers h;
    h.health = [ctx](Request) { return health_handler(ctx); };
    h.get_account = [ctx](Request req) { return get_account_handler(ctx, std::move(req)); };
    h.network = [ctx](Request) { return network_handler(ctx); };
    h.submit_transaction = [ctx](core::Transaction tx) {
        return submit_transaction_handler(ctx, std::move(tx));
    };
    h.publish_signal = [ctx](core::StrategySignal s) { return publish_signal_handler(ctx, std::move(s)); };
    h.bridge_verify = [](http::BridgeVerifyRequest req) { return bridge_verify_handler(std::move(req)); };
    return http::api_router(std::move(h));
}

}  // namespace vorn::node
