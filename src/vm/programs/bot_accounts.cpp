/*
 * Turns a bot's key into its offering and founder account keys through one shared helper, and
 * tests whether an account may still receive a first record.
 */
#include "vm/programs/bot_accounts.h"

#include <array>
#include <string_view>

#include "vm/program_address.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {
namespace {

core::Pubkey derive(std::string_view label, const core::Pubkey& bot, const core::Pubkey& program) {
    const std::array<core::ByteView, 2> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), core::ByteView(bot)};
    // The label goes first and the bot key second; changing a label or this order would move
    // existing accounts to other keys.
    return hash_program_address(seeds, program);
}

}  // namespace

core::Pubkey ibo_account_key(const core::Pubkey& bot) {
    return derive("ibo", bot, IBO_PROGRAM);
}

core::Pubkey founder_position_key(const core::Pubkey& bot) {
    return derive("founder", bot, BOT_NFT_PROGRAM);
}

bool holds_no_record(const std::optional<core::Account>& account) {
    return !account || (account->data.empty() && account->owner == SYSTEM_PROGRAM && !account->executable);
}

}  // namespace vorn::vm::programs
