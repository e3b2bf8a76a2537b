// Disputes: a complainant accuses an agent (the respondent) and escrows a bond in a dispute
// account; the agent may answer with a counter reference while the challenge window is open; from
// the window's end anybody may finalize. An unanswered dispute is upheld: the respondent loses up to
// the slash amount, which is burned into the burned-supply record, and the complainant gets the
// escrow back. An answered one is dismissed and the escrow goes to the respondent.
//
// Only agent accounts can be respondents: they are owned by the agent registry, whose only way out
// for their lamports is a capped, vouched transfer, so nobody can be made a respondent whose
// lamports the dispute program has no business taking.
//
// The emergency slash is refused: its only authority would be an account of the governance program,
// whose proposals anyone can carry alone (voters declare their own weights, the proposer the quorum).
//
// Every lamport that moves is read from the account as it is at that moment and written back at
// once, so one account named in two roles (a complainant that is its own dispute account) is never
// credited or debited from a stale balance.
#include <fmt/format.h>

#include "state/dispute_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kDisputeName = "DISPUTE_PROGRAM";
constexpr std::string_view kAgentRegistryName = "AGENT_REGISTRY_PROGRAM";
constexpr uint64_t kChallengeWindowSlots = 40320;

Status raise_dispute(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RaiseDispute";
    VORN_CHECK(require_accounts(ix, kName, {"dispute_pda", "complainant_key", "respondent_pda"}));
    InstructionData d(ix.data, "RaiseDispute: ix.data too short");
    VORN_CHECK(d.require(113));
    const auto [dispute_key, complainant_key, respondent_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::DisputeRecord dispute;
    dispute.dispute_id = VORN_TRY(d.key());
    dispute.respondent_pda = VORN_TRY(d.key());
    dispute.complaint_ref = VORN_TRY(d.key());
    dispute.bond_lamports = VORN_TRY(d.u64());
    dispute.slash_amount = VORN_TRY(d.u64());
    if (dispute.respondent_pda != respondent_key)
        return fail("RaiseDispute: respondent in data ≠ accounts[2]");
    if (dispute.bond_lamports == 0) return fail("RaiseDispute: bond_lamports must be > 0 (anti-spam)");
    if (dispute.slash_amount == 0) return fail("RaiseDispute: slash_amount must be > 0");

    static constexpr RecordRef kRespondent{kName, "respondent_pda", "AgentAccountState", kAgentRegistryName};
    VORN_CHECK(load_record(env.state, respondent_key, AGENT_REGISTRY_PROGRAM, kRespondent,
                           state::decode_agent_account_state));

    const auto existing = env.state.get_account(dispute_key);
    if (existing && !existing->data.empty()) return fail("RaiseDispute: dispute_pda already exists");
    VORN_CHECK(require_creatable(env, dispute_key, existing, kName, "dispute_pda"));

    auto complainant = VORN_TRY(load_payer(env, complainant_key, kName, "complainant_key",
                                           "RaiseDispute: complainant account not found"));
    if (complainant.lamports < dispute.bond_lamports)
        return fail(fmt::format("RaiseDispute: insufficient bond ({} < {})", complainant.lamports,
                                dispute.bond_lamports));
    complainant.lamports -= dispute.bond_lamports;
    env.state.put_account(complainant_key, std::move(complainant));

    const auto expires = checked_add(env.slot, kChallengeWindowSlots);
    if (!expires) return fail("RaiseDispute: expires_slot overflow");
    dispute.complainant_key = complainant_key;
    dispute.status = state::DISPUTE_OPEN;
    dispute.raised_slot = env.slot;
    dispute.expires_slot = *expires;
    // The escrow as it is after the debit: the complainant's own account may be the dispute account.
    auto escrow = record_account(env.state.get_account(dispute_key), DISPUTE_PROGRAM,
                                 state::encode_dispute_record(dispute));
    const auto lamports = checked_add(escrow.lamports, dispute.bond_lamports);
    if (!lamports) return fail("RaiseDispute: dispute lamports overflow");
    escrow.lamports = *lamports;
    env.state.put_account(dispute_key, std::move(escrow));
    log::warn(log::target::programs, "[DISPUTE] Raised {}: {} vs {} slash={} bond={}",
              core::key_prefix(dispute.dispute_id), core::key_prefix(complainant_key),
              core::key_prefix(respondent_key), dispute.slash_amount, dispute.bond_lamports);
    return {};
}

Status respond_to_dispute(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RespondToDispute";
    VORN_CHECK(require_accounts(ix, kName, {"dispute_pda", "respondent_signer_key"}));
    InstructionData d(ix.data, "RespondToDispute: ix.data too short");
    VORN_CHECK(d.require(33));
    const auto [dispute_key, signer_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const core::Pubkey counter_ref = VORN_TRY(d.key());

    static constexpr RecordRef kDispute{kName, "dispute_pda", "DisputeRecord", kDisputeName};
    auto [dispute_account, dispute] = VORN_TRY(
        load_record(env.state, dispute_key, DISPUTE_PROGRAM, kDispute, state::decode_dispute_record));
    if (dispute.status != state::DISPUTE_OPEN) return fail("RespondToDispute: dispute not in OPEN status");
    if (env.slot >= dispute.expires_slot) return fail("RespondToDispute: challenge window has expired");
    const bool speaks_for_respondent =
        signer_key == dispute.respondent_pda ||
        is_agent_controlling_key(env.state, signer_key, dispute.respondent_pda);
    if (!speaks_for_respondent || !is_signer(env, signer_key))
        return fail("RespondToDispute: unauthorized respondent signer");

    dispute.counter_ref = counter_ref;
    dispute.status = state::DISPUTE_RESPONDED;
    write_record(env.state, dispute_key, DISPUTE_PROGRAM, state::encode_dispute_record(dispute));
    log::info(log::target::programs, "[DISPUTE] Response submitted for {} counter={}",
              core::key_prefix(dispute.dispute_id), core::key_prefix(counter_ref));
    return {};
}

// Takes up to `slash_amount` from the respondent as it is now, burns it, and returns what was taken.
Result<uint64_t> slash_respondent(InstructionEnv& env, const core::Pubkey& respondent_key,
                                  uint64_t slash_amount) {
    auto respondent =
        VORN_TRY(load_account(env.state, respondent_key, "FinalizeDispute: respondent account not found"));
    // Lamports leave an account only when a program keeps it or its key signed.
    if (respondent.owner == SYSTEM_PROGRAM)
        VORN_CHECK(require_signer(env, respondent_key, "FinalizeDispute", "respondent_pda"));
    const uint64_t taken = std::min(respondent.lamports, slash_amount);
    respondent.lamports -= taken;
    env.state.put_account(respondent_key, std::move(respondent));
    if (taken != 0) VORN_CHECK(add_to_burned_supply(env.state, taken));
    return taken;
}

Status finalize_dispute(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "FinalizeDispute";
    VORN_CHECK(require_accounts(ix, kName, {"dispute_pda", "respondent_pda", "complainant_key"}));
    const auto [dispute_key, respondent_key, complainant_key] = VORN_TRY(account_keys<3>(env, ix, kName));

    static constexpr RecordRef kDispute{kName, "dispute_pda", "DisputeRecord", kDisputeName};
    auto [dispute_account, dispute] = VORN_TRY(
        load_record(env.state, dispute_key, DISPUTE_PROGRAM, kDispute, state::decode_dispute_record));
    const uint64_t escrow = dispute_account.lamports;
    if (dispute.status == state::DISPUTE_SLASHED || dispute.status == state::DISPUTE_DISMISSED)
        return fail("FinalizeDispute: dispute already resolved");
    if (env.slot < dispute.expires_slot)
        return fail(fmt::format("FinalizeDispute: challenge window not yet expired (current={}, expires={})",
                                env.slot, dispute.expires_slot));
    if (complainant_key != dispute.complainant_key)
        return fail("FinalizeDispute: complainant account mismatch");
    if (respondent_key != dispute.respondent_pda) return fail("FinalizeDispute: respondent account mismatch");
    if (dispute.status != state::DISPUTE_OPEN && dispute.status != state::DISPUTE_RESPONDED)
        return fail(fmt::format("FinalizeDispute: unexpected status {}", dispute.status));

    // The escrow leaves the dispute account first; the payouts below read their accounts afresh.
    const bool upheld = dispute.status == state::DISPUTE_OPEN;
    dispute.status = upheld ? state::DISPUTE_SLASHED : state::DISPUTE_DISMISSED;
    dispute.slashed_lamports = 0;
    dispute_account.lamports = 0;
    dispute_account.data = state::encode_dispute_record(dispute);
    env.state.put_account(dispute_key, std::move(dispute_account));

    if (!upheld) {
        VORN_CHECK(credit_lamports(env.state, respondent_key, escrow,
                                   "FinalizeDispute: respondent account not found",
                                   "FinalizeDispute: respondent lamports overflow"));
        log::info(log::target::programs, "[DISPUTE] DISMISSED {}: bond forfeited to {}",
                  core::key_prefix(dispute.dispute_id), core::key_prefix(respondent_key));
        return {};
    }
    dispute.slashed_lamports = VORN_TRY(slash_respondent(env, respondent_key, dispute.slash_amount));
    VORN_CHECK(credit_lamports(env.state, complainant_key, escrow,
                               "FinalizeDispute: complainant account missing",
                               "FinalizeDispute: complainant lamports overflow"));
    write_record(env.state, dispute_key, DISPUTE_PROGRAM, state::encode_dispute_record(dispute));
    log::warn(log::target::programs, "[DISPUTE] SLASH {}: {} lamports slashed from {}",
              core::key_prefix(dispute.dispute_id), dispute.slashed_lamports,
              core::key_prefix(respondent_key));
    return {};
}

Status emergency_slash(InstructionEnv&, const core::CompiledInstruction&) {
    return fail("EmergencySlash: disabled: no governance authority can be trusted to sign it");
}

constexpr InstructionHandler kHandlers[] = {raise_dispute, respond_to_dispute, finalize_dispute,
                                            emergency_slash};

}  // namespace

Status dispute_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("DISPUTE", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
