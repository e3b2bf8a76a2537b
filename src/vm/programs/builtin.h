/*
 * Declares one entry function for each built-in program, so that callers can run a program without
 * seeing its handlers. All share one signature: the environment is a mutable reference because
 * programs read and write accounts through its state, the instruction is read-only, and the
 * outcome comes back as a Status. A program may pass the call to a table of handlers chosen by a
 * leading tag byte, as bot_nft_program does, or read its data directly, as burn_program does.
 */
#pragma once
// Entry points of the built-in programs (one file each).

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

Status system_program(InstructionEnv& env, const core::CompiledInstruction& ix);
// Its instruction data starts with the amount, with no tag byte in front, so it has a single
// operation.
Status burn_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status validator_registry_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status slashing_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status bot_nft_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status ibo_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status revenue_dist_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status bot_metrics_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status stable_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status bot_market_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status token_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status agent_registry_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status agent_onboard_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status bot_governance_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status a2a_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status dispute_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status intent_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status credit_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status fhe_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status shielded_pool_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status channel_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status zkml_tee_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status provenance_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status evm_bridge_program(InstructionEnv& env, const core::CompiledInstruction& ix);
Status sla_program(InstructionEnv& env, const core::CompiledInstruction& ix);

}  // namespace vorn::vm::programs
