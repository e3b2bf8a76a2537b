/*
 * Covers the agent account record, whose list of allowed programs makes its length vary, and the
 * rule that picks its controlling key. One populated sample feeds the golden comparison, the
 * damaged-byte checks and the key choice, so a change to that sample also moves the offsets used
 * below.
 */
#include "state/agent_registry_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using namespace test;

AgentAccountState two_programs() {
    AgentAccountState s;
    s.owner = filled(0x01);
    s.agent_key = filled(0x02);
    s.daily_limit = 1000;
    s.spent_today = 5;
    s.day_start = 1774872000;
    s.allowed_programs = {filled(0x00), filled(0x73)};
    s.self_sovereign = true;
    return s;
}

TEST(AgentAccountStateRecord, EncodesToTheGoldens) {
    const auto bytes = encode_agent_account_state(two_programs());
    EXPECT_TRUE(matches_golden(bytes, "agent_account_state_two_programs"));
    // The fixed fields before the list take 88 bytes, the count 8, two programs 64 and the flag 1,
    // which makes 161. The assertion stops the test before byte 160 is read from a shorter buffer.
    ASSERT_EQ(bytes.size(), 161u);
    EXPECT_EQ(bytes[160], 1);  // self_sovereign
    EXPECT_EQ(decode_agent_account_state(bytes), two_programs());

    AgentAccountState empty;
    empty.owner = filled(0x01);
    empty.agent_key = filled(0x02);
    const auto empty_bytes = encode_agent_account_state(empty);
    EXPECT_TRUE(matches_golden(empty_bytes, "agent_account_state_empty"));
    EXPECT_EQ(decode_agent_account_state(empty_bytes), empty);
}

TEST(AgentAccountStateRecord, DecodeFailuresCarryTheSerializerTexts) {
    auto bytes = encode_agent_account_state(two_programs());
    expect_exact_decode(bytes, two_programs(), decode_agent_account_state);
    auto bad_bool = bytes;
    bad_bool[160] = 2;
    EXPECT_EQ(decode_agent_account_state(bad_bool).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // A hostile count is read item by item until the data end; nothing is reserved for it.
    auto huge = bytes;
    // Bytes 88 to 95 hold the program count, right after two keys and three 8-byte numbers.
    for (size_t i = 88; i < 96; ++i) huge[i] = 0xFF;
    EXPECT_EQ(decode_agent_account_state(huge).error().message, kEof);
}

TEST(AgentAccountStateRecord, ControllingKeyFollowsTheForm) {
    auto s = two_programs();
    // A self-sovereign account answers to its agent key, 0x02 here; with the flag cleared the same
    // record answers to its owner, 0x01.
    EXPECT_EQ(controlling_key(s), filled(0x02));
    s.self_sovereign = false;
    EXPECT_EQ(controlling_key(s), filled(0x01));
}

}  // namespace
}  // namespace vorn::state
