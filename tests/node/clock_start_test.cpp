// Where the clock of a node starts: at zero for a validator that has recorded nothing, else after the
// highest slot it has signed or committed.

#include "node/clock_start.h"

#include <gtest/gtest.h>

#include "consensus/block_test_util.h"

namespace vorn::node {
namespace {

TEST(ClockStart, AfterTheHighestSlotRecorded) {
    struct Case {
        SigningMarks signed_marks;
        uint64_t committed;
        uint64_t slot;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0}, 0, 0},     // a fresh validator starts at tick 0, slot 0
        {{3, 12, 11}, 7, 13},  // the block slot
        {{3, 9, 11}, 7, 12},   // the vote slot
        {{3, 4, 5}, 30, 31},   // the ledger committed beyond what was signed
        {{90, 4, 5}, 30, 31},  // a vertex round is no slot
    };
    auto store = core::LedgerStore::vorndb_new_in_memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        RecordedSlots recorded = recorded_slots(c.signed_marks, store);
        recorded.committed_through = c.committed;
        const PohState clock = clock_start(recorded);
        EXPECT_EQ(clock.slot(), c.slot);
        EXPECT_EQ(clock.tick_count, c.slot * TICKS_PER_SLOT);
        EXPECT_EQ(clock.hash, core::Hash{});
    }
}

// The ledger's last committed slot is its newest slot stamp: a commit that changed nothing stamps
// nothing.
TEST(ClockStart, TheLastCommittedSlotIsTheLedgersNewestStamp) {
    auto store = core::LedgerStore::vorndb_new_in_memory();
    EXPECT_EQ(last_committed_slot(store), 0u);
    store.vorndb_put_account(consensus::test::keypair(1).public_key, consensus::test::account(5));
    ASSERT_TRUE(store.vorndb_maintain(3));
    store.vorndb_put_account(consensus::test::keypair(2).public_key, consensus::test::account(6));
    ASSERT_TRUE(store.vorndb_maintain(9));
    ASSERT_TRUE(store.vorndb_maintain(12));
    EXPECT_EQ(last_committed_slot(store), 9u);
    EXPECT_EQ(recorded_slots(SigningMarks{40, 5, 6}, store), (RecordedSlots{6, 9}));
}

}  // namespace
}  // namespace vorn::node
