// Records of the service-level program: exact layouts against the goldens, the decoders'
// end-of-data text at every cut, and the bool byte of `active`.
#include "state/sla_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;

SlaCommitment commitment() {
    return {filled(0x51), filled(0xA0), filled(0xC1), 10, 9950, 300, 300, 2, true, 42};
}

TEST(SlaRecords, EncodeToTheGoldens) {
    check_record(commitment(), encode_sla_commitment, decode_sla_commitment, SLA_COMMITMENT_SIZE,
                 "sla_commitment");
    const SlaViolation violation{filled(0x51), filled(0x7A), 0, 100, 125, 300, filled(0xC1), 130};
    check_record(violation, encode_sla_violation, decode_sla_violation, SLA_VIOLATION_SIZE, "sla_violation");
}

TEST(SlaRecords, ActiveByteOtherThanZeroOrOneFails) {
    auto bytes = encode_sla_commitment(commitment());
    ASSERT_EQ(bytes[132], 1);
    bytes[132] = 2;
    EXPECT_EQ(decode_sla_commitment(bytes).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

}  // namespace
}  // namespace vorn::state
