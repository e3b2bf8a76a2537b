#include "node/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "consensus/validator_set.h"
#include "consensus/vertex_store.h"
#include "consensus/zkb/ceremony.h"
#include "consensus/zkb/zk_burn.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/log.h"
#include "node/api_handlers.h"
#include "node/clock_start.h"
#include "node/context.h"
#include "node/dag_persistence.h"
#include "node/entry.h"
#include "node/genesis.h"
#include "node/http/server.h"
#include "node/identity.h"
#include "node/inbound.h"
#include "node/kept_rounds.h"
#include "node/ledger_start.h"
#include "node/poh.h"
#include "node/scheduler.h"
#include "node/seed_peers.h"
#include "node/signing_record.h"
#include "node/snapshot.h"
#include "p2p/discovery.h"
#include "p2p/gossip_check.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds ANNOUNCE_DELAY_MS{500};

Result<p2p::SocketAddress> parse_listen_address(const std::string& text) {
    auto a = p2p::SocketAddress::parse(text);
    if (!a) return fail("invalid socket address syntax");
    return *a;
}

void log_banner(const p2p::SocketAddress& bind, const p2p::SocketAddress& rpc, uint64_t slot_ms) {
    const std::string rule(56, '=');
    log::info(log::target::node, "{}", rule);
    log::info(log::target::node, "Starting Vorn Chain Node Daemon...");
    log::info(log::target::node,
              "Parallel transaction execution environment active (built-in programs and eBPF).");
    log::info(log::target::node, "Gossip Network Bind: {}", bind.to_string());
    log::info(log::target::node, "RPC HTTP Bind:       {}", rpc.to_string());
    log::info(log::target::node, "Consensus Slot Duration: {}ms", slot_ms);
    log::info(log::target::node, "{}", rule);
}

// The rounds the DAG keeps below its newest committed anchor: VORN_DAG_KEPT_ROUNDS, a setting for
// tests that need a short history (at least 2); the default otherwise.
consensus::DagLimits dag_limits_from_env() {
    consensus::DagLimits limits;
    if (const char* v = std::getenv("VORN_DAG_KEPT_ROUNDS"); v && *v) {
        const uint64_t rounds = std::strtoull(v, nullptr, 10);
        if (rounds >= 2) limits.prune_depth = rounds;
    }
    return limits;
}

asio::awaitable<void> peer_announce_task(std::shared_ptr<p2p::P2pState> p2p, core::Ed25519Keypair identity) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ANNOUNCE_DELAY_MS);
    co_await timer.async_wait(asio::use_awaitable);
    p2p::NetworkMessage msg(p2p::make_handshake(identity));
    co_await p2p::p2p_broadcast(*p2p, std::move(msg));
}

asio::awaitable<void> rpc_task(asio::ip::tcp::endpoint ep, http::Router router) {
    auto st = co_await http::rpc_server_task(ep, std::move(router));
    // A node that cannot serve its API stops, like any other failed start.
    if (!st) exit_with_error(st.error());
}

}  // namespace

asio::awaitable<Status> run_node(Args args) {
    // Listen addresses, then the banner.
    auto bind = parse_listen_address(args.bind);
    if (!bind) co_return std::unexpected(bind.error());
    auto rpc = parse_listen_address(args.rpc_bind);
    if (!rpc) co_return std::unexpected(rpc.error());
    log_banner(*bind, *rpc, args.slot_ms);

    // The validator's identity key, created on the first start.
    auto identity = load_or_create_identity(args.keyfile);
    if (!identity) co_return std::unexpected(identity.error());
    log::info(log::target::node, "[Validator Identity] Loaded public key: 0x{}",
              core::to_hex(identity->public_key));
    // What this validator signed before: a record that cannot be read stops the start (a reset
    // would sign those rounds a second time).
    remove_unfinished_writes(args.data_dir);
    auto signing_record = SigningRecord::open(args.data_dir);
    if (!signing_record) co_return std::unexpected(signing_record.error());
    if (const SigningMarks& signed_before = (*signing_record)->at_start(); signed_before.highest() > 0)
        log::info(
            log::target::node,
            "[Signing Record] Before this start this validator signed up to vertex round {}, block slot "
            "{} and vote slot {}; it signs none of them again",
            signed_before.vertex_round, signed_before.block_slot, signed_before.vote_slot);

    // The trusted setup (generated when missing) and the ceremony transcript's contributions.
    const auto setup_path = fs::path(args.data_dir) / "zk_trusted_setup.bin";
    if (auto st = consensus::zkb::init_global_keys(setup_path); !st)
        co_return Status(fail("Failed to initialise ZK trusted setup: " + st.error().message));
    log::info(log::target::node, "[ZK Setup] Trusted setup ready at {}", setup_path.string());
    if (auto st = consensus::zkb::ceremony_gate(setup_path, args.min_mpc_contributions); !st)
        co_return std::unexpected(st.error());

    // Genesis, the ledger with its newest snapshot, then the genesis accounts and validators.
    auto genesis = read_genesis_config(args.genesis);
    if (!genesis) co_return std::unexpected(genesis.error());
    auto ledger = open_ledger_at_start(args.data_dir, (*signing_record)->at_start());
    if (!ledger) co_return std::unexpected(ledger.error());
    core::LedgerStore store = std::move(*ledger);
    if (auto st = seed_genesis_state(store, *genesis, identity->public_key); !st)
        co_return std::unexpected(st.error());
    // The running totals (validator set, supply, margins) are filled here, with the one scan of
    // every account they need, rather than in the first slot; an account record that cannot be
    // read ends the start.
    if (auto st = consensus::load_ledger_totals(store); !st) co_return std::unexpected(st.error());
    // The clock goes on after the highest slot this node has recorded (clock_start.h).
    const RecordedSlots recorded = recorded_slots((*signing_record)->at_start(), store);
    const PohState clock = clock_start(recorded);
    if (clock.slot() > 0)
        log::info(log::target::node,
                  "[PoH Clock] Starts at slot {}, after the highest slot this node has recorded (signed up "
                  "to {}, committed up to {})",
                  clock.slot(), recorded.signed_through, recorded.committed_through);

    // The DAG's vertices kept before the stop; damage the store cannot cut as a torn tail ends the
    // start (a vertex skipped in silence could be one this node alone holds).
    std::vector<core::DagVertex> kept_vertices;
    auto vertex_store =
        consensus::VertexStore::open(fs::path(args.data_dir) / consensus::kVertexStoreDir, kept_vertices);
    if (!vertex_store) co_return std::unexpected(vertex_store.error());

    // Seed peers, host names resolved through DNS-over-HTTPS.
    auto seeds = resolve_seed_peers(args.peer, DohSettings::from_env(), curl_fetch());
    std::vector<p2p::SocketAddress> anchors;
    for (const auto& s : seeds)
        if (auto a = p2p::SocketAddress::parse(s.to_string())) anchors.push_back(*a);

    // The peer-to-peer state and the shared node state.
    p2p::P2pOptions options;
    options.identity = *identity;
    options.hooks = p2p::make_discovery_hooks();
    TransactionSets transaction_sets;
    options.transaction_settled = [sets = transaction_sets](const p2p::GossipTransaction& g) {
        return transaction_settled(sets, g.transaction);
    };
    // A peer that connects is sent the DAG rounds this node keeps; a node with peers catches up with
    // them before it takes part.
    auto kept_rounds = KeptRoundsServer::create();
    options.peer_authenticated = kept_rounds->hook();
    auto net = p2p::p2p_state_new(*bind, anchors, std::move(options));
    NodeContextParts parts{std::move(store),
                           net.state,
                           args.peer.size() + 1,
                           std::move(*signing_record),
                           std::move(transaction_sets),
                           clock};
    parts.catch_up = !args.peer.empty();
    parts.dag_limits = dag_limits_from_env();
    parts.vertex_store = std::shared_ptr<consensus::VertexStore>(std::move(*vertex_store));
    auto ctx = make_node_context(std::move(parts));
    // The kept rounds and the accepted transactions come back before any task runs; a node without
    // peers takes up its commit rule at once, one with peers through its catch-up.
    co_await restore_dag(ctx, std::move(kept_vertices), identity->public_key, clock.slot(),
                         args.peer.empty());
    co_await restore_pending_transactions(ctx, args.data_dir);

    // Peer-to-peer tasks, the node's own tasks, then the HTTP server.
    auto ex = co_await asio::this_coro::executor;
    kept_rounds->start(ctx, ex);
    p2p::p2p_start(net.state, ex);
    asio::co_spawn(ex, peer_announce_task(net.state, *identity), asio::detached);
    asio::co_spawn(ex, poh_clock_task(ctx->poh), asio::detached);
    asio::co_spawn(ex, slot_scheduler_task(ctx, *identity, args.data_dir), asio::detached);
    asio::co_spawn(ex, rpc_task(p2p::to_endpoint(*rpc), node_router(ctx)), asio::detached);
    // A stop by signal writes out what the node accepted and has not executed, and makes the kept
    // vertices durable.
    set_stop_hook([ctx, ex, data_dir = fs::path(args.data_dir)] {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        asio::co_spawn(
            ex,
            [ctx, data_dir, done]() -> asio::awaitable<void> {
                if (auto st = co_await save_pending_transactions(ctx, data_dir); !st)
                    log::error(log::target::node, "[Mempool] Accepted transactions not written out: {}",
                               st.error().message);
                sync_kept_vertices(*ctx);
                done->set_value();
            },
            asio::detached);
        finished.wait_for(kStopHookLimit);
    });

    // Inbound peer messages, one task each except gossiped transactions, which are taken together
    // as they wait in the queue (within their bound), until the queue closes.
    for (;;) {
        auto inbound = co_await net.inbound_rx.receive();
        if (!inbound) break;
        std::vector<p2p::InboundMessage> ready;
        ready.push_back(std::move(*inbound));
        while (ready.size() < kTransactionBatch) {
            auto more = net.inbound_rx.try_receive();
            if (!more) break;
            ready.push_back(std::move(*more));
        }
        spawn_p2p_messages(ex, ctx, std::move(ready), *identity);
    }
    co_return Status{};
}

}  // namespace vorn::node
