#pragma once
// Execution of one transaction against a working state that the caller owns: encrypted-transaction
// refusal, fee state, prepaid base fee, nonce, compute budget, every instruction through the
// built-in dispatch, then (whether the instructions succeeded or not) fees, nonce and base fee.
// On an instruction error the instructions' writes are undone before the fees are charged; the
// caller decides whether to keep the working state.
//
// The lines the instructions log (targets under vorn_vm) are held with the result: a transaction that
// succeeds writes them in instruction order when it ends (to the caller's log::Hold, if one is open,
// else out); one that fails writes none of them, and its caller logs its refusal.

#include "core/records.h"
#include "state/fee_records.h"
#include "vm/account_state.h"

namespace vorn::vm {

inline constexpr uint32_t DEFAULT_COMPUTE_UNIT_LIMIT = 200000;
inline constexpr int64_t CLOCK_GENESIS_UNIX_TIME = 1774872000;

// slot × 400 / 1000 + CLOCK_GENESIS_UNIX_TIME (slots are 400 ms for programs, whatever --slot-ms says).
int64_t unix_time_for_slot(uint64_t slot);

// The per-transaction base-fee rule: 0 stays 0; above 24,000,000 units used the base doubles (at
// most 1,000,000); below 12,000,000 it halves (at least 1); in between it stays.
uint64_t adjusted_base_fee(uint64_t base, uint64_t used);

Status execute_transaction(WorkingState& state, const core::Transaction& transaction, uint64_t slot,
                           const core::Pubkey& leader, state::FeeState& fee_state);

}  // namespace vorn::vm
