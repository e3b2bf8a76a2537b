#include "vm/programs/lamport_guard.h"

#include "core/checked_math.h"
#include "vm/programs/ids.h"
#include "vm/supply_measure.h"

namespace vorn::vm::programs {
namespace {

using core::u128;

// The accounted supply of one account state (an absent account counts 0); nothing when it cannot
// be measured (the burn program's id holding lamports, an undecodable burn record).
std::optional<u128> measure(const core::Pubkey& key, const std::optional<core::Account>& account) {
    if (!account) return u128{0};
    auto share = supply_share(key, *account);
    if (!share) return std::nullopt;
    return u128{share->circulation} + share->burned;
}

bool may_change_burned_supply(const core::Pubkey& program_id) {
    return program_id == VORN_BURN_PROGRAM_ID || program_id == SLASHING_PROGRAM ||
           program_id == DISPUTE_PROGRAM;
}

}  // namespace

Status check_lamport_guard(const WorkingState& state, const core::Pubkey& program_id,
                           const WorkingState::Journal& journal) {
    auto changed = [&](const core::Pubkey& key) {
        auto it = journal.before.find(key);
        return it != journal.before.end() && state.get_account(key) != it->second;
    };
    if (journal.direct.contains(FEE_STATE_ACCOUNT_ID) && changed(FEE_STATE_ACCOUNT_ID))
        return fail(std::string(LAMPORT_GUARD_FEE_STATE_ERROR));
    if (!may_change_burned_supply(program_id) && journal.direct.contains(BURNED_SUPPLY_ACCOUNT_ID) &&
        changed(BURNED_SUPPLY_ACCOUNT_ID))
        return fail(std::string(LAMPORT_GUARD_BURNED_SUPPLY_ERROR));

    // Each account measures below 2^64, so the sums fit 128 bits.
    u128 before = 0, after = 0;
    for (const auto& [key, old_value] : journal.before) {
        auto was = measure(key, old_value);
        auto now = measure(key, state.get_account(key));
        if (!was || !now) return fail(std::string(LAMPORT_GUARD_SUPPLY_ERROR));
        before += *was;
        after += *now;
    }
    if (before != after) return fail(std::string(LAMPORT_GUARD_SUPPLY_ERROR));
    return {};
}

}  // namespace vorn::vm::programs
