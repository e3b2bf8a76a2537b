#pragma once
// The vote account of the bot governance program.
//
// A voter's vote on a proposal is kept at one key, derived from the proposal account's key and the
// voter's key with the program-address derivation (program_address.h): seeds "vote", proposal key,
// voter key; program BOT_GOVERNANCE_PROGRAM. CastVote accepts no other vote account, so each voter
// counts at most once per proposal, and nobody holds a signing key for a vote account.

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey vote_record_key(const core::Pubkey& proposal, const core::Pubkey& voter);

}  // namespace vorn::vm::programs
