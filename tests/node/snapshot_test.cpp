/*
 * Pins the snapshot byte format, the decoder's handling of duplicate, cut and malformed input, and
 * the choice of the newest file by the slot in its name. The format tests work on bytes in memory;
 * the last one runs against a temporary directory that it removes at its end.
 */
#include "node/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;

core::Pubkey key(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

TEST(Snapshot, LayoutIsExact) {
    EXPECT_EQ(encode_snapshot({}), core::Bytes(8, 0));
    core::Account a;
    a.lamports = 5;
    a.owner = key(9);
    a.executable = true;
    a.rent_epoch = 7;
    a.nonce = 3;
    auto bytes = encode_snapshot({{key(1), a}});
    // 8 bytes of entry count, then 32 key + 8 lamports + 8 data length + 32 owner + 1 executable +
    // 8 rent_epoch + 8 nonce = 97 for an account without data.
    ASSERT_EQ(bytes.size(), 8u + 97u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[8], 1);       // key
    EXPECT_EQ(bytes[8 + 32], 5);  // lamports
    EXPECT_EQ(bytes[8 + 40], 0);  // data length
    EXPECT_EQ(bytes[8 + 48], 9);  // owner
    EXPECT_EQ(bytes[8 + 80], 1);  // executable
    EXPECT_EQ(bytes[8 + 81], 7);  // rent_epoch
    EXPECT_EQ(bytes[8 + 89], 3);  // nonce
    a.data = {1, 2, 3};
    EXPECT_EQ(encode_snapshot({{key(1), a}}).size(), 8u + 100u);
}

TEST(Snapshot, DecodeRules) {
    core::Account a;
    a.lamports = 1;
    core::Account b;
    b.lamports = 2;
    auto bytes = encode_snapshot({{key(1), a}, {key(2), a}, {key(1), b}});
    bytes.push_back(0xEE);  // trailing bytes are ignored
    auto d = decode_snapshot(bytes);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    // The duplicate of key 1 replaces the value but adds no entry: three encoded, two decoded.
    EXPECT_EQ((*d)[0].second.lamports, 2u);  // last entry of a key wins

    auto one = encode_snapshot({{key(1), a}});
    // Every proper prefix must fail, from no bytes at all up to one byte short of the full 105.
    for (size_t cut = 0; cut < one.size(); ++cut)
        EXPECT_FALSE(decode_snapshot(core::ByteView(one.data(), cut))) << cut;
    // The executable byte may be 0 or 1; another value rejects the whole snapshot.
    one[8 + 80] = 2;
    EXPECT_FALSE(decode_snapshot(one));
    // A count of 2^60 with no entries behind it must be refused.
    core::Writer huge;
    huge.u64(1ULL << 60);
    EXPECT_FALSE(decode_snapshot(huge.data()));
}

TEST(Snapshot, NewestNameWins) {
    char tmpl[] = "/tmp/vorn-snap-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "snapshots");
    // Slots compare as numbers, so 1000 beats 900 although it sorts lower as text. One leading
    // plus sign is accepted; 18446744073709551616 is 2^64, one too large for a uint64_t.
    for (const char* n : {"snap_900.bin", "snap_1000.bin", "snap_+2000.bin", "snap_x.bin", "snap_.bin",
                          "snapshot_3000.bin", "snap_18446744073709551616.bin", "snap_++5.bin"})
        std::ofstream(dir / "snapshots" / n) << "x";
    auto best = find_newest_snapshot(dir.string());
    ASSERT_TRUE(best);
    EXPECT_EQ(best->slot, 2000u);
    EXPECT_EQ(best->path.filename(), "snap_+2000.bin");
    EXPECT_FALSE(find_newest_snapshot((dir / "missing").string()));

    write_snapshot(dir.string(), 3000, {{key(4), core::Account{}}});
    auto written = core::read_file(dir / "snapshots" / "snap_3000.bin", 1 << 20);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 8u + 97u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::node
