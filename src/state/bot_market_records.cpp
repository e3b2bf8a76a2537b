/*
 * Converts pool and liquidity position records between structs and fixed-size bytes, with a
 * matching encoder and decoder for each, where call order alone sets the offsets.
 */
#include "state/bot_market_records.h"

namespace vorn::state {

core::Bytes encode_amm_pool(const AmmPool& p) {
    core::Writer w(AMM_POOL_SIZE);
    w.raw(p.pool_id);
    w.u64(p.share_reserve);
    w.u64(p.vusd_reserve);
    w.u64(p.lp_supply);
    // The one 4-byte field here: it ends at byte 60, so the two values after it are not 8-byte
    // aligned, and the record cannot be read by laying a struct of u64 fields over it.
    w.u32(p.fee_bps);
    w.u64(p.accrued_fees);
    w.u64(p.created_slot);
    return w.take();
}

Result<AmmPool> decode_amm_pool(core::ByteView data) {
    core::Reader r(data);
    AmmPool p;
    p.pool_id = VORN_TRY(r.array<32>());
    p.share_reserve = VORN_TRY(r.u64());
    p.vusd_reserve = VORN_TRY(r.u64());
    p.lp_supply = VORN_TRY(r.u64());
    p.fee_bps = VORN_TRY(r.u32());
    p.accrued_fees = VORN_TRY(r.u64());
    p.created_slot = VORN_TRY(r.u64());
    return p;
}

core::Bytes encode_lp_position(const LpPosition& p) {
    core::Writer w(LP_POSITION_SIZE);
    w.raw(p.pool_id);
    w.raw(p.holder);
    w.u64(p.lp_amount);
    return w.take();
}

Result<LpPosition> decode_lp_position(core::ByteView data) {
    core::Reader r(data);
    LpPosition p;
    p.pool_id = VORN_TRY(r.array<32>());
    p.holder = VORN_TRY(r.array<32>());
    p.lp_amount = VORN_TRY(r.u64());
    return p;
}

}  // namespace vorn::state
