#include "node/own_vertex_transactions.h"

#include <gtest/gtest.h>

#include "consensus/mempool.h"

namespace vorn::node {
namespace {

// A transaction told apart by its nonce, with a signature of its own.
core::Transaction tx(uint64_t n) {
    core::Transaction t;
    t.nonce = n;
    t.signatures = {core::Signature(64, static_cast<uint8_t>(n))};
    return t;
}

std::vector<core::Hash> digests(const std::vector<core::Transaction>& txs) {
    std::vector<core::Hash> out;
    for (const auto& t : txs) out.push_back(consensus::transaction_signatures_digest(t));
    return out;
}

std::vector<uint64_t> nonces(const std::vector<core::Transaction>& txs) {
    std::vector<uint64_t> out;
    for (const auto& t : txs) out.push_back(t.nonce);
    return out;
}

// Transactions are due kRequeueAfterSlots slots after the vertex that last took them, in the order
// put, unless a list ran them meanwhile.
TEST(OwnVertexTransactions, TransactionsNoListRanAreDueEightSlotsAfterTheirVertex) {
    OwnVertexTransactions own;
    const std::vector<core::Transaction> first{tx(1), tx(2), tx(3)}, again{tx(2)};
    own.put(10, first, digests(first));
    own.put(13, again, digests(again));  // in a later vertex too
    own.ran(digests({tx(3)}));
    EXPECT_EQ(own.size(), 2u);
    EXPECT_TRUE(own.due(17).empty());
    EXPECT_EQ(nonces(own.due(18)), std::vector<uint64_t>{1});
    EXPECT_TRUE(own.due(20).empty());
    EXPECT_EQ(nonces(own.due(21)), std::vector<uint64_t>{2});
    EXPECT_EQ(own.size(), 0u);
    EXPECT_TRUE(own.due(100).empty());
}

// Past its capacity the record forgets the transaction put longest ago.
TEST(OwnVertexTransactions, HoldsAtMostItsCapacity) {
    OwnVertexTransactions own(3);
    std::vector<core::Transaction> txs;
    for (uint64_t n = 1; n <= 5; ++n) txs.push_back(tx(n));
    own.put(1, txs, digests(txs));
    EXPECT_EQ(own.size(), 3u);
    EXPECT_EQ(nonces(own.due(9)), (std::vector<uint64_t>{3, 4, 5}));
}

}  // namespace
}  // namespace vorn::node
