/*
 * Writes and reads the provenance of a model and its single fine-tuning steps, both of fixed size.
 * The values are carried over as they are: neither direction checks that hashes, depths or step
 * types make sense together, which is left to the callers.
 */
#include "state/provenance_records.h"

namespace vorn::state {

core::Bytes encode_model_provenance(const ModelProvenance& p) {
    // Five 32-byte fields, two u32 and two u64: 160 + 8 + 16 = 184.
    core::Writer w(MODEL_PROVENANCE_SIZE);
    w.raw(p.model_hash);
    w.raw(p.provenance_ref);
    w.raw(p.base_model_hash);
    w.u32(p.finetune_depth);
    w.u32(p.rlhf_rounds);
    w.raw(p.alignment_hash);
    w.u64(p.data_value);
    w.raw(p.registrant_key);
    w.u64(p.created_slot);
    return w.take();
}

Result<ModelProvenance> decode_model_provenance(core::ByteView data) {
    core::Reader r(data);
    ModelProvenance p;
    p.model_hash = VORN_TRY(r.array<32>());
    p.provenance_ref = VORN_TRY(r.array<32>());
    p.base_model_hash = VORN_TRY(r.array<32>());
    // Depth and rounds are neighbours of equal width, so reading them in the wrong order would
    // raise no error and just swap the values. The same holds for the adjacent hashes in both
    // records.
    p.finetune_depth = VORN_TRY(r.u32());
    p.rlhf_rounds = VORN_TRY(r.u32());
    p.alignment_hash = VORN_TRY(r.array<32>());
    p.data_value = VORN_TRY(r.u64());
    p.registrant_key = VORN_TRY(r.array<32>());
    p.created_slot = VORN_TRY(r.u64());
    return p;
}

core::Bytes encode_finetune_step(const FinetuneStepRecord& s) {
    core::Writer w(FINETUNE_STEP_SIZE);
    w.raw(s.model_hash);
    w.raw(s.parent_model_hash);
    w.raw(s.delta_hash);
    w.u8(s.step_type);
    w.raw(s.step_ref);
    w.raw(s.author_key);
    w.u64(s.committed_slot);
    return w.take();
}

Result<FinetuneStepRecord> decode_finetune_step(core::ByteView data) {
    core::Reader r(data);
    FinetuneStepRecord s;
    s.model_hash = VORN_TRY(r.array<32>());
    s.parent_model_hash = VORN_TRY(r.array<32>());
    s.delta_hash = VORN_TRY(r.array<32>());
    // A single byte, which puts step_ref at offset 97; reading field by field makes the missing
    // alignment harmless.
    s.step_type = VORN_TRY(r.u8());
    s.step_ref = VORN_TRY(r.array<32>());
    s.author_key = VORN_TRY(r.array<32>());
    s.committed_slot = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
