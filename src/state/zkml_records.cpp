/*
 * Serializes the verification program's model keys, TEE identities and settled-task evidence. Two
 * of the records have a fixed size; the model record grows with its verifying key, so what follows
 * the key has no constant offset. Decoding only restores the fields: it checks neither keys nor
 * proofs.
 */
#include "state/zkml_records.h"

namespace vorn::state {

core::Bytes encode_model_registration(const ModelRegistration& r) {
    // The fixed 80 bytes are two 32-byte hashes or keys, the u64 length and the u64 slot; a
    // 200-byte key gives 280 bytes in total.
    core::Writer w(MODEL_REGISTRATION_FIXED_SIZE + r.vk_bytes.size());
    w.raw(r.model_hash);
    w.raw(r.registrant);
    // Unlike `raw`, this puts the length first, which is how the decoder finds the end of the key:
    // for 200 bytes, the slot starts at 72 + 200 = 272.
    w.bytes(r.vk_bytes);
    w.u64(r.registered_slot);
    return w.take();
}

Result<ModelRegistration> decode_model_registration(core::ByteView data) {
    core::Reader rd(data);
    ModelRegistration r;
    r.model_hash = VORN_TRY(rd.array<32>());
    r.registrant = VORN_TRY(rd.array<32>());
    r.vk_bytes = VORN_TRY(rd.bytes());
    r.registered_slot = VORN_TRY(rd.u64());
    return r;
}

core::Bytes encode_tee_registration(const TeeRegistration& r) {
    core::Writer w(TEE_REGISTRATION_SIZE);
    w.raw(r.agent);
    w.raw(r.tee_pubkey);
    w.raw(r.mrenclave);
    w.raw(r.tee_ref);
    w.u64(r.registered_slot);
    return w.take();
}

Result<TeeRegistration> decode_tee_registration(core::ByteView data) {
    core::Reader rd(data);
    TeeRegistration r;
    r.agent = VORN_TRY(rd.array<32>());
    r.tee_pubkey = VORN_TRY(rd.array<32>());
    r.mrenclave = VORN_TRY(rd.array<32>());
    r.tee_ref = VORN_TRY(rd.array<32>());
    r.registered_slot = VORN_TRY(rd.u64());
    return r;
}

core::Bytes encode_task_proof_record(const TaskProofRecord& r) {
    core::Writer w(TASK_PROOF_RECORD_SIZE);
    w.raw(r.task_id);
    w.raw(r.agent);
    w.raw(r.task_ref);
    w.raw(r.claim_a);
    w.raw(r.claim_b);
    w.u8(r.proof_scheme);
    w.u64(r.settled_slot);
    w.u64(r.settled_lamports);
    return w.take();
}

Result<TaskProofRecord> decode_task_proof_record(core::ByteView data) {
    core::Reader rd(data);
    TaskProofRecord r;
    r.task_id = VORN_TRY(rd.array<32>());
    r.agent = VORN_TRY(rd.array<32>());
    r.task_ref = VORN_TRY(rd.array<32>());
    r.claim_a = VORN_TRY(rd.array<32>());
    r.claim_b = VORN_TRY(rd.array<32>());
    // A scheme other than the two defined constants is returned as stored, so callers must handle
    // unknown values.
    r.proof_scheme = VORN_TRY(rd.u8());
    r.settled_slot = VORN_TRY(rd.u64());
    r.settled_lamports = VORN_TRY(rd.u64());
    return r;
}

}  // namespace vorn::state
