#pragma once
// Accounts that the revenue distribution program derives, and the rule that keeps each share's
// revenue paid once when shares move between positions.
//
// A bot has one revenue pool, and a share position one claim cursor in it, at keys derived with
// the program-address derivation (program_address.h), so nobody holds a signing key for them:
//   revenue pool   seeds "revenue_pool", bot key;                 program REVENUE_DIST_PROGRAM
//   claim cursor   seeds "claim_cursor", pool key, position key;  program REVENUE_DIST_PROGRAM
// A cursor says up to which `total_deposited` of the pool the position's shares have been paid;
// a position without one has been paid nothing. A claim pays the position's current shares for
// everything deposited since its cursor, so shares that move must take their cursor with them:
//   - into a position that holds no shares, they do: its cursor becomes the sender's;
//   - into a position that holds shares, only when both cursors agree (each holder claims first);
//     otherwise the move is refused, since any merged cursor would pay one side's shares again or
//     take the other side's unclaimed revenue.
// Shares sold by the offering were never held, so they have been paid nothing; a purchase into an
// existing position needs no cursor change.

#include <string_view>

#include "core/records.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

core::Pubkey revenue_pool_key(const core::Pubkey& bot);
core::Pubkey claim_cursor_key(const core::Pubkey& pool, const core::Pubkey& position);

// Applies the rule above to a move of shares of `bot` from `from_position` to `to_position`, whose
// holder is `to_holder` and which held `to_shares_before` shares before the move. Errors name
// `instruction`.
Status carry_claim_cursor(InstructionEnv& env, const core::Pubkey& bot, const core::Pubkey& from_position,
                          const core::Pubkey& to_position, const core::Pubkey& to_holder,
                          uint64_t to_shares_before, std::string_view instruction);

}  // namespace vorn::vm::programs
