// Records of the zkML and TEE verification program: exact layouts against the goldens and the
// decoders' end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/zkml_records.h"

namespace vorn::state {
namespace {

using test::matches_golden;

core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

// The record encodes to the golden with exactly `size` bytes; every cut short of it fails with the
// end-of-data text and bytes after it are ignored.
template <class R, class Encode, class Decode>
void expect_golden_record(const R& record, Encode encode, Decode decode, std::string_view golden,
                          size_t size) {
    SCOPED_TRACE(golden);
    const core::Bytes bytes = encode(record);
    EXPECT_TRUE(matches_golden(bytes, golden));
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(decode(bytes), record);
    auto longer = bytes;
    longer.insert(longer.end(), {9, 9, 9});
    EXPECT_EQ(decode(longer), record);
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode(core::ByteView(bytes).first(n)).error().message, "io error: unexpected end of file")
            << n;
}

TEST(ZkmlRecords, EncodeToTheGoldens) {
    const ModelRegistration registration{filled(0x11), filled(0xA1), {1, 2, 3, 4, 5}, 42};
    expect_golden_record(registration, encode_model_registration, decode_model_registration,
                         "model_registration", MODEL_REGISTRATION_FIXED_SIZE + 5);

    const TeeRegistration tee{filled(0xA0), filled(0x5E), filled(0xE1), filled(0xE2), 42};
    expect_golden_record(tee, encode_tee_registration, decode_tee_registration, "tee_registration",
                         TEE_REGISTRATION_SIZE);

    const TaskProofRecord proof{filled(0x7A), filled(0xA0),     filled(0x3F), filled(0xCA),
                                filled(0xCB), PROOF_SCHEME_TEE, 42,           250};
    expect_golden_record(proof, encode_task_proof_record, decode_task_proof_record, "task_proof_record",
                         TASK_PROOF_RECORD_SIZE);
}

// The key's count is read as given: a count past the data fails as end of data, never allocates.
TEST(ZkmlRecords, RegistrationKeyCountBeyondTheDataFails) {
    auto bytes = encode_model_registration({filled(0x11), filled(0xA1), {1, 2, 3}, 7});
    for (size_t i = 64; i < 72; ++i) bytes[i] = 0xFF;
    EXPECT_EQ(decode_model_registration(bytes).error().message, "io error: unexpected end of file");
}

}  // namespace
}  // namespace vorn::state
