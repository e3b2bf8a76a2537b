// One task per application message from a peer. Each branch checks its message with the service
// that owns the rule, changes the node state where the message is accepted, logs the outcome and
// passes accepted messages on to the other peers (every relay is bounded by the peer layer's send
// bound, so no lock held across one waits for ever).
#include "node/inbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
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
#include "node/chain.h"
#include "node/dag_persistence.h"
#include "node/epoch_key.h"
#include "node/finality.h"
#include "node/poh.h"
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

// Of the tip, a block's validation and the tip check need the slot and hash only.
struct TipMark {
    uint64_t slot = 0;
    core::Hash hash{};
};

// What a block is validated against (its slot and hash; validation reads no more of a parent): the
// tip, another block the node holds, or, for a parent it does not hold, one placed where the
// block's Proof of History hash follows from the parent's hash (within kUnknownParentSlots slots,
// none before slot 0). None when the block follows none of these.
std::optional<core::Block> parent_of(const NodeContext& ctx, const TipMark& tip, const core::Block& block) {
    core::Block parent;
    parent.hash = block.parent_hash;
    if (block.parent_hash == tip.hash) {
        parent.slot = tip.slot;
        return parent;
    }
    const auto held = ctx->chain->with([&](const ChainRecord& c) { return c.slot_of(block.parent_hash); });
    if (held) {
        parent.slot = *held;
        return parent;
    }
    const auto distance =
        consensus::poh_link_slots(block.parent_hash, block.hash, std::min(kUnknownParentSlots, block.slot));
    if (!distance) return std::nullopt;
    parent.slot = block.slot - *distance;
    return parent;
}

// The refusals of a block before its validation: a slot too far ahead of the clock, a parent it
// follows in no way the node can check.
asio::awaitable<Status> check_placement(const NodeContext& ctx, const core::Block& block,
                                        const std::optional<core::Block>& parent) {
    uint64_t local = 0;
    {
        auto poh = co_await ctx->poh->read();
        local = poh->slot();
    }
    // The clock moves to a taken block's slot: a bound keeps a leader from moving every clock
    // without end (the same bound as a block's distance from its parent).
    if (block.slot > local && block.slot - local > consensus::MAX_POH_SLOT_GAP)
        co_return fail(
            fmt::format("Block validation failed: slot {} lies more than {} slots ahead of the "
                        "local slot {}",
                        block.slot, consensus::MAX_POH_SLOT_GAP, local));
    if (!parent) co_return fail("Block validation failed: parent block hash mismatch");
    co_return Status{};
}

// Takes a valid block whose slot is above the tip's as the new tip, records it with the lists it
// carries, and moves the clock forward to its slot. True when taken.
asio::awaitable<bool> take_block(const NodeContext& ctx, const core::Block& block, const TipMark& tip) {
    const std::optional<core::Block> parent = parent_of(ctx, tip, block);
    Status valid = co_await check_placement(ctx, block, parent);
    if (valid) {
        auto ledger = co_await ctx->ledger->read();
        valid = consensus::validate_block(block, *parent, *ledger);
    }
    if (!valid) {
        log::error(kTarget, "[P2P] Rejected invalid block metadata: {}", valid.error().message);
        co_return false;
    }
    std::vector<core::Hash> digests = signature_digests(block.transactions);
    ChainRecord::BlockAdded added;
    {
        auto t = co_await ctx->chain_tip->write();
        // Another block of this slot or a later one was taken meanwhile.
        if (t->slot >= block.slot) co_return false;
        *t = block;
        added = ctx->chain->with([&](ChainRecord& c) { return c.add_block(block, std::move(digests)); });
    }
    log_block_validated(added.check);
    for (const BlockLists& check : added.given_up) log_block_lists(check);
    uint64_t moved_from = 0;
    bool moved = false;
    {
        auto poh = co_await ctx->poh->write();
        moved_from = poh->slot();
        moved = poh_advance_to_slot(*poh, block.slot);
    }
    if (moved)
        log::info(kTarget, "[PoH Clock] Moved forward from slot {} to slot {}, the slot of a block taken",
                  moved_from, block.slot);
    co_return true;
}

asio::awaitable<void> on_block(NodeContext ctx, core::Block block, p2p::SocketAddress from,
                               core::Ed25519Keypair identity) {
    TipMark tip;
    {
        auto t = co_await ctx->chain_tip->read();
        if (t->slot >= block.slot) co_return;
        tip = TipMark{t->slot, t->hash};
    }
    if (!co_await take_block(ctx, block, tip)) co_return;
    const uint64_t slot = block.slot;
    const core::Hash hash = block.hash;
    {
        p2p::P2pState p2p = *ctx->p2p;
        p2p::NetworkMessage relay(std::move(block));
        co_await p2p::p2p_relay(std::move(p2p), std::move(relay), from);
    }
    // No vote before the node has caught up: it does not hold the state the block follows from yet.
    if (!ctx->catch_up->caught_up()) co_return;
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
        const size_t before = dag->vertex_count();
        auto inserted = consensus::dag_insert_vertex(*dag, std::move(stored), is_validator, local_round);
        if (!inserted) {
            log::error(kTarget, "[P2P] Rejected DAG vertex from author {}: {}",
                       core::key_prefix(vertex.author), inserted.error().message);
            co_return;
        }
        // A vertex the DAG took goes to disk in the DAG's order; the commit step makes it durable
        // before it counts it.
        if (dag->vertex_count() > before) keep_vertex(*ctx, vertex);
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
