#pragma once
// Records of the revenue distribution program, both owned by that program: `RevenuePoolState`, kept
// in a bot's revenue pool account (whose lamports hold the unclaimed revenue), and
// `ClaimCursorState`, one per pool and share position, saying how far of the pool's history that
// position has been paid.
//
// RevenuePoolState (56 bytes):
//   0   bot_nft_id        32 bytes   the bot whose revenue the pool holds
//   32  total_deposited   u64        every lamport ever paid in; only grows
//   40  pending_lamports  u64        paid in and not yet claimed
//   48  total_supply      u64        the bot's total_supply as the latest deposit read it; the
//                                    divisor of every claim
//
// ClaimCursorState (72 bytes):
//   0   bot_pda           32 bytes   the bot the cursor was created for
//   32  holder_key        32 bytes   the holder the cursor was created for
//   64  claimed_through   u64        the pool's total_deposited at the last successful claim
//
// Decoders read the fields in order and ignore bytes after the last one; a record cut short fails
// with "io error: unexpected end of file".

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct RevenuePoolState {
    core::Pubkey bot_nft_id{};
    uint64_t total_deposited = 0;
    uint64_t pending_lamports = 0;
    uint64_t total_supply = 0;
    bool operator==(const RevenuePoolState&) const = default;
};

struct ClaimCursorState {
    core::Pubkey bot_pda{};
    core::Pubkey holder_key{};
    uint64_t claimed_through = 0;
    bool operator==(const ClaimCursorState&) const = default;
};

inline constexpr size_t REVENUE_POOL_STATE_SIZE = 56;
inline constexpr size_t CLAIM_CURSOR_STATE_SIZE = 72;

core::Bytes encode_revenue_pool_state(const RevenuePoolState& s);
Result<RevenuePoolState> decode_revenue_pool_state(core::ByteView data);

core::Bytes encode_claim_cursor_state(const ClaimCursorState& s);
Result<ClaimCursorState> decode_claim_cursor_state(core::ByteView data);

}  // namespace vorn::state
