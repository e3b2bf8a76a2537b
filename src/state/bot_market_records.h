#pragma once
// Records of the market-maker program, both owned by that program: `AmmPool`, kept in a pool
// account whose lamports hold the pool's value (both reserves and the fees it keeps), and
// `LpPosition`, one liquidity provider's tokens in one pool.
//
// AmmPool (76 bytes):
//   0   pool_id        32 bytes   the pool's identifier (the bot whose shares it trades)
//   32  share_reserve  u64
//   40  vusd_reserve   u64
//   48  lp_supply      u64        liquidity tokens outstanding
//   56  fee_bps        u32        swap fee in basis points, at most 1000
//   60  accrued_fees   u64        swap fees owed to the bot's revenue pool, cleared by its flush
//   68  created_slot   u64
//
// LpPosition (72 bytes):
//   0   pool_id        32 bytes   the pool_id of the pool the tokens belong to
//   32  holder         32 bytes   the provider's key
//   64  lp_amount      u64
//
// Decoders read the fields in order and ignore bytes after the last one; a record cut short fails
// with "io error: unexpected end of file".

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct AmmPool {
    core::Pubkey pool_id{};
    uint64_t share_reserve = 0;
    uint64_t vusd_reserve = 0;
    uint64_t lp_supply = 0;
    uint32_t fee_bps = 0;
    uint64_t accrued_fees = 0;
    uint64_t created_slot = 0;
    bool operator==(const AmmPool&) const = default;
};

struct LpPosition {
    core::Pubkey pool_id{};
    core::Pubkey holder{};
    uint64_t lp_amount = 0;
    bool operator==(const LpPosition&) const = default;
};

inline constexpr size_t AMM_POOL_SIZE = 76;
inline constexpr size_t LP_POSITION_SIZE = 72;

core::Bytes encode_amm_pool(const AmmPool& p);
Result<AmmPool> decode_amm_pool(core::ByteView data);

core::Bytes encode_lp_position(const LpPosition& p);
Result<LpPosition> decode_lp_position(core::ByteView data);

}  // namespace vorn::state
