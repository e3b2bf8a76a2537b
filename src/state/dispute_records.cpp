/*
 * Encodes and decodes dispute records of a fixed 201 bytes, taking the fields in the same order on
 * both sides and leaving the meaning of the status and slots to the callers.
 */
#include "state/dispute_records.h"

namespace vorn::state {

core::Bytes encode_dispute_record(const DisputeRecord& s) {
    core::Writer w(DISPUTE_RECORD_SIZE);
    w.raw(s.dispute_id);
    w.raw(s.complainant_key);
    w.raw(s.respondent_pda);
    w.raw(s.complaint_ref);
    w.u64(s.bond_lamports);
    w.u64(s.slash_amount);
    w.u8(s.status);
    w.u64(s.raised_slot);
    w.u64(s.expires_slot);
    // Written even while it is still zero, so a record keeps its length through every status and a
    // later answer fits in the same space.
    w.raw(s.counter_ref);
    w.u64(s.slashed_lamports);
    return w.take();
}

Result<DisputeRecord> decode_dispute_record(core::ByteView data) {
    core::Reader r(data);
    DisputeRecord s;
    s.dispute_id = VORN_TRY(r.array<32>());
    s.complainant_key = VORN_TRY(r.array<32>());
    s.respondent_pda = VORN_TRY(r.array<32>());
    s.complaint_ref = VORN_TRY(r.array<32>());
    s.bond_lamports = VORN_TRY(r.u64());
    s.slash_amount = VORN_TRY(r.u64());
    s.status = VORN_TRY(r.u8());
    s.raised_slot = VORN_TRY(r.u64());
    s.expires_slot = VORN_TRY(r.u64());
    s.counter_ref = VORN_TRY(r.array<32>());
    s.slashed_lamports = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
