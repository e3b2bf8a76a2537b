#include "vm/programs/common.h"

#include <fmt/format.h>

#include "vm/programs/ids.h"

namespace vorn::vm::programs {

Result<core::Pubkey> account_key(const InstructionEnv& env, const core::CompiledInstruction& ix, size_t i,
                                 std::string_view name) {
    const uint8_t idx = ix.accounts[i];
    if (idx >= env.account_keys.size())
        return fail(fmt::format("{}: account index {} out of bounds ({} account keys)", name, idx, env.account_keys.size()));
    return env.account_keys[idx];
}

bool is_signer(const InstructionEnv& env, const core::Pubkey& key) {
    return std::find(env.signer_set.begin(), env.signer_set.end(), key) != env.signer_set.end();
}

Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view name, std::string_view role) {
    if (is_signer(env, key)) return {};
    return fail(fmt::format("{}: {} {} must sign the transaction", name, role, core::key_prefix(key)));
}

bool may_create_record_in(const InstructionEnv& env, const core::Pubkey& key, const std::optional<core::Account>& existing) {
    if (!existing) return true;
    if (!existing->data.empty() || existing->owner != SYSTEM_PROGRAM || existing->executable) return false;
    return existing->lamports == 0 || is_signer(env, key);
}

}  // namespace vorn::vm::programs
