// The store object and its per-slot commit: lookups, forks, eviction, compaction, failures.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "core/hex.h"
#include "core/ledger/ledger_store.h"
#include "core/ledger/write_fault.h"
#include "core/log.h"
#include "ledger_test_util.h"

namespace vorn::core::ledger {
namespace {

namespace fs = std::filesystem;
using testing::account_of;
using testing::key_of;
using testing::open_store;
using testing::read_file;
using testing::size_of_file;
using testing::state_of;
using testing::TempDir;

TEST(LedgerStore, MemoryOnlyStore) {
    auto s = LedgerStore::vorndb_new_in_memory();
    EXPECT_TRUE(s.is_memory_only());
    EXPECT_EQ(s.mode(), "safe");
    EXPECT_FALSE(s.vorndb_get_account(key_of(1)));

    s.vorndb_put_account(key_of(1), account_of(10));
    s.vorndb_put_account(key_of(1), account_of(11));
    EXPECT_EQ(s.dirty_keys().size(), 1u);
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(11));

    ASSERT_TRUE(s.vorndb_maintain(7));
    EXPECT_TRUE(s.pending_writes().empty());
    EXPECT_EQ(s.resident_accounts().at(key_of(1)), account_of(11));
    EXPECT_EQ(s.last_modified_slot().at(key_of(1)), 7u);
    // What a slot changed is done with after its commit: the next commit's work is only its own.
    EXPECT_TRUE(s.dirty_keys().empty());
    s.vorndb_put_account(key_of(2), account_of(2));
    ASSERT_TRUE(s.vorndb_maintain(9000));
    EXPECT_EQ(s.last_modified_slot().at(key_of(1)), 7u);
    EXPECT_EQ(s.last_modified_slot().at(key_of(2)), 9000u);
    EXPECT_EQ(s.resident_accounts().size(), 2u);  // never evicted: there is no disk
    EXPECT_TRUE(s.cold_index().empty());
    EXPECT_TRUE(s.segment_paths().empty());
    EXPECT_EQ(s.read_cache_size(), 0u);
}

TEST(LedgerStore, FirstCommitCreatesDirectorySegmentAndIndex) {
    TempDir tmp;
    auto dir = tmp / "a" / "vorn-ledger";
    auto s = open_store(dir);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(s.active_segment_id(), 0u);
    EXPECT_EQ(s.segment_roll_size(), 10'485'760u);
    ASSERT_TRUE(s.vorndb_maintain(1));
    EXPECT_EQ(size_of_file(dir / "vorndb_0.vec"), 1'048'576u);
    auto idx = read_file(dir / "vorndb.idx");
    ASSERT_EQ(idx.size(), 24u + 24u);  // three empty maps, then the integrity trailer
    EXPECT_EQ(Bytes(idx.begin(), idx.begin() + 24), Bytes(24, 0));
    EXPECT_FALSE(fs::exists(dir / "vorndb.idx.tmp"));
}

TEST(LedgerStore, LookupPrecedenceAndReadCache) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    Pubkey k = key_of(1);
    s.vorndb_put_account(k, account_of(100, 9));
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(1002));  // idle for 1001 slots: evicted
    ASSERT_FALSE(s.resident_accounts().contains(k));
    ASSERT_TRUE(s.cold_index().contains(k));

    EXPECT_EQ(s.vorndb_get_account(k), account_of(100, 9));  // from its record
    EXPECT_EQ(s.read_cache_size(), 1u);
    fs::remove(tmp / "vorndb_0.vec");
    EXPECT_EQ(s.vorndb_get_account(k), account_of(100, 9));  // from the read cache

    s.vorndb_put_account(k, account_of(200));
    EXPECT_EQ(s.vorndb_get_account(k), account_of(200));  // pending
    s.vorndb_flush_pending();
    EXPECT_EQ(s.vorndb_get_account(k), account_of(200));  // resident
    s.vorndb_put_account(k, account_of(300));
    EXPECT_EQ(s.vorndb_get_account(k), account_of(300));  // pending shadows resident
}

TEST(LedgerStore, EvictionDropsStaleCacheEntry) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    Pubkey k = key_of(1);
    s.vorndb_put_account(k, account_of(1));
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(1002));
    EXPECT_EQ(s.vorndb_get_account(k), account_of(1));  // cached
    s.vorndb_put_account(k, account_of(2));
    ASSERT_TRUE(s.vorndb_maintain(1003));
    ASSERT_TRUE(s.vorndb_maintain(2004));  // evicted again, the cached old copy is dropped
    ASSERT_FALSE(s.resident_accounts().contains(k));
    EXPECT_EQ(s.vorndb_get_account(k), account_of(2));
}

// A record that the cold index names but that cannot be read is an error naming the key and the
// segment, never an absent account (which a transfer would then recreate over the real one). The
// read caches nothing; the other records of the segment still read; restoring the file mends it.
TEST(LedgerStore, UnreadableRecordIsAnError) {
    TempDir tmp;
    const fs::path segment = tmp / "vorndb_0.vec";
    struct Case {
        const char* name;
        std::function<void(const ColdLocation&)> damage;
        std::function<std::string(const ColdLocation&)> reason;
    } cases[] = {
        {"a damaged record",
         [&](const ColdLocation& loc) {
             std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(loc.offset + 110));
             f.put(0x5A);
         },
         [](const ColdLocation&) { return std::string("Checksum mismatch"); }},
        {"a segment cut inside the record",
         [&](const ColdLocation& loc) { fs::resize_file(segment, loc.offset + 50); },
         [](const ColdLocation& loc) {
             return fmt::format(
                 "the record at offset {} ({} bytes) lies beyond the end of the file ({} bytes)", loc.offset,
                 loc.length, loc.offset + 50);
         }},
        {"a missing segment", [&](const ColdLocation&) { fs::remove(segment); },
         [](const ColdLocation&) { return std::string("No such file or directory (os error 2)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() / "");
        auto s = open_store(tmp.path());
        s.vorndb_put_account(key_of(1), account_of(1, 40));
        s.vorndb_put_account(key_of(2), account_of(2, 40));
        ASSERT_TRUE(s.vorndb_maintain(1));
        ASSERT_TRUE(s.vorndb_maintain(5000));  // both evicted
        const ColdLocation loc = s.cold_index().at(key_of(2));
        const Bytes intact = read_file(segment);
        c.damage(loc);

        auto read = s.vorndb_read_account(key_of(2));
        ASSERT_FALSE(read);
        const std::string prefix =
            "Cannot read account 0x" + to_hex(key_of(2)) + " from ledger segment " + segment.string() + ": ";
        EXPECT_EQ(read.error().message, prefix + c.reason(loc));
        EXPECT_EQ(s.read_cache_size(), 0u);
        auto absent = s.vorndb_read_account(key_of(9));
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent);

        testing::write_file(segment, intact);  // the file restored
        EXPECT_EQ(s.vorndb_read_account(key_of(2)), account_of(2, 40));
        EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(1, 40));
    }
}

// Whoever cannot go on without the account stops the process: get and the enumerations end it with
// the error's text on a FATAL line, so that nothing is executed or committed on a state without it.
TEST(LedgerStore, UnreadableRecordStopsGetAndEnumeration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.vorndb_put_account(key_of(1), account_of(1, 40));
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(5000));
    fs::remove(tmp / "vorndb_0.vec");
    // (The death test runs in a fresh process with a directory of its own.)
    const std::string fatal = "FATAL: Cannot read account 0x" + to_hex(key_of(1)) +
                              " from ledger segment /tmp/[^ ]*/vorndb_0.vec: No such file or directory "
                              "\\(os error 2\\)";
    EXPECT_EXIT(s.vorndb_get_account(key_of(1)), ::testing::ExitedWithCode(1), fatal);
    EXPECT_EXIT(state_of(s), ::testing::ExitedWithCode(1), fatal);
}

// A tally that adds up lamports and counts accounts, to follow what the store tells it.
struct LamportTally final : AccountTally {
    uint64_t lamports = 0, accounts = 0;
    std::unique_ptr<AccountTally> clone() const override { return std::make_unique<LamportTally>(*this); }
    void update(const Pubkey&, const Account* before, const Account& after) override {
        if (before) {
            lamports -= before->lamports;
            --accounts;
        }
        lamports += after.lamports;
        ++accounts;
    }
};

const LamportTally& lamports_of(const LedgerStore& s) {
    return dynamic_cast<const LamportTally&>(s.vorndb_tally([] { return std::make_unique<LamportTally>(); }));
}

// The tally is built on first use from the state as get sees it (pending, resident and evicted
// accounts), told of every later put, shared by a fork until either side writes, and carried by a
// fork that replaces its store; a put whose replaced record cannot be read stops the process.
TEST(LedgerStore, TallyFollowsEveryWrite) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.vorndb_put_account(key_of(1), account_of(100));
    s.vorndb_put_account(key_of(2), account_of(20));
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(2000));  // both evicted
    s.vorndb_put_account(key_of(3), account_of(3));
    ASSERT_TRUE(s.vorndb_maintain(2001));
    s.vorndb_put_account(key_of(4), account_of(4000));  // pending
    EXPECT_FALSE(s.has_tally());
    EXPECT_EQ(lamports_of(s).lamports, 4123u);
    EXPECT_EQ(lamports_of(s).accounts, 4u);

    s.vorndb_put_account(key_of(1), account_of(1));   // an evicted account replaced
    s.vorndb_put_account(key_of(4), account_of(40));  // a pending one
    s.vorndb_put_account(key_of(5), account_of(5));   // a new one
    EXPECT_EQ(lamports_of(s).lamports, 1 + 20 + 3 + 40 + 5u);
    EXPECT_EQ(lamports_of(s).accounts, 5u);
    s.vorndb_flush_pending();
    ASSERT_TRUE(s.vorndb_maintain(2002));
    EXPECT_EQ(lamports_of(s).lamports, 69u);

    LedgerStore fork = s.vorndb_fork();
    ASSERT_TRUE(fork.has_tally());
    fork.vorndb_put_account(key_of(2), account_of(2000));
    EXPECT_EQ(lamports_of(fork).lamports, 2049u);
    EXPECT_EQ(lamports_of(s).lamports, 69u);  // the origin's tally is its own
    s = std::move(fork);
    EXPECT_EQ(lamports_of(s).lamports, 2049u);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(s.vorndb_maintain(2003));
    ASSERT_TRUE(s.vorndb_maintain(5000));  // everything evicted again
    LedgerStore reopened = open_store(tmp.path());
    lamports_of(reopened);
    fs::remove_all(tmp.path());
    EXPECT_EXIT(reopened.vorndb_put_account(key_of(3), account_of(7)), ::testing::ExitedWithCode(1),
                "FATAL: Cannot read account 0x" + to_hex(key_of(3)));
}

TEST(LedgerStore, ForkIsolationAndReplacement) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.vorndb_put_account(key_of(1), account_of(1));
    ASSERT_TRUE(s.vorndb_maintain(1));

    LedgerStore f = s.vorndb_fork();
    EXPECT_TRUE(f.shares_resident_with(s));
    f.vorndb_put_account(key_of(1), account_of(10));
    f.vorndb_put_account(key_of(2), account_of(20));
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(1));
    EXPECT_FALSE(s.vorndb_get_account(key_of(2)));
    f.vorndb_flush_pending();  // copies the shared map first
    EXPECT_FALSE(f.shares_resident_with(s));
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(1));
    EXPECT_EQ(s.resident_accounts().size(), 1u);

    s.vorndb_put_account(key_of(3), account_of(30));  // the origin's writes stay out of the fork
    s.vorndb_flush_pending();
    EXPECT_FALSE(f.vorndb_get_account(key_of(3)));

    s = std::move(f);  // block application: the fork replaces the store
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(10));
    EXPECT_TRUE(s.dirty_keys().contains(key_of(2)));
    ASSERT_TRUE(s.vorndb_maintain(2));
    auto reopened = open_store(tmp.path());
    EXPECT_EQ(reopened.vorndb_get_account(key_of(1)), account_of(10));
    EXPECT_EQ(reopened.vorndb_get_account(key_of(2)), account_of(20));
    EXPECT_FALSE(reopened.vorndb_get_account(key_of(3)));
}

TEST(LedgerStore, OriginFlushLeavesForkViewUnchanged) {
    auto s = LedgerStore::vorndb_new_in_memory();
    s.vorndb_put_account(key_of(1), account_of(1));
    s.vorndb_flush_pending();
    LedgerStore f = s.vorndb_fork();
    s.vorndb_put_account(key_of(1), account_of(2));
    s.vorndb_flush_pending();
    EXPECT_EQ(f.vorndb_get_account(key_of(1)), account_of(1));
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(2));
}

TEST(LedgerStore, EvictionAtTheSlotBoundaryKeepsSpecialAccounts) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.vorndb_put_account(key_of(1), account_of(1));
    s.vorndb_put_account(FEE_STATE_ACCOUNT_ID, account_of(2));
    s.vorndb_put_account(BURNED_SUPPLY_ACCOUNT_ID, account_of(3));
    ASSERT_TRUE(s.vorndb_maintain(100));
    ASSERT_TRUE(s.vorndb_maintain(1100));
    EXPECT_EQ(s.resident_accounts().size(), 3u);
    log::Capture cap;
    ASSERT_TRUE(s.vorndb_maintain(1101));
    EXPECT_TRUE(
        cap.contains(log::Level::Info, "[VornDB] Evicted 1 cold accounts to disk. Active RAM accounts: 2"));
    EXPECT_FALSE(s.resident_accounts().contains(key_of(1)));
    ASSERT_TRUE(s.vorndb_maintain(900000));
    EXPECT_TRUE(s.resident_accounts().contains(FEE_STATE_ACCOUNT_ID));
    EXPECT_TRUE(s.resident_accounts().contains(BURNED_SUPPLY_ACCOUNT_ID));
    // Evicted accounts are still part of the state.
    auto all = state_of(s);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at(key_of(1)), account_of(1));
    // A slot below the last write gives an idle age of 0.
    s.vorndb_put_account(key_of(5), account_of(5));
    ASSERT_TRUE(s.vorndb_maintain(950000));
    ASSERT_TRUE(s.vorndb_maintain(10));
    EXPECT_TRUE(s.resident_accounts().contains(key_of(5)));
}

// Eviction follows each account's last write, and an index restored from the journal (or one
// written in full) gives the same resident and evicted accounts and the same later evictions.
TEST(LedgerStore, EvictionFollowsTheLastWriteAcrossReopen) {
    for (bool full_index : {false, true}) {
        SCOPED_TRACE(full_index ? "full index" : "journal");
        TempDir tmp;
        {
            auto s = open_store(tmp.path());
            if (full_index) s.set_index_journal_limit(0);
            for (uint32_t i = 1; i <= 3; ++i) s.vorndb_put_account(key_of(i), account_of(i));
            ASSERT_TRUE(s.vorndb_maintain(100));
            s.vorndb_put_account(key_of(2), account_of(22));  // written again at 600
            ASSERT_TRUE(s.vorndb_maintain(600));
            s.vorndb_put_account(key_of(4), account_of(4));
            ASSERT_TRUE(s.vorndb_maintain(1101));  // 1 and 3 idle for 1001 slots
            EXPECT_EQ(s.resident_accounts().size(), 2u);
            EXPECT_TRUE(s.resident_accounts().contains(key_of(2)));
        }
        auto s = open_store(tmp.path());
        EXPECT_EQ(s.resident_accounts().size(), 2u);
        EXPECT_TRUE(s.resident_accounts().contains(key_of(2)));
        EXPECT_TRUE(s.resident_accounts().contains(key_of(4)));
        EXPECT_EQ(s.last_modified_slot().at(key_of(2)), 600u);
        EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(1));
        ASSERT_TRUE(s.vorndb_maintain(1600));
        EXPECT_TRUE(s.resident_accounts().contains(key_of(2)));
        ASSERT_TRUE(s.vorndb_maintain(1601));  // 2 idle for 1001 slots since its second write
        EXPECT_FALSE(s.resident_accounts().contains(key_of(2)));
        EXPECT_TRUE(s.resident_accounts().contains(key_of(4)));
        auto all = state_of(s);
        EXPECT_EQ(all.size(), 4u);
        EXPECT_EQ(all.at(key_of(2)), account_of(22));
        EXPECT_EQ(state_of(open_store(tmp.path())), all);
    }
}

// Five records of 208 bytes pass a 1000-byte roll size: each such commit seals its segment.
void put_five(LedgerStore& s, uint32_t first, uint64_t version) {
    for (uint32_t i = first; i < first + 5; ++i)
        s.vorndb_put_account(key_of(i), account_of(version * 1000 + i, 100));
}

// A sealed segment is compacted by the commit whose writes make more than half of its bytes dead:
// its live records (of accounts in memory or evicted) are copied as they are after the slot's own.
// A segment half dead or less, and a fully live one, stay where they are.
TEST(LedgerStore, CompactionTakesSegmentsMoreThanHalfDead) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.set_segment_roll_size(1000);
    put_five(s, 0, 1);  // segment 0
    ASSERT_TRUE(s.vorndb_maintain(1));
    put_five(s, 10, 1);  // segment 1, live for good
    ASSERT_TRUE(s.vorndb_maintain(2));
    ASSERT_TRUE(s.vorndb_maintain(1002));  // evicts keys 0..4
    EXPECT_EQ(s.resident_accounts().size(), 5u);
    // Segment 0 in the order of its records.
    std::vector<uint32_t> order(5);
    for (uint32_t k = 0; k < 5; ++k) order[s.cold_index().at(key_of(k)).offset / 208] = k;

    log::Capture cap;
    for (uint32_t n = 0; n < 2; ++n) s.vorndb_put_account(key_of(order[n]), account_of(3000 + n, 100));
    ASSERT_TRUE(s.vorndb_maintain(1003));  // 2 of 5 records dead
    s.wait_for_segment_deletes();
    EXPECT_FALSE(cap.contains("Compaction complete"));
    EXPECT_EQ(s.segment_paths().size(), 2u);

    const Bytes old_segment = read_file(tmp / "vorndb_0.vec");
    s.vorndb_put_account(key_of(order[2]), account_of(3002, 100));
    ASSERT_TRUE(s.vorndb_maintain(1004));  // 3 of 5: compacted by this commit
    s.wait_for_segment_deletes();
    EXPECT_TRUE(cap.contains(log::Level::Info, "[VornDB] Compaction complete for segment 0."));
    EXPECT_FALSE(cap.contains("Compaction complete for segment 1."));
    EXPECT_FALSE(fs::exists(tmp / "vorndb_0.vec"));
    EXPECT_TRUE(fs::exists(tmp / "vorndb_1.vec"));
    EXPECT_FALSE(s.segment_paths().contains(0));
    EXPECT_TRUE(s.segment_paths().contains(1));
    // The two live records moved after the slot's own, as they were: header, checksum, data, padding.
    const Bytes active = read_file(tmp / "vorndb_2.vec");
    for (uint32_t n = 3; n < 5; ++n) {
        const ColdLocation moved = s.cold_index().at(key_of(order[n]));
        EXPECT_EQ(moved.segment_id, 2u);
        EXPECT_EQ(moved.offset, n * 208u) << n;  // after the three rewritten records
        ASSERT_GE(active.size(), moved.offset + 208);
        EXPECT_TRUE(std::equal(active.begin() + static_cast<ptrdiff_t>(moved.offset),
                               active.begin() + static_cast<ptrdiff_t>(moved.offset + 208),
                               old_segment.begin() + static_cast<ptrdiff_t>(n * 208)))
            << n;
        EXPECT_FALSE(s.resident_accounts().contains(key_of(order[n])));
        EXPECT_EQ(s.vorndb_get_account(key_of(order[n])), account_of(1000 + order[n], 100));
    }
    auto all = state_of(s);
    EXPECT_EQ(all.size(), 10u);
    auto reopened = open_store(tmp.path());
    EXPECT_EQ(state_of(reopened), all);
}

// Each commit supersedes the whole segment before it: that segment goes in the same commit, with
// nothing copied.
TEST(LedgerStore, FullySupersededSegmentIsDeletedWithoutAppend) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.set_segment_roll_size(1000);
    for (uint64_t v = 1; v <= 3; ++v) {
        put_five(s, 0, v);
        ASSERT_TRUE(s.vorndb_maintain(v));
    }
    s.wait_for_segment_deletes();
    EXPECT_FALSE(fs::exists(tmp / "vorndb_0.vec"));
    EXPECT_FALSE(fs::exists(tmp / "vorndb_1.vec"));
    EXPECT_EQ(s.segment_paths().size(), 1u);
    EXPECT_EQ(size_of_file(tmp / "vorndb_2.vec"), 5 * 208u);
    EXPECT_FALSE(s.has_active_segment());
    EXPECT_FALSE(fs::exists(tmp / "vorndb_3.vec"));  // nothing was appended
}

// Compaction deletes a segment only when its scan reached its end, or when what follows the damage
// holds nothing the store needs (a dead record cut short, as an append that never completed leaves
// it). A segment damaged before records that the index names is kept where it is, logged once at
// ERROR, and its records after the damage are still read, also after a reopen.
TEST(LedgerStore, CompactionKeepsASegmentDamagedBeforeRecordsItStillHolds) {
    struct Case {
        const char* name;
        std::vector<size_t> rewritten;  // records of segment 0 (the n-th of five) superseded later
        size_t damaged;                 // the record of segment 0 that is damaged
        bool kept;
    } cases[] = {
        {"damage before live records", {0, 1, 2}, 0, true},
        {"damaged last record, superseded", {0, 1, 2, 4}, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::map<Pubkey, Account> expected;
        auto s = open_store(tmp.path());
        s.set_segment_roll_size(1000);
        put_five(s, 0, 1);  // segment 0, sealed
        ASSERT_TRUE(s.vorndb_maintain(1));
        std::map<uint64_t, uint32_t> by_offset;  // the keys in the order of their records
        for (uint32_t k = 0; k < 5; ++k) by_offset[s.cold_index().at(key_of(k)).offset] = k;
        std::vector<uint32_t> order;
        for (const auto& [offset, k] : by_offset) order.push_back(k);
        ASSERT_EQ(order.size(), 5u);
        const ColdLocation damaged = s.cold_index().at(key_of(order[c.damaged]));
        {
            Bytes seg = read_file(tmp / "vorndb_0.vec");
            seg[damaged.offset + RECORD_HEADER_SIZE + 5] ^= 0x01;
            testing::write_file(tmp / "vorndb_0.vec", seg);
        }
        log::Capture cap;
        // Over half of segment 0 superseded: compacted by this commit, or kept.
        for (size_t n : c.rewritten) s.vorndb_put_account(key_of(order[n]), account_of(2000 + order[n], 100));
        ASSERT_TRUE(s.vorndb_maintain(2));
        for (uint64_t slot = 3; slot < 9; ++slot) {  // later commits leave a kept segment alone
            put_five(s, 10 * static_cast<uint32_t>(slot), slot);
            ASSERT_TRUE(s.vorndb_maintain(slot));
        }
        s.wait_for_segment_deletes();
        expected = state_of(s);
        const std::string kept_line = fmt::format(
            "[VornDB] Segment {} is damaged at offset {}, and the index names records after it: the segment "
            "is kept "
            "where it is and not compacted",
            (tmp / "vorndb_0.vec").string(), damaged.offset);
        size_t kept_lines = 0;
        for (const auto& r : cap.records())
            kept_lines += r.level == log::Level::Error && r.message == kept_line;
        EXPECT_EQ(kept_lines, c.kept ? 1u : 0u);
        EXPECT_EQ(fs::exists(tmp / "vorndb_0.vec"), c.kept);
        EXPECT_EQ(cap.contains(log::Level::Info, "[VornDB] Compaction complete for segment 0."), !c.kept);
        for (uint32_t k = 0; k < 5; ++k) EXPECT_TRUE(s.vorndb_read_account(key_of(k))) << k;
        auto reopened = open_store(tmp.path());
        EXPECT_EQ(state_of(reopened), expected);
    }
}

TEST(LedgerStore, FailedAppendKeepsDirtyKeysForTheNextCommit) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.vorndb_put_account(key_of(1), account_of(1));
    fs::create_directories(tmp / "vorndb_0.vec");  // the segment cannot be opened
    auto r = s.vorndb_maintain(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
    EXPECT_TRUE(s.dirty_keys().contains(key_of(1)));
    EXPECT_FALSE(s.cold_index().contains(key_of(1)));
    EXPECT_TRUE(state_of(open_store(tmp.path())).empty());  // the directory still holds the state before
    // Not on disk yet: however old, it stays resident.
    r = s.vorndb_maintain(5000);
    ASSERT_FALSE(r);
    EXPECT_TRUE(s.resident_accounts().contains(key_of(1)));

    fs::remove(tmp / "vorndb_0.vec");
    ASSERT_TRUE(s.vorndb_maintain(5001));
    EXPECT_TRUE(s.dirty_keys().empty());
    auto reopened = open_store(tmp.path());
    EXPECT_EQ(reopened.vorndb_get_account(key_of(1)), account_of(1));
}

// A full disk at one write step of a commit (the step given by `g_full_step`, -1 for none).
std::atomic<int> g_full_step{-1};

int disk_full_at(WriteStep step) {
    return static_cast<int>(step) == g_full_step.load() ? ENOSPC : 0;
}

struct FullDiskSource {
    FullDiskSource() { set_write_fault_source(disk_full_at); }
    ~FullDiskSource() {
        set_write_fault_source(nullptr);
        g_full_step = -1;
    }
};

// A failed commit whose records never reached the segment leaves the previous commit on disk; one
// whose records did (a failed sync, journal or index write after them) leaves them whole after the
// last commit that the index names, and a reopen reads them (the node held that state in memory);
// never a part of them.
TEST(LedgerStore, FullDiskAtEachWriteStepKeepsThePreviousCommit) {
    const struct {
        const char* name;
        WriteStep step;
        size_t data_len;  // of the rewritten account: 2 MiB makes the open segment grow
        bool full_index;  // every commit writes the full index instead of a journal frame
        bool records_written;
    } cases[] = {
        {"segment growth", WriteStep::ReserveSegment, 2 << 20, false, false},
        {"record write", WriteStep::WriteRecords, 100, false, false},
        {"segment sync", WriteStep::SyncSegment, 100, false, true},
        {"segment sync before the full index", WriteStep::SyncSegment, 100, true, true},
        {"journal write", WriteStep::WriteJournal, 100, false, true},
        {"index write", WriteStep::WriteIndex, 100, true, true},
    };
    FullDiskSource source;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto s = open_store(tmp.path());
        if (c.full_index) s.set_index_journal_limit(0);
        s.vorndb_put_account(key_of(1), account_of(10));
        ASSERT_TRUE(s.vorndb_maintain(1));
        const auto committed = state_of(open_store(tmp.path()));

        s.vorndb_put_account(key_of(1), account_of(11, c.data_len));
        s.vorndb_put_account(key_of(2), account_of(20));
        g_full_step = static_cast<int>(c.step);
        auto r = s.vorndb_maintain(2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
        if (c.records_written) {
            auto failed = committed;
            failed[key_of(1)] = account_of(11, c.data_len);
            failed[key_of(2)] = account_of(20);
            EXPECT_EQ(state_of(open_store(tmp.path())), failed);
        } else {
            EXPECT_EQ(state_of(open_store(tmp.path())), committed);
        }
        // No segment file is left behind by a segment that could not be made ready.
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            if (e.path().extension() == ".vec") {
                EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
            }
        }

        // Space again: the next commit writes what the failed one could not, and later
        // commits go on from there.
        g_full_step = -1;
        ASSERT_TRUE(s.vorndb_maintain(3));
        s.vorndb_put_account(key_of(3), account_of(30));
        ASSERT_TRUE(s.vorndb_maintain(4));
        auto reopened = open_store(tmp.path());
        EXPECT_EQ(reopened.vorndb_get_account(key_of(1)), account_of(11, c.data_len));
        EXPECT_EQ(reopened.vorndb_get_account(key_of(2)), account_of(20));
        EXPECT_EQ(state_of(reopened), state_of(s));
    }
}

// Fails the n-th write of records (counted from 1) with a full disk.
std::atomic<int> g_records_writes{0};
std::atomic<int> g_fail_records_write{0};

int records_write_fails(WriteStep step) {
    if (step != WriteStep::WriteRecords) return 0;
    return ++g_records_writes == g_fail_records_write.load() ? ENOSPC : 0;
}

// The compaction's records go in the slot's append, after the slot's own and under the same flush:
// when writing them fails, the slot's records are still made durable and the commit succeeds; the
// segment is compacted by a later commit.
TEST(LedgerStore, FailedCompactionWriteKeepsTheSlotsRecords) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    s.set_segment_roll_size(1000);
    put_five(s, 0, 1);
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(1002));  // evicts keys 0..4: key 0 lives only in segment 0
    ASSERT_EQ(s.segment_paths().size(), 1u);

    set_write_fault_source(records_write_fails);
    g_records_writes = 0;
    g_fail_records_write = 2;  // the slot's records are written, the compaction's are not
    log::Capture cap;
    put_five(s, 1, 2);  // keys 1..4 superseded: segment 0 is compacted
    auto r = s.vorndb_maintain(1005);
    set_write_fault_source(nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(cap.contains(log::Level::Warn,
                             "[VornDB Warning] Compaction failed: No space left on device (os error 28)"));
    EXPECT_TRUE(s.segment_paths().contains(0));
    EXPECT_TRUE(fs::exists(tmp / "vorndb_0.vec"));
    EXPECT_EQ(state_of(open_store(tmp.path())), state_of(s));

    ASSERT_TRUE(s.vorndb_maintain(1006));
    s.wait_for_segment_deletes();
    EXPECT_TRUE(cap.contains(log::Level::Info, "[VornDB] Compaction complete for segment 0."));
    EXPECT_FALSE(fs::exists(tmp / "vorndb_0.vec"));
    auto reopened = open_store(tmp.path());
    EXPECT_EQ(reopened.vorndb_get_account(key_of(0)), account_of(1000, 100));
    EXPECT_EQ(reopened.vorndb_get_account(key_of(5)), account_of(2005, 100));
    EXPECT_EQ(state_of(reopened), state_of(s));
}

TEST(LedgerStore, ConcurrentReadersOfEvictedAccounts) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    for (uint32_t i = 0; i < 64; ++i) s.vorndb_put_account(key_of(i), account_of(i, i));
    ASSERT_TRUE(s.vorndb_maintain(1));
    ASSERT_TRUE(s.vorndb_maintain(2000));
    ASSERT_TRUE(s.resident_accounts().empty());
    LedgerStore fork = s.vorndb_fork();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const LedgerStore& view = (t % 2) ? s : fork;
            for (int round = 0; round < 3; ++round)
                for (uint32_t i = 0; i < 64; ++i)
                    if (view.vorndb_get_account(key_of(i)) != account_of(i, i)) ++bad;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorn::core::ledger
