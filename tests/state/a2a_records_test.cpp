// Records of the agent-to-agent session program: exact layouts against the goldens, the decoders'
// end-of-data text at every cut, and the presence byte of the step's proof record.
#include "state/a2a_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::expect_exact_decode;
using test::filled;
using test::matches_golden;

// Each key has its own fill byte and the amounts differ, so two swapped fields change the encoded
// bytes instead of passing unnoticed.
A2ASession settled_session() {
    A2ASession s;
    s.session_id = filled(0x51);
    s.initiator_agent_pda = filled(0xA1);
    s.provider_agent_pda = filled(0xB2);
    s.linked_account = filled(0x9A);
    s.total_budget = 1000;
    s.spent_lamports = 350;
    s.step_count = 3;
    s.status = A2A_SESSION_SETTLED;
    s.opened_slot = 42;
    s.pipeline_ref = filled(0x77);
    s.streamed_lamports = 100;
    return s;
}

// The two forms differ only in the optional key, so any difference between their encodings comes
// from that field.
A2AStepRecord step(bool with_proof) {
    A2AStepRecord s{filled(0x51), 2, filled(0xB2), filled(0xC3), 250, std::nullopt, 43};
    if (with_proof) s.proof_record_pda = filled(0xD4);
    return s;
}

TEST(A2ARecords, SessionEncodesToTheGolden) {
    const auto bytes = encode_a2a_session(settled_session());
    EXPECT_TRUE(matches_golden(bytes, "a2a_session"));
    EXPECT_EQ(bytes.size(), A2A_SESSION_SIZE);
    expect_exact_decode(bytes, settled_session(), decode_a2a_session);
}

TEST(A2ARecords, StepRecordWithAndWithoutProofRecord) {
    const auto plain = encode_a2a_step_record(step(false));
    EXPECT_TRUE(matches_golden(plain, "a2a_step_record"));
    EXPECT_EQ(plain.size(), A2A_STEP_RECORD_SIZE);
    expect_exact_decode(plain, step(false), decode_a2a_step_record);

    const auto proved = encode_a2a_step_record(step(true));
    EXPECT_TRUE(matches_golden(proved, "a2a_step_record_with_proof"));
    // The presence byte is part of the base size in both forms, so a present key adds exactly its
    // own 32 bytes.
    EXPECT_EQ(proved.size(), A2A_STEP_RECORD_SIZE + 32);
    expect_exact_decode(proved, step(true), decode_a2a_step_record);

    auto bad = plain;
    // Offset 108 is the presence byte: three 32-byte keys take 96 bytes, and the step number and
    // amount before it take 12 more. Only 0 and 1 are written there, and the decoder reports any
    // other value, here 7, as a bad enum tag rather than as end of data.
    bad[108] = 7;
    EXPECT_EQ(decode_a2a_step_record(bad).error().message, "tag for enum is not valid, found 7");
}

}  // namespace
}  // namespace vorn::state
