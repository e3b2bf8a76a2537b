/*
 * Shared helpers for the built-in programs: checked lookup of an instruction's accounts, signer
 * tests against the transaction's signer set, the rule for where a record may be created, and the
 * running total of burned lamports. Failures come back as a Status or Result for the handler to
 * pass on.
 */
#include "vm/programs/common.h"

#include <fmt/format.h>

#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {

// Only the index value is checked here, so the caller must already know that ix.accounts has more
// than i entries. With 3 account keys, index 2 resolves and index 3 fails.
Result<core::Pubkey> account_key(const InstructionEnv& env, const core::CompiledInstruction& ix, size_t i,
                                 std::string_view name) {
    const uint8_t idx = ix.accounts[i];
    if (idx >= env.account_keys.size())
        return fail(fmt::format("{}: account index {} out of bounds ({} account keys)", name, idx,
                                env.account_keys.size()));
    return env.account_keys[idx];
}

// Only the total is raised here; the caller takes the lamports from their holder itself, as
// slash_respondent does. An overflow returns before the write, leaving the stored total unchanged.
Status add_to_burned_supply(WorkingState& state, uint64_t amount) {
    core::Account record;
    state::BurnedSupplyRecord value;
    if (auto existing = state.get_account(BURNED_SUPPLY_ACCOUNT_ID)) {
        auto decoded = state::decode_burned_supply(existing->data);
        if (!decoded) return fail(state::deserialization_error(decoded.error()));
        value = *decoded;
        // Reusing the loaded account keeps its lamports and owner, since only the data is replaced
        // below.
        record = std::move(*existing);
    } else {
        record = new_account(0, VORN_BURN_PROGRAM_ID);
    }
    auto total = checked_add(value.total_burned, amount);
    if (!total) return fail("Burned supply overflow");
    value.total_burned = *total;
    record.data = state::encode_burned_supply(value);
    state.put_account(BURNED_SUPPLY_ACCOUNT_ID, std::move(record));
    return {};
}

bool is_signer(const InstructionEnv& env, const core::Pubkey& key) {
    return std::find(env.signer_set.begin(), env.signer_set.end(), key) != env.signer_set.end();
}

Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view name,
                      std::string_view role) {
    if (is_signer(env, key)) return {};
    return fail(fmt::format("{}: {} {} must sign the transaction", name, role, core::key_prefix(key)));
}

bool may_create_record_in(const InstructionEnv& env, const core::Pubkey& key,
                          const std::optional<core::Account>& existing) {
    if (!existing) return true;
    if (!existing->data.empty() || existing->owner != SYSTEM_PROGRAM || existing->executable) return false;
    // Lamports already at the address mean somebody funded it, so its key must sign before a
    // program takes it over. An empty account holding 5 lamports needs that signature; one holding
    // 0 does not.
    return existing->lamports == 0 || is_signer(env, key);
}

}  // namespace vorn::vm::programs
