#pragma once
// Dispatch of one instruction to a built-in program (by program id, in a fixed order) or to the
// deployed-program route, and nested invocation from built-in programs. Every instruction but the
// compute-budget program's runs under the lamport guard (lamport_guard.h), nested ones included,
// each at its own level. The helpers programs are written with are listed in common.h.

#include <optional>
#include <vector>

#include "core/records.h"
#include "vm/account_state.h"

namespace vorn::vm {

// Nested invocations deeper than this fail with "Max nested instruction depth exceeded".
inline constexpr unsigned MAX_NESTED_DEPTH = 4;

// An account that a composing program vouches for in the one nested call it makes (signers.h).
struct Vouch {
    core::Pubkey account;
    unsigned depth;  // the nesting depth of that call
};

// What every instruction of a transaction sees besides its own data.
struct InstructionEnv {
    WorkingState& state;
    const std::vector<core::Pubkey>& account_keys;
    const std::vector<core::Pubkey>& signer_set;
    uint64_t slot;
    core::Pubkey leader;
    int64_t unix_time;
    unsigned nested_depth = 0;
    std::optional<Vouch> vouch;
};

Status execute_builtin_instruction(InstructionEnv& env, const core::Pubkey& program_id,
                                   const core::CompiledInstruction& instruction);

// Runs an instruction composed by a built-in program inside the same transaction.
Status invoke_nested_instruction(InstructionEnv& env, const core::CompiledInstruction& instruction);

// Runs a deployed program for one instruction.
Status invoke_deployed_program(InstructionEnv& env, const core::Pubkey& program_id, const core::Bytes& code,
                               const core::CompiledInstruction& instruction);

}  // namespace vorn::vm
