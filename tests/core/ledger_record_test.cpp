// Record format, checksum, parsing and scanning of segment bytes.

#include <gtest/gtest.h>

#include "core/ledger/account_record.h"
#include "core/ledger/append_vec.h"
#include "core/log.h"
#include "ledger_test_util.h"

namespace vorn::core::ledger {
namespace {

using testing::account_of;
using testing::key_of;

// Pins the byte layout of a stored account record and how such bytes are read back. The tests
// build records with record_bytes, which sizes its buffer by record_stride so that
// write_account_record has room for header, data and padding, and then compare or damage single
// bytes. A record is a 105-byte header, the data, and zeros up to a multiple of 8. Parsing a
// single record reports why it was refused, while scanning a run of records ends at the first one
// it cannot accept and returns what came before.
Bytes record_bytes(const Pubkey& key, const Account& a) {
    Bytes out(record_stride(a.data.size()));
    write_account_record(out.data(), key, a);
    return out;
}

TEST(LedgerRecord, StrideTable) {
    // The stride is 105 + data_len rounded up to a multiple of 8: 7 data bytes give exactly 112, 8
    // give 113 and so 120, 100 give 205 and so 208.
    struct Case {
        uint64_t data_len, stride;
    } cases[] = {{0, 112}, {7, 112}, {8, 120}, {15, 120}, {16, 128}, {100, 208}, {1000, 1112}};
    for (auto c : cases) EXPECT_EQ(record_stride(c.data_len), c.stride) << c.data_len;
    EXPECT_EQ(record_stride(UINT64_MAX), UINT64_MAX);  // saturates instead of wrapping
}

TEST(LedgerRecord, ChecksumGoldenAndHeaderLayout) {
    Account a;
    a.lamports = 1;
    // Three data bytes end at byte 108 of the record, which leaves four padding bytes to check
    // below.
    a.data = {1, 2, 3};
    a.owner.fill(0x11);
    a.rent_epoch = 7;
    a.nonce = 5;
    Pubkey key;
    key.fill(0x22);
    Bytes rec = record_bytes(key, a);
    ASSERT_EQ(rec.size(), 112u);
    auto h = decode_account_header(ByteView(rec).first(105));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->checksum, 0x0a894035681614a1ull);  // computed independently of this code
    // The checksum takes the 97 header bytes that precede its own field, and the data as a second
    // input, here empty.
    EXPECT_EQ(record_checksum(ByteView(std::array<uint8_t, 97>{}), {}), 0x579bde02468acf13ull);
    EXPECT_EQ(rec[0], 1);                                     // lamports LE
    EXPECT_EQ(rec[8], 3);                                     // data_len LE
    EXPECT_EQ(rec[16], 0x11);                                 // owner
    EXPECT_EQ(rec[48], 0);                                    // executable
    EXPECT_EQ(rec[49], 7);                                    // rent_epoch
    EXPECT_EQ(rec[57], 0x22);                                 // pubkey
    EXPECT_EQ(rec[89], 5);                                    // nonce
    EXPECT_EQ(rec[105], 1);                                   // data
    for (size_t i = 108; i < 112; ++i) EXPECT_EQ(rec[i], 0);  // padding
    HeaderBytes expected_header;
    std::copy_n(rec.begin(), 105, expected_header.begin());
    // Encoding the decoded header must give back the same 105 bytes, checksum included, so a field
    // added to one direction has to be added to the other.
    EXPECT_EQ(encode_account_header(*h), expected_header);
}

TEST(LedgerRecord, ParseErrors) {
    Pubkey key = key_of(1);
    Account a = account_of(9, 10);
    Bytes good = record_bytes(key, a);
    // Each change is made on a copy, so the cases stay independent and `good` can still be parsed
    // at the end.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // The cases also fix the order of the checks. A bad executable byte or a huge data_len would
    // spoil the checksum too, yet each must be reported by its own message. With 10 data bytes the
    // data ends at byte 115, so 114 bytes are one too few. A data_len of all 0xFF bytes must not
    // wrap around when the header size is added.
    struct Case {
        const char* name;
        Bytes bytes;
        Pubkey expected;
        std::string error;
    } cases[] = {
        {"short header", Bytes(good.begin(), good.begin() + 104), key, "Slice too small for header"},
        {"bad executable", with([](Bytes& b) { b[48] = 2; }), key,
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"other key", good, key_of(2),
         "Pubkey mismatch: expected [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 0, "
         "0, 0, 0, 0, 2], got [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
         "0, 0, 0, "
         "0, 0, 1]"},
        {"short data", Bytes(good.begin(), good.begin() + 114), key, "Slice too small for data"},
        {"huge data_len", with([](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 16, 0xFF); }), key,
         "Slice too small for data"},
        {"flipped data", with([](Bytes& b) { b[110] ^= 1; }), key, "Checksum mismatch"},
        {"flipped lamports", with([](Bytes& b) { b[0] ^= 1; }), key, "Checksum mismatch"},
    };
    for (const auto& c : cases) {
        auto r = parse_account_record(c.bytes, c.expected);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    auto ok = parse_account_record(good, key);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, a);
}

TEST(LedgerRecord, ScanStopsAtFirstInvalidRecord) {
    Bytes r0 = record_bytes(key_of(1), account_of(1, 3));
    Bytes r1 = record_bytes(key_of(2), account_of(2, 20));
    Bytes zero_key_record = record_bytes(Pubkey{}, Account{});
    auto file = [&](std::initializer_list<const Bytes*> parts, size_t tail_zeros) {
        Bytes b;
        for (auto* p : parts) b.insert(b.end(), p->begin(), p->end());
        b.resize(b.size() + tail_zeros, 0);
        return b;
    };
    Bytes bad_exec = r1;
    bad_exec[48] = 7;
    Bytes bad_sum = r1;
    // Byte 120 is byte 15 of the 20 data bytes, so the header still decodes and only the checksum
    // can reject the record.
    bad_sum[120] ^= 0x40;
    Bytes past_end = r1;
    // 200 data bytes need a stride of 312, but only 128 bytes remain after r0.
    past_end[8] = 200;  // data_len beyond the file
    // Only a checksum mismatch is worth a warning; zeros, a short tail, a bad executable byte or a
    // length past the end finish the scan quietly. The last case lacks just one padding byte (127
    // of 128), which shows that the whole stride must be present, not only the data.
    struct Case {
        const char* name;
        Bytes bytes;
        size_t records;
        uint64_t end;
        bool warns;
    } cases[] = {
        {"empty file", {}, 0, 0, false},
        {"zero header", Bytes(4096, 0), 0, 0, false},
        {"two records then zeros", file({&r0, &r1}, 500), 2, 112 + 128, false},
        {"record then short tail", file({&r0}, 104), 1, 112, false},
        {"bad executable byte", file({&r0, &bad_exec}, 64), 1, 112, false},
        {"data_len past the end", file({&r0, &past_end}, 0), 1, 112, false},
        {"checksum mismatch", file({&r0, &bad_sum, &r0}, 0), 1, 112, true},
        {"all-zero key record is a record", file({&zero_key_record, &r0}, 200), 2, 224, false},
        {"record cut at its end", Bytes(r1.begin(), r1.end() - 1), 0, 0, false},
    };
    for (const auto& c : cases) {
        log::Capture cap;
        auto recs = append_vec_scan(c.bytes);
        EXPECT_EQ(recs.size(), c.records) << c.name;
        uint64_t end = scan_records(c.bytes, [](auto&&...) {});
        EXPECT_EQ(end, c.end) << c.name;
        // The offset in the text is fixed at 112 because the damaged record of the warning case
        // follows r0, whose stride is 112.
        bool warned = cap.contains(
            log::Level::Warn,
            "[AppendVec Warning] State data corruption detected at offset 112. Halting recovery.");
        EXPECT_EQ(warned, c.warns) << c.name;
    }
    auto recs = append_vec_scan(file({&r0, &r1}, 0));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].account, account_of(2, 20));
    EXPECT_EQ(recs[1].offset, 112u);
    EXPECT_EQ(recs[1].stride, 128u);
    EXPECT_EQ(recs[1].header.pubkey, key_of(2));
}

}  // namespace
}  // namespace vorn::core::ledger
