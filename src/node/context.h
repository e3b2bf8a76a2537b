#pragma once
// NodeContext: the shared objects through which the node's tasks and the HTTP handlers see the
// node. Built once by the start sequence and never replaced; a copy of the handle shares every
// object. Objects that tasks hold across suspension points sit behind fair asynchronous read/write
// locks (RwLocked); the small id sets and the peer-identity map behind short mutexes, never held
// across a suspension point. Every set that peers feed is bounded (node/bounded_set.h).
//
// Lock order. A task that holds several locks takes them in this order and never takes an earlier
// one while it holds a later one (beside each: where it is taken nested):
//
//   1. execution      a whole handled slot (its execution with the fee state's moves, commit,
//                     snapshot and executed-slot record)
//   2. dag            own vertex insertion; the commit step (with the ledger read lock nested); a
//                     peer's vertex (the ledger read and mempool write locks nested, one after the
//                     other, for a slashing transaction)
//   3. ledger         nested under execution (slot execution's fork and writes, the slot's commit,
//                     fee state) and under dag (validator set of the commit step, own nonce of a
//                     slashing transaction)
//   4. mempool        nested under dag only, after the ledger lock was released
//   5. chain_tip      alone: a peer's block is validated under the ledger's read lock, released
//                     before the tip is checked again and replaced
//   6. executed_slot  under execution alone (after the ledger lock was released) in slot execution;
//                     alone in the epoch-key step
//   7. dkg_shares     then epoch_key, in the epoch-key reconstruction only
//   8. poh            the clock: taken alone (its own tick, the scheduler's slot, a peer vertex's
//                     round, a taken block's move of the clock, the health route), never with
//                     another lock held
//
// finality_votes and finalized_slot are taken with no other lock held. Every other path takes one
// lock at a time. A holder awaits only the next lock in this order or, for the execution lock, the
// parallel speculation of its slot, whose tasks take no lock; the execution lock is never held
// across a send to a peer (a block is relayed, and the producer's block broadcast, after it is
// released). So no cycle of waits can form. The short mutexes (seen ids, forwarded transactions,
// relayed vertices, the chain record, executed transactions, own vertices' transactions) are held
// for one lookup or insertion (or one list's worth of them) and never across an await (the chain
// record also under the chain tip's write lock); the known-transaction set's mutex is also taken
// under the mempool's write lock and alone.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "consensus/distributed_dag.h"
#include "consensus/mempool.h"
#include "consensus/vertex_store.h"
#include "core/hash.h"
#include "core/ledger/ledger_store.h"
#include "core/records.h"
#include "node/bounded_set.h"
#include "node/catch_up.h"
#include "node/chain.h"
#include "node/own_vertex_transactions.h"
#include "node/poh.h"
#include "node/progress_report.h"
#include "node/rwlock.h"
#include "node/signing_record.h"
#include "p2p/state.h"
#include "vm/batch.h"

namespace vorn::node {

// A small value behind a short mutex.
template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(mu_);
        return f(value_);
    }

  private:
    std::mutex mu_;
    T value_;
};

// The sets of transactions the node holds, has executed or has sent on (NodeState::
// known_transactions, forwarded_transactions). The known set holds enough for every transaction a
// full mempool holds (consensus::kMempoolMaxTransactions) and several seconds of executed ones at
// the network's rate. An entry of either set is dropped after kTransactionSetsMaxAge: by then its
// transaction has executed or been refused, and a copy that still arrives is stale by its nonce,
// so a node under light load holds its last two minutes rather than filling both sets over hours.
inline constexpr size_t kKnownTransactionsKept = 131'072;
inline constexpr size_t kForwardedTransactionsKept = core::kDigestFifoSetDefaultCapacity;
inline constexpr std::chrono::milliseconds kTransactionSetsMaxAge{120'000};
// The vertex ids the node has sent on (NodeState::relayed_vertices).
inline constexpr size_t kRelayedVerticesKept = core::kDigestFifoSetDefaultCapacity;
// Several seconds of executed transactions at the network's rate: the copies of a transaction in
// the vertices of other validators are committed within a few rounds of it. Its entries too are
// dropped after kTransactionSetsMaxAge, so that under light load the set does not fill over hours.
inline constexpr size_t kExecutedTransactionsKept = 131'072;

// What each object may hold at most. Every structure that grows with slots, rounds, transactions or
// peers is bounded by a count, and dropped from by what makes its entries useless (finality,
// commit, age); the rough bytes assume transfers of about 220 encoded bytes.
struct NodeState {
    // Every account of the chain; grows with the accounts only, and accounts idle for 1000 slots
    // leave memory for the disk (core/ledger/ledger_store.h).
    std::shared_ptr<RwLocked<core::LedgerStore>> ledger;
    std::shared_ptr<RwLocked<PohState>> poh;
    // Peer table, queues, scores and bans: bounded in p2p/state.h (per peer at most 128 messages and
    // 16 MiB queued, at most 1024 messages and 64 MiB in the inbound queue).
    std::shared_ptr<p2p::P2pState> p2p;
    // One block (at most one peer frame, 8 MiB).
    std::shared_ptr<RwLocked<core::Block>> chain_tip;
    // At most 50,000 transactions and 6 MiB of their encodings (consensus/mempool.h), some 20 MB;
    // emptied into the own vertex at every vertex.
    std::shared_ptr<RwLocked<consensus::DagMempool>> mempool;
    // Rounds from the newest committed anchor down to at most kDagPruneDepth below it, cut further
    // to kDagKeptBytes of vertices (consensus/distributed_dag.h).
    std::shared_ptr<RwLocked<consensus::DistributedDag>> dag;
    // At most kSeenSetCapacity (65,536) id digests each, some 6.5 MB each (node/bounded_set.h).
    std::shared_ptr<Guarded<SeenIdSet>> seen_signals;
    std::shared_ptr<Guarded<SeenIdSet>> seen_agent_messages;
    std::shared_ptr<RwLocked<uint64_t>> executed_slot;
    // The blocks the node holds and the committed lists they carry (chain.h): 1,024 blocks and 4,096
    // list records, with the transactions of at most 64 MiB of lists (in practice those not carried
    // yet and the last 64 carried).
    std::shared_ptr<Guarded<ChainRecord>> chain;
    std::shared_ptr<RwLocked<std::optional<core::Hash>>> epoch_key;
    // epoch -> dealer key -> encoded share list of that dealer's last share message. Only the
    // current and the next epoch, one list per registered validator each (node/epoch_key.h).
    std::shared_ptr<RwLocked<std::map<uint64_t, std::map<core::Pubkey, core::Bytes>>>> dkg_shares;
    // slot -> distinct voters whose vote verified. Only slots above the finalized slot, at most
    // kVoteWindowSlots of them, each with at most one key per registered validator (node/finality.h).
    std::shared_ptr<RwLocked<std::map<uint64_t, std::set<core::Pubkey>>>> finality_votes;
    std::shared_ptr<RwLocked<uint64_t>> finalized_slot;
    // Stays empty: the peer-to-peer layer consumes handshakes itself.
    std::shared_ptr<Guarded<std::unordered_map<std::string, core::Pubkey>>> peer_identities;
    // Held exclusively for a whole handled slot, so that nothing else writes the ledger between a
    // list's fork and its replacement of the ledger.
    std::shared_ptr<RwLocked<std::monostate>> execution;
    // The transactions this node has taken into its mempool or executed, by the digest of their
    // signatures (consensus::transaction_signatures_digest): a gossiped copy of one of these is not
    // queued again. Checked and filled under the mempool's write lock, so that two copies arriving
    // together cannot both pass. At most kKnownTransactionsKept (some 13 MB), none older than
    // kTransactionSetsMaxAge.
    std::shared_ptr<Guarded<DigestFifoSet>> known_transactions;
    // The transactions that executed here in committed lists, by the digest of their signatures,
    // the last kExecutedTransactionsKept of them: a later copy of one of these that a committed list
    // leaves out (its nonce is used) is left out without a line at ERROR, and none goes into this
    // node's own vertex. Filled in execution order under the execution lock. Some 13 MB once full.
    std::shared_ptr<Guarded<DigestFifoSet>> executed_transactions;
    // The transactions of this node's own vertices until a list run here has run them
    // (own_vertex_transactions.h): at most OwnVertexTransactions::kDefaultCapacity (262,144), some
    // 60 MB of encodings; under steady traffic only those of the last few slots.
    std::shared_ptr<Guarded<OwnVertexTransactions>> own_vertex_transactions;
    // Gossiped transactions being handled now (inbound.h): bounded, the rest is shed.
    std::shared_ptr<std::atomic<size_t>> transaction_tasks;
    // The digests of the gossiped transactions (as above) and the ids of the DAG vertices that this
    // node has already sent onward: each is sent on at most once. Transactions: at most
    // kForwardedTransactionsKept (some 6.5 MB), none older than kTransactionSetsMaxAge. Vertices: at
    // most kRelayedVerticesKept (some 6.5 MB; hours of rounds of a few validators, minutes of a
    // hundred), without an age: a vertex sent again long after (a peer's resend of its newest
    // vertex) is not relayed again.
    std::shared_ptr<Guarded<DigestFifoSet>> forwarded_transactions;
    std::shared_ptr<Guarded<DigestFifoSet>> relayed_vertices;
    // The highest round and slots this validator has signed, advanced before every vertex, block
    // and vote signature (its own lock, never held with another).
    std::shared_ptr<SigningRecord> signing_record;
    // Whether the node has caught up with what its peers committed while it was down (catch_up.h):
    // until then it signs nothing and sends no vertex on.
    std::shared_ptr<CatchUp> catch_up;
    // Every vertex the DAG stores, kept on disk (consensus/vertex_store.h): appended under the DAG's
    // write lock, made durable before the commit step counts it and before the own vertex leaves the
    // node; null for a node without a data directory (tests). Bounded like the DAG's kept rounds.
    std::shared_ptr<consensus::VertexStore> vertex_store;
    // What keeps the node from executing, said in the log while it lasts (progress_report.h).
    std::shared_ptr<Guarded<ProgressReport>> progress;
};

using NodeContext = std::shared_ptr<const NodeState>;

// The all-zero block: the chain tip before any block was produced or accepted.
core::Block genesis_tip();

// The node's sets of the transactions it holds or has executed (NodeState::known_transactions) and
// of those it has sent on (NodeState::forwarded_transactions).
struct TransactionSets {
    std::shared_ptr<Guarded<DigestFifoSet>> known =
        std::make_shared<Guarded<DigestFifoSet>>(kKnownTransactionsKept, kTransactionSetsMaxAge);
    std::shared_ptr<Guarded<DigestFifoSet>> forwarded =
        std::make_shared<Guarded<DigestFifoSet>>(kForwardedTransactionsKept, kTransactionSetsMaxAge);
};

// Whether a gossiped copy of `tx` would change nothing here: the node holds or has executed it and
// has sent it on (the peer layer's transaction_settled).
bool transaction_settled(const TransactionSets& sets, const core::Transaction& tx);

struct NodeContextParts {
    core::LedgerStore ledger;
    std::shared_ptr<p2p::P2pState> p2p;
    uint64_t dag_n = 1;
    // The start sequence passes the record of the data directory; none: a record in memory only.
    std::shared_ptr<SigningRecord> signing_record;
    // The sets that the peer layer already reads; none: new ones.
    std::optional<TransactionSets> transaction_sets;
    // The clock as it starts (clock_start.h).
    PohState poh{};
    // Whether the node catches up with its peers before it takes part (a node with peers, at its
    // start); false: it takes part at once.
    bool catch_up = false;
    consensus::DagLimits dag_limits{};
    // The data directory's vertex store; none: the DAG is kept in memory only.
    std::shared_ptr<consensus::VertexStore> vertex_store;
};

NodeContext make_node_context(NodeContextParts parts);

// Notes the transactions of an executed list as known (NodeState::known_transactions).
void remember_executed(const NodeContext& ctx, const std::vector<core::Transaction>& executed);

// The transactions of a list that ran here, executed or not, by the digests of their signatures:
// done with in the own vertices' record.
void note_ran(const NodeContext& ctx, const std::vector<core::Hash>& digests);
// The transactions of a list whose writes the ledger kept: those that executed (`outcomes[i]` of
// the transaction with digest `digests[i]`) join the executed transactions.
void note_executed(const NodeContext& ctx, const std::vector<core::Hash>& digests,
                   const std::vector<vm::TxOutcome>& outcomes);

// The validator keys of the node's ledger, sorted ascending (taken under the ledger read lock).
boost::asio::awaitable<std::vector<core::Pubkey>> ledger_validators(const NodeContext& ctx);
// Whether `key` is one of them: one account lookup instead of a scan of the ledger.
boost::asio::awaitable<bool> ledger_holds_validator(const NodeContext& ctx, const core::Pubkey& key);

}  // namespace vorn::node
