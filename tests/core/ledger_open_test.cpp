// Opening a ledger directory: the index forms, the rebuild from segments, damaged files.

#include <gtest/gtest.h>

#include "core/ledger/index_file.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/ledger_store.h"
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
using testing::write_file;

// Writes records into "vorndb_{id}.vec" of `dir` (the file keeps its zero tail).
void write_segment(const fs::path& dir, uint32_t id, const std::vector<std::pair<Pubkey, Account>>& records) {
    SegmentWriter w;
    w.dir = dir;
    w.active_segment_id = id;
    std::vector<AppendEntry> entries;
    for (const auto& [k, a] : records) entries.push_back({&k, &a});
    ASSERT_TRUE(append_vec_append(w, entries));
}

void encode_accounts(Writer& w, const std::vector<std::pair<Pubkey, Account>>& accounts) {
    w.count(accounts.size());
    for (const auto& [k, a] : accounts) {
        w.raw(k);
        encode(w, a);
    }
}

// A store with resident and evicted accounts, committed and dropped. With `full_index` every commit
// writes the full index file (else the commits after the first go to the journal).
std::map<Pubkey, Account> build_store(const fs::path& dir, bool full_index = false) {
    auto s = open_store(dir);
    if (full_index) s.set_index_journal_limit(0);
    for (uint32_t i = 0; i < 20; ++i) s.vorndb_put_account(key_of(i), account_of(i, i * 3));
    EXPECT_TRUE(s.vorndb_maintain(1));
    for (uint32_t i = 10; i < 30; ++i) s.vorndb_put_account(key_of(i), account_of(100 + i, i));
    EXPECT_TRUE(s.vorndb_maintain(1500));  // keys 0..9 evicted
    EXPECT_EQ(s.resident_accounts().size(), 20u);
    return state_of(s);
}

// A wrong data directory must not pass unnoticed: one INFO line says that a new store is made.
TEST(LedgerOpen, MissingDirectoryOpensEmptyWithOneLine) {
    TempDir tmp;
    log::Capture cap;
    auto s = open_store(tmp / "absent");
    EXPECT_EQ(s.active_segment_id(), 0u);
    EXPECT_TRUE(s.resident_accounts().empty());
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, log::Level::Info);
    EXPECT_EQ(cap.records()[0].message, fmt::format("[VornDB] No ledger at {}: a new store is created there",
                                                    (tmp / "absent").string()));
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(LedgerOpen, ReopenRestoresResidentAndEvictedAccounts) {
    TempDir tmp;
    auto expected = build_store(tmp.path());
    log::Capture cap;
    auto s = open_store(tmp.path());
    EXPECT_TRUE(cap.contains(log::Level::Info,
                             "[VornDB] Restored 20 accounts and 30 cold index entries from snapshot"));
    EXPECT_EQ(s.resident_accounts().size(), 20u);
    EXPECT_FALSE(s.resident_accounts().contains(key_of(3)));
    EXPECT_EQ(s.vorndb_get_account(key_of(3)), account_of(3, 9));  // read from its record
    EXPECT_EQ(state_of(s), expected);
    EXPECT_EQ(s.last_modified_slot().at(key_of(3)), 1u);
    // Every segment found is sealed: appends go to a new one.
    EXPECT_EQ(s.segment_paths().size(), 1u);
    EXPECT_EQ(s.active_segment_id(), 1u);
    s.vorndb_put_account(key_of(99), account_of(99));
    ASSERT_TRUE(s.vorndb_maintain(1501));
    EXPECT_EQ(s.cold_index().at(key_of(99)).segment_id, 1u);
}

// Opening applies only the last of a key's changes in the journal: a key written in many slots, keys
// evicted and written again, evicted after a rewrite, or evicted and left so. The reopened maps equal
// the live store's.
TEST(LedgerOpen, JournalReplayKeepsEachKeysLastChange) {
    TempDir tmp;
    auto s = open_store(tmp.path());
    for (uint32_t i = 0; i < 20; ++i) s.vorndb_put_account(key_of(i), account_of(i, i));
    ASSERT_TRUE(s.vorndb_maintain(1));            // the full index; the journal follows it
    for (uint64_t slot = 2; slot < 90; ++slot) {  // far more versions of one key than other keys
        s.vorndb_put_account(key_of(0), account_of(slot, slot % 7));
        ASSERT_TRUE(s.vorndb_maintain(slot));
    }
    s.vorndb_put_account(key_of(1), account_of(1001, 4));
    ASSERT_TRUE(s.vorndb_maintain(1000));
    ASSERT_TRUE(s.vorndb_maintain(1500));  // keys 2..19 evicted
    s.vorndb_put_account(key_of(5), account_of(5005, 5));
    s.vorndb_put_account(key_of(30), account_of(30, 3));
    ASSERT_TRUE(s.vorndb_maintain(1501));  // 5 written again, 30 new
    ASSERT_TRUE(s.vorndb_maintain(2050));  // 0 and 1 evicted; 5 and 30 stay
    ASSERT_EQ(s.resident_accounts().size(), 2u);
    ASSERT_GT(size_of_file(tmp / kJournalFileName), kJournalHeaderSize);

    auto r = open_store(tmp.path());
    EXPECT_EQ(r.resident_accounts(), s.resident_accounts());
    EXPECT_EQ(r.cold_index(), s.cold_index());
    EXPECT_EQ(r.last_modified_slot(), s.last_modified_slot());
    EXPECT_EQ(state_of(r), state_of(s));
    EXPECT_EQ(r.vorndb_get_account(key_of(0)), account_of(89, 89 % 7));
}

TEST(LedgerOpen, OlderIndexForms) {
    Pubkey a = key_of(1), b = key_of(2), c = key_of(3);
    // Segment 4 holds two records of b (the later one counts) and one of c.
    auto write_segment_4 = [&](const fs::path& dir) {
        write_segment(dir, 4, {{b, account_of(20)}, {c, account_of(30)}, {b, account_of(21)}});
    };
    struct Case {
        const char* name;
        std::function<void(Writer&)> body;
        std::string log;
        std::map<Pubkey, Account> state;
        size_t resident;
    } cases[] = {
        {"segment index",
         [&](Writer& w) {
             encode_accounts(w, {{a, account_of(10)}});
             w.count(1);
             w.raw(b);
             w.u32(4);
         },
         "[VornDB] Restored 1 accounts and converted 1 legacy cold index entries",
         {{a, account_of(10)}, {b, account_of(21)}, {c, account_of(30)}},
         2},
        {"accounts only",
         [&](Writer& w) {
             encode_accounts(w, {{a, account_of(10)}, {b, account_of(22)}});
         },
         "[VornDB] Restored 2 accounts from legacy snapshot format",
         {{a, account_of(10)}, {b, account_of(22)}, {c, account_of(30)}},
         3},
    };
    for (const auto& cs : cases) {
        TempDir tmp;
        write_segment_4(tmp.path());
        Writer w;
        cs.body(w);
        write_file(tmp / "vorndb.idx", w.data());
        log::Capture cap;
        auto s = open_store(tmp.path());
        EXPECT_TRUE(cap.contains(log::Level::Info, cs.log)) << cs.name;
        // Accounts on disk that the older index does not name are taken from their records.
        EXPECT_EQ(state_of(s), cs.state) << cs.name;
        EXPECT_EQ(s.resident_accounts().size(), cs.resident) << cs.name;
        EXPECT_TRUE(s.last_modified_slot().empty()) << cs.name;
        EXPECT_EQ(s.active_segment_id(), 5u) << cs.name;
        // Without last-modified slots nothing is evicted until written again.
        ASSERT_TRUE(s.vorndb_maintain(100000)) << cs.name;
        EXPECT_EQ(s.resident_accounts().size(), cs.resident) << cs.name;
    }
    // A legacy entry resolves by scanning its segment: the later record of the key.
    TempDir tmp;
    write_segment_4(tmp.path());
    Writer w;
    encode_accounts(w, {});
    w.count(1);
    w.raw(b);
    w.u32(4);
    write_file(tmp / "vorndb.idx", w.data());
    auto s = open_store(tmp.path());
    EXPECT_EQ(s.cold_index().at(b), (ColdLocation{4, 0, 0}));
    EXPECT_FALSE(s.resident_accounts().contains(b));
    EXPECT_EQ(s.vorndb_get_account(b), account_of(21));
}

TEST(LedgerOpen, RebuildFromSegmentsInIdOrder) {
    TempDir tmp;
    write_segment(tmp.path(), 2, {{key_of(1), account_of(12)}, {key_of(3), account_of(3)}});
    write_segment(tmp.path(), 0,
                  {{key_of(1), account_of(10)}, {key_of(2), account_of(2)}, {key_of(1), account_of(11)}});
    for (const char* ignored :
         {"vorndb_x1.vec", "vorndb_.vec", "vorndb_4294967296.vec", "vorndb_1.vec.bak", "other"})
        write_file(tmp / ignored, Bytes(300, 1));
    log::Capture cap;
    auto s = open_store(tmp.path());
    EXPECT_TRUE(cap.contains(log::Level::Info, "[VornDB] Fallback: Restored 3 accounts from 2 segments"));
    EXPECT_EQ(s.active_segment_id(), 3u);
    EXPECT_EQ(s.segment_paths().size(), 2u);
    EXPECT_EQ(s.vorndb_get_account(key_of(1)), account_of(12));  // the higher segment wins
    EXPECT_EQ(s.cold_index().at(key_of(1)), (ColdLocation{2, 0, 112}));
    EXPECT_EQ(s.cold_index().at(key_of(2)), (ColdLocation{0, 112, 112}));
    EXPECT_TRUE(s.last_modified_slot().empty());
}

TEST(LedgerOpen, SegmentFileNames) {
    struct Case {
        const char* name;
        std::optional<uint32_t> id;
    } cases[] = {
        {"vorndb_0.vec", 0},
        {"vorndb_17.vec", 17},
        {"vorndb_+5.vec", 5},
        {"vorndb_007.vec", 7},
        {"vorndb_4294967295.vec", 4294967295u},
        {"vorndb_4294967296.vec", {}},
        {"vorndb_.vec", {}},
        {"vorndb_+.vec", {}},
        {"vorndb_1a.vec", {}},
        {"vorndb_-1.vec", {}},
        {"vorndb_ 1.vec", {}},
        {"vorndb_1.vec.tmp", {}},
        {"vorndb.idx", {}},
        {"xvorndb_1.vec", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_segment_file_name(c.name), c.id) << c.name;
}

TEST(LedgerOpen, EmptySegmentIsExtendedAndContributesNothing) {
    TempDir tmp;
    write_file(tmp / "vorndb_0.vec", {});
    write_segment(tmp.path(), 1, {{key_of(1), account_of(1)}});
    auto s = open_store(tmp.path());
    EXPECT_EQ(size_of_file(tmp / "vorndb_0.vec"), 52'428'800u);
    EXPECT_EQ(state_of(s).size(), 1u);
    EXPECT_EQ(s.active_segment_id(), 2u);
}

TEST(LedgerOpen, DamagedIndexFallsBackToSegments) {
    TempDir tmp;
    auto expected = build_store(tmp.path(), true);
    Bytes good = read_file(tmp / "vorndb.idx");
    // A file cut right where the accounts part ends reads as the accounts-only form; that form
    // also takes every account on disk that it does not name, so no evicted account is lost.
    Reader r(good);
    ASSERT_TRUE(decode_account_map(r));
    size_t end_of_accounts = r.position();
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 0x01;
    const std::string fallback = "[VornDB] Fallback: Restored 30 accounts from 1 segments";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string log;
    } cases[] = {
        {"cut after the accounts",
         Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(end_of_accounts)),
         "[VornDB] Restored 20 accounts from legacy snapshot format"},
        {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2)),
         fallback},
        {"one bit flipped", flipped, fallback},
        {"garbage", Bytes(5000, 0xEE), fallback},
        {"segment index naming a missing segment",
         [] {
             Writer w;
             w.count(0);
             w.count(1);
             w.raw(key_of(1));
             w.u32(9);
             return w.take();
         }(),
         fallback},
        {"empty", {}, fallback},
    };
    for (const auto& c : cases) {
        write_file(tmp / "vorndb.idx", c.bytes);
        log::Capture cap;
        auto s = open_store(tmp.path());
        EXPECT_TRUE(cap.contains(log::Level::Info, c.log)) << c.name;
        EXPECT_EQ(state_of(s), expected) << c.name;
    }
    // The index without its trailer is still the current form.
    write_file(tmp / "vorndb.idx", ByteView(good).first(good.size() - kIndexTrailerSize));
    log::Capture cap;
    auto s = open_store(tmp.path());
    EXPECT_TRUE(cap.contains("cold index entries from snapshot"));
    EXPECT_EQ(state_of(s), expected);
}

// A store written before the journal existed (a full index only) opens from its index; its next
// commit starts the journal after that index. A journal that cannot be read is never passed over:
// the store is rebuilt from its segments, which hold every committed record.
TEST(LedgerOpen, IndexWithoutJournalAndUnreadableJournal) {
    TempDir tmp;
    auto expected = build_store(tmp.path(), true);
    fs::remove(tmp / kJournalFileName);
    {
        log::Capture cap;
        auto s = open_store(tmp.path());
        EXPECT_TRUE(cap.contains("[VornDB] Restored 20 accounts and 30 cold index entries from snapshot"));
        EXPECT_EQ(state_of(s), expected);
        const Bytes index = read_file(tmp / "vorndb.idx");
        s.vorndb_put_account(key_of(99), account_of(99));
        ASSERT_TRUE(s.vorndb_maintain(1501));
        EXPECT_EQ(read_file(tmp / "vorndb.idx"), index);  // the commit went to the journal
        expected[key_of(99)] = account_of(99);
        EXPECT_EQ(state_of(open_store(tmp.path())), expected);
    }
    fs::remove(tmp / kJournalFileName);
    fs::create_directory(tmp / kJournalFileName);
    // The journal frame of key 99 is unread, but its record is in segment 1, which the rebuild reads
    // (that commit also compacted segment 0, mostly the free space of a segment never sealed, into it).
    log::Capture cap;
    auto s = open_store(tmp.path());
    EXPECT_TRUE(
        cap.contains(log::Level::Warn,
                     "[VornDB Warning] The index journal cannot be trusted: vorndb.jnl cannot be read: "));
    EXPECT_TRUE(cap.contains("[VornDB] Fallback: Restored 31 accounts from 1 segments"));
    EXPECT_EQ(state_of(s), expected);
}

TEST(LedgerOpen, ListingErrorIsReturned) {
    TempDir tmp;
    write_file(tmp / "file", Bytes(3, 0));
    auto s = LedgerStore::vorndb_new(tmp / "file");  // exists but is no directory
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorn::core::ledger
