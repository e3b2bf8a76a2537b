// Records of the model provenance program: exact layouts against the goldens and the decoders'
// end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/provenance_records.h"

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

TEST(ProvenanceRecords, EncodeToTheGoldens) {
    const ModelProvenance provenance{filled(0x22), filled(0x33), filled(0x11), 3, 2,
                                     filled(0x44), 1000,         filled(0xA1), 42};
    expect_golden_record(provenance, encode_model_provenance, decode_model_provenance, "model_provenance",
                         MODEL_PROVENANCE_SIZE);

    const FinetuneStepRecord step{
        filled(0x22), filled(0x11), filled(0xDD), 7, filled(0x55), filled(0xA2), 42};
    expect_golden_record(step, encode_finetune_step, decode_finetune_step, "finetune_step",
                         FINETUNE_STEP_SIZE);
}

}  // namespace
}  // namespace vorn::state
