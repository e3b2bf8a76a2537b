/*
 * Converts session and step records to their stored bytes and back. Nothing in the bytes names a
 * field, so an encoder and its decoder must keep the same order and widths; a change to one side
 * alone misreads existing accounts. Decoding passes on the first failed read, so short input gives
 * an error, not a half-filled record.
 */
#include "state/a2a_records.h"

namespace vorn::state {

core::Bytes encode_a2a_session(const A2ASession& s) {
    core::Writer w(A2A_SESSION_SIZE);
    w.raw(s.session_id);
    w.raw(s.initiator_agent_pda);
    w.raw(s.provider_agent_pda);
    w.raw(s.linked_account);
    w.u64(s.total_budget);
    w.u64(s.spent_lamports);
    w.u32(s.step_count);
    w.u8(s.status);
    w.u64(s.opened_slot);
    w.raw(s.pipeline_ref);
    w.u64(s.streamed_lamports);
    return w.take();
}

Result<A2ASession> decode_a2a_session(core::ByteView data) {
    core::Reader r(data);
    A2ASession s;
    s.session_id = VORN_TRY(r.array<32>());
    s.initiator_agent_pda = VORN_TRY(r.array<32>());
    s.provider_agent_pda = VORN_TRY(r.array<32>());
    s.linked_account = VORN_TRY(r.array<32>());
    s.total_budget = VORN_TRY(r.u64());
    s.spent_lamports = VORN_TRY(r.u64());
    s.step_count = VORN_TRY(r.u32());
    s.status = VORN_TRY(r.u8());
    s.opened_slot = VORN_TRY(r.u64());
    s.pipeline_ref = VORN_TRY(r.array<32>());
    s.streamed_lamports = VORN_TRY(r.u64());
    return s;
}

core::Bytes encode_a2a_step_record(const A2AStepRecord& s) {
    // Sized for the longer form, 149 bytes; without a proof key 117 are written.
    core::Writer w(A2A_STEP_RECORD_SIZE + 32);
    w.raw(s.session_id);
    w.u32(s.step_index);
    w.raw(s.provider_agent_pda);
    w.raw(s.step_commitment);
    w.u64(s.step_cost);
    w.boolean(s.proof_record_pda.has_value());
    if (s.proof_record_pda) w.raw(*s.proof_record_pda);
    w.u64(s.committed_slot);
    return w.take();
}

Result<A2AStepRecord> decode_a2a_step_record(core::ByteView data) {
    core::Reader r(data);
    A2AStepRecord s;
    s.session_id = VORN_TRY(r.array<32>());
    s.step_index = VORN_TRY(r.u32());
    s.provider_agent_pda = VORN_TRY(r.array<32>());
    s.step_commitment = VORN_TRY(r.array<32>());
    s.step_cost = VORN_TRY(r.u64());
    // An absent key takes no bytes after its tag, so the slot is then read from offset 109 instead
    // of 141.
    if (VORN_TRY(r.option_tag())) s.proof_record_pda = VORN_TRY(r.array<32>());
    s.committed_slot = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
