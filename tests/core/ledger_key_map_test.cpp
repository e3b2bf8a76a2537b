// KeyMap, the flat map of the cold index and the last-modified slots: checked against the standard
// map through random inserts, overwrites and erases (small maps, so that runs wrap around the end
// of the storage and erases close gaps across it), and the promises its users rely on: entries
// stay in place while no growth happens, copies are independent, a fill sized for more shrinks.

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "core/ledger/types.h"

namespace vorn::core::ledger {
namespace {

Pubkey key_of(uint64_t n) {
    Pubkey k{};
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
    return k;
}

void expect_same(const SlotMap& map, const std::unordered_map<Pubkey, uint64_t, PubkeyHash>& want) {
    ASSERT_EQ(map.size(), want.size());
    size_t visited = 0;
    for (const auto& [k, v] : map) {
        ++visited;
        auto it = want.find(k);
        ASSERT_NE(it, want.end());
        EXPECT_EQ(v, it->second);
    }
    EXPECT_EQ(visited, want.size());
    for (const auto& [k, v] : want) {
        ASSERT_TRUE(map.contains(k));
        EXPECT_EQ(map.at(k), v);
    }
}

TEST(LedgerKeyMap, MatchesTheStandardMapThroughInsertsOverwritesAndErases) {
    struct Case {
        const char* name;
        uint64_t keys;  // key space: small ones keep the map small and its runs wrapping
        int steps;
        int erase_percent;
    };
    for (const Case& c : {Case{"tiny", 12, 4000, 45}, Case{"small", 40, 20000, 30},
                          Case{"growing", 5000, 30000, 10}, Case{"draining", 300, 20000, 70}}) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(42);
        SlotMap map;
        std::unordered_map<Pubkey, uint64_t, PubkeyHash> want;
        for (int step = 0; step < c.steps; ++step) {
            const Pubkey k = key_of(rng() % c.keys);
            if (static_cast<int>(rng() % 100) < c.erase_percent) {
                EXPECT_EQ(map.erase(k), want.erase(k));
            } else {
                const uint64_t v = rng();
                EXPECT_EQ(map.insert_or_assign(k, v).second, want.insert_or_assign(k, v).second);
            }
            EXPECT_EQ(map.size(), want.size());
            if (step % 997 == 0) {
                ASSERT_NO_FATAL_FAILURE(expect_same(map, want));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(map, want));
        for (uint64_t i = 0; i < c.keys; ++i) {
            if (want.contains(key_of(i))) continue;
            EXPECT_FALSE(map.contains(key_of(i)));
            EXPECT_EQ(map.find(key_of(i)), map.end());
            EXPECT_THROW((void)map.at(key_of(i)), std::out_of_range);
        }
        // Emptied key by key, then used again.
        for (uint64_t i = 0; i < c.keys; ++i) map.erase(key_of(i));
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.begin(), map.end());
        map.insert_or_assign(key_of(7), 7);
        EXPECT_EQ(map.at(key_of(7)), 7u);
    }
}

TEST(LedgerKeyMap, EntriesStayInPlaceUntilTheLayoutChanges) {
    ColdIndex map;
    map.reserve(1000);
    const size_t capacity = map.capacity();
    map.insert_or_assign(key_of(1), ColdLocation{1, 2, 3});
    ColdLocation* entry = &map.find(key_of(1))->second;
    const uint64_t layout = map.layout_version();
    for (uint64_t i = 2; i <= 1000; ++i) map.insert_or_assign(key_of(i), ColdLocation{1, i, 3});
    map.insert_or_assign(key_of(1), ColdLocation{4, 5, 6});  // an overwrite moves nothing either
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_EQ(map.layout_version(), layout);
    EXPECT_EQ(*entry, (ColdLocation{4, 5, 6}));
    *entry = ColdLocation{7, 8, 9};
    EXPECT_EQ(map.at(key_of(1)), (ColdLocation{7, 8, 9}));

    // Growing, erasing and clearing each announce that entries may have moved.
    uint64_t before = map.layout_version();
    for (uint64_t i = 1001; map.capacity() == capacity; ++i) map.insert_or_assign(key_of(i), ColdLocation{});
    EXPECT_NE(map.layout_version(), before);
    EXPECT_EQ(map.at(key_of(1)), (ColdLocation{7, 8, 9}));
    before = map.layout_version();
    map.erase(key_of(2));
    EXPECT_NE(map.layout_version(), before);
    before = map.layout_version();
    map.clear();
    EXPECT_NE(map.layout_version(), before);
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(key_of(1)));
}

TEST(LedgerKeyMap, CopiesAreIndependentAndCompareByContent) {
    SlotMap a;
    for (uint64_t i = 0; i < 500; ++i) a.insert_or_assign(key_of(i), i);
    SlotMap b = a;
    EXPECT_EQ(a, b);
    b.insert_or_assign(key_of(3), 99);
    b.erase(key_of(4));
    EXPECT_EQ(a.at(key_of(3)), 3u);
    EXPECT_TRUE(a.contains(key_of(4)));
    EXPECT_FALSE(a == b);
    // Same content, different capacity and insertion order: equal.
    SlotMap c;
    c.reserve(5000);
    for (uint64_t i = 500; i-- > 0;) c.insert_or_assign(key_of(i), i);
    EXPECT_EQ(a, c);
    SlotMap moved = std::move(c);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
}

TEST(LedgerKeyMap, ShrinkGivesBackRoomOfAFillSizedForMore) {
    SlotMap map;
    map.reserve(100'000);
    for (uint64_t i = 0; i < 1000; ++i) map.insert_or_assign(key_of(i), i);
    map.shrink_to_fit();
    EXPECT_LT(map.capacity(), 2000u);
    EXPECT_GE(map.capacity(), 1000u);
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(map.at(key_of(i)), i);
    const size_t capacity = map.capacity();
    map.shrink_to_fit();  // already fitting: nothing moves
    EXPECT_EQ(map.capacity(), capacity);
}

}  // namespace
}  // namespace vorn::core::ledger
