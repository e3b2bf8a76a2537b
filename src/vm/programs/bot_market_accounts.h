#pragma once
// Accounts that the market-maker program derives, with the program-address derivation
// (program_address.h), so nobody holds a signing key for them:
//   pool         seeds "amm_pool", pool_id;                   program BOT_MARKET_PROGRAM
//   LP position  seeds "lp_position", pool key, provider key;  program BOT_MARKET_PROGRAM
// A pool is created only at the account of its pool_id, so one pool_id has one pool; an LP
// position is used only at the account of its pool and provider, so LP tokens minted in one pool
// never redeem another pool's reserves.

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey amm_pool_key(const core::Pubkey& pool_id);
core::Pubkey lp_position_key(const core::Pubkey& pool, const core::Pubkey& provider);

}  // namespace vorn::vm::programs
