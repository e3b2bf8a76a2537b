#pragma once
// The burn path into the burned-supply account (32 x 0x7F): the executor's burned fees, the
// slashed stakes of the slashing program and the lamports taken by upheld disputes go through
// here. The lamport guard lets only the burn, slashing and dispute programs change that account
// inside an instruction (lamport_guard.h).

#include <cstdint>

#include "vm/account_state.h"

namespace vorn::vm::programs {

// Adds `amount` to `total_burned` of the burned-supply record, creating the record (owner the burn
// program, 0 lamports) when the account is absent; the other fields stay.
// Errors: the record's "Deserialization error: {}", "Burned supply overflow".
Status add_to_burned_supply(WorkingState& state, uint64_t amount);

}  // namespace vorn::vm::programs
