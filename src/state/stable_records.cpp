/*
 * Packs stable-token balances and the price record into fixed-size bytes and reads them back, each
 * decoder mirroring its encoder field by field.
 */
#include "state/stable_records.h"

namespace vorn::state {

core::Bytes encode_stable_balance(const StableBalance& b) {
    core::Writer w(STABLE_BALANCE_SIZE);
    w.raw(b.owner);
    w.u64(b.balance);
    return w.take();
}

Result<StableBalance> decode_stable_balance(core::ByteView data) {
    core::Reader r(data);
    StableBalance b;
    b.owner = VORN_TRY(r.array<32>());
    b.balance = VORN_TRY(r.u64());
    return b;
}

core::Bytes encode_vusd_oracle(const VusdOracle& o) {
    core::Writer w(VUSD_ORACLE_SIZE);
    w.u64(o.lamports_per_vusd);
    w.u64(o.updated_slot);
    w.raw(o.authority);
    return w.take();
}

Result<VusdOracle> decode_vusd_oracle(core::ByteView data) {
    core::Reader r(data);
    VusdOracle o;
    // A stored 0 decodes without an error, so keeping the price nonzero is up to the code that
    // writes the record.
    o.lamports_per_vusd = VORN_TRY(r.u64());
    o.updated_slot = VORN_TRY(r.u64());
    o.authority = VORN_TRY(r.array<32>());
    return o;
}

}  // namespace vorn::state
