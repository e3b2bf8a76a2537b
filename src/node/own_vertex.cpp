// The first part of a handled slot: the node's own vertex and the DAG commit step.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "consensus/block.h"
#include "consensus/mempool.h"
#include "consensus/validator_set.h"
#include "core/log.h"
#include "node/dag_persistence.h"
#include "node/slashing_tx.h"
#include "node/slot_steps.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

// A node whose own vertex is the newest it holds, and which still lacks the parents for another,
// sends that vertex again every few slots: peers that connected after it was first sent (at the
// start of a network) would otherwise never hold it, and every node could wait on the others for good.
asio::awaitable<void> resend_if_stuck(const NodeContext& ctx, const core::Pubkey& self, uint64_t slot) {
    constexpr uint64_t kResendEverySlots = 4;
    if (slot % kResendEverySlots != 0) co_return;
    std::optional<core::DagVertex> own;
    {
        auto dag = co_await ctx->dag->read();
        if (const auto* newest = dag->round(dag->highest_round()))
            if (auto it = newest->find(self); it != newest->end())
                own = consensus::clone_dag_vertex(it->second);
    }
    if (!own) co_return;
    p2p::NetworkMessage msg(std::move(*own));
    asio::co_spawn(co_await asio::this_coro::executor, p2p::p2p_broadcast(*ctx->p2p, std::move(msg)),
                   asio::detached);
}

// Leaves out of the drained batch what executed here already (a client's repeated post, a copy
// that waited in the mempool while another vertex's copy ran) and notes the rest as put into the
// vertex of `slot`.
void take_unexecuted(const NodeContext& ctx, std::vector<core::Transaction>& batch, uint64_t slot) {
    if (batch.empty()) return;
    std::vector<core::Transaction> kept;
    std::vector<core::Hash> digests;
    kept.reserve(batch.size());
    digests.reserve(batch.size());
    ctx->executed_transactions->with([&](const DigestFifoSet& executed) {
        for (core::Transaction& tx : batch) {
            const core::Hash digest = consensus::transaction_signatures_digest(tx);
            if (executed.contains(digest)) continue;
            kept.push_back(std::move(tx));
            digests.push_back(digest);
        }
    });
    batch = std::move(kept);
    ctx->own_vertex_transactions->with([&](OwnVertexTransactions& own) { own.put(slot, batch, digests); });
}

void note_round_signed_before(const NodeState& state, uint64_t offered, uint64_t signed_round) {
    state.progress->with([&](ProgressReport& p) { p.round_signed_before(offered, signed_round); });
}

}  // namespace

asio::awaitable<void> own_vertex_step(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot) {
    // The validator set tells whether this node leads the anchor round it may join.
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    std::optional<consensus::VertexPlace> place;
    {
        auto dag = co_await ctx->dag->read();
        place = consensus::dag_next_vertex(*dag, slot, identity.public_key, validators);
    }
    // Without a newer round to build on, the mempool keeps its transactions for a later vertex.
    if (!place) {
        co_await resend_if_stuck(ctx, identity.public_key, slot);
        co_return;
    }
    // A round signed before a restart is never signed again: the mempool then keeps its transactions
    // for a later vertex, built once the DAG's rounds pass that round.
    const uint64_t signed_round = (co_await ctx->signing_record->marks()).vertex_round;
    if (place->round <= signed_round) {
        note_round_signed_before(*ctx, place->round, signed_round);
        co_return;
    }
    std::vector<core::Transaction> batch;
    {
        auto mempool = co_await ctx->mempool->write();
        batch = consensus::mempool_batch(consensus::drain_dag_mempool(*mempool));
    }
    take_unexecuted(ctx, batch, slot);
    core::DagVertex vertex;
    vertex.round = place->round;
    vertex.author = identity.public_key;
    vertex.parents = std::move(place->parents);
    vertex.transactions = std::move(batch);
    vertex.id = consensus::dag_vertex_id(vertex.round, vertex.author, vertex.parents, vertex.transactions);
    auto sig = core::ed25519_sign(identity, vertex.id);
    vertex.signature.assign(sig.begin(), sig.end());

    // The DAG asks only about the vertex's author: this node.
    const bool registered = co_await ledger_holds_validator(ctx, identity.public_key);
    const consensus::ValidatorCheck is_validator = [&](const core::Pubkey& k) {
        return registered && k == identity.public_key;
    };
    // The vertex is on disk, then its round in the signing record, before the DAG takes it or it
    // leaves the node: after a crash at any point the DAG restored at the next start holds every
    // vertex this validator may have sent, so the rounds it is offered then lie above them. A vertex
    // that could not be kept, or whose round the record could not take, goes no further (its round
    // stays taken: no other vertex is signed for it).
    {
        // Appends to the store follow the DAG's order: they are made under its lock.
        auto dag = co_await ctx->dag->write();
        if (!keep_vertex(*ctx, vertex)) co_return;
    }
    if (!sync_kept_vertices(*ctx)) co_return;
    if (!co_await ctx->signing_record->advance(SignatureKind::Vertex, vertex.round)) co_return;
    core::DagVertex stored = consensus::clone_dag_vertex(vertex);  // copied before the lock is taken
    {
        auto dag = co_await ctx->dag->write();
        auto inserted = consensus::dag_insert_vertex(*dag, std::move(stored), is_validator, vertex.round);
        if (!inserted) {
            log::error(log::target::node, "[Slot Scheduler] Own vertex for round {} not stored: {}",
                       vertex.round, inserted.error().message);
        } else if (*inserted) {
            // The DAG already holds another vertex of ours for this round: it stays, and the
            // evidence of both goes into the mempool like any other transaction.
            const Status queued =
                co_await queue_slashing_transaction(ctx, *dag, **inserted, vertex, identity);
            if (queued)
                log::warn(log::target::node,
                          "[Slashing] Double-propose detected for validator {}, slashing TX queued",
                          core::key_prefix((*inserted)->author));
            else
                log::warn(log::target::node,
                          "[Slashing] Double-propose detected for validator {}; slashing TX not queued: {}",
                          core::key_prefix((*inserted)->author), queued.error().message);
        }
    }
    p2p::NetworkMessage msg(std::move(vertex));
    asio::co_spawn(co_await asio::this_coro::executor, p2p::p2p_broadcast(*ctx->p2p, std::move(msg)),
                   asio::detached);
}

asio::awaitable<std::vector<consensus::CommittedAnchor>> dag_commit_step(NodeContext ctx, uint64_t slot) {
    std::vector<consensus::CommittedAnchor> committed;
    // The rule counts only vertices that are on disk: those that came in before the DAG's lock is
    // taken are made durable first, the few that came in meanwhile under the lock.
    if (!sync_kept_vertices(*ctx)) co_return committed;
    {
        auto dag = co_await ctx->dag->write();
        if (!sync_kept_vertices(*ctx)) co_return committed;
        // The validator set is read only when some anchor round is left to decide.
        if (dag->decided_through() + 2 < dag->highest_round()) {
            const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
            committed = consensus::bullshark_commit_through(*dag, slot, validators);
        }
        // Rounds the DAG dropped go from the disk too.
        if (ctx->vertex_store) ctx->vertex_store->prune_below(dag->lowest_kept_round());
    }
    size_t total = 0;
    for (const auto& anchor : committed) total += anchor.transactions.size();
    if (total != 0)
        log::info(log::target::node,
                  "[Slot Scheduler] Bullshark Consensus agreed on {} transactions for round {}. Executing...",
                  total, slot);
    co_return committed;
}

asio::awaitable<void> requeue_unexecuted_step(NodeContext ctx, uint64_t slot) {
    std::vector<core::Transaction> due =
        ctx->own_vertex_transactions->with([&](OwnVertexTransactions& own) { return own.due(slot); });
    if (due.empty()) co_return;
    // A transaction whose nonce its sender has used can never run: it is done with.
    {
        auto ledger = co_await ctx->ledger->read();
        std::erase_if(due, [&](const core::Transaction& tx) {
            if (tx.account_keys.empty()) return true;
            const auto sender = ledger->vorndb_get_account(tx.account_keys[0]);
            return sender && sender->nonce > tx.nonce;
        });
    }
    size_t queued = 0;
    {
        auto mempool = co_await ctx->mempool->write();
        for (core::Transaction& tx : due)
            queued += consensus::dag_mempool_add(*mempool, std::move(tx)).has_value();
    }
    if (queued != 0)
        log::info(log::target::node,
                  "[Slot Scheduler] {} transactions not executed {} slots after their vertex queued again",
                  queued, OwnVertexTransactions::kRequeueAfterSlots);
}

}  // namespace vorn::node
