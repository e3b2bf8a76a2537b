// Records of the zkML and TEE verification program: exact layouts against the goldens and the
// decoders' end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/zkml_records.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;
using test::matches_golden;

TEST(ZkmlRecords, EncodeToTheGoldens) {
    const ModelRegistration registration{filled(0x11), filled(0xA1), {1, 2, 3, 4, 5}, 42};
    check_record(registration, encode_model_registration, decode_model_registration,
                 MODEL_REGISTRATION_FIXED_SIZE + 5, "model_registration");

    const TeeRegistration tee{filled(0xA0), filled(0x5E), filled(0xE1), filled(0xE2), 42};
    check_record(tee, encode_tee_registration, decode_tee_registration, TEE_REGISTRATION_SIZE,
                 "tee_registration");

    const TaskProofRecord proof{filled(0x7A), filled(0xA0),     filled(0x3F), filled(0xCA),
                                filled(0xCB), PROOF_SCHEME_TEE, 42,           250};
    check_record(proof, encode_task_proof_record, decode_task_proof_record, TASK_PROOF_RECORD_SIZE,
                 "task_proof_record");
}

// The key's count is read as given: a count past the data fails as end of data, never allocates.
TEST(ZkmlRecords, RegistrationKeyCountBeyondTheDataFails) {
    auto bytes = encode_model_registration({filled(0x11), filled(0xA1), {1, 2, 3}, 7});
    for (size_t i = 64; i < 72; ++i) bytes[i] = 0xFF;
    EXPECT_EQ(decode_model_registration(bytes).error().message, "io error: unexpected end of file");
}

}  // namespace
}  // namespace vorn::state
