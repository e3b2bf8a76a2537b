#pragma once
// The lamport guard: no instruction creates or destroys lamports, and only the fee and burn paths
// change the two fixed accounts.
//
// Every instruction that the dispatch runs (built-in, deployed or nested) runs inside
// `run_under_lamport_guard`. Over the accounts the instruction wrote (a write journal of the
// working state, see account_state.h), the guard compares the accounted supply before and after
// (`supply_share`, the measure of the ledger's supply invariant): lamports of accounts not owned by
// the burn program, plus `total_burned` of burn-program records; the burn program's own id account
// must still hold 0 lamports. It also refuses a change, made at the instruction's own level, to the
// fee-state account (32 x 0x7E, written only by the executor) or to the burned-supply account
// (32 x 0x7F, written only by the burn program, the slashing program and the dispute program). A
// refusal is an ordinary instruction error: the executor restores the transaction's state, as for
// any other.
//
// The guard checks only instructions that succeeded; a failing instruction's own error is returned
// unchanged.
//
// The lines an instruction logs (targets under vorn_vm) are held until the guard has judged it: they
// are written, to the transaction's hold or out, in the order they were logged, only when the
// instruction succeeded and the guard passed it; a failed or refused instruction writes none.

#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "vm/account_state.h"

namespace vorn::vm::programs {

inline constexpr std::string_view LAMPORT_GUARD_SUPPLY_ERROR =
    "Lamport guard: the instruction would change the accounted supply";
inline constexpr std::string_view LAMPORT_GUARD_FEE_STATE_ERROR =
    "Lamport guard: the instruction may not change the fee-state account";
inline constexpr std::string_view LAMPORT_GUARD_BURNED_SUPPLY_ERROR =
    "Lamport guard: the instruction may not change the burned-supply account";

// The check over one closed journal of an instruction of `program_id` that succeeded.
Status check_lamport_guard(const WorkingState& state, const core::Pubkey& program_id,
                           const WorkingState::Journal& journal);

// Runs `body` (a callable returning Status) as one instruction of `program_id` under the guard.
template <class Body>
Status run_under_lamport_guard(WorkingState& state, const core::Pubkey& program_id, Body&& body) {
    std::vector<log::Record> lines;
    Status result;
    {
        log::Hold hold(log::target::vm);
        state.open_journal();
        result = body();
        const WorkingState::Journal journal = state.close_journal();
        if (result) result = check_lamport_guard(state, program_id, journal);
        if (result) lines = hold.take();
    }
    log::write_held(lines);
    return result;
}

}  // namespace vorn::vm::programs
