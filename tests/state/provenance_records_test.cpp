// Records of the model provenance program: exact layouts against the goldens and the decoders'
// end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/provenance_records.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;
using test::matches_golden;

TEST(ProvenanceRecords, EncodeToTheGoldens) {
    const ModelProvenance provenance{filled(0x22), filled(0x33), filled(0x11), 3, 2,
                                     filled(0x44), 1000,         filled(0xA1), 42};
    check_record(provenance, encode_model_provenance, decode_model_provenance, MODEL_PROVENANCE_SIZE,
                 "model_provenance");

    const FinetuneStepRecord step{
        filled(0x22), filled(0x11), filled(0xDD), 7, filled(0x55), filled(0xA2), 42};
    check_record(step, encode_finetune_step, decode_finetune_step, FINETUNE_STEP_SIZE, "finetune_step");
}

}  // namespace
}  // namespace vorn::state
