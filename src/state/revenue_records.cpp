/*
 * Writes and reads a bot's revenue pool and the cursors that mark how far its holders were paid.
 * Both records are plain fixed-size runs of keys and u64 amounts.
 */
#include "state/revenue_records.h"

namespace vorn::state {

core::Bytes encode_revenue_pool_state(const RevenuePoolState& s) {
    core::Writer w(REVENUE_POOL_STATE_SIZE);
    w.raw(s.bot_nft_id);
    w.u64(s.total_deposited);
    w.u64(s.pending_lamports);
    w.u64(s.total_supply);
    return w.take();
}

Result<RevenuePoolState> decode_revenue_pool_state(core::ByteView data) {
    core::Reader r(data);
    RevenuePoolState s;
    s.bot_nft_id = VORN_TRY(r.array<32>());
    s.total_deposited = VORN_TRY(r.u64());
    s.pending_lamports = VORN_TRY(r.u64());
    // Accepted as stored, zero included, so code that divides by it has to rule out zero itself.
    s.total_supply = VORN_TRY(r.u64());
    return s;
}

core::Bytes encode_claim_cursor_state(const ClaimCursorState& s) {
    // Two keys and one u64: 64 + 8 = 72.
    core::Writer w(CLAIM_CURSOR_STATE_SIZE);
    w.raw(s.bot_pda);
    w.raw(s.holder_key);
    w.u64(s.claimed_through);
    return w.take();
}

Result<ClaimCursorState> decode_claim_cursor_state(core::ByteView data) {
    core::Reader r(data);
    ClaimCursorState s;
    s.bot_pda = VORN_TRY(r.array<32>());
    s.holder_key = VORN_TRY(r.array<32>());
    s.claimed_through = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
