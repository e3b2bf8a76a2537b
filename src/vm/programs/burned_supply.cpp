/*
 * Loads the burned-supply record or starts a fresh one, adds to its total with an overflow check
 * and writes it back; a failed decode or addition returns before anything is stored.
 */
#include "vm/programs/burned_supply.h"

#include "core/checked_math.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"
#include "vm/programs/record_access.h"

namespace vorn::vm::programs {

Status add_to_burned_supply(WorkingState& state, uint64_t amount) {
    core::Account record;
    state::BurnedSupplyRecord value;
    if (auto existing = state.get_account(BURNED_SUPPLY_ACCOUNT_ID)) {
        auto decoded = state::decode_burned_supply(existing->data);
        if (!decoded) return fail(state::deserialization_error(decoded.error()));
        value = *decoded;
        // Moved only after the decode, which still reads the data. Keeping the account preserves
        // its lamports and owner.
        record = std::move(*existing);
    } else {
        record = new_account(0, VORN_BURN_PROGRAM_ID);
    }
    auto total = core::checked_add(value.total_burned, amount);
    if (!total) return fail("Burned supply overflow");
    value.total_burned = *total;
    record.data = state::encode_burned_supply(value);
    state.put_account(BURNED_SUPPLY_ACCOUNT_ID, std::move(record));
    return {};
}

}  // namespace vorn::vm::programs
