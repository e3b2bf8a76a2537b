/*
 * Feeds small hand-built transactions to the DAG mempool and compares what a drain returns with
 * lists of nonces. The nonce serves as a transaction's tag, so drained layers reduce to plain
 * numbers that show both grouping and order. The cases check how shared account keys order
 * transactions, which links the pool records between its nodes, how a drain resets the pool, and
 * how the count and byte limits refuse an add. Every pool is local to its test, so no state passes
 * from one test to another.
 */
#include "consensus/mempool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::consensus {
namespace {

using core::CompiledInstruction;
using core::Pubkey;
using core::Transaction;

// Repeats the letter in every byte, so equal letters give equal keys and different letters
// different keys.
Pubkey key(char name) {
    Pubkey k{};
    k.fill(static_cast<uint8_t>(name));
    return k;
}

// A transaction tagged by its nonce. `keys` are its account keys by letter ('P' is the program and
// is named only through program_id_index); each string of `ixs` lists one instruction's account
// indexes as digits.
Transaction tx(uint64_t tag, const std::string& keys, const std::vector<std::string>& ixs) {
    Transaction t;
    t.nonce = tag;
    t.signatures.push_back(core::Signature(64, static_cast<uint8_t>(tag)));
    for (char c : keys) t.account_keys.push_back(key(c));
    // The first 'P' gives the program index: 0 in "PX", 1 in "XP".
    const auto program = keys.find('P');
    for (const auto& accounts : ixs) {
        CompiledInstruction ix;
        // Without a 'P' the program index is 0, the first listed key. The cases with empty account
        // lists rely on that not counting as a use of the key.
        ix.program_id_index = program == std::string::npos ? 0 : static_cast<uint8_t>(program);
        // One digit is one index, so only 0 to 9 can be named, and "10" means account 1 followed
        // by account 0.
        for (char d : accounts) ix.accounts.push_back(static_cast<uint8_t>(d - '0'));
        ix.data = {1, 2, 3};
        t.instructions.push_back(ix);
    }
    return t;
}

std::vector<std::vector<uint64_t>> tags(const MempoolLayers& layers) {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& layer : layers) {
        // A layer gets its entry before its transactions are read, so an empty layer would show up
        // in the comparison.
        out.emplace_back();
        for (const auto& t : layer) out.back().push_back(t.nonce);
    }
    return out;
}

struct LayerCase {
    const char* name;
    std::vector<Transaction> added;
    // Expected nonces, one inner list per layer, in the order the transactions were added.
    std::vector<std::vector<uint64_t>> layers;
};

// A transaction lands one layer after the deepest of the latest earlier users of its keys. In
// "depth follows the deepest dependency", 1 and 3 wait for nothing, 2 waits for 1, 4 waits for 2
// and 3 and so lands in the third layer, and 5 waits for 4 in the fourth.
TEST(DagMempool, DrainsInDependencyLayers) {
    const std::vector<LayerCase> cases = {
        {"empty mempool", {}, {}},
        {"disjoint keys", {tx(1, "A", {"0"}), tx(2, "B", {"0"}), tx(3, "C", {"0"})}, {{1, 2, 3}}},
        {"chain on A and a later independent B",
         {tx(1, "A", {"0"}), tx(2, "A", {"0"}), tx(3, "A", {"0"}), tx(4, "B", {"0"})},
         {{1, 4}, {2}, {3}}},
        {"two keys wait for both users",
         {tx(1, "A", {"0"}), tx(2, "B", {"0"}), tx(3, "AB", {"01"})},
         {{1, 2}, {3}}},
        {"both keys of one earlier user", {tx(1, "AB", {"01"}), tx(2, "BA", {"0", "1"})}, {{1}, {2}}},
        {"depth follows the deepest dependency",
         {tx(1, "A", {"0"}), tx(2, "A", {"0"}), tx(3, "B", {"0"}), tx(4, "AB", {"01"}), tx(5, "B", {"0"})},
         {{1, 3}, {2}, {4}, {5}}},
        {"no accounts and indexes past the keys name nothing",
         {tx(1, "A", {""}), tx(2, "A", {"7", "9"}), tx(3, "A", {"0"}), tx(4, "A", {"0"})},
         {{1, 2, 3}, {4}}},
        {"same program, different accounts", {tx(1, "PX", {"1"}), tx(2, "PY", {"1"})}, {{1, 2}}},
        {"program named only as program id does not count",
         {tx(1, "XP", {"0"}), tx(2, "YP", {"0"})},
         {{1, 2}}},
        {"unlisted fee payer does not count", {tx(1, "FX", {"1"}), tx(2, "FY", {"1"})}, {{1, 2}}},
        {"listed fee payer counts", {tx(1, "FX", {"0"}), tx(2, "FY", {"0"})}, {{1}, {2}}},
        {"a key listed twice counts once", {tx(1, "A", {"00", "0"}), tx(2, "AA", {"01"})}, {{1}, {2}}},
        {"the same transaction twice", {tx(1, "A", {"0"}), tx(1, "A", {"0"})}, {{1}, {1}}},
        {"the same transaction twice, naming nothing", {tx(1, "A", {""}), tx(1, "A", {""})}, {{1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DagMempool pool = dag_mempool_new();
        for (const auto& t : c.added) ASSERT_TRUE(dag_mempool_add(pool, t));
        // Repeated transactions are counted separately: adding the same one twice gives a length
        // of 2.
        EXPECT_EQ(dag_mempool_len(pool), c.added.size());
        const MempoolLayers layers = drain_dag_mempool(pool);
        EXPECT_EQ(tags(layers), c.layers);
        EXPECT_EQ(dag_mempool_len(pool), 0u);
        // The batch keeps the layer order and carries each added transaction once.
        std::vector<uint64_t> flat;
        for (const auto& layer : c.layers) flat.insert(flat.end(), layer.begin(), layer.end());
        std::vector<uint64_t> batch;
        for (const auto& t : mempool_batch(layers)) batch.push_back(t.nonce);
        EXPECT_EQ(batch, flat);
    }
}

TEST(DagMempool, DependsOnTheLatestUserOfEachKeyOnly) {
    DagMempool pool = dag_mempool_new();
    ASSERT_TRUE(dag_mempool_add(pool, tx(1, "A", {"0"})));
    ASSERT_TRUE(dag_mempool_add(pool, tx(2, "A", {"0"})));
    // Both keys are named more than once. B has no earlier user and A was last used by sequence 1,
    // which leaves a single dependency.
    ASSERT_TRUE(dag_mempool_add(pool, tx(3, "AB", {"0", "1", "10"})));
    ASSERT_TRUE(dag_mempool_add(pool, tx(4, "B", {"0"})));
    using Seqs = std::vector<uint64_t>;
    // Nodes are looked up by sequence number, counted from 0, so the transaction tagged 1 is node
    // 0.
    EXPECT_EQ(pool.node(0)->dependents, Seqs{1});
    EXPECT_EQ(pool.node(2)->depends_on, Seqs{1});  // not 0: the chain 0 -> 1 -> 2 already orders it
    EXPECT_EQ(pool.node(3)->depends_on, Seqs{2});
    EXPECT_EQ(pool.node(1)->dependents, Seqs{2});
    EXPECT_EQ(pool.node(2)->dependents, Seqs{3});
    EXPECT_EQ(pool.node(4), nullptr);

    // Two keys whose latest user is the same transaction make one dependency.
    ASSERT_TRUE(dag_mempool_add(pool, tx(5, "CD", {"01"})));
    ASSERT_TRUE(dag_mempool_add(pool, tx(6, "DC", {"1", "0"})));
    // Tags 5 and 6 have sequence numbers 4 and 5. C and D both lead to 4, and the link is stored
    // once on each side.
    EXPECT_EQ(pool.node(5)->depends_on, Seqs{4});
    EXPECT_EQ(pool.node(4)->dependents, Seqs{5});
}

TEST(DagMempool, DrainRestartsTheSequence) {
    DagMempool pool = dag_mempool_new();
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(dag_mempool_add(pool, tx(i, "A", {"0"})));
    EXPECT_EQ(pool.next_seq(), 3u);
    EXPECT_EQ(drain_dag_mempool(pool).size(), 3u);
    EXPECT_EQ(pool.next_seq(), 0u);
    EXPECT_EQ(pool.pending_bytes(), 0u);
    EXPECT_TRUE(drain_dag_mempool(pool).empty());

    // The next transaction is number 0 again and waits for nothing added before the drain.
    ASSERT_TRUE(dag_mempool_add(pool, tx(9, "A", {"0"})));
    ASSERT_NE(pool.node(0), nullptr);
    EXPECT_EQ(pool.node(0)->transaction.nonce, 9u);
    EXPECT_TRUE(pool.node(0)->depends_on.empty());
    EXPECT_EQ(tags(drain_dag_mempool(pool)), (std::vector<std::vector<uint64_t>>{{9}}));
}

TEST(DagMempool, RefusesTransactionsBeyondItsLimits) {
    const Transaction t = tx(1, "A", {"0"});
    const uint64_t size = core::encoded_size(t);

    DagMempool by_count = dag_mempool_new({.max_transactions = 2, .max_bytes = kMempoolMaxBytes});
    ASSERT_TRUE(dag_mempool_add(by_count, t));
    ASSERT_TRUE(dag_mempool_add(by_count, t));
    auto refused = dag_mempool_add(by_count, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DAG mempool is full: 2 transactions pending (limit 2)");
    EXPECT_EQ(dag_mempool_len(by_count), 2u);
    // A refused add uses up no sequence number and leaves the length as it was.
    EXPECT_EQ(by_count.next_seq(), 2u);
    EXPECT_EQ(mempool_batch(drain_dag_mempool(by_count)).size(), 2u);
    EXPECT_TRUE(dag_mempool_add(by_count, t));  // room again after the drain

    // Two copies fit with one byte to spare. A third would bring the total to three times the
    // size, so the byte limit refuses it while the count is far below 100.
    DagMempool by_bytes = dag_mempool_new({.max_transactions = 100, .max_bytes = 2 * size + 1});
    ASSERT_TRUE(dag_mempool_add(by_bytes, t));
    ASSERT_TRUE(dag_mempool_add(by_bytes, t));
    refused = dag_mempool_add(by_bytes, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DAG mempool is full: " + std::to_string(2 * size) +
                                           " bytes pending and " + std::to_string(size) +
                                           " more would pass the limit of " + std::to_string(2 * size + 1));
    EXPECT_EQ(by_bytes.pending_bytes(), 2 * size);

    // One transaction larger than the whole limit never enters, even an empty mempool.
    DagMempool tiny = dag_mempool_new({.max_transactions = 100, .max_bytes = size - 1});
    EXPECT_FALSE(dag_mempool_add(tiny, t));
    EXPECT_EQ(dag_mempool_len(tiny), 0u);
}

}  // namespace
}  // namespace vorn::consensus
