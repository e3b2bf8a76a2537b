#pragma once
// The transactions this node has put into its own vertices, kept until a list that this node
// executes runs them, executed or refused. One that no such list has run `kRequeueAfterSlots` slots
// after its vertex (the vertex was passed over, or never reached the others) is handed back to be put
// into the node's next vertex again, so a transaction the node accepted executes without its client
// sending it again.
//
// Transactions are known by the digest of their signatures (consensus::transaction_signatures_digest).
// At most `capacity` are held: beyond that the one put longest ago is forgotten, so memory stays
// bounded whatever peers send. No locking inside: the node keeps it behind a short mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/ledger/types.h"
#include "core/records.h"

namespace vorn::node {

class OwnVertexTransactions {
  public:
    static constexpr uint64_t kRequeueAfterSlots = 8;
    // Several slots' worth of full mempools at the network's rate.
    static constexpr size_t kDefaultCapacity = 262'144;

    explicit OwnVertexTransactions(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}

    // Notes the transactions of the node's vertex built at `slot` (`digests[i]` is that of `txs[i]`).
    // A transaction already held is held from `slot` on.
    void put(uint64_t slot, const std::vector<core::Transaction>& txs,
             const std::vector<core::Hash>& digests);
    // The transactions of a list that ran here: done with, whatever their outcome.
    void ran(const std::vector<core::Hash>& digests);
    // Takes out and returns the transactions put at `slot` - kRequeueAfterSlots or before that no
    // list has run, oldest first.
    std::vector<core::Transaction> due(uint64_t slot);

    size_t size() const { return held_.size(); }
    // Copies of every transaction held, in no particular order (what a stopping node writes out).
    std::vector<core::Transaction> held_transactions() const;

  private:
    struct Held {
        core::Transaction transaction;
        uint64_t slot = 0;
    };
    void forget_oldest();

    size_t capacity_;
    std::unordered_map<core::Hash, Held, core::ledger::PubkeyHash> held_;
    // (digest, slot) in the order put; an entry whose slot no longer matches the held one is stale.
    std::deque<std::pair<core::Hash, uint64_t>> order_;
};

}  // namespace vorn::node
