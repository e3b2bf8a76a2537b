// Records of the intent program: exact layouts against the goldens, the decoders' end-of-data text
// at every cut, and the bool and presence bytes.
#include "state/intent_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::matches_golden;

core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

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

// Every cut short of the whole record fails with the end-of-data text; bytes after it are ignored.
template <class R, class Decode>
void expect_exact_decode(const core::Bytes& bytes, const R& record, Decode decode) {
    EXPECT_EQ(decode(bytes), record);
    auto longer = bytes;
    longer.insert(longer.end(), {9, 9, 9});
    EXPECT_EQ(decode(longer), record);
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode(core::ByteView(bytes).first(n)).error().message, "io error: unexpected end of file")
            << n;
}

TEST(IntentRecords, IntentOrderOpenAndMatched) {
    const auto open = encode_intent_order(intent(false));
    EXPECT_TRUE(matches_golden(open, "intent_order_open"));
    EXPECT_EQ(open.size(), INTENT_ORDER_SIZE);
    expect_exact_decode(open, intent(false), decode_intent_order);

    const auto matched = encode_intent_order(intent(true));
    EXPECT_TRUE(matches_golden(matched, "intent_order_matched"));
    EXPECT_EQ(matched.size(), INTENT_ORDER_SIZE + 32);
    expect_exact_decode(matched, intent(true), decode_intent_order);

    auto bad = open;
    bad[116] = 2;
    EXPECT_EQ(decode_intent_order(bad).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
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
    bad[128] = 2;
    EXPECT_EQ(decode_agent_bid(bad).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

}  // namespace
}  // namespace vorn::state
