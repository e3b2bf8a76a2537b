// Service-level commitments: an agent escrows an insurance fund in a commitment account and promises
// a maximum latency in slots; a task of the agent completed later than that after its start costs
// the agent one penalty, paid from the fund to the commitment's client; the agent, or the client,
// terminates the commitment and the rest of the fund goes back to the agent.
//
// A violation is proven by another program's record of the task's completion: a task proof of the
// zkML and TEE program (task_proofs.h) for ReportViolation, whose start slot the reporter names, or
// a private-task result of the FHE program for ExecutePenalty, whose start slot is the submission
// slot of the task's request (state/fhe_records.h), passed beside it. Penalties go to the
// commitment's client only, and each task is penalised at most once: the violation record of a task
// lives at the one key derived from the commitment and the task id (sla.h).
//
// A commitment deactivated because its fund no longer covers a penalty keeps what is left of the
// fund; TerminateSla pays it back to the agent. Every lamport that moves is read from the account as
// it is at that moment, so an account named twice in an instruction never pays or receives from a
// stale balance.
#include "vm/programs/sla.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "state/fhe_records.h"
#include "state/sla_records.h"
#include "vm/program_address.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::programs {

core::Pubkey sla_violation_key(const core::Pubkey& sla, const core::Hash& task_id) {
    static constexpr std::string_view kLabel = "sla_violation";
    const std::array<core::ByteView, 3> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()), core::ByteView(sla),
        core::ByteView(task_id)};
    return hash_program_address(seeds, SLA_PROGRAM);
}

namespace {

using state::SlaCommitment;

constexpr std::string_view kSlaName = "SLA_PROGRAM";
constexpr std::string_view kAgentRegistryName = "AGENT_REGISTRY_PROGRAM";
constexpr std::string_view kFheName = "FHE_PROGRAM";
constexpr core::Pubkey kNoClient{};

// A task's completion as its evidence record states it, and the start slot it is measured from.
struct TaskEvidence {
    core::Hash task_id{};
    core::Pubkey agent{};
    uint64_t start_slot = 0;
    uint64_t completed_slot = 0;
};

// The accounts and texts a penalty needs, from ReportViolation or ExecutePenalty.
struct PenaltyRequest {
    std::string_view instruction;
    std::string_view already_recorded_text;
    core::Pubkey violation_key;
    core::Pubkey sla_key;
    core::Pubkey client_key;
};

struct PenaltyPaid {
    SlaCommitment sla;
    uint64_t latency = 0;
    uint64_t penalty = 0;
};

Status commit_sla(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "CommitSla";
    VORN_CHECK(require_accounts(ix, kName, {"sla_pda", "agent_pda", "agent_signer_key"}));
    InstructionData d(ix.data, "CommitSla: ix.data too short");
    VORN_CHECK(d.require(93));
    const auto [sla_key, agent_key, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    SlaCommitment sla;
    sla.sla_id = VORN_TRY(d.key());
    sla.client = VORN_TRY(d.key());
    sla.max_latency_slots = VORN_TRY(d.u64());
    sla.min_uptime_bps = VORN_TRY(d.u32());
    sla.penalty_per_violation = VORN_TRY(d.u64());
    const uint64_t fund = VORN_TRY(d.u64());
    if (sla.max_latency_slots == 0) return fail("CommitSla: max_latency_slots must be > 0");
    if (sla.penalty_per_violation == 0) return fail("CommitSla: penalty_per_violation must be > 0");
    if (fund < sla.penalty_per_violation)
        return fail(fmt::format("CommitSla: insurance_fund {} must cover at least one penalty {}", fund,
                                sla.penalty_per_violation));
    if (sla.min_uptime_bps > state::SLA_MAX_UPTIME_BPS) return fail("CommitSla: min_uptime_bps > 10000");

    static constexpr RecordRef kAgent{kName, "agent_pda", "AgentAccountState", kAgentRegistryName};
    auto [agent_account, agent] = VORN_TRY(
        load_record(env.state, agent_key, AGENT_REGISTRY_PROGRAM, kAgent, state::decode_agent_account_state));
    if (state::controlling_key(agent) != signer_key || !is_signer(env, signer_key))
        return fail("CommitSla: unauthorized signer");

    const auto existing = env.state.get_account(sla_key);
    if (existing && !existing->data.empty()) return fail("CommitSla: sla_pda already exists");
    VORN_CHECK(require_creatable(env, sla_key, existing, kName, "sla_pda"));
    if (agent_account.lamports < fund)
        return fail(
            fmt::format("CommitSla: agent has insufficient balance ({} < {})", agent_account.lamports, fund));

    agent_account.lamports -= fund;
    env.state.put_account(agent_key, std::move(agent_account));
    // The commitment account as it is after the debit: lamports it held already join the fund.
    auto escrow = record_account(env.state.get_account(sla_key), SLA_PROGRAM, {});
    const auto lamports = checked_add(escrow.lamports, fund);
    if (!lamports) return fail("CommitSla: sla_pda lamports overflow");
    sla.agent = agent_key;
    sla.insurance_fund = fund;
    sla.violation_count = 0;
    sla.active = true;
    sla.created_slot = env.slot;
    escrow.lamports = *lamports;
    escrow.data = state::encode_sla_commitment(sla);
    env.state.put_account(sla_key, std::move(escrow));
    log::info(log::target::programs, "[SLA] Committed: agent {} max_latency={} penalty={} fund={}",
              core::key_prefix(agent_key), sla.max_latency_slots, sla.penalty_per_violation, fund);
    return {};
}

// The checks and writes after the evidence is read, common to ReportViolation and ExecutePenalty:
// the commitment, the client, the latency rule, the violation account, the penalty.
Result<PenaltyPaid> pay_penalty(InstructionEnv& env, const PenaltyRequest& rq, const TaskEvidence& task) {
    const std::string_view name = rq.instruction;
    const RecordRef sla_ref{name, "sla_pda", "SlaCommitment", kSlaName};
    auto [sla_account, sla] =
        VORN_TRY(load_record(env.state, rq.sla_key, SLA_PROGRAM, sla_ref, state::decode_sla_commitment));
    if (!sla.active) return fail(fmt::format("{}: SLA is not active", name));
    if (sla.agent != task.agent) return fail(fmt::format("{}: SLA is for a different agent", name));

    // Only the commitment's own client is owed penalties; a commitment that names none pays nobody.
    VORN_CHECK(require_signer(env, rq.client_key, name, "client_key"));
    if (sla.client == kNoClient)
        return fail(fmt::format("{}: SLA names no client to pay penalties to", name));
    if (rq.client_key != sla.client) return fail(fmt::format("{}: client_key is not the SLA's client", name));

    const uint64_t latency =
        task.completed_slot > task.start_slot ? task.completed_slot - task.start_slot : 0;
    if (latency <= sla.max_latency_slots)
        return fail(
            fmt::format("{}: no violation (latency {} ≤ max {})", name, latency, sla.max_latency_slots));

    if (rq.violation_key != sla_violation_key(rq.sla_key, task.task_id))
        return fail(fmt::format("{}: violation_pda is not the violation account of this SLA and task", name));
    const auto existing = env.state.get_account(rq.violation_key);
    if (existing && !existing->data.empty()) return fail(std::string(rq.already_recorded_text));
    // Nobody can sign for the derived key: lamports sent to it beforehand (to block the record) stay
    // with the record rather than refuse it.
    if (existing && (existing->owner != SYSTEM_PROGRAM || existing->executable))
        return fail(fmt::format("{}: violation_pda {} cannot hold a new record", name,
                                core::key_prefix(rq.violation_key)));

    const std::string client_missing = fmt::format("{}: client account not found", name);
    VORN_CHECK(load_account(env.state, rq.client_key, client_missing));
    const uint64_t penalty = std::min(sla_account.lamports, sla.penalty_per_violation);
    const auto count = checked_add(sla.violation_count, uint64_t{1});
    if (!count) return fail(fmt::format("{}: violation_count overflow", name));
    sla.violation_count = *count;
    sla.insurance_fund = saturating_sub(sla.insurance_fund, penalty);
    if (sla.insurance_fund < sla.penalty_per_violation) sla.active = false;

    auto sla_now = VORN_TRY(load_account(env.state, rq.sla_key, sla_ref));
    const auto sla_lamports = checked_sub(sla_now.lamports, penalty);
    if (!sla_lamports) return fail(fmt::format("{}: sla_pda lamports underflow", name));
    sla_now.lamports = *sla_lamports;
    sla_now.data = state::encode_sla_commitment(sla);
    env.state.put_account(rq.sla_key, std::move(sla_now));

    auto client = VORN_TRY(load_account(env.state, rq.client_key, client_missing));
    const auto client_lamports = checked_add(client.lamports, penalty);
    if (!client_lamports) return fail(fmt::format("{}: client lamports overflow", name));
    client.lamports = *client_lamports;
    env.state.put_account(rq.client_key, std::move(client));

    const state::SlaViolation violation{.sla_id = sla.sla_id,
                                        .task_id = task.task_id,
                                        .status = 0,
                                        .task_start_slot = task.start_slot,
                                        .completed_slot = task.completed_slot,
                                        .penalty_paid = penalty,
                                        .client = rq.client_key,
                                        .recorded_slot = env.slot};
    write_record(env.state, rq.violation_key, SLA_PROGRAM, state::encode_sla_violation(violation));
    return PenaltyPaid{sla, latency, penalty};
}

Status report_violation(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "ReportViolation";
    VORN_CHECK(require_accounts(ix, kName, {"violation_pda", "sla_pda", "proof_record_pda", "client_key"}));
    InstructionData d(ix.data, "ReportViolation: ix.data too short");
    VORN_CHECK(d.require(41));
    const auto [violation_key, sla_key, proof_key, client_key] = VORN_TRY(account_keys<4>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    TaskEvidence task;
    task.task_id = VORN_TRY(d.key());
    task.start_slot = VORN_TRY(d.u64());

    static constexpr RecordRef kProof{
        .instruction = kName,
        .account = "proof_record_pda",
        .record = "TaskProofRecord",
        .owner_name = "ZKML_TEE_PROGRAM",
        .wrong_owner_text = "ReportViolation: proof_record_pda not a TaskProofRecord"};
    const auto proof = VORN_TRY(load_task_proof(env.state, proof_key, kProof));
    if (proof.task_id != task.task_id) return fail("ReportViolation: task_id mismatch with TaskProofRecord");
    task.agent = proof.agent;
    task.completed_slot = proof.settled_slot;

    const PenaltyRequest rq{kName, "ReportViolation: violation already recorded for this task", violation_key,
                            sla_key, client_key};
    const auto paid = VORN_TRY(pay_penalty(env, rq, task));
    if (!paid.sla.active)
        log::warn(log::target::programs, "[SLA] Insurance pool exhausted for {}, SLA deactivated",
                  core::key_prefix(paid.sla.sla_id));
    log::warn(log::target::programs, "[SLA] Violation: task {} latency={} (max {}) penalty={} → {}",
              core::key_prefix(task.task_id), paid.latency, paid.sla.max_latency_slots, paid.penalty,
              core::key_prefix(client_key));
    return {};
}

Status execute_penalty(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "ExecutePenalty";
    VORN_CHECK(require_accounts(
        ix, kName, {"violation_pda", "sla_pda", "private_result_pda", "client_key", "task_request_pda"}));
    InstructionData d(ix.data, "ExecutePenalty: ix.data too short");
    VORN_CHECK(d.require(41));
    const auto [violation_key, sla_key, result_key, client_key, request_key] =
        VORN_TRY(account_keys<5>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    TaskEvidence task;
    task.task_id = VORN_TRY(d.key());
    const uint64_t start_slot = VORN_TRY(d.u64());

    static constexpr RecordRef kResult{
        .instruction = kName,
        .account = "private_result_pda",
        .record = "PrivateTaskResult",
        .owner_name = kFheName,
        .wrong_owner_text = "ExecutePenalty: private_result_pda not a PrivateTaskResult"};
    auto [result_account, result] =
        VORN_TRY(load_record(env.state, result_key, FHE_PROGRAM, kResult, state::decode_private_task_result));
    if (!state::is_private_task_result(result_account.data))
        return fail("ExecutePenalty: private_result_pda not a PrivateTaskResult");
    if (result.task_id != task.task_id) return fail("ExecutePenalty: task_id mismatch");

    // The task started when its request was submitted: the reporter does not choose that slot.
    static constexpr RecordRef kRequest{
        .instruction = kName,
        .account = "task_request_pda",
        .record = "PrivateTaskRequest",
        .owner_name = kFheName,
        .wrong_owner_text = "ExecutePenalty: task_request_pda not a PrivateTaskRequest"};
    auto [request_account, request] = VORN_TRY(
        load_record(env.state, request_key, FHE_PROGRAM, kRequest, state::decode_private_task_request));
    if (!state::is_private_task_request(request_account.data))
        return fail("ExecutePenalty: task_request_pda not a PrivateTaskRequest");
    if (request.task_id != result.task_id || request.agent_pda != result.agent_pda ||
        request.status != state::PRIVATE_TASK_COMPLETED)
        return fail("ExecutePenalty: task_request_pda is not the request of this result");
    if (start_slot != request.submitted_slot)
        return fail(fmt::format("ExecutePenalty: start_slot {} is not the task's submitted_slot {}",
                                start_slot, request.submitted_slot));
    task.agent = result.agent_pda;
    task.start_slot = request.submitted_slot;
    task.completed_slot = result.completed_slot;

    const PenaltyRequest rq{kName, "ExecutePenalty: violation already recorded", violation_key, sla_key,
                            client_key};
    const auto paid = VORN_TRY(pay_penalty(env, rq, task));
    log::warn(log::target::programs, "[SLA] FHE penalty executed: task {} latency={} penalty={}",
              core::key_prefix(task.task_id), paid.latency, paid.penalty);
    return {};
}

Status terminate_sla(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "TerminateSla";
    VORN_CHECK(require_accounts(ix, kName, {"sla_pda", "agent_pda", "signer_key"}));
    const auto [sla_key, agent_key, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));

    static constexpr RecordRef kSla{kName, "sla_pda", "SlaCommitment", kSlaName};
    auto [sla_account, sla] =
        VORN_TRY(load_record(env.state, sla_key, SLA_PROGRAM, kSla, state::decode_sla_commitment));
    // A commitment deactivated by its last penalty may still hold the rest of its fund; one that
    // holds nothing (terminated, or drained) has nothing left to terminate.
    if (!sla.active && sla_account.lamports == 0) return fail("TerminateSla: SLA already inactive");
    if (agent_key != sla.agent) return fail("TerminateSla: agent_pda mismatch");
    static constexpr RecordRef kAgent{kName, "agent_pda", "AgentAccountState", kAgentRegistryName};
    const auto agent = VORN_TRY(
        load_record(env.state, agent_key, AGENT_REGISTRY_PROGRAM, kAgent, state::decode_agent_account_state));
    const bool by_agent = signer_key == state::controlling_key(agent.record);
    const bool by_client = sla.client != kNoClient && signer_key == sla.client;
    if (!(by_agent || by_client) || !is_signer(env, signer_key))
        return fail("TerminateSla: unauthorized signer");

    const uint64_t refund = sla_account.lamports;
    sla.active = false;
    sla.insurance_fund = 0;
    sla_account.lamports = 0;
    sla_account.data = state::encode_sla_commitment(sla);
    env.state.put_account(sla_key, std::move(sla_account));
    if (refund > 0) {
        auto agent_account = VORN_TRY(load_account(env.state, agent_key, kAgent));
        const auto lamports = checked_add(agent_account.lamports, refund);
        if (!lamports) return fail("TerminateSla: agent lamports overflow");
        agent_account.lamports = *lamports;
        env.state.put_account(agent_key, std::move(agent_account));
    }
    log::info(log::target::programs, "[SLA] Terminated {}: {} lamports refunded to agent {}",
              core::key_prefix(sla.sla_id), refund, core::key_prefix(agent_key));
    return {};
}

constexpr InstructionHandler kHandlers[] = {commit_sla, report_violation, execute_penalty, terminate_sla};

}  // namespace

Status sla_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("SLA", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
