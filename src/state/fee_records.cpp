/*
 * Converts the fee state and the burned-supply record to and from their account bytes. Data too
 * short for a fee state give an empty optional, while a short burned supply gives an error
 * carrying a reason.
 */
#include "state/fee_records.h"

namespace vorn::state {

std::optional<FeeState> read_fee_state(core::ByteView data) {
    // This one check covers both reads below, so their results are dereferenced untested: 16 bytes
    // pass, 15 give nullopt. Another field would need a higher bound.
    if (data.size() < 16) return std::nullopt;
    core::Reader r(data);
    FeeState s;
    s.base_fee = *r.u64();
    s.compute_units_used = *r.u64();
    return s;
}

core::Bytes encode_fee_state(const FeeState& s) {
    core::Writer w(16);
    w.u64(s.base_fee);
    w.u64(s.compute_units_used);
    return w.take();
}

Result<BurnedSupplyRecord> decode_burned_supply(core::ByteView data) {
    core::Reader r(data);
    BurnedSupplyRecord rec;
    rec.total_burned = VORN_TRY(r.u64());
    rec.direct_burned = VORN_TRY(r.u64());
    rec.last_burn_slot = VORN_TRY(r.u64());
    return rec;
}

core::Bytes encode_burned_supply(const BurnedSupplyRecord& rec) {
    core::Writer w(24);
    w.u64(rec.total_burned);
    w.u64(rec.direct_burned);
    w.u64(rec.last_burn_slot);
    return w.take();
}

std::string deserialization_error(const Error& e) {
    return "Deserialization error: " + e.message;
}

}  // namespace vorn::state
