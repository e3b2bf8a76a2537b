// One task per application message from a peer. Each branch checks its message with the service
// that owns the rule, changes the node state where the message is accepted, logs the outcome and
// passes accepted messages on to the other peers (every relay is bounded by the peer layer's send
// bound, so no lock held across one waits for ever).
#include "node/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "consensus/distributed_dag.h"
#include "consensus/mempool.h"
#include "consensus/validator_set.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/catch_up.h"
#include "node/epoch_key.h"
#include "node/finality.h"
#include "node/ledger_commit.h"
#include "node/slashing_tx.h"
#include "p2p/gossip_check.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

constexpr auto kTarget = log::target::node;

// The shortest decimal that reads back as the same double, never in exponent form; an integral
// value without a decimal point.
std::string plain_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest fixed form: sign, 309 integer digits, or "0." and 1074 fraction digits.
    char buf[1100];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) VORN_FATAL("fixed form of a double did not fit its buffer");
    return std::string(buf, end);
}

// Sends the transaction onward once per node: stem to one random peer but the sender, or, in the
// fluff phase or when no such peer is left, to every peer but the sender.
asio::awaitable<void> forward_gossip_transaction(p2p::P2pState p2p, core::Transaction tx, bool fluff,
                                                 p2p::SocketAddress from) {
    if (!fluff) {
        p2p::NetworkMessage stem(p2p::GossipTransaction{tx, false});
        std::optional<p2p::SocketAddress> except = from;
        const p2p::StemOutcome outcome = co_await p2p::p2p_stem(p2p, std::move(stem), except);
        if (outcome.kind != p2p::StemOutcome::Kind::NoPeers) {
            // Logged whatever the send's outcome.
            p2p::log_stem_forwarded(*outcome.peer);
            co_return;
        }
        p2p::log_stem_path_ended();
    }
    p2p::NetworkMessage all(p2p::GossipTransaction{std::move(tx), true});
    co_await p2p::p2p_relay(std::move(p2p), std::move(all), from);
}

// A gossiped transaction being handled, with its sender and, once queued, the mempool's size.
struct GossipItem {
    p2p::GossipTransaction gossip;
    p2p::SocketAddress from;
    core::Hash digest{};
    std::optional<uint64_t> total;
};

// Only a stale nonce is dropped: the executor runs exactly the transaction whose nonce equals the
// account's, and later ones wait for it in the mempool. One ledger read for the whole batch.
asio::awaitable<void> drop_stale(const NodeContext& ctx, std::vector<GossipItem>& items) {
    std::erase_if(items, [](const GossipItem& i) { return i.gossip.transaction.account_keys.empty(); });
    if (items.empty()) co_return;
    auto ledger = co_await ctx->ledger->read();
    std::erase_if(items, [&](const GossipItem& i) {
        const core::Transaction& tx = i.gossip.transaction;
        const std::optional<core::Account> sender = ledger->vorndb_get_account(tx.account_keys[0]);
        return sender && sender->nonce > tx.nonce;
    });
}

// Queues, in batch order under one mempool lock, each transaction the node neither holds nor has
// executed (by the digest of its signatures); a refused add leaves the batch.
asio::awaitable<void> queue_new(const NodeContext& ctx, std::vector<GossipItem>& items) {
    auto mempool = co_await ctx->mempool->write();
    std::erase_if(items, [&](GossipItem& i) {
        const bool known =
            ctx->known_transactions->with([&](const DigestFifoSet& s) { return s.contains(i.digest); });
        if (known) return false;
        if (auto st = consensus::dag_mempool_add(*mempool, i.gossip.transaction); !st) {
            log::debug(kTarget, "[P2P Gossip] Transaction not queued: {}", st.error().message);
            return true;
        }
        ctx->known_transactions->with([&](DigestFifoSet& s) { s.insert(i.digest); });
        i.total = consensus::dag_mempool_len(*mempool);
        return false;
    });
}

// Each transaction as if handled alone, in batch order: queued once per node, then sent on once per
// node. A copy of a transaction this node already holds or has executed is not queued again; it is
// still sent on if this node has not sent it on yet (a transaction submitted here that comes back
// on its stem path).
asio::awaitable<void> on_transactions(NodeContext ctx, std::vector<GossipItem> items) {
    co_await drop_stale(ctx, items);
    if (items.empty()) co_return;
    for (GossipItem& i : items) i.digest = consensus::transaction_signatures_digest(i.gossip.transaction);
    co_await queue_new(ctx, items);
    for (const GossipItem& i : items)
        if (i.total)
            log::info(kTarget, "[P2P Gossip] Queued transaction into DAG mempool. Total: {}", *i.total);
    for (GossipItem& i : items) {
        const bool first =
            ctx->forwarded_transactions->with([&](DigestFifoSet& s) { return s.insert(i.digest); });
        if (!first) continue;
        p2p::P2pState p2p = *ctx->p2p;
        co_await forward_gossip_transaction(std::move(p2p), std::move(i.gossip.transaction), i.gossip.fluff,
                                            i.from);
    }
}

// The tip as it stands, and whether `slot` would advance it.
asio::awaitable<std::optional<core::Block>> tip_below(const NodeContext& ctx, uint64_t slot) {
    auto tip = co_await ctx->chain_tip->read();
    if (tip->slot >= slot) co_return std::nullopt;
    co_return *tip;
}

// A block for a slot this node executed itself is not run again: its transactions are compared
// with the list the node ran for that slot (when still recorded), and a difference, which means
// that the leader's ledger and this node's may no longer agree, is reported.
void report_divergent_list(const NodeContext& ctx, const core::Block& block) {
    const auto executed =
        ctx->executed_lists->with([&](const ExecutedLists& lists) { return lists.find(block.slot); });
    if (!executed) return;
    const ExecutedList carried = executed_list_of(block.transactions);
    if (carried == *executed) return;
    log::error(kTarget,
               "[P2P] Block for slot {} carries transactions that differ from those this node executed "
               "for the slot ({} in the block, {} executed)",
               block.slot, carried.transactions, executed->transactions);
}

// Under the execution and ledger locks: the tip check, application or validation, the executed slot
// and the new tip. True when the block became the tip.
asio::awaitable<bool> apply_or_validate_block(const NodeContext& ctx, const core::Block& block) {
    auto execution = co_await ctx->execution->write();
    auto ledger = co_await ctx->ledger->write();
    std::optional<core::Block> tip = co_await tip_below(ctx, block.slot);
    if (!tip) co_return false;
    uint64_t executed = 0;
    {
        auto e = co_await ctx->executed_slot->read();
        executed = *e;
    }
    // A node still catching up executes the lists in their order through its own commits; a block
    // of a later slot would run its list ahead of them.
    if (executed < block.slot && ctx->catch_up->caught_up()) {
        // The fee state moves with the block's transactions only: a block without any stands for
        // no committed list, after which no node moves it.
        if (auto st = consensus::apply_block_without_commit(block, *tip, *ledger, {},
                                                            consensus::FeeStep::BlocksWithTransactions);
            !st) {
            log::error(kTarget, "[P2P] Rejected invalid block: {}", st.error().message);
            co_return false;
        }
        remember_executed(ctx, block.transactions);
        if (!block.transactions.empty()) {
            const ExecutedList applied = executed_list_of(block.transactions);
            ctx->applied_blocks->with([&](ExecutedLists& lists) { lists.record(block.slot, applied); });
        }
        // The block's state is the store's now: it is on disk, or the node stops.
        if (auto st = ledger->vorndb_maintain(block.slot); !st)
            stop_after_failed_commit(block.slot, st.error());
        {
            auto e = co_await ctx->executed_slot->write();
            *e = block.slot;
        }
        log::info(kTarget, "[P2P] Gossiped block validated and executed successfully");
    } else {
        if (auto st = consensus::validate_block(block, *tip, *ledger); !st) {
            log::error(kTarget, "[P2P] Rejected invalid block metadata: {}", st.error().message);
            co_return false;
        }
        report_divergent_list(ctx, block);
        log::info(
            kTarget,
            "[P2P] Gossiped block metadata validated successfully (transactions already executed locally)");
    }
    auto t = co_await ctx->chain_tip->write();
    *t = block;
    co_return true;
}

// Applies (slot not executed here yet) or validates (executed already) the block against the tip
// and makes it the tip. The tip is checked again under the execution and ledger locks, so two blocks
// of one slot cannot both pass; both locks are released before the block is relayed, so a slow peer
// never holds up execution or the ledger. True when accepted.
asio::awaitable<bool> accept_block(NodeContext ctx, const core::Block& block, p2p::SocketAddress from) {
    if (!co_await apply_or_validate_block(ctx, block)) co_return false;
    p2p::P2pState p2p = *ctx->p2p;
    p2p::NetworkMessage relay(block);
    co_await p2p::p2p_relay(std::move(p2p), std::move(relay), from);
    co_return true;
}

asio::awaitable<void> on_block(NodeContext ctx, core::Block block, p2p::SocketAddress from,
                               core::Ed25519Keypair identity) {
    {
        auto tip = co_await ctx->chain_tip->read();
        if (tip->slot >= block.slot) co_return;
    }
    const bool accepted = co_await accept_block(ctx, block, from);
    // No vote before the node has caught up: it does not hold the state the block follows from yet.
    if (!accepted || !ctx->catch_up->caught_up()) co_return;
    const uint64_t slot = block.slot;
    const core::Hash hash = block.hash;
    co_await cast_own_vote(std::move(ctx), identity, slot, hash);
}

asio::awaitable<void> on_vertex(NodeContext ctx, core::DagVertex vertex, p2p::SocketAddress from,
                                core::Ed25519Keypair identity) {
    if (auto st = p2p::verify_dag_vertex(vertex); !st) {
        log::error(kTarget, "[P2P] Rejected invalid DAG vertex signature from author {}: {}",
                   core::key_prefix(vertex.author), st.error().message);
        co_return;
    }
    uint64_t local_round = 0;
    {
        auto poh = co_await ctx->poh->read();
        local_round = poh->slot();
    }
    // The DAG asks only about the vertex's author.
    const bool author_is_validator = co_await ledger_holds_validator(ctx, vertex.author);
    const consensus::ValidatorCheck is_validator = [&](const core::Pubkey& k) {
        return author_is_validator && k == vertex.author;
    };
    // The copy for the DAG is made before its lock is taken: a vertex may carry many transactions.
    core::DagVertex stored = consensus::clone_dag_vertex(vertex);
    uint64_t newest_round = 0;
    {
        auto dag = co_await ctx->dag->write();
        // A vertex of a round this node has already decided and dropped (a peer's catch-up stream
        // that reaches a little further back, a stale copy) is of no use here, and no fault.
        if (vertex.round < dag->lowest_kept_round()) {
            log::debug(kTarget,
                       "[P2P Gossip] DAG vertex for round {} from author {} lies below the kept rounds",
                       vertex.round, core::key_prefix(vertex.author));
            co_return;
        }
        auto inserted = consensus::dag_insert_vertex(*dag, std::move(stored), is_validator, local_round);
        if (!inserted) {
            log::error(kTarget, "[P2P] Rejected DAG vertex from author {}: {}",
                       core::key_prefix(vertex.author), inserted.error().message);
            co_return;
        }
        // A conflicting vertex that arrives again (from another peer, or repeated) was already
        // reported: one slashing transaction per conflicting vertex keeps a peer from filling the
        // mempool with copies.
        const bool repeated =
            ctx->relayed_vertices->with([&](DigestFifoSet& s) { return s.contains(vertex.id); });
        if (*inserted && !repeated) {
            const consensus::EquivocationEvidence evidence = **inserted;
            const Status queued = co_await queue_slashing_transaction(ctx, *dag, evidence, vertex, identity);
            if (queued)
                log::warn(kTarget, "[Slashing] Double-propose detected for validator {}, slashing TX queued",
                          core::key_prefix(evidence.author));
        }
        newest_round = dag->highest_round();
    }
    log::info(kTarget, "[P2P Gossip] Received DAG vertex for round {} from author {}", vertex.round,
              core::key_prefix(vertex.author));
    // Sent on once, and only by a node that has caught up, while it is recent: an old round is
    // history that a catch-up stream brought (every peer gets its own), not news.
    const bool recent = vertex.round >= newest_round || newest_round - vertex.round <= kRelayWindowRounds;
    if (!ctx->catch_up->caught_up() || !recent) co_return;
    const core::Hash id = vertex.id;
    const bool first = ctx->relayed_vertices->with([&](DigestFifoSet& s) { return s.insert(id); });
    if (!first) co_return;
    p2p::P2pState p2p = *ctx->p2p;
    p2p::NetworkMessage relay(std::move(vertex));
    co_await p2p::p2p_relay(std::move(p2p), std::move(relay), from);
}

asio::awaitable<void> on_signal(NodeContext ctx, core::StrategySignal signal, p2p::SocketAddress from) {
    if (auto st = core::verify_strategy_signal_signature(signal); !st) {
        log::error(kTarget, "[P2P] Rejected invalid strategy signal: {}", st.error().message);
        co_return;
    }
    const bool first = ctx->seen_signals->with([&](SeenIdSet& s) { return s.insert(signal.id); });
    if (!first) co_return;
    log::info(kTarget, "[P2P] Received strategy signal for {} on {}: {} (confidence: {})",
              log::escape(signal.strategy_id), log::escape(signal.symbol), log::escape(signal.decision),
              plain_decimal(signal.confidence));
    p2p::P2pState p2p = *ctx->p2p;
    p2p::NetworkMessage relay(std::move(signal));
    co_await p2p::p2p_relay(std::move(p2p), std::move(relay), from);
}

asio::awaitable<void> on_agent_message(NodeContext ctx, core::AgentMessage message, p2p::SocketAddress from) {
    if (auto st = core::verify_agent_message_signature(message); !st) {
        log::error(kTarget, "[P2P] Rejected invalid agent message: {}", st.error().message);
        co_return;
    }
    const bool first = ctx->seen_agent_messages->with([&](SeenIdSet& s) { return s.insert(message.id); });
    if (!first) co_return;
    log::info(kTarget, "[P2P] Received agent message {} from {} to {}: type={}", log::escape(message.id),
              core::key_prefix(message.from), core::key_prefix(message.to),
              log::escape(message.message_type));
    p2p::P2pState p2p = *ctx->p2p;
    p2p::NetworkMessage relay(std::move(message));
    co_await p2p::p2p_relay(std::move(p2p), std::move(relay), from);
}

// Gossiped transactions' handler, counted in the node's transactions being handled until it ends.
asio::awaitable<void> counted_transactions(NodeContext ctx, std::vector<p2p::InboundMessage> batch) {
    struct Release {
        std::atomic<size_t>& tasks;
        size_t n;
        ~Release() { tasks.fetch_sub(n, std::memory_order_acq_rel); }
    } release{*ctx->transaction_tasks, batch.size()};
    co_await handle_gossip_transactions(ctx, std::move(batch));
}

}  // namespace

size_t spawn_p2p_messages(const asio::any_io_executor& ex, const NodeContext& ctx,
                          std::vector<p2p::InboundMessage> inbound, const core::Ed25519Keypair& identity) {
    std::atomic<size_t>& tasks = *ctx->transaction_tasks;
    std::vector<p2p::InboundMessage> batch;
    size_t shed = 0;
    auto flush = [&] {
        if (batch.empty()) return;
        asio::co_spawn(ex, counted_transactions(ctx, std::move(batch)), asio::detached);
        batch = {};
    };
    for (p2p::InboundMessage& m : inbound) {
        if (!p2p::sheddable(m.message)) {
            asio::co_spawn(ex, handle_p2p_message(ctx, std::move(m.message), m.from, identity),
                           asio::detached);
            continue;
        }
        if (tasks.fetch_add(1, std::memory_order_acq_rel) >= kMaxTransactionTasks) {
            tasks.fetch_sub(1, std::memory_order_acq_rel);
            ++shed;
            continue;
        }
        batch.push_back(std::move(m));
        if (batch.size() == kTransactionBatch) flush();
    }
    flush();
    return shed;
}

asio::awaitable<void> handle_gossip_transactions(NodeContext ctx, std::vector<p2p::InboundMessage> batch) {
    std::vector<GossipItem> items;
    items.reserve(batch.size());
    for (p2p::InboundMessage& m : batch)
        if (auto* gossip = m.message.get<p2p::GossipTransaction>())
            items.push_back(GossipItem{std::move(*gossip), m.from});
    co_await on_transactions(std::move(ctx), std::move(items));
}

asio::awaitable<void> handle_p2p_message(NodeContext ctx, p2p::NetworkMessage message,
                                         p2p::SocketAddress from, core::Ed25519Keypair identity) {
    switch (message.kind()) {
        case p2p::MessageKind::GossipTransaction: {
            std::vector<GossipItem> one;
            one.push_back(GossipItem{std::move(*message.get<p2p::GossipTransaction>()), from});
            co_await on_transactions(std::move(ctx), std::move(one));
            break;
        }
        case p2p::MessageKind::Block: {
            core::Block block = std::move(*message.get<core::Block>());
            co_await on_block(std::move(ctx), std::move(block), from, identity);
            break;
        }
        case p2p::MessageKind::DagVertex: {
            core::DagVertex vertex = std::move(*message.get<core::DagVertex>());
            co_await on_vertex(std::move(ctx), std::move(vertex), from, identity);
            break;
        }
        case p2p::MessageKind::StrategySignal: {
            core::StrategySignal signal = std::move(*message.get<core::StrategySignal>());
            co_await on_signal(std::move(ctx), std::move(signal), from);
            break;
        }
        case p2p::MessageKind::AgentMessage: {
            core::AgentMessage agent = std::move(*message.get<core::AgentMessage>());
            co_await on_agent_message(std::move(ctx), std::move(agent), from);
            break;
        }
        case p2p::MessageKind::EpochDkgShare: {
            core::EpochDkgShare share = std::move(*message.get<core::EpochDkgShare>());
            const core::Pubkey local = identity.public_key;
            co_await handle_epoch_dkg_share(std::move(ctx), std::move(share), local);
            break;
        }
        case p2p::MessageKind::GossipVote: {
            p2p::GossipVote vote = std::move(*message.get<p2p::GossipVote>());
            std::optional<p2p::SocketAddress> sender = from;
            co_await handle_gossip_vote(std::move(ctx), std::move(vote), sender);
            break;
        }
        default:
            // Maintenance messages belong to the peer-to-peer reader.
            break;
    }
}

}  // namespace vorn::node
