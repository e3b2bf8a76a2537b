/*
 * Writes and reads private task requests and results as fixed-width fields laid end to end, with
 * no tag or version in front. Each decoder repeats the field order of its encoder, so a pair has
 * to change together.
 */
#include "state/fhe_records.h"

namespace vorn::state {

core::Bytes encode_private_task_request(const PrivateTaskRequest& r) {
    // Five 32-byte fields, two u64 and the status byte: 160 + 16 + 1 = 177. The fields written
    // must add up to exactly this, since is_private_task_request knows a request by its length
    // alone.
    core::Writer w(PRIVATE_TASK_REQUEST_SIZE);
    w.raw(r.task_id);
    w.raw(r.client);
    w.raw(r.agent_pda);
    w.raw(r.task_ref_a);
    w.raw(r.task_ref_b);
    w.u64(r.payment_lamports);
    w.u8(r.status);
    w.u64(r.submitted_slot);
    return w.take();
}

Result<PrivateTaskRequest> decode_private_task_request(core::ByteView data) {
    core::Reader rd(data);
    PrivateTaskRequest r;
    r.task_id = VORN_TRY(rd.array<32>());
    r.client = VORN_TRY(rd.array<32>());
    r.agent_pda = VORN_TRY(rd.array<32>());
    r.task_ref_a = VORN_TRY(rd.array<32>());
    r.task_ref_b = VORN_TRY(rd.array<32>());
    r.payment_lamports = VORN_TRY(rd.u64());
    r.status = VORN_TRY(rd.u8());
    r.submitted_slot = VORN_TRY(rd.u64());
    return r;
}

core::Bytes encode_private_task_result(const PrivateTaskResult& r) {
    // Four 32-byte fields and one u64: 128 + 8 = 136, the length is_private_task_result tests for.
    core::Writer w(PRIVATE_TASK_RESULT_SIZE);
    w.raw(r.task_id);
    w.raw(r.agent_pda);
    w.raw(r.result_ref_a);
    w.raw(r.result_ref_b);
    w.u64(r.completed_slot);
    return w.take();
}

Result<PrivateTaskResult> decode_private_task_result(core::ByteView data) {
    core::Reader rd(data);
    PrivateTaskResult r;
    r.task_id = VORN_TRY(rd.array<32>());
    r.agent_pda = VORN_TRY(rd.array<32>());
    r.result_ref_a = VORN_TRY(rd.array<32>());
    r.result_ref_b = VORN_TRY(rd.array<32>());
    r.completed_slot = VORN_TRY(rd.u64());
    return r;
}

}  // namespace vorn::state
