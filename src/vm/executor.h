#pragma once
// Execution of one transaction against a working state that the caller owns: encrypted-transaction
// refusal, fee state, prepaid base fee, nonce, compute budget, every instruction through the
// built-in dispatch, then (whether the instructions succeeded or not) fees, nonce and base fee.
// On an instruction error the instructions' writes are undone before the fees are charged; the
// caller decides whether to keep the working state.

#include "core/records.h"
#include "state/fee_records.h"
#include "vm/account_state.h"

namespace vorn::vm {

inline constexpr uint32_t DEFAULT_COMPUTE_UNIT_LIMIT = 200000;
inline constexpr int64_t CLOCK_GENESIS_UNIX_TIME = 1774872000;

// slot × 400 / 1000 + CLOCK_GENESIS_UNIX_TIME (slots are 400 ms for programs, whatever --slot-ms says).
int64_t unix_time_for_slot(uint64_t slot);

Status execute_transaction(WorkingState& state, const core::Transaction& transaction, uint64_t slot,
                           const core::Pubkey& leader, state::FeeState& fee_state);

}  // namespace vorn::vm
