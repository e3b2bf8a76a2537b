// The chain record: which committed lists the blocks of a chain carry, the lists a leader puts into
// its block, and the comparison of peers' blocks with the node's own lists (now, or once its
// commits get there), with the record's bounds.

#include "node/chain.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hash.h"
#include "core/log.h"

namespace vorn::node {
namespace {

using R = BlockLists::Result;

// A transaction told apart by its tag (its signature bytes and nonce).
core::Transaction tx(uint8_t tag) {
    core::Transaction t;
    t.nonce = tag;
    t.signatures = {core::Signature(64, tag)};
    return t;
}

consensus::CommittedAnchor list(uint64_t round, std::vector<uint8_t> tags) {
    consensus::CommittedAnchor a;
    a.round = round;
    for (uint8_t t : tags) a.transactions.push_back(tx(t));
    return a;
}

core::Hash hash_of(uint64_t slot, uint8_t salt = 0) {
    core::Bytes seed(9, salt);
    for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(slot >> (8 * i));
    return core::sha256(seed);
}

const core::Hash kZero{};

core::Block block(uint64_t slot, const core::Hash& parent, std::vector<uint8_t> tags, uint8_t salt = 0) {
    core::Block b;
    b.slot = slot;
    b.hash = hash_of(slot, salt);
    b.parent_hash = parent;
    for (uint8_t t : tags) b.transactions.push_back(tx(t));
    return b;
}

ChainRecord::BlockAdded add(ChainRecord& chain, const core::Block& b) {
    return chain.add_block(b, signature_digests(b.transactions));
}

std::vector<uint8_t> tags_of(const ListsForBlock& lists) {
    std::vector<uint8_t> out;
    for (const auto& l : lists.lists)
        for (const auto& t : *l) out.push_back(static_cast<uint8_t>(t.nonce));
    return out;
}

// A leader's block on `tip` as block production makes it: the lists after the tip's chain.
core::Block own_block(ChainRecord& chain, uint64_t slot, const core::Hash& tip, uint8_t salt = 0) {
    const ListsForBlock lists = chain.lists_after(tip);
    core::Block b = block(slot, tip, tags_of(lists), salt);
    chain.add_own_block(b, b.transactions.empty() ? std::nullopt : lists.through);
    return b;
}

const size_t kTx = core::encoded_size(tx(1));

TEST(ChainRecord, EachListGoesIntoOneBlockOfTheChainWholeAndInCommitOrder) {
    // Room for three transactions per block.
    ChainRecord chain(3 * kTx);
    EXPECT_EQ(chain.through(kZero), 0u);
    auto added = chain.add_lists({list(2, {1, 2}), list(4, {}), list(6, {3}), list(8, {4, 5})});
    EXPECT_TRUE(added.too_large.empty());

    // The first two lists fit; the third would split, so it waits for the next block.
    const core::Block b1 = own_block(chain, 5, kZero);
    EXPECT_EQ(b1.transactions.size(), 3u);
    EXPECT_EQ(chain.through(b1.hash), 6u);
    const core::Block b2 = own_block(chain, 6, b1.hash);
    EXPECT_EQ(tags_of(chain.lists_after(b1.hash)), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(b2.transactions.size(), 2u);
    EXPECT_EQ(chain.through(b2.hash), 8u);
    // Nothing left: an empty block carries what its parent's chain carries.
    const core::Block b3 = own_block(chain, 7, b2.hash);
    EXPECT_TRUE(b3.transactions.empty());
    EXPECT_EQ(chain.through(b3.hash), 8u);

    // Lists committed later go into the next block.
    chain.add_lists({list(10, {6})});
    EXPECT_EQ(tags_of(chain.lists_after(b3.hash)), (std::vector<uint8_t>{6}));

    // A fork from b1 carries again what the branch it leaves (b2) carried, then what came since.
    EXPECT_EQ(tags_of(chain.lists_after(b1.hash)), (std::vector<uint8_t>{4, 5, 6}));
}

// What a peer's block is compared with: the lists after its parent's chain. A block whose lists the
// node has not all committed yet waits until they are.
TEST(ChainRecord, PeerBlocksAreComparedNowOrOnceTheListsAreCommitted) {
    struct Case {
        const char* name;
        std::vector<uint8_t> tags;  // of the block after b1 (which carries list 2)
        BlockLists now;
        BlockLists after;  // once list 8 is committed too
    };
    const std::vector<Case> cases = {
        {"the next lists", {3, 4, 5}, {6, R::Matches, 3, 6}, {}},
        {"no transactions", {}, {6, R::NoTransactions, 0, 0}, {}},
        {"more than committed yet", {3, 4, 5, 6}, {6, R::Waits, 4, 0}, {6, R::Matches, 4, 8}},
        {"a list left out", {4, 5}, {6, R::Differs, 2, 4}, {}},
        {"a list repeated", {1, 2, 3}, {6, R::Differs, 3, 4}, {}},
        {"part of a list", {3, 4}, {6, R::Differs, 2, 6}, {}},
        {"another transaction", {3, 4, 9}, {6, R::Differs, 3, 6}, {}},
        {"in no list", {9}, {6, R::Differs, 1, 4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainRecord chain;
        chain.add_lists({list(2, {1, 2}), list(4, {3}), list(6, {4, 5})});
        const core::Block b1 = block(5, kZero, {1, 2});
        EXPECT_EQ(add(chain, b1).check, (BlockLists{5, R::Matches, 2, 2}));
        const core::Block b2 = block(6, b1.hash, c.tags);
        EXPECT_EQ(add(chain, b2).check, c.now);
        const auto later = chain.add_lists({list(8, {6})});
        if (c.now.result == R::Waits) {
            ASSERT_EQ(later.compared.size(), 1u);
            EXPECT_EQ(later.compared[0], c.after);
        } else {
            EXPECT_TRUE(later.compared.empty());
        }
    }
}

// The coverage of a block that does not follow its parent's lists is taken from where its
// transactions do match (so the next leader does not carry those lists again); one in no run of
// the node's lists leaves it unknown, and a leader on it carries nothing.
TEST(ChainRecord, CoverageAfterADifferenceComesFromWhereTheBlockMatches) {
    ChainRecord chain;
    chain.add_lists({list(2, {1}), list(4, {2}), list(6, {3})});
    const core::Block skips = block(3, kZero, {2});
    EXPECT_EQ(add(chain, skips).check.result, R::Differs);
    EXPECT_EQ(chain.through(skips.hash), 4u);
    EXPECT_EQ(tags_of(chain.lists_after(skips.hash)), (std::vector<uint8_t>{3}));

    const core::Block unknown = block(4, skips.hash, {7});
    EXPECT_EQ(add(chain, unknown).check.result, R::Differs);
    EXPECT_EQ(chain.through(unknown.hash), std::nullopt);
    const ListsForBlock none = chain.lists_after(unknown.hash);
    EXPECT_FALSE(none.through);
    EXPECT_TRUE(none.lists.empty());
    // An empty block on it knows no more; a later block that matches settles the chain again.
    const core::Block empty = block(5, unknown.hash, {});
    add(chain, empty);
    EXPECT_EQ(chain.through(empty.hash), std::nullopt);
    const core::Block settles = block(6, empty.hash, {3});
    EXPECT_EQ(add(chain, settles).check, (BlockLists{6, R::Matches, 1, 6}));
    EXPECT_EQ(chain.through(settles.hash), 6u);
}

// A block whose parent the node does not hold (taken after a restart, or without a lost parent) is
// placed by its first transaction; until the node has committed its lists it waits.
TEST(ChainRecord, ABlockWithoutItsParentIsPlacedByItsFirstTransaction) {
    ChainRecord chain;
    chain.add_lists({list(20, {1}), list(22, {2, 3})});
    const core::Block placed = block(40, hash_of(39, 7), {2, 3});
    EXPECT_EQ(add(chain, placed).check, (BlockLists{40, R::Matches, 2, 22}));
    EXPECT_EQ(chain.through(placed.hash), 22u);

    const core::Block ahead = block(41, placed.hash, {4});
    const core::Block orphan = block(42, hash_of(30, 7), {5});
    EXPECT_EQ(add(chain, ahead).check.result, R::Waits);
    EXPECT_EQ(add(chain, orphan).check.result, R::Waits);
    EXPECT_EQ(chain.waiting_blocks(), 2u);
    const auto added = chain.add_lists({list(24, {4}), list(26, {5})});
    EXPECT_EQ(added.compared, (std::vector<BlockLists>{{41, R::Matches, 1, 24}, {42, R::Matches, 1, 26}}));
    EXPECT_EQ(chain.through(orphan.hash), 26u);

    // Without transactions, nothing places it: its coverage is not known.
    const core::Block bare = block(43, hash_of(31, 7), {});
    add(chain, bare);
    EXPECT_EQ(chain.through(bare.hash), std::nullopt);
}

// A waiting block gives up after kWaitingLists further lists, and beyond kWaitingBlocks the oldest
// waiting blocks give up; both are reported as lists this node has not committed.
TEST(ChainRecord, WaitingForListsIsBounded) {
    ChainRecord chain;
    const core::Block lost = block(3, hash_of(1, 9), {200});
    EXPECT_EQ(add(chain, lost).check.result, R::Waits);
    std::vector<BlockLists> compared;
    for (uint64_t i = 0; i < kWaitingLists; ++i) {
        auto added = chain.add_lists({list(2 + 2 * i, {static_cast<uint8_t>(i)})});
        compared.insert(compared.end(), added.compared.begin(), added.compared.end());
    }
    EXPECT_EQ(compared, (std::vector<BlockLists>{{3, R::NotCommitted, 1, 0}}));
    EXPECT_EQ(chain.waiting_blocks(), 0u);

    std::vector<BlockLists> given_up;
    for (uint64_t i = 0; i <= kWaitingBlocks; ++i) {
        auto added = add(chain, block(100 + i, hash_of(99, 9), {201}));
        EXPECT_EQ(added.check.result, R::Waits);
        given_up.insert(given_up.end(), added.given_up.begin(), added.given_up.end());
    }
    EXPECT_EQ(given_up, (std::vector<BlockLists>{{100, R::NotCommitted, 1, 0}}));
    EXPECT_EQ(chain.waiting_blocks(), kWaitingBlocks);
}

// A list larger than one block is carried by no block, alike on every node: leaders pass it over
// and so does the comparison of their blocks.
TEST(ChainRecord, AListLargerThanOneBlockIsPassedOverAlike) {
    ChainRecord chain(2 * kTx);
    const auto added = chain.add_lists({list(2, {1}), list(4, {2, 3, 4}), list(6, {5})});
    EXPECT_EQ(added.too_large, (std::vector<uint64_t>{4}));
    EXPECT_EQ(tags_of(chain.lists_after(kZero)), (std::vector<uint8_t>{1, 5}));
    EXPECT_EQ(add(chain, block(3, kZero, {1, 5})).check, (BlockLists{3, R::Matches, 2, 6}));
}

TEST(ChainRecord, OnlyTheNewestBlocksAreHeld) {
    ChainRecord chain;
    core::Hash parent = kZero;
    for (uint64_t slot = 1; slot <= kHeldBlocks + 5; ++slot) {
        const core::Block b = block(slot, parent, {});
        chain.add_own_block(b, std::nullopt);
        parent = b.hash;
    }
    EXPECT_EQ(chain.held_blocks(), kHeldBlocks);
    EXPECT_EQ(chain.slot_of(kZero), std::nullopt);
    EXPECT_EQ(chain.slot_of(hash_of(5)), std::nullopt);
    EXPECT_EQ(chain.slot_of(hash_of(6)), 6u);
    // The oldest held block now has no held parent: what its chain carries is not known.
    EXPECT_EQ(chain.through(parent), std::nullopt);
}

// Once a block carries them, only the last kCarriedListBodies lists of its chain keep their
// transactions (a sibling branch may still need those); older ones no block needs again, so a busy
// node does not hold the transactions of every list it committed in the last hour.
TEST(ChainRecord, CarriedListsKeepTheirTransactionsOnlyNearTheTip) {
    ChainRecord chain(1000 * kTx);
    const uint8_t lists = kCarriedListBodies + 10;
    std::vector<consensus::CommittedAnchor> committed;
    for (uint8_t i = 1; i <= lists; ++i) committed.push_back(list(2 * i, {i}));
    chain.add_lists(std::move(committed));

    const core::Block b1 = own_block(chain, 5, kZero);
    EXPECT_EQ(b1.transactions.size(), lists);
    EXPECT_EQ(chain.through(b1.hash), 2u * lists);
    // A branch from the zero block would need them all: the ten oldest are gone, the rest is there.
    const ListsForBlock fork = chain.lists_after(kZero);
    std::vector<uint64_t> dropped, kept;
    for (uint8_t i = 1; i <= lists; ++i) (i <= 10 ? dropped : kept).push_back(i);
    EXPECT_EQ(fork.dropped, (std::vector<uint64_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20}));
    const std::vector<uint8_t> tags = tags_of(fork);
    EXPECT_EQ(std::vector<uint64_t>(tags.begin(), tags.end()), kept);

    // Lists committed later still go into the next block.
    chain.add_lists({list(2 * lists + 2, {200})});
    EXPECT_EQ(tags_of(chain.lists_after(b1.hash)), (std::vector<uint8_t>{200}));
}

TEST(ChainRecord, ComparisonsThatMatterAreLogged) {
    log::Capture capture;
    log_block_validated({7, R::Waits, 3, 0});
    log_block_validated({8, R::Differs, 4, 12});
    log_block_lists({9, R::Differs, 2, 0});
    log_block_lists({10, R::NotCommitted, 5, 0});
    log_block_lists({11, R::Matches, 5, 14});
    EXPECT_TRUE(capture.contains(log::Level::Info,
                                 "[P2P] Gossiped block metadata validated successfully (its transactions are "
                                 "compared once this node has committed them)"));
    EXPECT_TRUE(
        capture.contains(log::Level::Error,
                         "[P2P] Block for slot 8 carries transactions that differ from the lists this "
                         "node committed (4 in the block, parting at the list of round 12)"));
    EXPECT_TRUE(
        capture.contains(log::Level::Error,
                         "[P2P] Block for slot 9 carries transactions that differ from the lists this "
                         "node committed (2 in the block, the first of them in none of those lists)"));
    EXPECT_TRUE(capture.contains(log::Level::Warn,
                                 "[P2P] Block for slot 10 carries 5 transactions that this node has not "
                                 "committed"));
    EXPECT_FALSE(capture.contains("slot 11"));
}

}  // namespace
}  // namespace vorn::node
