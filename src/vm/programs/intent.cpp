// Intents: a client posts a request for work with a capability tag, a maximum fee and a deadline
// slot, escrowing the maximum fee in the intent account; registered agents bid a fee and may lock a
// bond in their bid account; the client accepts one bid (the agent is paid its fee, the client gets
// the rest of the escrow back) or cancels the open intent and gets the whole escrow back.
//
// Every lamport that moves is read from the account as it is at that moment and written back at
// once, so an account named twice (an intent created in the client's own account) is never
// credited or debited from a stale balance.
#include <fmt/format.h>

#include "state/intent_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kIntentName = "INTENT_PROGRAM";

// Writes `data` into the record account `key` as it is now, with `lamports_out` taken from it.
Status write_escrow(WorkingState& state, const core::Pubkey& key, core::Bytes data, uint64_t lamports_out,
                    const RecordRef& ref) {
    // Loads the account again instead of taking the caller's copy, because a credit made just
    // before may have changed the same account.
    auto account = VORN_TRY(load_account(state, key, ref));
    // 0 is a valid amount: accept_bid passes it for the bid, whose data change while its balance
    // stays.
    const auto lamports = checked_sub(account.lamports, lamports_out);
    if (!lamports) return fail(fmt::format("{}: {} lamports underflow", ref.instruction, ref.account));
    account.lamports = *lamports;
    account.data = std::move(data);
    state.put_account(key, std::move(account));
    return {};
}

// The client signed and is the intent's client: else the instruction's mismatch text.
Status require_client(const InstructionEnv& env, const core::Pubkey& client_key,
                      const state::IntentOrder& intent, std::string_view instruction) {
    if (client_key != intent.client_key || !is_signer(env, client_key))
        return fail(fmt::format("{}: client_key mismatch", instruction));
    return {};
}

// Moves the maximum fee from the client into the intent account and stores the open intent there.
// The debit is written before the intent account is loaded for its credit, an order that matters
// when both are one account.
Status post_intent(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "PostIntent";
    VORN_CHECK(require_accounts(ix, kName, {"intent_pda", "client_key"}));
    InstructionData d(ix.data, "PostIntent: ix.data too short");
    // 87 is 1 for the tag, 32 for the id, 4 for cap_tag, 32 for request_ref, 8 each for fee and
    // deadline, and 2 for the flags, in the order read below.
    VORN_CHECK(d.require(87));
    const auto [intent_key, client_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::IntentOrder intent;
    intent.intent_id = VORN_TRY(d.key());
    intent.cap_tag = VORN_TRY(d.u32());
    intent.request_ref = VORN_TRY(d.key());
    intent.max_fee_lamports = VORN_TRY(d.u64());
    intent.deadline_slot = VORN_TRY(d.u64());
    // A flag byte other than 0 counts as true.
    intent.flag_a = VORN_TRY(d.u8()) != 0;
    intent.flag_b = VORN_TRY(d.u8()) != 0;
    if (intent.max_fee_lamports == 0) return fail("PostIntent: max_fee_lamports must be > 0");
    // The deadline must lie past the current slot, while submit_bid and accept_bid still pass on
    // the deadline itself: posted at slot 499 with deadline 500, an intent can be matched through
    // slot 500.
    if (intent.deadline_slot <= env.slot) return fail("PostIntent: deadline_slot must be in the future");

    const auto existing = env.state.get_account(intent_key);
    // Refuses to overwrite a record whatever its status, so a matched or cancelled intent keeps
    // its account.
    if (existing && !existing->data.empty()) return fail("PostIntent: intent_pda already exists");
    VORN_CHECK(require_creatable(env, intent_key, existing, kName, "intent_pda"));

    auto client =
        VORN_TRY(load_payer(env, client_key, kName, "client_key", "PostIntent: client account not found"));
    if (client.lamports < intent.max_fee_lamports)
        return fail(fmt::format("PostIntent: insufficient balance ({} < {})", client.lamports,
                                intent.max_fee_lamports));
    client.lamports -= intent.max_fee_lamports;
    env.state.put_account(client_key, std::move(client));

    // The escrow as it is after the debit: the client's own account may be the intent account.
    intent.client_key = client_key;
    intent.status = state::INTENT_OPEN;
    intent.created_slot = env.slot;
    auto escrow =
        record_account(env.state.get_account(intent_key), INTENT_PROGRAM, state::encode_intent_order(intent));
    // Added to the balance already there, not assigned. An account holding 50 lamports with a
    // maximum fee of 1000 ends at 1050, and the later settlement pays out all of it.
    const auto lamports = checked_add(escrow.lamports, intent.max_fee_lamports);
    if (!lamports) return fail("PostIntent: intent lamports overflow");
    escrow.lamports = *lamports;
    env.state.put_account(intent_key, std::move(escrow));
    log::info(log::target::programs, "[INTENT] Posted {} cap_tag={} max_fee={} deadline={}",
              core::key_prefix(intent.intent_id), intent.cap_tag, intent.max_fee_lamports,
              intent.deadline_slot);
    return {};
}

// Records an offer against an open intent. The fee is only stated and moves no lamports here; the
// bond, if there is one, moves from the agent's account into the bid account.
Status submit_bid(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "SubmitBid";
    VORN_CHECK(require_accounts(ix, kName, {"bid_pda", "intent_pda", "agent_pda", "agent_signer_key"}));
    InstructionData d(ix.data, "SubmitBid: ix.data too short");
    // 57 is 1 for the tag, 32 for bid_id and 3 * 8 for the fee, bid_detail and bond.
    VORN_CHECK(d.require(57));
    const auto [bid_key, intent_key, agent_key, signer_key] = VORN_TRY(account_keys<4>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::AgentBid bid;
    bid.bid_id = VORN_TRY(d.key());
    bid.fee = VORN_TRY(d.u64());
    bid.bid_detail = VORN_TRY(d.u64());
    bid.bond = VORN_TRY(d.u64());

    static constexpr RecordRef kIntent{kName, "intent_pda", "IntentOrder", kIntentName};
    const auto [intent_account, intent] =
        VORN_TRY(load_record(env.state, intent_key, INTENT_PROGRAM, kIntent, state::decode_intent_order));
    if (intent.status != state::INTENT_OPEN) return fail("SubmitBid: intent is not open");
    if (intent.deadline_slot < env.slot) return fail("SubmitBid: intent deadline has passed");
    // Keeps the fee within what the client escrowed, so accept_bid can pay it from the intent
    // account.
    if (bid.fee > intent.max_fee_lamports)
        return fail(fmt::format("SubmitBid: fee {} exceeds intent max {}", bid.fee, intent.max_fee_lamports));

    static constexpr RecordRef kAgent{kName,
                                      "agent_pda",
                                      "AgentAccountState",
                                      "AGENT_REGISTRY_PROGRAM",
                                      {},
                                      "SubmitBid: agent_pda is not a registered agent"};
    // The decoded record is dropped; the load matters for its failure when agent_pda is not a
    // registered agent.
    VORN_CHECK(
        load_record(env.state, agent_key, AGENT_REGISTRY_PROGRAM, kAgent, state::decode_agent_account_state));
    // The signer need not be the agent account itself, but must have signed and must control that
    // agent.
    if (!is_signer(env, signer_key) || !is_agent_controlling_key(env.state, signer_key, agent_key))
        return fail("SubmitBid: unauthorized agent signer");

    const auto existing = env.state.get_account(bid_key);
    if (existing && !existing->data.empty()) return fail("SubmitBid: bid_pda already exists");
    VORN_CHECK(require_creatable(env, bid_key, existing, kName, "bid_pda"));

    if (bid.bond > 0) {
        // The bond comes out of the agent's account, not the signer's.
        auto agent = VORN_TRY(load_account(env.state, agent_key, "SubmitBid: agent account missing"));
        if (agent.lamports < bid.bond)
            return fail(fmt::format("SubmitBid: agent has insufficient balance for bond ({} < {})",
                                    agent.lamports, bid.bond));
        agent.lamports -= bid.bond;
        env.state.put_account(agent_key, std::move(agent));
    }
    // Taken from the accounts just checked rather than from the instruction data; accept_bid
    // compares both with the accounts it is given.
    bid.intent_pda = intent_key;
    bid.agent_pda = agent_key;
    bid.submitted_slot = env.slot;
    bid.accepted = false;
    // The bid account as it is after the bond left the agent's.
    auto bid_account =
        record_account(env.state.get_account(bid_key), INTENT_PROGRAM, state::encode_agent_bid(bid));
    const auto lamports = checked_add(bid_account.lamports, bid.bond);
    if (!lamports) return fail("SubmitBid: bid lamports overflow");
    bid_account.lamports = *lamports;
    env.state.put_account(bid_key, std::move(bid_account));
    log::info(log::target::programs, "[INTENT] Bid {} from agent {} fee={} bond={}",
              core::key_prefix(bid.bid_id), core::key_prefix(agent_key), bid.fee, bid.bond);
    return {};
}

// Settles an open intent: the agent gets the bid's fee, the client gets the rest, then both
// records are rewritten. The credits are made first, and write_escrow afterwards takes the full
// sum out of the intent account as it then stands.
Status accept_bid(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "AcceptBid";
    VORN_CHECK(require_accounts(ix, kName, {"intent_pda", "bid_pda", "client_key", "agent_pda"}));
    const auto [intent_key, bid_key, client_key, agent_key] = VORN_TRY(account_keys<4>(env, ix, kName));

    static constexpr RecordRef kIntent{kName, "intent_pda", "IntentOrder", kIntentName};
    auto [intent_account, intent] =
        VORN_TRY(load_record(env.state, intent_key, INTENT_PROGRAM, kIntent, state::decode_intent_order));
    if (intent.status != state::INTENT_OPEN) return fail("AcceptBid: intent is not open");
    VORN_CHECK(require_client(env, client_key, intent, kName));
    if (intent.deadline_slot < env.slot) return fail("AcceptBid: intent has expired");

    static constexpr RecordRef kBid{kName, "bid_pda", "AgentBid", kIntentName};
    auto [bid_account, bid] =
        VORN_TRY(load_record(env.state, bid_key, INTENT_PROGRAM, kBid, state::decode_agent_bid));
    // Ties the three accounts together. Without these two tests a bid made for another intent
    // could be accepted here, or the fee could go to an account that did not bid.
    if (bid.intent_pda != intent_key) return fail("AcceptBid: bid.intent_pda mismatch");
    if (bid.agent_pda != agent_key) return fail("AcceptBid: bid.agent_pda mismatch");
    if (bid.accepted) return fail("AcceptBid: bid already accepted");

    // The account's whole balance is settled, not max_fee_lamports. With 1000 in it and a fee of
    // 700, the agent gets 700 and the client 300, which empties it.
    const uint64_t escrow = intent_account.lamports;
    if (escrow < bid.fee) return fail("AcceptBid: intent escrow insufficient for fee");
    const uint64_t refund = escrow - bid.fee;
    VORN_CHECK(credit_lamports(env.state, agent_key, bid.fee, "AcceptBid: agent account missing",
                               "AcceptBid: agent lamports overflow"));
    // When the fee equals the whole escrow there is nothing to return, and no refund is written.
    if (refund > 0)
        VORN_CHECK(credit_lamports(env.state, client_key, refund, "AcceptBid: client account missing",
                                   "AcceptBid: client lamports overflow"));

    // Leaving INTENT_OPEN is what blocks further bids, a second acceptance and a cancellation.
    intent.status = state::INTENT_MATCHED;
    intent.accepted_bid = bid_key;
    // If the intent lives in the client's own account with 1000 lamports and the fee is 700, the
    // refund first raises it to 1300, and taking out the 1000 read earlier leaves the right 300.
    VORN_CHECK(write_escrow(env.state, intent_key, state::encode_intent_order(intent), escrow, kIntent));
    bid.accepted = true;
    // With 0 taken out, the bond remains in the bid account.
    VORN_CHECK(write_escrow(env.state, bid_key, state::encode_agent_bid(bid), 0, kBid));
    log::info(log::target::programs, "[INTENT] {} matched: agent {} fee={} refund={}",
              core::key_prefix(intent.intent_id), core::key_prefix(agent_key), bid.fee, refund);
    return {};
}

// Returns the escrow and closes the intent. There is no deadline test, so an open intent can be
// cancelled before or after its deadline.
Status cancel_intent(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "CancelIntent";
    VORN_CHECK(require_accounts(ix, kName, {"intent_pda", "client_key"}));
    const auto [intent_key, client_key] = VORN_TRY(account_keys<2>(env, ix, kName));

    static constexpr RecordRef kIntent{kName, "intent_pda", "IntentOrder", kIntentName};
    auto [intent_account, intent] =
        VORN_TRY(load_record(env.state, intent_key, INTENT_PROGRAM, kIntent, state::decode_intent_order));
    // The client before the status, so a settled intent answers only its client.
    VORN_CHECK(require_client(env, client_key, intent, kName));
    if (intent.status != state::INTENT_OPEN) return fail("CancelIntent: intent is not open");

    const uint64_t refund = intent_account.lamports;
    // Credit before debit, as in accept_bid; a zero balance needs no credit, but the status below
    // is still written.
    if (refund > 0)
        VORN_CHECK(credit_lamports(env.state, client_key, refund, "CancelIntent: client account missing",
                                   "CancelIntent: client lamports overflow"));
    intent.status = state::INTENT_CANCELLED;
    VORN_CHECK(write_escrow(env.state, intent_key, state::encode_intent_order(intent), refund, kIntent));
    log::info(log::target::programs, "[INTENT] Cancelled {} refund={} to {}",
              core::key_prefix(intent.intent_id), refund, core::key_prefix(client_key));
    return {};
}

// The order is part of the instruction format, as the list carries no tag values of its own.
constexpr InstructionHandler kHandlers[] = {post_intent, submit_bid, accept_bid, cancel_intent};

}  // namespace

Status intent_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("INTENT", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
