/*
 * Splits one account's contribution to the supply into circulating and burned parts, and returns
 * an error instead of a share when a burn account breaks its rule.
 */
#include "vm/supply_measure.h"

#include <fmt/format.h>

#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::vm {

Result<SupplyShare> supply_share(const core::Pubkey& key, const core::Account& account) {
    // Tested before the owner, so this account is never decoded as a burned-supply record.
    if (key == VORN_BURN_PROGRAM_ID) {
        if (account.lamports != 0)
            return fail(fmt::format("Security Violation: Burn Program ID account holds non-zero balance: {}",
                                    account.lamports));
        return SupplyShare{};
    }
    if (account.owner == VORN_BURN_PROGRAM_ID) {
        auto record = state::decode_burned_supply(account.data);
        if (!record) return fail(state::deserialization_error(record.error()));
        return SupplyShare{0, record->total_burned};
    }
    return SupplyShare{account.lamports, 0};
}

}  // namespace vorn::vm
