/*
 * Pins the fixed-size channel record to its golden and checks that decoding restores it. The
 * decoder needs the full record length, ignores what follows it, and passes field values through
 * without judging them.
 */
#include "state/channel_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::matches_golden;

constexpr std::string_view kEof = "io error: unexpected end of file";

AccountingChannel sample_channel() {
    AccountingChannel c;
    c.channel_id.fill(0x11);
    c.party_a.fill(0x22);
    c.party_b.fill(0x33);
    c.channel_ref.fill(0x44);
    c.margin_a = 100;
    c.margin_b = 50;
    // A negative net makes the golden cover the sign of this field.
    c.net = -30;
    c.last_seq = 7;
    c.expiry_slot = 1000;
    c.status = CHANNEL_SETTLED;
    c.opened_slot = 42;
    return c;
}

TEST(ChannelRecords, EncodesToTheGoldenAndBack) {
    const AccountingChannel c = sample_channel();
    const core::Bytes bytes = encode_accounting_channel(c);
    // The size is asserted first because the cut below takes a view of ACCOUNTING_CHANNEL_SIZE - 1
    // bytes from this buffer.
    ASSERT_EQ(bytes.size(), ACCOUNTING_CHANNEL_SIZE);
    EXPECT_TRUE(matches_golden(bytes, "accounting_channel"));
    EXPECT_EQ(decode_accounting_channel(bytes), c);
    core::Bytes longer = bytes;
    longer.push_back(0xEE);
    EXPECT_EQ(decode_accounting_channel(longer), c);
    EXPECT_EQ(
        decode_accounting_channel(core::ByteView(bytes).first(ACCOUNTING_CHANNEL_SIZE - 1)).error().message,
        kEof);
    EXPECT_EQ(decode_accounting_channel(core::ByteView{}).error().message, kEof);
}

// Decoding does no range checks: status 7, the lowest int64 and the largest u64 margins all
// survive the round trip, so code that uses a decoded channel cannot assume a known status.
TEST(ChannelRecords, StatusAndExtremeNetAreTakenAsStored) {
    AccountingChannel c = sample_channel();
    c.status = 7;
    c.net = std::numeric_limits<int64_t>::min();
    c.margin_a = c.margin_b = UINT64_MAX;
    EXPECT_EQ(decode_accounting_channel(encode_accounting_channel(c)), c);
}

}  // namespace
}  // namespace vorn::state
