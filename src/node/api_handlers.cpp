#include "node/api_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/http/api.h"
#include "node/http/responses.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// The stem route of an accepted transaction: one randomly chosen peer.
asio::awaitable<void> stem_task(p2p::P2pState p2p, p2p::NetworkMessage msg) {
    auto outcome = co_await p2p::p2p_stem(std::move(p2p), std::move(msg));
    (void)outcome;
}

}  // namespace

http::Router node_router(NodeContext ctx) {
    http::ApiHandlers h;
    h.health = [ctx](Request) -> asio::awaitable<Response> {
        uint64_t ticks = 0;
        {
            auto poh = co_await ctx->poh->read();
            ticks = poh->tick_count;
        }
        co_return http::health_response(ticks);
    };
    h.get_account = [ctx](Request req) -> asio::awaitable<Response> {
        auto key = core::parse_hex_key(req.param("pubkey"));
        if (!key) co_return http::invalid_pubkey_response();
        std::optional<core::Account> account;
        {
            auto ledger = co_await ctx->ledger->read();
            account = ledger->vorndb_get_account(*key);
        }
        co_return http::account_response(account);
    };
    h.network = [ctx](Request) -> asio::awaitable<Response> {
        std::vector<http::PeerSnapshot> peers;
        for (const auto& [addr, entry] : ctx->p2p->peer_table->snapshot()) {
            auto c = entry.coord->get();
            peers.push_back(http::PeerSnapshot{addr.to_string(),
                                               entry.direction == p2p::ConnectionType::Outbound ? http::Direction::Outbound
                                                                                                : http::Direction::Inbound,
                                               http::Coordinates{c.x, c.y, c.h, c.error}, entry.latency_ms->load()});
        }
        auto local = ctx->p2p->local_coord->get();
        co_return http::network_response(ctx->p2p->local_addr.to_string(), http::Coordinates{local.x, local.y, local.h, local.error},
                                         peers);
    };
    h.submit_transaction = [ctx](core::Transaction tx) -> asio::awaitable<Response> {
        if (auto v = core::verify_transaction_signatures(tx); !v)
            co_return http::transaction_signature_refusal(v.error().message);
        {
            auto mempool = co_await ctx->mempool->write();
            if (auto st = consensus::dag_mempool_add(*mempool, tx); !st) {
                log::error(log::target::node, "[RPC] Transaction refused: {}", st.error().message);
                co_return Response::text(503, st.error().message);
            }
        }
        p2p::NetworkMessage msg(p2p::GossipTransaction{std::move(tx), false});
        asio::co_spawn(co_await asio::this_coro::executor, stem_task(*ctx->p2p, std::move(msg)), asio::detached);
        co_return http::transaction_queued_response();
    };
    h.publish_signal = [](core::StrategySignal s) -> asio::awaitable<Response> {
        if (auto v = core::verify_strategy_signal_signature(s); !v) co_return http::signal_signature_refusal(v.error().message);
        co_return http::signal_published_response();
    };
    h.bridge_verify = [](http::BridgeVerifyRequest req) -> asio::awaitable<Response> {
        co_return http::bridge_verify(req, [](auto&&...) { return false; });
    };
    return http::api_router(std::move(h));
}

}  // namespace vorn::node
