/*
 * Decides who may authorise an instruction from the signer set and vouch in its environment. The
 * signer lookup backs `require_signer`, which `load_payer` builds on. A vouch is separate: it is
 * set around one nested call, and the signer checks never consult it.
 */
#include "vm/programs/signers.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hex.h"
#include "vm/programs/ids.h"
#include "vm/programs/record_access.h"

namespace vorn::vm::programs {

bool is_signer(const InstructionEnv& env, const core::Pubkey& key) {
    return std::find(env.signer_set.begin(), env.signer_set.end(), key) != env.signer_set.end();
}

bool is_vouched(const InstructionEnv& env, const core::Pubkey& key) {
    return env.vouch && env.vouch->account == key && env.vouch->depth == env.nested_depth;
}

Status invoke_nested_vouched(InstructionEnv& env, const core::CompiledInstruction& instruction,
                             const core::Pubkey& account) {
    const std::optional<Vouch> outer = env.vouch;
    // Set at depth 0, the vouch carries depth 1, so `is_vouched` rejects it at depths 0 and 2.
    env.vouch = Vouch{account, env.nested_depth + 1};
    Status result = invoke_nested_instruction(env, instruction);
    // Restored on failure too, so an enclosing call gets its own vouch back.
    env.vouch = outer;
    return result;
}

Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view instruction,
                      std::string_view role) {
    if (is_signer(env, key)) return {};
    return fail(fmt::format("{}: {} {} must sign the transaction", instruction, role, core::key_prefix(key)));
}

Result<core::Account> load_payer(const InstructionEnv& env, const core::Pubkey& key,
                                 std::string_view instruction, std::string_view role,
                                 std::string_view not_found_text) {
    // Existence comes first, so a missing wallet that also did not sign reports `not_found_text`.
    auto payer = VORN_TRY(load_account(env.state, key, not_found_text));
    VORN_CHECK(require_signer(env, key, instruction, role));
    if (payer.owner != SYSTEM_PROGRAM)
        return fail(fmt::format("{}: {} {} is not owned by the system program", instruction, role,
                                core::key_prefix(key)));
    // The caller gets a value: a debit reaches the state only through `put_account`.
    return payer;
}

}  // namespace vorn::vm::programs
