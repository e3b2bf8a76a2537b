#pragma once
// The DAG mempool: transactions this node has accepted but not yet put into one of its own DAG
// vertices.
//
// A pending transaction depends on the most recent earlier pending transaction that named each of
// its account keys (the keys that its instructions' `accounts` indexes select; the program id, an
// unlisted fee payer and indexes past `account_keys` do not count). `drain_dag_mempool` hands the
// transactions out in dependency layers: first every transaction that waits for nobody, then every
// transaction whose dependencies all lie in earlier layers, and so on; within a layer in arrival
// order. The drain empties the mempool and restarts the sequence numbers at 0, so equal inputs give
// equal batches on every node.
//
// The mempool checks, executes and de-duplicates nothing: the same transaction added twice is held
// twice. It is bounded: an add beyond `MempoolLimits` is refused with an error and changes nothing.
// The default limits keep one drained batch small enough to travel in a single peer frame.
// Memory: at most `max_bytes` of encoded transactions (some 15 MB in memory for small transfers),
// plus the node table's capacity of at most `max_transactions` entries (about 150 bytes each), which
// a drain keeps for the next slot's transactions.
//
// Invariants (between drains):
//   - the sequence numbers held are exactly 0 .. next_seq - 1 (`nodes[s]` is sequence number s);
//   - `depends_on` of s holds only numbers below s, each at most once, and every such d lists s in
//     its `dependents`;
//   - every value of `key_last_seq` names a held transaction;
//   - `pending_bytes` is the sum of the encoded sizes of the held transactions.
//
// No locking inside: the node keeps its one mempool behind its own lock and takes the write side
// for adds and drains.

#include <cstdint>
#include <map>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/records.h"

namespace vorn::consensus {

// At most this many pending transactions (a slot of 400 ms then still carries 125,000 per second).
inline constexpr uint64_t kMempoolMaxTransactions = 50'000;
// At most this many bytes of encoded pending transactions: a drained batch then fits, with the
// vertex's other fields and parents, into one 8 MiB peer frame.
inline constexpr uint64_t kMempoolMaxBytes = 6 * 1024 * 1024;

struct MempoolLimits {
    uint64_t max_transactions = kMempoolMaxTransactions;
    uint64_t max_bytes = kMempoolMaxBytes;
};

struct MempoolNode {
    core::Transaction transaction;
    std::vector<uint64_t> depends_on;  // ascending, distinct, all below this node's number
    std::vector<uint64_t> dependents;  // ascending, distinct, all above this node's number
};

// One drained layer per entry, in order; the concatenation is the batch.
using MempoolLayers = std::vector<std::vector<core::Transaction>>;

class DagMempool {
  public:
    explicit DagMempool(MempoolLimits limits = {}) : limits_(limits) {}

    const MempoolLimits& limits() const { return limits_; }
    // The pending transaction with sequence number `seq` (tests and diagnostics), or null.
    const MempoolNode* node(uint64_t seq) const { return seq < nodes_.size() ? &nodes_[seq] : nullptr; }
    uint64_t next_seq() const { return nodes_.size(); }
    uint64_t pending_bytes() const { return pending_bytes_; }

  private:
    friend Status dag_mempool_add(DagMempool& mempool, core::Transaction tx);
    friend uint64_t dag_mempool_len(const DagMempool& mempool);
    friend MempoolLayers drain_dag_mempool(DagMempool& mempool);

    MempoolLimits limits_;
    std::vector<MempoolNode> nodes_;                 // index = sequence number; size = next_seq
    std::map<core::Pubkey, uint64_t> key_last_seq_;  // ordered: no hash flooding by chosen keys
    uint64_t pending_bytes_ = 0;
};

DagMempool dag_mempool_new(MempoolLimits limits = {});

// Takes the transaction and gives it the next sequence number. Refused, with nothing changed, when
// the mempool already holds `max_transactions` transactions ("DAG mempool is full: {} transactions
// pending (limit {})") or the transaction would take the encoded pending size past `max_bytes`
// ("DAG mempool is full: {} bytes pending and {} more would pass the limit of {}").
Status dag_mempool_add(DagMempool& mempool, core::Transaction tx);

// The number of pending transactions.
uint64_t dag_mempool_len(const DagMempool& mempool);

// Takes every pending transaction out in dependency layers (none when empty) and restarts the
// sequence numbers at 0.
MempoolLayers drain_dag_mempool(DagMempool& mempool);

// The batch of a drain: the layers concatenated in order.
std::vector<core::Transaction> mempool_batch(MempoolLayers layers);

// The distinct keys a transaction names for dependency tracking, ascending.
std::vector<core::Pubkey> mempool_named_keys(const core::Transaction& tx);

// The digest by which a node recognises copies of one transaction: SHA-256 over the number of its
// signatures and each signature with its length. Two transactions with the same signatures are
// copies of one signed message.
core::Hash transaction_signatures_digest(const core::Transaction& tx);

}  // namespace vorn::consensus
