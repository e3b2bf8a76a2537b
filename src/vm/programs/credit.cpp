// Credit profiles: one per registered agent, counting the tasks its controlling key reports with
// their revenue, the finalized disputes recorded against it and those it lost; anybody may
// recompute the score, which also grows with the profile's age in slots. No instruction moves
// lamports.
#include <fmt/format.h>

#include "state/credit_records.h"
#include "state/dispute_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kCreditName = "CREDIT_PROGRAM";
constexpr std::string_view kAgentRegistryName = "AGENT_REGISTRY_PROGRAM";
constexpr std::string_view kDisputeName = "DISPUTE_PROGRAM";
constexpr uint64_t kMillion = 1'000'000;

// The reference is built per call because the instruction name, which differs by handler, is part
// of it. The result carries the account together with the decoded record, and the callers here
// take only the record.
Result<LoadedRecord<state::AgentCreditState>> load_profile(const WorkingState& state, const core::Pubkey& key,
                                                           std::string_view instruction) {
    const RecordRef ref{instruction, "credit_pda", "AgentCreditState", kCreditName};
    return load_record(state, key, CREDIT_PROGRAM, ref, state::decode_agent_credit_state);
}

// The profile in `key`, which must belong to the agent account `agent_key`.
Result<state::AgentCreditState> load_agent_profile(const WorkingState& state, const core::Pubkey& key,
                                                   const core::Pubkey& agent_key,
                                                   std::string_view instruction) {
    auto profile = VORN_TRY(load_profile(state, key, instruction)).record;
    // The transaction picks both accounts independently. Without this comparison, a task or
    // dispute of one agent could be counted in the profile of another.
    if (profile.agent_pda != agent_key)
        return fail(fmt::format("{}: credit_pda belongs to a different agent", instruction));
    return profile;
}

// Needs no signature from the agent's controlling key, because the new profile holds nothing
// chosen by the caller: its agent, slots and starting score come from the accounts, the
// environment and a constant. Repeating the call on an existing profile succeeds without resetting
// its counters or age.
Status init_credit(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "InitCredit";
    VORN_CHECK(require_accounts(ix, kName, {"credit_pda", "agent_pda"}));
    const auto [credit_key, agent_key] = VORN_TRY(account_keys<2>(env, ix, kName));

    const auto agent = VORN_TRY(load_account(env.state, agent_key, "InitCredit: agent_pda not found"));
    if (agent.owner != AGENT_REGISTRY_PROGRAM) return fail("InitCredit: agent_pda is not a registered agent");

    // A profile, or any other record, already there: nothing to do.
    const auto existing = env.state.get_account(credit_key);
    if (existing && !existing->data.empty()) return {};
    // Reached only when the address is absent or holds no data, so what remains to settle is
    // whether an empty account there may be taken for a record.
    VORN_CHECK(require_creatable(env, credit_key, existing, kName, "credit_pda"));

    state::AgentCreditState profile;
    profile.agent_pda = agent_key;
    // No later instruction changes this slot, so the profile's age is counted from its creation
    // however often the score is recomputed.
    profile.created_slot = env.slot;
    profile.updated_slot = env.slot;
    profile.score = state::INITIAL_CREDIT_SCORE;
    write_record(env.state, credit_key, CREDIT_PROGRAM, state::encode_agent_credit_state(profile));
    log::info(log::target::programs, "[CREDIT] Initialized credit profile for agent {}",
              core::key_prefix(agent_key));
    return {};
}

// Asks for no signer: the score is computed from the stored profile and the current slot alone, so
// a caller decides when it is refreshed but cannot supply any input to it.
Status update_credit(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "UpdateCredit";
    VORN_CHECK(require_accounts(ix, kName, {"credit_pda"}));
    const auto [credit_key] = VORN_TRY(account_keys<1>(env, ix, kName));

    auto profile = VORN_TRY(load_profile(env.state, credit_key, kName)).record;
    // Computed before updated_slot is overwritten, so credit_score is handed the profile with the
    // slot of its previous refresh still in place.
    profile.score = state::credit_score(profile, env.slot);
    profile.updated_slot = env.slot;
    write_record(env.state, credit_key, CREDIT_PROGRAM, state::encode_agent_credit_state(profile));
    // The log shortens revenue and tenure by integer division: 2,500,000 lamports appear as 2M and
    // 999,999 as 0M. The stored values keep full precision.
    log::info(log::target::programs,
              "[CREDIT] Score updated for agent {}: {} (tasks={} rev={}M disputes_lost={} tenure={}M slots)",
              core::key_prefix(profile.agent_pda), profile.score, profile.task_count,
              profile.revenue_lamports / kMillion, profile.disputes_lost,
              saturating_sub(env.slot, profile.created_slot) / kMillion);
    return {};
}

// Adds one task and its reported revenue to the agent's profile. The amount is the controlling
// key's own statement; no payment is looked up to confirm it. The score and updated_slot stay as
// they were until UpdateCredit runs.
Status record_task(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RecordTask";
    VORN_CHECK(require_accounts(ix, kName, {"credit_pda", "agent_pda", "authorized_caller_key"}));
    InstructionData d(ix.data, "RecordTask: ix.data too short");
    // One tag byte plus the eight bytes of the u64 amount make 9.
    VORN_CHECK(d.require(9));
    const auto [credit_key, agent_key, caller_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t lamports = VORN_TRY(d.u64());

    static constexpr RecordRef kAgent{kName, "agent_pda", "AgentAccountState", kAgentRegistryName};
    const auto agent = VORN_TRY(
        load_record(env.state, agent_key, AGENT_REGISTRY_PROGRAM, kAgent, state::decode_agent_account_state));
    // Both halves are needed. The key comparison alone would accept anyone who merely lists the
    // controlling key among the accounts, and the signature alone would accept any signer.
    if (caller_key != state::controlling_key(agent.record) || !is_signer(env, caller_key))
        return fail("RecordTask: unauthorized caller");

    auto profile = VORN_TRY(load_agent_profile(env.state, credit_key, agent_key, kName));
    // Saturating sums keep a counter at its maximum instead of wrapping to a small number, and a
    // full counter does not make the instruction fail.
    profile.task_count = saturating_add(profile.task_count, 1);
    profile.revenue_lamports = saturating_add(profile.revenue_lamports, lamports);
    write_record(env.state, credit_key, CREDIT_PROGRAM, state::encode_agent_credit_state(profile));
    log::info(log::target::programs, "[CREDIT] Task recorded for {}: task #{} +{} lamports",
              core::key_prefix(agent_key), profile.task_count, lamports);
    return {};
}

// The profile keeps no list of the disputes it counted: a dispute recorded again counts again.
Status record_dispute(InstructionEnv& env, const core::CompiledInstruction& ix) {
    // No signer is required, since everything counted is read from the dispute record, which must
    // belong to the dispute program. Like RecordTask, this leaves the score for UpdateCredit to
    // recompute.
    constexpr std::string_view kName = "RecordDispute";
    VORN_CHECK(require_accounts(ix, kName, {"credit_pda", "agent_pda", "dispute_pda"}));
    const auto [credit_key, agent_key, dispute_key] = VORN_TRY(account_keys<3>(env, ix, kName));

    static constexpr RecordRef kDispute{kName, "dispute_pda", "DisputeRecord", kDisputeName};
    const auto dispute = VORN_TRY(
        load_record(env.state, dispute_key, DISPUTE_PROGRAM, kDispute, state::decode_dispute_record));
    // Slashed and dismissed are the two final outcomes, and FinalizeDispute refuses to touch a
    // dispute that has reached either. An open or answered dispute is rejected because its outcome
    // could still change.
    const bool slashed = dispute.record.status == state::DISPUTE_SLASHED;
    if (!slashed && dispute.record.status != state::DISPUTE_DISMISSED)
        return fail("RecordDispute: dispute is not yet finalized");
    if (dispute.record.respondent_pda != agent_key)
        return fail("RecordDispute: dispute respondent ≠ agent_pda");

    auto profile = VORN_TRY(load_agent_profile(env.state, credit_key, agent_key, kName));
    profile.raised_against = saturating_add(profile.raised_against, 1);
    // Every recorded dispute raises raised_against, but only a slashed one counts as lost. From 0
    // and 0, a dismissed dispute gives 1 raised and 0 lost; a slashed one after it gives 2 and 1.
    if (slashed) profile.disputes_lost = saturating_add(profile.disputes_lost, 1);
    write_record(env.state, credit_key, CREDIT_PROGRAM, state::encode_agent_credit_state(profile));
    log::info(log::target::programs, "[CREDIT] Dispute recorded for {}: raised_against={} lost={}",
              core::key_prefix(agent_key), profile.raised_against, profile.disputes_lost);
    return {};
}

// The entries carry no tag of their own, so their position ties them to the tag byte. Append new
// handlers at the end; reordering would change what existing instructions do.
constexpr InstructionHandler kHandlers[] = {init_credit, update_credit, record_task, record_dispute};

}  // namespace

Status credit_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("CREDIT", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
