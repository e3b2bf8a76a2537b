// Records of the intent program: exact layouts against the goldens, the decoders' end-of-data text
// at every cut, and the bool and presence bytes.
#include "state/intent_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::expect_exact_decode;
using test::filled;
using test::matches_golden;

// The bid is set only together with INTENT_MATCHED, so the two samples cover both an absent and a
// present optional. Differing fill bytes and flags make swapped fields show against the golden.
IntentOrder intent(bool matched) {
    IntentOrder s;
    s.intent_id = filled(0x11);
    s.client_key = filled(0xC1);
    s.cap_tag = 0x01020304;
    s.request_ref = filled(0x22);
    s.max_fee_lamports = 500;
    s.deadline_slot = 100;
    s.flag_a = true;
    s.flag_b = false;
    s.status = matched ? INTENT_MATCHED : INTENT_OPEN;
    s.created_slot = 42;
    if (matched) s.accepted_bid = filled(0xBD);
    return s;
}

AgentBid bid() {
    return {filled(0x33), filled(0x1E), filled(0xA0), 300, 7, 50, 43, true};
}

TEST(IntentRecords, IntentOrderOpenAndMatched) {
    const auto open = encode_intent_order(intent(false));
    EXPECT_TRUE(matches_golden(open, "intent_order_open"));
    EXPECT_EQ(open.size(), INTENT_ORDER_SIZE);
    expect_exact_decode(open, intent(false), decode_intent_order);

    const auto matched = encode_intent_order(intent(true));
    EXPECT_TRUE(matches_golden(matched, "intent_order_matched"));
    // The open record already holds the presence byte, so a bid adds just its own 32 bytes.
    EXPECT_EQ(matched.size(), INTENT_ORDER_SIZE + 32);
    expect_exact_decode(matched, intent(true), decode_intent_order);

    auto bad = open;
    // Byte 116 is flag_a: 32 + 32 + 4 + 32 + 8 + 8 bytes come before it.
    bad[116] = 2;
    EXPECT_EQ(decode_intent_order(bad).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // Start again from good bytes, or the bad bool would still be there to fail. Byte 127 is the
    // presence byte of accepted_bid, after two flags, the status and the 8-byte slot.
    bad = open;
    bad[127] = 7;
    EXPECT_EQ(decode_intent_order(bad).error().message, "tag for enum is not valid, found 7");
}

TEST(IntentRecords, AgentBid) {
    const auto bytes = encode_agent_bid(bid());
    EXPECT_TRUE(matches_golden(bytes, "agent_bid"));
    EXPECT_EQ(bytes.size(), AGENT_BID_SIZE);
    expect_exact_decode(bytes, bid(), decode_agent_bid);
    auto bad = bytes;
    // The bool comes last: three 32-byte keys and four 8-byte numbers fill bytes 0 to 127.
    bad[128] = 2;
    EXPECT_EQ(decode_agent_bid(bad).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

}  // namespace
}  // namespace vorn::state
