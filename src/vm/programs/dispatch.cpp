/*
 * Routes one instruction to the program that handles it: a built-in handler when the id matches,
 * otherwise the code stored in the program's account. Top-level and nested instructions share the
 * same entry point, so both pass through the lamport guard before a program is chosen. A nested
 * call differs only in resolving its program id from the account keys and in counting its depth in
 * the shared environment.
 */
#include "vm/programs/dispatch.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "vm/bpf_runtime/input.h"
#include "vm/bpf_runtime/runner.h"
#include "vm/programs/builtin.h"
#include "vm/programs/ids.h"
#include "vm/programs/lamport_guard.h"

namespace vorn::vm {

namespace {

// Call it only from inside the lamport guard, as execute_builtin_instruction does; it applies no
// guard itself. A new built-in program needs its comparison added to this chain, or its id falls
// through to the account lookup at the end.
Status run_program(InstructionEnv& env, const core::Pubkey& program_id,
                   const core::CompiledInstruction& instruction) {
    using namespace programs;
    // Built-in ids are compared in this fixed order; the first equal id selects the program.
    if (program_id == VORN_BURN_PROGRAM_ID) return burn_program(env, instruction);
    if (program_id == FHE_PROGRAM) return fhe_program(env, instruction);
    if (program_id == VALIDATOR_PROGRAM_ID) return validator_registry_program(env, instruction);
    if (program_id == SLASHING_PROGRAM) return slashing_program(env, instruction);
    if (program_id == SYSTEM_PROGRAM) return system_program(env, instruction);
    if (program_id == SHIELDED_POOL_PROGRAM) return shielded_pool_program(env, instruction);
    if (program_id == BOT_NFT_PROGRAM) return bot_nft_program(env, instruction);
    if (program_id == IBO_PROGRAM) return ibo_program(env, instruction);
    if (program_id == REVENUE_DIST_PROGRAM) return revenue_dist_program(env, instruction);
    if (program_id == BOT_METRICS_PROGRAM) return bot_metrics_program(env, instruction);
    if (program_id == STABLE_PROGRAM) return stable_program(env, instruction);
    if (program_id == BOT_MARKET_PROGRAM) return bot_market_program(env, instruction);
    if (program_id == A2A_PROGRAM) return a2a_program(env, instruction);
    if (program_id == DISPUTE_PROGRAM) return dispute_program(env, instruction);
    if (program_id == INTENT_PROGRAM) return intent_program(env, instruction);
    if (program_id == CREDIT_PROGRAM) return credit_program(env, instruction);
    if (program_id == TOKEN_PROGRAM) return token_program(env, instruction);
    if (program_id == AGENT_REGISTRY_PROGRAM) return agent_registry_program(env, instruction);
    if (program_id == AGENT_ONBOARD_PROGRAM) return agent_onboard_program(env, instruction);
    if (program_id == BOT_GOVERNANCE_PROGRAM) return bot_governance_program(env, instruction);
    if (program_id == CHANNEL_PROGRAM) return channel_program(env, instruction);
    if (program_id == ZKML_TEE_PROGRAM) return zkml_tee_program(env, instruction);
    if (program_id == PROVENANCE_PROGRAM) return provenance_program(env, instruction);
    if (program_id == EVM_BRIDGE_PROGRAM) return evm_bridge_program(env, instruction);
    if (program_id == SLA_PROGRAM) return sla_program(env, instruction);

    // No built-in id matched, so the id must name an account whose data is the program's code. The
    // executable flag is checked before that data is run, so an ordinary data account cannot be
    // invoked as a program.
    auto program = env.state.get_account(program_id);
    if (!program) return fail(fmt::format("Program account not found: {}", core::key_prefix(program_id)));
    if (!program->executable)
        return fail(fmt::format("Program account is not executable: {}", core::key_prefix(program_id)));
    return invoke_deployed_program(env, program_id, program->data, instruction);
}

}  // namespace

Status execute_builtin_instruction(InstructionEnv& env, const core::Pubkey& program_id,
                                   const core::CompiledInstruction& instruction) {
    // The compute-budget program is read by the executor before execution and writes nothing.
    if (program_id == COMPUTE_BUDGET_PROGRAM) return {};
    // The guard receives the run as a callable, so it can act both before and after the program.
    // The callable captures by reference, which works because it is used within this call.
    return programs::run_under_lamport_guard(env.state, program_id,
                                             [&] { return run_program(env, program_id, instruction); });
}

// Shares the caller's environment, so the nested program sees the same state, account keys and
// signer set.
Status invoke_nested_instruction(InstructionEnv& env, const core::CompiledInstruction& instruction) {
    if (instruction.program_id_index >= env.account_keys.size())
        return fail("Program ID index out of bounds");
    // Starting from depth 0, calls made at depths 0 to 3 go through and one made at depth 4 is
    // refused. The test precedes the increment, so a refused call leaves the counter untouched.
    if (env.nested_depth >= MAX_NESTED_DEPTH) return fail("Max nested instruction depth exceeded");
    ++env.nested_depth;
    // The result is held rather than returned at once, so that the depth is restored after a
    // failure as well as a success. Otherwise a failed call would leave later ones in the same
    // environment counted one level too deep.
    auto result =
        execute_builtin_instruction(env, env.account_keys[instruction.program_id_index], instruction);
    --env.nested_depth;
    return result;
}

// Serializes the instruction, its accounts and the signer set into the program's input, then runs
// the code on it. If serialization fails, the error is returned and the program does not start.
Status invoke_deployed_program(InstructionEnv& env, const core::Pubkey& program_id, const core::Bytes& code,
                               const core::CompiledInstruction& instruction) {
    using namespace bpf_runtime;
    // Signers are the transaction's verified signers only, at every depth.
    auto input =
        VORN_TRY(serialize_bpf_input(program_id, instruction, env.account_keys, env.state, env.signer_set));
    BpfInvokeContext ctx{
        .leader_key = env.leader,
        .program_id = program_id,
        .remaining_compute = kTopLevelComputeUnits,
        .state = env.state,
        .cpi_depth = 0,
        .slot = env.slot,
        .caller_input = {},
        .unix_timestamp = env.unix_time,
        .signer_set = env.signer_set,
    };
    return run_bpf_program(ctx, code, input);
}

}  // namespace vorn::vm
