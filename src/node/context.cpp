/*
 * Assembles the shared state that the node's tasks work on and offers small helpers over its
 * transaction sets and its ledger. The builder comes first and consumes the parts it is given; the
 * helpers then work through the finished handle or its sets. After a list has run, they record its
 * transactions' digests for later lookups, while the validator queries read the ledger under its
 * lock.
 */
#include "node/context.h"

#include "consensus/block.h"
#include "consensus/mempool.h"
#include "consensus/validator_set.h"
#include "core/hash.h"
#include "vm/programs/ids.h"

namespace vorn::node {

core::Block genesis_tip() {
    return core::Block{};
}

// Takes the parts by value and moves the ledger out of them, so the context owns it from here on;
// objects passed as shared pointers stay shared with whoever else holds them.
NodeContext make_node_context(NodeContextParts parts) {
    auto s = std::make_shared<NodeState>();
    s->ledger = std::make_shared<RwLocked<core::LedgerStore>>(std::move(parts.ledger));
    s->poh = std::make_shared<RwLocked<PohState>>(parts.poh);
    s->p2p = std::move(parts.p2p);
    s->chain_tip = std::make_shared<RwLocked<core::Block>>(genesis_tip());
    s->mempool = std::make_shared<RwLocked<consensus::DagMempool>>(consensus::dag_mempool_new());
    s->dag = std::make_shared<RwLocked<consensus::DistributedDag>>(
        consensus::distributed_dag_new(parts.dag_n, parts.dag_limits));
    s->seen_signals = std::make_shared<Guarded<SeenIdSet>>();
    s->seen_agent_messages = std::make_shared<Guarded<SeenIdSet>>();
    s->executed_slot = std::make_shared<RwLocked<uint64_t>>(0);
    s->chain = std::make_shared<Guarded<ChainRecord>>();
    s->epoch_key = std::make_shared<RwLocked<std::optional<core::Hash>>>();
    s->dkg_shares = std::make_shared<RwLocked<std::map<uint64_t, std::map<core::Pubkey, core::Bytes>>>>();
    s->finality_votes = std::make_shared<RwLocked<std::map<uint64_t, std::set<core::Pubkey>>>>();
    s->finalized_slot = std::make_shared<RwLocked<uint64_t>>(0);
    s->peer_identities = std::make_shared<Guarded<std::unordered_map<std::string, core::Pubkey>>>();
    s->execution = std::make_shared<RwLocked<std::monostate>>();
    s->transaction_tasks = std::make_shared<std::atomic<size_t>>(0);
    // Sets passed in stay the same objects, so digests added through the context are seen by their
    // other holders too; a default TransactionSets allocates its own pair.
    TransactionSets sets = parts.transaction_sets ? std::move(*parts.transaction_sets) : TransactionSets{};
    s->known_transactions = std::move(sets.known);
    s->forwarded_transactions = std::move(sets.forwarded);
    s->relayed_vertices = std::make_shared<Guarded<DigestFifoSet>>(kRelayedVerticesKept);
    s->executed_transactions =
        std::make_shared<Guarded<DigestFifoSet>>(kExecutedTransactionsKept, kTransactionSetsMaxAge);
    s->own_vertex_transactions = std::make_shared<Guarded<OwnVertexTransactions>>();
    s->signing_record = parts.signing_record ? std::move(parts.signing_record) : SigningRecord::in_memory();
    s->catch_up = std::make_shared<CatchUp>(parts.catch_up);
    s->vertex_store = std::move(parts.vertex_store);
    s->progress = std::make_shared<Guarded<ProgressReport>>(ProgressReport::Clock::now());
    return s;
}

// Asks the two sets one after the other, so their mutexes are not nested. A transaction that is
// known but not yet forwarded gives false.
bool transaction_settled(const TransactionSets& sets, const core::Transaction& tx) {
    const core::Hash digest = consensus::transaction_signatures_digest(tx);
    return sets.forwarded->with([&](const DigestFifoSet& s) { return s.contains(digest); }) &&
           sets.known->with([&](const DigestFifoSet& s) { return s.contains(digest); });
}

void remember_executed(const NodeContext& ctx, const std::vector<core::Transaction>& executed) {
    std::vector<core::Hash> digests;
    digests.reserve(executed.size());
    // Hashing is done before the mutex is taken, so the lock covers only the insertions.
    for (const auto& tx : executed) digests.push_back(consensus::transaction_signatures_digest(tx));
    ctx->known_transactions->with([&](DigestFifoSet& s) {
        for (const auto& d : digests) s.insert(d);
    });
}

void note_ran(const NodeContext& ctx, const std::vector<core::Hash>& digests) {
    ctx->own_vertex_transactions->with([&](OwnVertexTransactions& own) { own.ran(digests); });
}

void note_executed(const NodeContext& ctx, const std::vector<core::Hash>& digests,
                   const std::vector<vm::TxOutcome>& outcomes) {
    // Both lists must run in step: at() throws if `outcomes` is shorter. With three digests and
    // only the second outcome not Executed, the first and third are inserted.
    ctx->executed_transactions->with([&](DigestFifoSet& s) {
        for (size_t i = 0; i < digests.size(); ++i)
            if (outcomes.at(i) == vm::TxOutcome::Executed) s.insert(digests[i]);
    });
}

boost::asio::awaitable<std::vector<core::Pubkey>> ledger_validators(const NodeContext& ctx) {
    // The guard lives until the coroutine ends, so the whole scan sees one state of the ledger;
    // the returned keys may be out of date once the lock is released.
    auto ledger = co_await ctx->ledger->read();
    co_return consensus::collect_validator_set(*ledger);
}

boost::asio::awaitable<bool> ledger_holds_validator(const NodeContext& ctx, const core::Pubkey& key) {
    auto ledger = co_await ctx->ledger->read();
    auto account = ledger->vorndb_get_account(key);
    // A key without an account gives false, as does an account with another owner.
    co_return account && account->owner == vm::VALIDATOR_PROGRAM_ID;
}

}  // namespace vorn::node
