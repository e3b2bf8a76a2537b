/*
 * Turns an instruction's account positions into keys in two checked steps, position to index and
 * index to key, and words the errors for instructions that name too few accounts.
 */
#include "vm/programs/instruction_accounts.h"

#include <fmt/format.h>

namespace vorn::vm::programs {

Status require_accounts(const core::CompiledInstruction& ix, std::string_view instruction,
                        std::initializer_list<std::string_view> names) {
    if (ix.accounts.size() >= names.size()) return {};
    return fail(fmt::format("{}: need [{}]", instruction, fmt::join(names, ", ")));
}

Status require_account_count(const core::CompiledInstruction& ix, size_t n, std::string_view text) {
    if (ix.accounts.size() >= n) return {};
    return fail(std::string(text));
}

Result<core::Pubkey> account_key(const InstructionEnv& env, const core::CompiledInstruction& ix, size_t i,
                                 std::string_view instruction) {
    if (i >= ix.accounts.size()) return fail(fmt::format("{}: no account at position {}", instruction, i));
    const uint8_t idx = ix.accounts[i];
    // With 5 account keys, an entry of 4 is the last one accepted and 5 is refused. The entry
    // comes from the instruction, so it is tested before it is used as an index.
    if (idx >= env.account_keys.size())
        return fail(fmt::format("{}: account index {} out of bounds ({} account keys)", instruction, idx,
                                env.account_keys.size()));
    return env.account_keys[idx];
}

}  // namespace vorn::vm::programs
