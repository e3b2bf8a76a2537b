#pragma once
// Accounts that the bot NFT and offering programs derive from a bot, and the rules they share for
// share positions.
//
// A bot has one offering account and one founder position, both at keys derived from the bot's key
// with the program-address derivation (program_address.h), so nobody holds a signing key for them
// and no bot can have a second of either:
//   offering account   seeds "ibo", bot key; program IBO_PROGRAM
//   founder position   seeds "founder", bot key; program BOT_NFT_PROGRAM
// The founder shares are minted at most once per bot, by creating the founder position; its
// existence is what says they were minted. Share positions are otherwise created at any key that
// holds no record (and that the creation rule admits), but never at the founder key, whose creation
// belongs to the mint alone, and never at the bot's own account.

#include <optional>

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey ibo_account_key(const core::Pubkey& bot);
core::Pubkey founder_position_key(const core::Pubkey& bot);

// Whether a derived account holds no record: it is absent, or an empty, non-executable account of
// the system program (lamports sent to a derived key must not stop the record from being made;
// they stay in the account when the record is written).
bool holds_no_record(const std::optional<core::Account>& account);

}  // namespace vorn::vm::programs
