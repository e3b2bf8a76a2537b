// Segment files: creation, growth, sealing, reopening over a damaged tail.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/ledger/append_vec.h"
#include "ledger_test_util.h"

namespace vorn::core::ledger {
namespace {

using testing::account_of;
using testing::key_of;
using testing::size_of_file;
using testing::TempDir;

// Exercises the life of segment files through SegmentWriter: the first append creates a file with
// spare room, later appends grow it, and passing the roll size seals it and moves on to the next
// id. Batch owns the keys and accounts, and entries() hands append_vec_append pointers to them, so
// a Batch must outlive its entries. Each append returns the locations of its records and the
// segments it sealed. The tests check these against file sizes and against a fresh scan of the
// mapped bytes, in which the zeros after the last record end the scan.
struct Batch {
    std::vector<Pubkey> keys;
    std::vector<Account> accounts;
    std::vector<AppendEntry> entries() const {
        std::vector<AppendEntry> out;
        // The entries point into both vectors, so adding keys or accounts afterwards may leave
        // them dangling; take entries only once the batch is complete.
        for (size_t i = 0; i < keys.size(); ++i) out.push_back({&keys[i], &accounts[i]});
        return out;
    }
};

// One account whose record takes exactly `stride` bytes (a multiple of 8, at least 112).
Batch one_record(uint32_t n, uint64_t stride) {
    // A data length of stride - 112 puts the end of the data 7 bytes before the stride, and
    // rounding up fills the gap: 120 gives 8 data bytes, 113 in all, padded to 120. A stride below
    // 112 would wrap the unsigned subtraction.
    return Batch{{key_of(n)}, {account_of(n, stride - 112)}};
}

SegmentWriter writer_on(const TempDir& dir) {
    SegmentWriter w;
    w.dir = dir.path() / "ledger";
    return w;
}

TEST(LedgerSegment, FirstAppendCreatesOneMebibyteFile) {
    TempDir dir;
    auto w = writer_on(dir);
    // Even an empty batch creates the directory and the file, leaving the write position at 0 in a
    // file of 1 MiB.
    auto r = append_vec_append(w, {});
    ASSERT_TRUE(r) << r.error().message;
    auto path = dir.path() / "ledger" / "vorndb_0.vec";
    EXPECT_EQ(size_of_file(path), 1048576u);
    ASSERT_TRUE(w.active);
    EXPECT_EQ(w.active->write_offset(), 0u);

    Batch b{{key_of(1), key_of(2)}, {account_of(1, 0), account_of(2, 8)}};
    auto entries = b.entries();
    r = append_vec_append(w, entries);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->locations.size(), 2u);
    EXPECT_EQ(r->locations[0], (ColdLocation{0, 0, 112}));
    // The fields are segment id, offset and stride: 8 data bytes make 113, padded to 120, right
    // after the 112 bytes of the first record.
    EXPECT_EQ(r->locations[1], (ColdLocation{0, 112, 120}));
    EXPECT_TRUE(r->sealed.empty());
    EXPECT_EQ(size_of_file(path), 1048576u);
}

TEST(LedgerSegment, GrowthRules) {
    TempDir dir;
    auto w = writer_on(dir);
    // When a record does not fit, the new length is the larger of twice the old one and the
    // record's end plus 1 MiB. Step one ends at 1,100,000, so 2,148,576 beats the doubled
    // 2,097,152. Step two ends at 2,100,000 and fits. Step three ends at 2,200,000, so the doubled
    // 4,297,152 beats 3,248,576.
    struct Step {
        uint64_t stride;
        uint64_t expected_len;
    } steps[] = {
        {1'100'000, 1'100'000 + 1'048'576},  // end + 1 MiB beats doubling
        {1'000'000, 2'148'576},              // fits
        {100'000, 4'297'152},                // end 2.2 MB: doubling wins
    };
    uint32_t n = 0;
    for (auto s : steps) {
        auto b = one_record(++n, s.stride);
        auto e = b.entries();
        auto r = append_vec_append(w, e);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(w.active->len(), s.expected_len);
        EXPECT_EQ(size_of_file(w.active->path()), s.expected_len);
    }
    // Everything written stays readable through the new mappings.
    auto recs = append_vec_scan(w.active->bytes());
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].account, account_of(3, 100'000 - 112));
}

// A batch far larger than the roll size is spread over segments of about the roll size: each
// segment ends with the record that passed it, the last one stays active.
TEST(LedgerSegment, LargeBatchRollsWithinTheBatch) {
    TempDir dir;
    auto w = writer_on(dir);
    // Four records take 832 bytes and the fifth brings the segment to 1040, past 1000, so twelve
    // records split into 5, 5 and 2.
    w.segment_roll_size = 1000;
    Batch batch;
    for (uint32_t i = 0; i < 12; ++i) {
        batch.keys.push_back(key_of(i));
        batch.accounts.push_back(account_of(i, 100));  // 208-byte records: five pass 1000 bytes
    }
    // Taken after the loop, because push_back can move the elements the entries point to.
    auto entries = batch.entries();
    auto r = append_vec_append(w, entries);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->sealed.size(), 2u);
    EXPECT_EQ(r->sealed[1].first, 1u);
    EXPECT_EQ(size_of_file(r->sealed[0].second), 5 * 208u);
    EXPECT_EQ(size_of_file(r->sealed[1].second), 5 * 208u);
    ASSERT_EQ(r->locations.size(), 12u);
    // The fifth record starts at 832 and stays in segment 0 although it ends past the roll size;
    // records are not split or moved ahead to the next segment.
    EXPECT_EQ(r->locations[4], (ColdLocation{0, 4 * 208, 208}));
    EXPECT_EQ(r->locations[5], (ColdLocation{1, 0, 208}));
    EXPECT_EQ(r->locations[11], (ColdLocation{2, 208, 208}));
    ASSERT_TRUE(w.active);
    EXPECT_EQ(w.active_segment_id, 2u);
    EXPECT_EQ(w.active->write_offset(), 2 * 208u);
    auto recs = append_vec_scan(w.active->bytes());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].account, batch.accounts[11]);
}

TEST(LedgerSegment, SealsOnlyPastTheRollSize) {
    TempDir dir;
    auto w = writer_on(dir);
    auto big = one_record(1, SEGMENT_ROLL_SIZE);  // write position lands exactly on 10 MiB
    auto e1 = big.entries();
    auto r = append_vec_append(w, e1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->sealed.empty());
    ASSERT_TRUE(w.active);
    EXPECT_EQ(w.active->write_offset(), 10'485'760u);
    EXPECT_EQ(w.active_segment_id, 0u);

    // The roll size is compared strictly: at exactly 10 MiB the segment stayed open, so this
    // record still goes into it and only then is it sealed.
    auto small = one_record(2, 112);
    auto e2 = small.entries();
    r = append_vec_append(w, e2);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->sealed.size(), 1u);
    EXPECT_EQ(r->sealed[0].first, 0u);
    EXPECT_EQ(r->locations[0], (ColdLocation{0, 10'485'760, 112}));
    // Sealing leaves no open segment but already advances the id, so the next file is created only
    // when something is appended.
    EXPECT_FALSE(w.active);
    EXPECT_EQ(w.active_segment_id, 1u);
    EXPECT_EQ(size_of_file(r->sealed[0].second), 10'485'872u);  // cut to its used length

    r = append_vec_append(w, e2);  // the next append starts segment 1
    ASSERT_TRUE(r);
    EXPECT_EQ(r->locations[0], (ColdLocation{1, 0, 112}));
    EXPECT_EQ(size_of_file(dir.path() / "ledger" / "vorndb_1.vec"), 1048576u);
}

TEST(LedgerSegment, ReopenedSegmentOverwritesDamagedTail) {
    TempDir dir;
    auto w = writer_on(dir);
    Batch b{{key_of(1), key_of(2)}, {account_of(1, 5), account_of(2, 30)}};
    auto e = b.entries();
    ASSERT_TRUE(append_vec_append(w, e));
    auto path = w.active->path();
    // Dropping the open segment while keeping the id makes the next append open vorndb_0.vec again
    // and find its write position from the records in it.
    w.active.reset();
    {
        // The block closes this second mapping before the append below. The write offset comes
        // from scanning: 5 data bytes take 112 and 30 take 136, so 248.
        auto v = append_vec_open(path, 0);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->write_offset(), 112u + 136u);
        // Offset 112 + 110 is byte 5 of the second record's data, so its header still decodes and
        // the checksum alone gives it away.
        const_cast<uint8_t*>(v->bytes().data())[112 + 110] ^= 0xFF;  // damage the second record's data
    }
    Batch c{{key_of(3)}, {account_of(3, 1)}};
    auto e3 = c.entries();
    auto r = append_vec_append(w, e3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->locations[0], (ColdLocation{0, 112, 112}));
    auto recs = append_vec_scan(w.active->bytes());
    // The new record is 24 bytes shorter than the one it replaces, and what lies behind it must
    // not be read as a third record.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].header.pubkey, key_of(3));
}

TEST(LedgerSegment, OpenErrorsAndMemoryOnlyWriter) {
    TempDir dir;
    std::filesystem::create_directories(dir / "vorndb_0.vec");
    auto v = append_vec_open(dir / "vorndb_0.vec", SEGMENT_INITIAL_SIZE);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Is a directory (os error 21)");

    SegmentWriter mem;  // no directory: nothing to do
    auto b = one_record(1, 112);
    auto e = b.entries();
    auto r = append_vec_append(mem, e);
    ASSERT_TRUE(r);
    // Success with no locations, although one entry was passed: callers cannot count on one
    // location per entry from a writer without a directory.
    EXPECT_TRUE(r->locations.empty());
}

// The threaded scan of a sealed segment visits exactly the records the plain scan visits, however
// the segment ends: intact, a damaged checksum, a bad executable byte, zeros, a cut record.
TEST(LedgerSegment, ParallelScanStopsWhereTheScanStops) {
    constexpr uint32_t kRecords = 10'000;  // several shares of records per thread
    Bytes file;
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < kRecords; ++i) {
        // Data lengths from 0 to 36 give strides from 112 to 144, so record offsets cannot be
        // computed from the index.
        const Account a = account_of(i, i % 37);
        offsets.push_back(file.size());
        file.resize(file.size() + record_stride(a.data.size()));
        // The address is worked out after the resize, which may have moved the buffer.
        write_account_record(file.data() + offsets.back(), key_of(i), a);
    }
    file.resize(file.size() + 4096);  // zero tail
    // The damaged bytes lie in different fields: +20 is in the owner, +100 in the stored checksum,
    // +48 is the executable byte, and a cut at +50 leaves less than a header.
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"intact", [](Bytes&) {}},
        {"checksum", [&](Bytes& f) { f[offsets[5000] + 20] ^= 1; }},
        {"late checksum", [&](Bytes& f) { f[offsets[kRecords - 1] + 100] ^= 1; }},
        {"executable byte", [&](Bytes& f) { f[offsets[9000] + 48] = 2; }},
        {"zero header", [&](Bytes& f) { std::fill(f.begin() + offsets[7000], f.end(), 0); }},
        {"cut record", [&](Bytes& f) { f.resize(offsets[3000] + 50); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = file;
        c.damage(damaged);
        std::vector<uint64_t> expected;
        scan_records(damaged,
                     [&](const AccountHeader&, uint64_t o, uint64_t, ByteView) { expected.push_back(o); });
        for (unsigned threads : {1u, 4u}) {
            // Every record has its own slot by index, so threads write without a lock, and a
            // record that was missed keeps UINT64_MAX and fails the comparison.
            std::vector<uint64_t> seen(kRecords, UINT64_MAX);
            const size_t valid =
                scan_records_parallel(damaged, threads, [&](std::span<const ScannedHeader> group) {
                    EXPECT_LE(group.size(), kScanGroup);
                    for (const ScannedHeader& r : group) {
                        seen[r.index] = r.offset;
                        EXPECT_EQ(r.header.pubkey, key_of(static_cast<uint32_t>(r.index)));
                        EXPECT_EQ(r.data.size(), r.header.data_len);
                    }
                });
            ASSERT_EQ(valid, expected.size());
            // There are 10,000 slots but fewer expected offsets when the scan stops early, for
            // example 3,000 for the cut record.
            seen.resize(valid);
            EXPECT_EQ(seen, expected);
        }
    }
}

// A stored record is appended as it is, its padding written as zeros whatever followed it.
TEST(LedgerSegment, StoredRecordIsCopiedAsItIs) {
    TempDir dir;
    auto w = writer_on(dir);
    Account a = account_of(7, 3);
    a.rent_epoch = 99;
    Bytes source(record_stride(a.data.size()) + 8, 0xEE);
    write_account_record(source.data(), key_of(7), a);
    std::fill(source.begin() + RECORD_HEADER_SIZE + 3, source.end(), 0xEE);  // non-zero padding
    const Pubkey key = key_of(7);
    Batch b = one_record(1, 112);
    auto entries = b.entries();
    // A stored record is passed with a null account and a view of its 108 bytes of header and
    // data; the padding is left out and must be produced by the append.
    entries.push_back({&key, nullptr, ByteView(source).first(RECORD_HEADER_SIZE + 3)});
    auto r = append_vec_append(w, entries);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->locations[1], (ColdLocation{0, 112, 112}));
    ByteView copy = w.active->bytes().subspan(112, 112);
    // The comparison includes the stored checksum, so the header must arrive unchanged, rent_epoch
    // 99 included.
    EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + RECORD_HEADER_SIZE + 3, source.begin()));
    EXPECT_TRUE(
        std::all_of(copy.begin() + RECORD_HEADER_SIZE + 3, copy.end(), [](uint8_t x) { return x == 0; }));
    auto recs = append_vec_scan(w.active->bytes());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].account, a);
}

}  // namespace
}  // namespace vorn::core::ledger
