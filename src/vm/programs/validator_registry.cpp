// Validator registry: moves a stake into an account and makes it a registered validator.
#include <fmt/format.h>

#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

inline constexpr uint64_t MIN_VALIDATOR_STAKE = 100;

Status validator_registry_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Validator Registry";
    VORN_CHECK(require_account_count(ix, 1, "Validator Registry requires at least 1 account"));
    const core::Pubkey validator_key = VORN_TRY(account_key(env, ix, 0, kName));
    const core::Pubkey funder_key =
        ix.accounts.size() >= 2 ? VORN_TRY(account_key(env, ix, 1, kName)) : validator_key;
    // No tag byte; the stake is optional: 8 bytes or more carry it, fewer mean the minimum.
    uint64_t stake = MIN_VALIDATOR_STAKE;
    if (ix.data.size() >= 8) {
        InstructionData data(ix.data, "Validator Registry: stake truncated");  // 8 bytes are there
        stake = VORN_TRY(data.u64());
        if (stake < MIN_VALIDATOR_STAKE) return fail("Minimum validator stake is 100 lamports");
    }
    VORN_CHECK(require_signer(env, validator_key, kName, "validator"));
    auto funder = VORN_TRY(load_account(env.state, funder_key, "Funder account not found"));
    VORN_CHECK(require_signer(env, funder_key, kName, "funder"));
    if (funder.lamports < stake) return fail("Insufficient balance for validator stake");

    // Registration turns an account into a validator record: only a new account, an already
    // registered validator, or an empty system account may become one.
    auto before = env.state.get_account(validator_key);
    if (before && before->owner != VALIDATOR_PROGRAM_ID && !may_create_record_in(env, validator_key, before))
        return fail(fmt::format("Validator Registry: account {} cannot become a validator",
                                core::key_prefix(validator_key)));

    funder.lamports -= stake;
    env.state.put_account(funder_key, std::move(funder));
    // Read after the debit, so a validator that pays its own stake ends with the balance it had.
    auto existing = env.state.get_account(validator_key);
    core::Account v;
    if (existing) {
        auto sum = checked_add(existing->lamports, stake);
        if (!sum) return fail("Stake overflow");
        v = std::move(*existing);
        v.lamports = *sum;
    } else {
        v = new_account(stake, VALIDATOR_PROGRAM_ID);
    }
    v.owner = VALIDATOR_PROGRAM_ID;
    env.state.put_account(validator_key, std::move(v));
    log::info(log::target::programs, "[VVM] Registered validator in state: {} with stake: {} lamports",
              core::key_prefix(validator_key), stake);
    return {};
}

}  // namespace vorn::vm::programs
