/*
 * Checks the variable-length agent manifest and the fixed-size capability record by encoding a
 * sample, comparing it with a stored golden and decoding it back. The manifest tests then damage
 * single fields of a good encoding, so each failure can be traced to one field.
 */
#include "state/agent_onboard_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using namespace test;

AgentManifest two_tags() {
    AgentManifest m;
    m.agent_pda = filled(0xA0);
    m.bootstrap_hash_a = filled(0x11);
    m.bootstrap_hash_b = filled(0x22);
    // The second tag has four different bytes, so a wrong byte order shows up in the golden.
    m.capability_tags = {3, 0x01020304};
    m.fee = 250;
    m.manifest_hash = filled(0x33);
    m.version = 2;
    m.created_slot = 42;
    m.reserved_flag = false;
    return m;
}

CapabilityRecord capability() {
    return {0x01020304, filled(0xA0), filled(0xC0), 250, 43};
}

TEST(AgentManifestRecord, EncodesToTheGolden) {
    const auto bytes = encode_agent_manifest(two_tags());
    EXPECT_TRUE(matches_golden(bytes, "agent_manifest_two_tags"));
    // Each tag adds 4 bytes to the 157 of a manifest without tags, so two tags give 165.
    ASSERT_EQ(bytes.size(), 157u + 4 * 2);
    EXPECT_EQ(decode_agent_manifest(bytes), two_tags());

    AgentManifest empty = two_tags();
    empty.capability_tags.clear();
    EXPECT_EQ(encode_agent_manifest(empty).size(), 157u);
    EXPECT_EQ(decode_agent_manifest(encode_agent_manifest(empty)), empty);
}

TEST(AgentManifestRecord, DecodeFailuresCarryTheSerializerTexts) {
    const auto bytes = encode_agent_manifest(two_tags());
    expect_exact_decode(bytes, two_tags(), decode_agent_manifest);
    auto bad_flag = bytes;
    // The flag is the last byte of the record, so everything before it still decodes and the
    // failure can only come from the bool check.
    bad_flag.back() = 2;
    EXPECT_EQ(decode_agent_manifest(bad_flag).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // A hostile tag count is read item by item until the data end.
    auto huge = bytes;
    // Three 32-byte keys fill bytes 0 to 95, which puts the 8-byte tag count at 96 to 103. All
    // 0xFF makes it the largest u64.
    for (size_t i = 96; i < 104; ++i) huge[i] = 0xFF;
    EXPECT_EQ(decode_agent_manifest(huge).error().message, kEof);
}

TEST(CapabilityRecordCodec, EncodesToTheGolden) {
    const auto bytes = encode_capability_record(capability());
    EXPECT_TRUE(matches_golden(bytes, "capability_record"));
    ASSERT_EQ(bytes.size(), CAPABILITY_RECORD_SIZE);
    EXPECT_EQ(decode_capability_record(bytes), capability());
    // The record takes 4 + 32 + 32 + 8 + 8 = 84 bytes, so 83 cuts off just the last one.
    EXPECT_EQ(decode_capability_record(core::ByteView(bytes).first(83)).error().message, kEof);
}

}  // namespace
}  // namespace vorn::state
