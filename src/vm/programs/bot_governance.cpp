// Bot governance: proposals about a bot enterprise, weighted votes in a voting window, a quorum
// decided once the window has closed, and a timelock before a passed proposal is marked executed.
// Execution is a status change and a log line; nothing is invoked and no lamports move.
#include "vm/programs/bot_governance.h"

#include <fmt/format.h>

#include <array>

#include "state/governance_records.h"
#include "vm/program_address.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

// Hashes the label, the proposal's account key and the voter's key in that order; the proposal_id
// stored in the record plays no part. Changing the label or the order would give other keys, so
// votes already recorded would no longer be found and those voters could vote again.
core::Pubkey vote_record_key(const core::Pubkey& proposal, const core::Pubkey& voter) {
    static constexpr std::string_view kLabel = "vote";
    const std::array<core::ByteView, 3> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
        core::ByteView(proposal), core::ByteView(voter)};
    return hash_program_address(seeds, BOT_GOVERNANCE_PROGRAM);
}

namespace {

constexpr std::string_view kGovernanceName = "BOT_GOVERNANCE_PROGRAM";

RecordRef proposal_ref(std::string_view instruction) {
    return {instruction, "proposal_pda", "GovernanceProposal", kGovernanceName};
}

// The proposal at `key`: it must exist, be this program's and decode.
Result<state::GovernanceProposal> load_proposal(const InstructionEnv& env, const core::Pubkey& key,
                                                std::string_view instruction) {
    auto loaded = VORN_TRY(load_record(env.state, key, BOT_GOVERNANCE_PROGRAM, proposal_ref(instruction),
                                       state::decode_governance_proposal));
    return std::move(loaded.record);
}

// An account that holds data holds a record (of this program or another): never overwritten.
bool holds_data(const std::optional<core::Account>& account) {
    return account && !account->data.empty();
}

// Checks the sender, the enterprise and the proposal account first, works out both deadlines, and
// only then writes the record, so a refused proposal leaves no account behind.
Status propose_change(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "ProposeChange";
    VORN_CHECK(require_accounts(ix, kName, {"proposal_pda", "bot_enterprise_pda", "proposer_key"}));
    InstructionData d(ix.data, "ProposeChange: ix.data too short");
    // 153 bytes are the skipped first byte, four 32-byte keys and three u64 values: 1 + 128 + 24.
    // Whatever follows is call_data, which may be empty.
    VORN_CHECK(d.require(153));
    const auto [proposal_key, enterprise_key, proposer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(require_signer(env, proposer_key, kName, "proposer_key"));
    VORN_CHECK(d.skip(1));
    state::GovernanceProposal p;
    p.proposal_id = VORN_TRY(d.key());
    p.subject = VORN_TRY(d.key());
    p.change_ref = VORN_TRY(d.key());
    p.target = VORN_TRY(d.key());
    const uint64_t voting_duration_slots = VORN_TRY(d.u64());
    const uint64_t timelock_slots = VORN_TRY(d.u64());
    p.quorum = VORN_TRY(d.u64());
    const core::ByteView call_data = d.rest();

    if (voting_duration_slots == 0) return fail("ProposeChange: voting_duration_slots == 0");
    // The enterprise's data are not read: its owner is all that is checked.
    static constexpr RecordRef kEnterprise{kName, "bot_enterprise_pda", "", "BOT_NFT_PROGRAM"};
    const auto enterprise = VORN_TRY(load_account(env.state, enterprise_key, kEnterprise));
    VORN_CHECK(require_owner(enterprise, BOT_NFT_PROGRAM, kEnterprise));
    const auto existing = env.state.get_account(proposal_key);
    if (holds_data(existing)) return fail("ProposeChange: proposal_pda already exists");
    VORN_CHECK(require_creatable(env, proposal_key, existing, kName, "proposal_pda"));
    // Both ends are fixed here from the current slot: at slot 1000 with a duration of 100 and a
    // timelock of 50, voting_end is 1100 and timelock_end 1150. Checked additions refuse a sum
    // past u64, since a wrapped one would put the end in the past.
    const auto voting_end = checked_add(env.slot, voting_duration_slots);
    if (!voting_end) return fail("ProposeChange: voting_end overflows u64");
    const auto timelock_end = checked_add(*voting_end, timelock_slots);
    if (!timelock_end) return fail("ProposeChange: timelock_end overflows u64");

    p.proposer = proposer_key;
    p.call_data.assign(call_data.begin(), call_data.end());
    p.voting_end = *voting_end;
    p.timelock_end = *timelock_end;
    // Status only moves forward: ACTIVE to PASSED or FAILED in finalize_proposal, then PASSED to
    // EXECUTED in execute_proposal. Both check the status they start from, and FAILED and EXECUTED
    // have no way out.
    p.status = state::PROPOSAL_ACTIVE;
    p.created_slot = env.slot;
    write_record(env.state, proposal_key, BOT_GOVERNANCE_PROGRAM, state::encode_governance_proposal(p));
    log::info(log::target::programs, "[GOV] Proposal {} by {}: voting_end={} timelock_end={}",
              core::key_prefix(p.proposal_id), core::key_prefix(proposer_key), p.voting_end, p.timelock_end);
    return {};
}

// Ties the vote account to voter and proposal, checks that it is unused and that the proposal
// still accepts votes, then saves the raised total and the vote record together.
Status cast_vote(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "CastVote";
    VORN_CHECK(require_accounts(ix, kName, {"proposal_pda", "vote_record_pda", "voter_key"}));
    InstructionData d(ix.data, "CastVote: ix.data too short");
    VORN_CHECK(d.require(10));
    const auto [proposal_key, vote_key, voter_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(require_signer(env, voter_key, kName, "voter_key"));
    VORN_CHECK(d.skip(1));
    // Any nonzero byte is a vote in favour, so 2 counts the same as 1.
    const bool support = VORN_TRY(d.u8()) != 0;
    const uint64_t weight = VORN_TRY(d.u64());

    if (weight == 0) return fail("CastVote: weight == 0");
    // One vote per voter and proposal: the vote account is the one derived from both.
    if (vote_key != vote_record_key(proposal_key, voter_key))
        return fail("CastVote: vote_record_pda is not the vote account of voter_key for proposal_pda");
    const auto existing_vote = env.state.get_account(vote_key);
    if (holds_data(existing_vote)) return fail("CastVote: vote already recorded for this voter");
    // Nobody can sign for a derived key; lamports sent to it stay there and do not block the vote.
    if (!holds_no_record(existing_vote)) return fail("CastVote: vote_record_pda cannot hold a new record");
    auto p = VORN_TRY(load_proposal(env, proposal_key, kName));
    if (p.status != state::PROPOSAL_ACTIVE) return fail("CastVote: proposal is not ACTIVE");
    // The slot equal to voting_end still accepts votes, and finalize_proposal demands a later one,
    // so no vote can arrive in a slot in which the proposal can already be finalized: with
    // voting_end 1100, votes run through 1100 and finalizing starts at 1101.
    if (env.slot > p.voting_end) return fail("CastVote: voting window has closed");

    // This must stay a reference into p: the sum is written to the chosen field, which the
    // encoding below then saves. A copy would lose the vote.
    auto& total = support ? p.for_votes : p.against_votes;
    total = saturating_add(total, weight);
    write_record(env.state, proposal_key, BOT_GOVERNANCE_PROGRAM, state::encode_governance_proposal(p));
    const state::VoteRecord vote{p.proposal_id, voter_key, support, weight, env.slot};
    write_record(env.state, vote_key, BOT_GOVERNANCE_PROGRAM, state::encode_vote_record(vote));
    log::info(log::target::programs, "[GOV] Vote {} by {}: {} weight={}  (for={} against={})",
              core::key_prefix(p.proposal_id), core::key_prefix(voter_key), support ? "FOR" : "AGAINST",
              weight, p.for_votes, p.against_votes);
    return {};
}

// Settles the outcome from the stored totals and the current slot alone, so it asks for no signer;
// the ACTIVE check lets it happen once.
Status finalize_proposal(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "FinalizeProposal";
    VORN_CHECK(require_accounts(ix, kName, {"proposal_pda"}));
    const auto [proposal_key] = VORN_TRY(account_keys<1>(env, ix, kName));
    auto p = VORN_TRY(load_proposal(env, proposal_key, kName));
    if (p.status != state::PROPOSAL_ACTIVE) return fail("FinalizeProposal: proposal is not ACTIVE");
    if (env.slot <= p.voting_end) return fail("FinalizeProposal: voting window not yet closed");

    // A tie fails; a quorum of 0 is met by any total.
    const bool passed =
        saturating_add(p.for_votes, p.against_votes) >= p.quorum && p.for_votes > p.against_votes;
    // Votes against also count towards the quorum. With a quorum of 100, 60 for and 40 against
    // pass, 90 for and 0 against miss the quorum, and 50 for and 50 against fail as a tie. With no
    // votes at all the proposal fails even at quorum 0, because 0 > 0 is false.
    p.status = passed ? state::PROPOSAL_PASSED : state::PROPOSAL_FAILED;
    write_record(env.state, proposal_key, BOT_GOVERNANCE_PROGRAM, state::encode_governance_proposal(p));
    log::info(log::target::programs, "[GOV] Finalized {}: {} (for={} against={} quorum={})",
              core::key_prefix(p.proposal_id), passed ? "PASSED" : "FAILED", p.for_votes, p.against_votes,
              p.quorum);
    return {};
}

Status execute_proposal(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "ExecuteProposal";
    VORN_CHECK(require_accounts(ix, kName, {"proposal_pda"}));
    const auto [proposal_key] = VORN_TRY(account_keys<1>(env, ix, kName));
    auto p = VORN_TRY(load_proposal(env, proposal_key, kName));
    // The status written below is no longer PASSED, so a second ExecuteProposal stops here.
    if (p.status != state::PROPOSAL_PASSED) return fail("ExecuteProposal: proposal is not in PASSED status");
    // The slot equal to timelock_end is already allowed. With a timelock of 0 it equals
    // voting_end, which finalizing has already passed, so the proposal can be executed in the slot
    // in which it was finalized.
    if (env.slot < p.timelock_end)
        return fail(fmt::format("ExecuteProposal: timelock not yet expired (current={} need={})", env.slot,
                                p.timelock_end));

    p.status = state::PROPOSAL_EXECUTED;
    write_record(env.state, proposal_key, BOT_GOVERNANCE_PROGRAM, state::encode_governance_proposal(p));
    log::warn(log::target::programs, "[GOV] Executed proposal {} → target {} call_data_len={}",
              core::key_prefix(p.proposal_id), core::key_prefix(p.target), p.call_data.size());
    return {};
}

// The table holds no tag values, so a handler's position is what links it to a tag; a new handler
// belongs at the end, since reordering would send existing instructions to other handlers.
constexpr InstructionHandler kHandlers[] = {propose_change, cast_vote, finalize_proposal, execute_proposal};

}  // namespace

Status bot_governance_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("GOVERNANCE", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
