/*
 * Turns service-level commitments and violations into fixed byte layouts and back. Fields are
 * packed with no gaps or tags, so each decoder must read the same widths in the same order as its
 * encoder; a change on one side alone shifts every later field. The functions share no state, and
 * a decoder returns at the first field it cannot read.
 */
#include "state/sla_records.h"

namespace vorn::state {

core::Bytes encode_sla_commitment(const SlaCommitment& s) {
    core::Writer w(SLA_COMMITMENT_SIZE);
    w.raw(s.sla_id);
    w.raw(s.agent);
    w.raw(s.client);
    w.u64(s.max_latency_slots);
    // Four bytes wide, so the penalty after it starts at 104 + 4 = 108, not 112.
    w.u32(s.min_uptime_bps);
    w.u64(s.penalty_per_violation);
    w.u64(s.insurance_fund);
    w.u64(s.violation_count);
    w.boolean(s.active);
    w.u64(s.created_slot);
    return w.take();
}

Result<SlaCommitment> decode_sla_commitment(core::ByteView data) {
    core::Reader r(data);
    SlaCommitment s;
    s.sla_id = VORN_TRY(r.array<32>());
    s.agent = VORN_TRY(r.array<32>());
    s.client = VORN_TRY(r.array<32>());
    s.max_latency_slots = VORN_TRY(r.u64());
    s.min_uptime_bps = VORN_TRY(r.u32());
    s.penalty_per_violation = VORN_TRY(r.u64());
    s.insurance_fund = VORN_TRY(r.u64());
    s.violation_count = VORN_TRY(r.u64());
    s.active = VORN_TRY(r.boolean());
    s.created_slot = VORN_TRY(r.u64());
    return s;
}

core::Bytes encode_sla_violation(const SlaViolation& v) {
    core::Writer w(SLA_VIOLATION_SIZE);
    w.raw(v.sla_id);
    w.raw(v.task_id);
    // This single byte leaves the slots after it at odd offsets (65, 73), so they cannot be read
    // by overlaying a struct.
    w.u8(v.status);
    w.u64(v.task_start_slot);
    w.u64(v.completed_slot);
    w.u64(v.penalty_paid);
    w.raw(v.client);
    w.u64(v.recorded_slot);
    return w.take();
}

Result<SlaViolation> decode_sla_violation(core::ByteView data) {
    core::Reader r(data);
    SlaViolation v;
    v.sla_id = VORN_TRY(r.array<32>());
    v.task_id = VORN_TRY(r.array<32>());
    v.status = VORN_TRY(r.u8());
    v.task_start_slot = VORN_TRY(r.u64());
    v.completed_slot = VORN_TRY(r.u64());
    v.penalty_paid = VORN_TRY(r.u64());
    v.client = VORN_TRY(r.array<32>());
    v.recorded_slot = VORN_TRY(r.u64());
    return v;
}

}  // namespace vorn::state
