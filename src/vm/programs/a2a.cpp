// Agent-to-agent sessions: an initiating agent escrows a budget in a session account, the provider
// agent commits numbered steps whose costs count against it, the initiator may stream payments to
// the provider out of the escrow, and settlement pays the committed step costs into the revenue
// pool fixed at opening and refunds the rest of the escrow to the initiator.
//
// Every lamport that moves is read from the account as it is at that moment and written back at
// once, so an account named twice in an instruction (a session that is also the provider's account)
// is never credited or debited from a stale balance.
#include <fmt/format.h>

#include "state/a2a_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/revenue_payment.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kA2aName = "A2A_PROGRAM";
constexpr std::string_view kAgentRegistryName = "AGENT_REGISTRY_PROGRAM";

// The handlers here keep only the status of this call: it confirms that the agent's registry
// record loads and decodes before speaks_for_agent asks who controls it.
Result<state::AgentAccountState> load_agent(const WorkingState& state, const core::Pubkey& key,
                                            const RecordRef& ref) {
    auto loaded =
        VORN_TRY(load_record(state, key, AGENT_REGISTRY_PROGRAM, ref, state::decode_agent_account_state));
    return std::move(loaded.record);
}

// `key` signed and controls the agent in `agent_account` (an agent registry record).
bool speaks_for_agent(const InstructionEnv& env, const core::Pubkey& key, const core::Pubkey& agent_account) {
    return is_signer(env, key) && is_agent_controlling_key(env.state, key, agent_account);
}

// Writes `session` into the session account as it is now, with `lamports_out` taken from it.
Status write_session(WorkingState& state, const core::Pubkey& key, const state::A2ASession& session,
                     uint64_t lamports_out, const RecordRef& ref) {
    // Reloading matters when the caller has just moved lamports. If the session is also the
    // provider and holds 100, streaming 30 first credits it to 130, and taking 30 from the fresh
    // balance leaves 100. The balance loaded before the credit would give 70 and lose 30 lamports.
    auto account = VORN_TRY(load_account(state, key, ref));
    const auto lamports = checked_sub(account.lamports, lamports_out);
    if (!lamports) return fail(fmt::format("{}: insufficient escrow lamports", ref.instruction));
    account.lamports = *lamports;
    account.data = state::encode_a2a_session(session);
    state.put_account(key, std::move(account));
    return {};
}

// Moves the whole budget out of the initiator's agent account at once, so later steps and streams
// draw on lamports already held by the session. The provider and linked keys are stored as given,
// and the other handlers compare against or load those stored keys, not a fresh choice by the
// caller.
Status open_session(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "A2A OpenSession";
    VORN_CHECK(require_account_count(ix, 5, "A2A OpenSession: need 5 accounts"));
    InstructionData d(ix.data, "A2A OpenSession: ix.data too short");
    // 73 bytes are the tag (1), the session id (32), the pipeline reference (32) and the budget
    // (8).
    VORN_CHECK(d.require(73));
    const auto [session_key, initiator_key, provider_key, linked_key, signer_key] =
        VORN_TRY(account_keys<5>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::A2ASession session;
    session.session_id = VORN_TRY(d.key());
    session.pipeline_ref = VORN_TRY(d.key());
    session.total_budget = VORN_TRY(d.u64());
    if (session.total_budget == 0) return fail("A2A OpenSession: total_budget must be > 0");

    static constexpr RecordRef kInitiator{kName, "initiator_agent_pda", "AgentAccountState",
                                          kAgentRegistryName};
    VORN_CHECK(load_agent(env.state, initiator_key, kInitiator));
    if (!speaks_for_agent(env, signer_key, initiator_key))
        return fail("A2A OpenSession: unauthorized signer");

    // Only non-empty data counts as an existing session. An address that merely holds lamports can
    // still be opened, subject to require_creatable.
    const auto existing = env.state.get_account(session_key);
    if (existing && !existing->data.empty()) return fail("A2A OpenSession: session_pda already exists");
    VORN_CHECK(require_creatable(env, session_key, existing, kName, "session_pda"));

    auto initiator = VORN_TRY(load_account(env.state, initiator_key, kInitiator));
    if (initiator.lamports < session.total_budget)
        return fail(fmt::format("A2A OpenSession: initiator has insufficient balance ({} < {})",
                                initiator.lamports, session.total_budget));
    initiator.lamports -= session.total_budget;
    env.state.put_account(initiator_key, std::move(initiator));

    // The escrow as it is after the debit: lamports already in the account join the budget.
    auto escrow = record_account(env.state.get_account(session_key), A2A_PROGRAM, {});
    // With 5 lamports already there and a budget of 100 the escrow holds 105, while total_budget
    // stays 100. The extra 5 can't be spent on steps or streams and go to the initiator as part of
    // the settlement refund.
    const auto lamports = checked_add(escrow.lamports, session.total_budget);
    if (!lamports) return fail("A2A OpenSession: session lamports overflow");
    session.initiator_agent_pda = initiator_key;
    session.provider_agent_pda = provider_key;
    session.linked_account = linked_key;
    session.status = state::A2A_SESSION_OPEN;
    session.opened_slot = env.slot;
    escrow.lamports = *lamports;
    escrow.data = state::encode_a2a_session(session);
    env.state.put_account(session_key, std::move(escrow));
    log::info(log::target::programs, "[A2A] Session {} opened: {}→{} budget={}",
              core::key_prefix(session.session_id), core::key_prefix(initiator_key),
              core::key_prefix(provider_key), session.total_budget);
    return {};
}

// Records a step and reserves its cost without moving lamports: spent_lamports grows here, and
// settle_pipeline later pays the sum into the pool.
Status commit_step(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "A2A CommitStep";
    VORN_CHECK(require_accounts(ix, kName, {"step_pda", "session_pda", "provider_signer_key"}));
    InstructionData d(ix.data, "A2A CommitStep: ix.data too short");
    // 78 bytes are the tag (1), session id (32), step index (4), commitment (32), cost (8) and the
    // presence byte (1). The optional proof key is not covered, so it has its own length check
    // below.
    VORN_CHECK(d.require(78));
    const auto [step_key, session_key, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::A2AStepRecord step;
    step.session_id = VORN_TRY(d.key());
    step.step_index = VORN_TRY(d.u32());
    step.step_commitment = VORN_TRY(d.key());
    step.step_cost = VORN_TRY(d.u64());
    // Presence byte 1: a proof record key follows; any other value: none.
    if (VORN_TRY(d.u8()) == 1) {
        if (d.remaining() < 32) return fail("A2A CommitStep: proof_record_pda truncated");
        step.proof_record_pda = VORN_TRY(d.key());
    }

    static constexpr RecordRef kSession{kName, "session_pda", "A2ASession", kA2aName};
    auto [session_account, session] =
        VORN_TRY(load_record(env.state, session_key, A2A_PROGRAM, kSession, state::decode_a2a_session));
    if (session.status != state::A2A_SESSION_OPEN) return fail("A2A CommitStep: session is not open");
    // Ties the id in the instruction data to the session account that was passed, since the step
    // record stores the id from the data.
    if (step.session_id != session.session_id) return fail("A2A CommitStep: session_id mismatch");
    // Steps are accepted strictly in sequence: with step_count at 2 only index 2 passes, so a
    // repeated 1 and a skipped-ahead 3 are both refused.
    if (step.step_index != session.step_count)
        return fail(fmt::format("A2A CommitStep: expected step_index {} got {}", session.step_count,
                                step.step_index));

    static constexpr RecordRef kProvider{kName, "provider_agent", "provider AgentAccountState",
                                         kAgentRegistryName};
    VORN_CHECK(load_agent(env.state, session.provider_agent_pda, kProvider));
    if (!speaks_for_agent(env, signer_key, session.provider_agent_pda))
        return fail("A2A CommitStep: unauthorized provider signer");

    // spent_lamports also contains streamed payments, so steps and streams share one budget. With
    // a budget of 100 and 70 spent, a step of 30 passes and one of 31 is refused.
    const auto spent = checked_add(step.step_cost, session.spent_lamports);
    if (!spent) return fail("A2A CommitStep: spent_lamports overflow");
    if (session.total_budget < *spent)
        return fail(fmt::format("A2A CommitStep: step cost {} would exceed budget ({} spent of {})",
                                step.step_cost, session.spent_lamports, session.total_budget));
    // Without this the increment below would wrap to 0 and step index 0 would be expected again.
    if (session.step_count == UINT32_MAX) return fail("A2A CommitStep: step_count overflow");

    const auto existing = env.state.get_account(step_key);
    if (existing && !existing->data.empty()) return fail("A2A CommitStep: step_pda already exists (replay)");
    VORN_CHECK(require_creatable(env, step_key, existing, kName, "step_pda"));

    // Taken from the session and not from the account list, so the record names the agent whose
    // controlling key was just checked.
    step.provider_agent_pda = session.provider_agent_pda;
    step.committed_slot = env.slot;
    write_record(env.state, step_key, A2A_PROGRAM, state::encode_a2a_step_record(step));
    session.spent_lamports = *spent;
    session.step_count += 1;
    // Nothing leaves the escrow here; the new totals are stored and the balance stays as it is.
    VORN_CHECK(write_session(env.state, session_key, session, 0, kSession));
    log::info(log::target::programs, "[A2A] Step {} committed on session {}: {} lamports (total spent {})",
              step.step_index, core::key_prefix(session.session_id), step.step_cost, session.spent_lamports);
    return {};
}

// Closes the session and splits its escrow; either agent's controlling key may sign. With a budget
// of 100, steps worth 50 and 20 streamed, spent is 70 and the escrow holds 80: the pool is owed 70
// - 20 = 50 and the initiator gets back 30.
Status settle_pipeline(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "A2A SettlePipeline";
    VORN_CHECK(require_account_count(ix, 5, "A2A SettlePipeline: need 5 accounts"));
    const auto [session_key, initiator_key, pool_key, payment_program, signer_key] =
        VORN_TRY(account_keys<5>(env, ix, kName));

    static constexpr RecordRef kSession{kName, "session_pda", "A2ASession", kA2aName};
    auto [session_account, session] =
        VORN_TRY(load_record(env.state, session_key, A2A_PROGRAM, kSession, state::decode_a2a_session));
    if (session.status != state::A2A_SESSION_OPEN) return fail("A2A SettlePipeline: session is not open");
    if (session.step_count == 0) return fail("A2A SettlePipeline: no steps committed yet");
    if (!speaks_for_agent(env, signer_key, session.initiator_agent_pda) &&
        !speaks_for_agent(env, signer_key, session.provider_agent_pda))
        return fail("A2A SettlePipeline: unauthorized signer");
    // The refund is credited to this account, so it has to be the one that funded the escrow.
    if (initiator_key != session.initiator_agent_pda)
        return fail("A2A SettlePipeline: initiator_account is not the session's initiator agent");
    // The pool was fixed when the session was opened: whoever settles cannot name another.
    if (pool_key != session.linked_account)
        return fail("A2A SettlePipeline: revenue_pool_pda is not the session's revenue pool");
    if (payment_program != REVENUE_DIST_PROGRAM)
        return fail("A2A SettlePipeline: payment_program is not REVENUE_DIST_PROGRAM");

    // Streamed payments have left the escrow already: the pool is owed only the committed steps.
    const auto owed = checked_sub(session.spent_lamports, session.streamed_lamports);
    // stream_payment raises both sums by the same amount and commit_step raises only
    // spent_lamports, so streamed_lamports does not overtake spent_lamports through these
    // handlers.
    if (!owed) return fail("A2A SettlePipeline: streamed_lamports exceed spent_lamports");
    // This is the balance from before the pool is paid, which is why the debt is subtracted from
    // it below. Reading it after the payment would take the debt off twice.
    const uint64_t escrow = session_account.lamports;
    // An escrow no larger than the debt gives a refund of 0 where a plain subtraction would wrap.
    const uint64_t refund = escrow > *owed ? escrow - *owed : 0;

    // Nothing is owed when the steps cost 0, even if payments were streamed; the pool is then left
    // alone and the whole escrow is refunded.
    if (*owed > 0) {
        static constexpr RevenuePaymentTexts kPayment{
            .instruction = kName, .payer = "session_pda", .pool = "revenue_pool_pda"};
        // The owed amount has to leave the session account in this call, because write_session
        // below takes out only the refund.
        VORN_CHECK(
            pay_into_revenue_pool(env, {session_key, pool_key, *owed, A2A_PROGRAM, kA2aName}, kPayment));
    }
    if (refund > 0)
        VORN_CHECK(credit_lamports(env.state, initiator_key, refund,
                                   "A2A SettlePipeline: initiator account missing",
                                   "A2A SettlePipeline: initiator lamports overflow"));
    // The other handlers and this one demand an open session, so storing this status is what stops
    // a second settlement, further steps and further streams.
    session.status = state::A2A_SESSION_SETTLED;
    VORN_CHECK(write_session(env.state, session_key, session, refund, kSession));
    log::info(log::target::programs,
              "[A2A] Pipeline settled: session {} {} steps {} lamports → pool, {} refunded",
              core::key_prefix(session.session_id), session.step_count, *owed, refund);
    return {};
}

// Pays the provider directly and at once, whereas committed steps are paid into the revenue pool
// at settlement. No step record is written and step_count does not change.
Status stream_payment(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "A2A StreamPayment";
    VORN_CHECK(require_accounts(ix, kName, {"session_pda", "provider_agent_pda", "initiator_signer_key"}));
    InstructionData d(ix.data, "A2A StreamPayment: ix.data too short");
    // 9 bytes are the tag (1) and the amount (8).
    VORN_CHECK(d.require(9));
    const auto [session_key, provider_key, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (amount == 0) return fail("A2A StreamPayment: amount must be > 0");

    static constexpr RecordRef kSession{kName, "session_pda", "A2ASession", kA2aName};
    auto [session_account, session] =
        VORN_TRY(load_record(env.state, session_key, A2A_PROGRAM, kSession, state::decode_a2a_session));
    if (session.status != state::A2A_SESSION_OPEN) return fail("A2A StreamPayment: session is not open");
    // The lamports go to the account passed in, so it must be the provider stored at opening.
    if (provider_key != session.provider_agent_pda)
        return fail("A2A StreamPayment: provider_agent_pda mismatch");

    static constexpr RecordRef kInitiator{kName, "initiator agent", "AgentAccountState", kAgentRegistryName};
    VORN_CHECK(load_agent(env.state, session.initiator_agent_pda, kInitiator));
    if (!speaks_for_agent(env, signer_key, session.initiator_agent_pda))
        return fail("A2A StreamPayment: only initiator can stream-pay");

    // With a budget of 100 and 50 already spent on steps, a stream of 50 passes and one of 51 is
    // refused, which keeps the lamports for committed steps in the escrow.
    const auto spent = checked_add(amount, session.spent_lamports);
    if (!spent) return fail("A2A StreamPayment: overflow");
    if (session.total_budget < *spent) return fail("A2A StreamPayment: amount exceeds remaining budget");
    // Tests the balance from before the credit. If the session is also the provider, the credit
    // raises that balance first, so the check in write_session alone would pass for an amount the
    // escrow never held.
    if (session_account.lamports < amount) return fail("A2A StreamPayment: insufficient escrow lamports");
    const auto streamed = checked_add(session.streamed_lamports, amount);
    if (!streamed) return fail("A2A StreamPayment: overflow");

    VORN_CHECK(credit_lamports(env.state, provider_key, amount,
                               "A2A StreamPayment: provider agent account missing",
                               "A2A StreamPayment: provider lamports overflow"));
    // Both totals must grow together: spent_lamports uses up the budget, and streamed_lamports
    // lets settlement leave out what the provider already received. Raising only the first would
    // make the pool be owed the same lamports again.
    session.spent_lamports = *spent;
    session.streamed_lamports = *streamed;
    VORN_CHECK(write_session(env.state, session_key, session, amount, kSession));
    log::info(log::target::programs, "[A2A] Stream payment {} lamports to provider {} (session {})", amount,
              core::key_prefix(provider_key), core::key_prefix(session.session_id));
    return {};
}

// The entries carry no tags, so position ties a handler to its tag and reordering them changes
// what an instruction does. The A2A row of the cost table prices tags 0 to 3; a fifth handler
// would cost that row's `other` price of 3000 until it gets a slot.
constexpr InstructionHandler kHandlers[] = {open_session, commit_step, settle_pipeline, stream_payment};

}  // namespace

// A failed status makes the executor restore the state from before the first instruction, so the
// handlers can write one account and still refuse at a later check without leaving a half-made
// transfer.
Status a2a_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("A2A", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
