// Intents: posting with the escrow, bids with bonds, acceptance with the fee and the refund,
// cancellation, the deadline boundaries, the refusals of each instruction and the attacks on the
// escrow.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "state/intent_records.h"

namespace vorn::vm::test {
namespace {

// The standing world, at slot 42: a client (0xC1, signing, 2000 lamports), a registered agent
// (0xA0, 300 lamports) controlled by its own key Bob (0xB1, signing), and Mallory (0xEE, signing).
struct Intent : ::testing::Test {
    // Only client, agent, bob and mallory get an account in SetUp. The keys intent_pda and bid_pda
    // stay without one until a test puts it or commits an instruction that creates it, so a post
    // or a bid starts from an empty place.
    const core::Pubkey client = repeated_id(0xC1), agent = repeated_id(0xA0), bob = repeated_id(0xB1),
                       mallory = repeated_id(0xEE), intent_pda = repeated_id(0x1E),
                       bid_pda = repeated_id(0xBD), intent_id = repeated_id(0x11),
                       request_ref = repeated_id(0x22), bid_id = repeated_id(0x33);
    ProgramHarness h;

    // The lamports here add up to 2000 + 300 + 10 + 10 = 2320. The agent key itself is not a
    // signer: Bob signs for it, and his own 10 lamports are never the source of a bond.
    void SetUp() override {
        h.put(client, account(2000));
        h.put(agent, agent_account(agent_record(bob, bob, 0, {}, 0), 300));
        h.put(bob, account(10));
        h.put(mallory, account(10));
        h.signers = {client, bob, mallory};
    }

    // With its defaults this is exactly the record that post(500, 100) must write at slot 42:
    // maximum 500, flags true and false, no accepted bid. Tests change single fields of it, so its
    // constants and those in post_data have to stay in step.
    state::IntentOrder order(uint8_t status = state::INTENT_OPEN, std::optional<core::Pubkey> accepted = {},
                             uint64_t deadline = 100) const {
        return {intent_id, client, 7, request_ref, 500, deadline, true, false, status, 42, accepted};
    }
    // The lamports are given apart from the record because the two may differ: the escrow is what
    // the account holds, while max_fee_lamports is only a number in its data.
    static core::Account intent_account(const state::IntentOrder& o, uint64_t lamports) {
        return record(INTENT_PROGRAM, state::encode_intent_order(o), lamports);
    }
    // The 7 and the bid id match what bid_data sends, and 42 is the harness slot, so bid(fee,
    // bond) is the record expected from submit(fee, bond) at the starting slot.
    state::AgentBid bid(uint64_t fee, uint64_t bond = 0, bool accepted = false) const {
        return {bid_id, intent_pda, agent, fee, 7, bond, 42, accepted};
    }
    static core::Account bid_account(const state::AgentBid& b, uint64_t lamports) {
        return record(INTENT_PROGRAM, state::encode_agent_bid(b), lamports);
    }
    core::Account agent_with(uint64_t lamports) const {
        return agent_account(agent_record(bob, bob, 0, {}, 0), lamports);
    }

    // The layout is tag 0, id, u32 tag, reference, maximum fee, deadline and two flag bytes: 1 +
    // 32 + 4 + 32 + 8 + 8 + 2 = 87 bytes. The refusal test cuts this to 86, so a new field changes
    // that number too.
    core::Bytes post_data(uint64_t max_fee, uint64_t deadline, uint8_t flag_a = 1, uint8_t flag_b = 0) const {
        core::Bytes d = cat(cat(cat({0}, key_bytes(intent_id)), u32_le(7)), key_bytes(request_ref));
        return cat(cat(cat(d, u64_le(max_fee)), u64_le(deadline)), {flag_a, flag_b});
    }
    // Tag 1, bid id, fee, the constant 7 and the bond: 1 + 32 + 8 + 8 + 8 = 57 bytes, which is why
    // 56 is the longest input that is too short.
    core::Bytes bid_data(uint64_t fee, uint64_t bond) const {
        return cat(cat(cat(cat({1}, key_bytes(bid_id)), u64_le(fee)), u64_le(7)), u64_le(bond));
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    // The outcome is only returned: the ledger stays as it was until a test passes it to h.commit.
    // Several calls in a row therefore each start from the same balances unless there is a commit
    // between them.
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(INTENT_PROGRAM, accounts(ks), std::move(data));
    }
    InstructionOutcome post(uint64_t max_fee, uint64_t deadline) {
        return run({intent_pda, client}, post_data(max_fee, deadline));
    }
    // The default key is spelled out as 0xBD because a default argument cannot name the non-static
    // member bid_pda; the two must stay equal. Agent and signer are fixed, so a bid by another
    // agent has to go through run.
    InstructionOutcome submit(uint64_t fee, uint64_t bond, const core::Pubkey& bid_key = repeated_id(0xBD)) {
        return run({bid_key, intent_pda, agent, bob}, bid_data(fee, bond));
    }
    // The account list always names the fixture's agent. A bid made by another agent is refused
    // with a bid.agent_pda mismatch when accepted through this helper.
    InstructionOutcome accept(const core::Pubkey& bid_key = repeated_id(0xBD)) {
        return run({intent_pda, bid_key, client, agent}, {2});
    }
    // The argument is only the key named in the client's place. Whether it has signed is decided
    // by h.signers.
    InstructionOutcome cancel(const core::Pubkey& signer = repeated_id(0xC1)) {
        return run({intent_pda, signer}, {3});
    }
    // Sums the committed ledger only, so a conservation check takes one total before the first
    // instruction and compares it after each commit. Accounts put by hand must be in place before
    // the first total.
    uint64_t total_lamports() const {
        uint64_t total = 0;
        for (const auto& [k, a] : h.ledger.accounts) total += a.lamports;
        return total;
    }
};

TEST_F(Intent, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "INTENT: empty instruction data"));
    // Tags 0 to 3 are post, bid, accept and cancel, so 4 is the first value without an
    // instruction.
    EXPECT_TRUE(fails_with(run({intent_pda}, {4}), "INTENT: unsupported instruction type 4"));
}

TEST_F(Intent, PostIntentEscrowsTheMaximumFee) {
    auto out = post(500, 100);
    // The client pays 2000 - 500 = 1500 and the new account holds the 500. wrote_exactly also
    // demands that no other account is written.
    EXPECT_TRUE(wrote_exactly(out, {{client, account(1500)}, {intent_pda, intent_account(order(), 500)}}));
    EXPECT_TRUE(logged_exactly(out, {"[INTENT] Posted [11, 11, 11, 11] cap_tag=7 max_fee=500 deadline=100"}));

    // The deadline must lie after the current slot; any non-zero flag byte is stored as true.
    EXPECT_TRUE(fails_with(post(500, 42), "PostIntent: deadline_slot must be in the future"));
    // At slot 42 the deadline 43 is the earliest one accepted. The flag bytes 2 and 9 must both
    // come out as true; flag_a is already true in order(), so only flag_b is changed in the
    // expected record.
    out = run({intent_pda, client}, post_data(500, 43, 2, 9));
    auto flagged = order(state::INTENT_OPEN, {}, 43);
    flagged.flag_b = true;
    EXPECT_TRUE(wrote_exactly(out, {{client, account(1500)}, {intent_pda, intent_account(flagged, 500)}}));

    // Lamports of a signing intent account join the escrow.
    h.put(intent_pda, account(25));
    // The signature is what lets an account that already has lamports become the intent: the
    // refusal test below has an unsigned one with 5 lamports turned away.
    h.signers.push_back(intent_pda);
    out = post(2000, 100);
    auto whole = order();
    // The client may spend its whole balance, 2000 - 2000 = 0. The record keeps the maximum of
    // 2000 although the account holds 2000 + 25 = 2025, and the extra 25 are not counted as fee.
    whole.max_fee_lamports = 2000;
    EXPECT_TRUE(wrote_exactly(out, {{client, account(0)}, {intent_pda, intent_account(whole, 2025)}}));
}

TEST_F(Intent, PostIntentRefusals) {
    const auto taken = repeated_id(0x01), funded = repeated_id(0x02), missing = repeated_id(0x03),
               escrow = repeated_id(0x04);
    // Two ways for the place to be occupied, with different texts: this one already holds an
    // intent record, the next one merely has 5 lamports and has not signed.
    h.put(taken, intent_account(order(), 500));
    h.put(funded, account(5));
    // Rich enough to pay 500, so only the absent signature can refuse it.
    h.put(repeated_id(0x05), account(5000));
    // A signing key whose account holds another program's record.
    h.put(escrow, record(A2A_PROGRAM, {1}, 5000));
    // This key signs and its account holds 5000 lamports, which leaves the owner as the only
    // reason to refuse it as payer.
    h.signers.push_back(escrow);
    const auto ok = post_data(500, 100);
    const std::string p = "PostIntent: ";
    const ErrorCase cases[] = {
        {accounts({intent_pda}), ok, p + "need [intent_pda, client_key]"},
        {accounts({intent_pda, client}), first(ok, 86), p + "ix.data too short"},
        {accounts({intent_pda, client}), post_data(0, 100), p + "max_fee_lamports must be > 0"},
        {accounts({intent_pda, client}), post_data(500, 42), p + "deadline_slot must be in the future"},
        {accounts({taken, client}), ok, p + "intent_pda already exists"},
        {accounts({funded, client}), ok,
         p + "intent_pda " + core::key_prefix(funded) + " cannot hold a new record"},
        {accounts({intent_pda, missing}), ok, p + "client account not found"},
        {accounts({intent_pda, repeated_id(0x05)}), ok,
         p + "client_key " + core::key_prefix(repeated_id(0x05)) + " must sign the transaction"},
        {accounts({intent_pda, escrow}), ok,
         p + "client_key " + core::key_prefix(escrow) + " is not owned by the system program"},
        {accounts({intent_pda, client}), post_data(2001, 100), p + "insufficient balance (2000 < 2001)"},
    };
    expect_errors(h, INTENT_PROGRAM, cases);
}

TEST_F(Intent, SubmitBidLocksTheBond) {
    h.put(intent_pda, intent_account(order(), 500));
    // Bidding moves only the bond: the agent goes from 300 to 250 and the bid account receives 50.
    // The fee of 300 is just recorded, and the intent account is not written at all.
    auto out = submit(300, 50);
    EXPECT_TRUE(wrote_exactly(out, {{agent, agent_with(250)}, {bid_pda, bid_account(bid(300, 50), 50)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[INTENT] Bid [33, 33, 33, 33] from agent [a0, a0, a0, a0] fee=300 bond=50"}));

    // The intent's maximum is a fee; one lamport more is not. A bond of 0 moves nothing, even from an
    // agent with no lamports.
    EXPECT_TRUE(fails_with(submit(501, 0), "SubmitBid: fee 501 exceeds intent max 500"));
    h.put(agent, agent_with(0));
    // With a bond of 0 the agent must be absent from the writes, not merely written back
    // unchanged.
    out = submit(500, 0);
    EXPECT_TRUE(wrote_exactly(out, {{bid_pda, bid_account(bid(500), 0)}}));

    // Bids are taken in the deadline slot, not after it.
    h.slot = 100;
    // A fee of 0 is a valid bid. The deadline is 100, so slot 100 still passes and 101 is the
    // first refused; posting is stricter, as it needs a deadline above the current slot.
    EXPECT_TRUE(submit(0, 0).status);
    h.slot = 101;
    EXPECT_TRUE(fails_with(submit(0, 0), "SubmitBid: intent deadline has passed"));
}

TEST_F(Intent, SubmitBidRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               matched = repeated_id(0x04), expired = repeated_id(0x05), no_agent = repeated_id(0x06),
               forged = repeated_id(0x07), broken = repeated_id(0x08), taken = repeated_id(0x09),
               funded = repeated_id(0x0A);
    h.put(intent_pda, intent_account(order(), 500));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_intent_order(order()), 500));
    // An open order without an accepted bid encodes to 128 bytes, so 127 is one byte short and
    // decoding runs into the end.
    h.put(cut, record(INTENT_PROGRAM, first(state::encode_intent_order(order()), 127), 500));
    h.put(matched, intent_account(order(state::INTENT_MATCHED, bid_pda), 0));
    // Status open but deadline 41, one slot before the harness slot, so the deadline alone refuses
    // it.
    h.put(expired, intent_account(order(state::INTENT_OPEN, {}, 41), 500));
    // Byte for byte the record of the real agent, under another owner: the owner must be tested,
    // since the contents would pass.
    h.put(forged, agent_account(agent_record(bob, bob, 0, {}, 0), 300, TOKEN_PROGRAM));
    // Here the owner is right and the data is not: 96 zero bytes end before a whole agent record
    // has been read.
    h.put(broken, record(AGENT_REGISTRY_PROGRAM, core::Bytes(96, 0), 300));
    h.put(taken, bid_account(bid(1), 0));
    h.put(funded, account(5));
    const auto ok = bid_data(300, 0);
    const std::string p = "SubmitBid: ";
    const ErrorCase cases[] = {
        {accounts({bid_pda, intent_pda, agent}), ok,
         p + "need [bid_pda, intent_pda, agent_pda, agent_signer_key]"},
        {accounts({bid_pda, intent_pda, agent, bob}), first(ok, 56), p + "ix.data too short"},
        {accounts({bid_pda, missing, agent, bob}), ok, p + "intent_pda not found"},
        {accounts({bid_pda, foreign, agent, bob}), ok, p + "intent_pda not owned by INTENT_PROGRAM"},
        {accounts({bid_pda, cut, agent, bob}), ok, p + "bad IntentOrder: io error: unexpected end of file"},
        {accounts({bid_pda, matched, agent, bob}), ok, p + "intent is not open"},
        {accounts({bid_pda, expired, agent, bob}), ok, p + "intent deadline has passed"},
        {accounts({bid_pda, intent_pda, agent, bob}), bid_data(501, 0), p + "fee 501 exceeds intent max 500"},
        {accounts({bid_pda, intent_pda, no_agent, bob}), ok, p + "agent_pda not found"},
        {accounts({bid_pda, intent_pda, forged, bob}), ok, p + "agent_pda is not a registered agent"},
        {accounts({bid_pda, intent_pda, broken, bob}), ok,
         p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({bid_pda, intent_pda, agent, mallory}), ok, p + "unauthorized agent signer"},
        {accounts({taken, intent_pda, agent, bob}), ok, p + "bid_pda already exists"},
        {accounts({funded, intent_pda, agent, bob}), ok,
         p + "bid_pda " + core::key_prefix(funded) + " cannot hold a new record"},
        {accounts({bid_pda, intent_pda, agent, bob}), bid_data(300, 301),
         p + "agent has insufficient balance for bond (300 < 301)"},
    };
    expect_errors(h, INTENT_PROGRAM, cases);
    // Bob's key is still the one in the agent's record, but he no longer signs. The right key
    // without a signature gets the same text as a wrong key.
    h.signers = {client};
    EXPECT_TRUE(fails_with(submit(300, 0), p + "unauthorized agent signer"));
}

TEST_F(Intent, AcceptBidPaysTheFeeAndRefundsTheRest) {
    h.put(intent_pda, intent_account(order(), 500));
    h.put(bid_pda, bid_account(bid(300, 50), 50));
    auto out = accept();
    // Of the escrow of 500 the agent gets 300, ending at 600, and the client gets back 200, ending
    // at 2200. The bond of 50 stays in the bid account. The agent starts from the full 300 because
    // this bid was put in the ledger by hand, with no debit.
    EXPECT_TRUE(wrote_exactly(out, {{agent, agent_with(600)},
                                    {client, account(2200)},
                                    {intent_pda, intent_account(order(state::INTENT_MATCHED, bid_pda), 0)},
                                    {bid_pda, bid_account(bid(300, 50, true), 50)}}));
    // The record grows on acceptance: 128 bytes while no bid is accepted, and 32 more for the
    // accepted bid's key.
    EXPECT_EQ(out.writes.at(intent_pda).data.size(), 160u);
    EXPECT_TRUE(logged_exactly(
        out, {"[INTENT] [11, 11, 11, 11] matched: agent [a0, a0, a0, a0] fee=300 refund=200"}));
    h.commit(out);

    // Matched is final: no second acceptance, whichever bid; no cancellation.
    const auto other = repeated_id(0xBE);
    // This bid would be acceptable on an open intent, so the refusal comes from the intent's
    // status and not from the bid.
    h.put(other, bid_account(bid(100), 0));
    EXPECT_TRUE(fails_with(accept(other), "AcceptBid: intent is not open"));
    EXPECT_TRUE(fails_with(accept(), "AcceptBid: intent is not open"));
    EXPECT_TRUE(fails_with(cancel(), "CancelIntent: intent is not open"));
}

TEST_F(Intent, AcceptBidOfTheWholeEscrowRefundsNothing) {
    h.put(intent_pda, intent_account(order(), 500));
    h.put(bid_pda, bid_account(bid(500), 0));
    h.slot = 100;  // acceptance in the deadline slot itself
    auto out = accept();
    // The refund is 500 - 500 = 0, and then the client's account is not written at all. The agent
    // ends at 300 + 500 = 800.
    EXPECT_TRUE(wrote_exactly(out, {{agent, agent_with(800)},
                                    {intent_pda, intent_account(order(state::INTENT_MATCHED, bid_pda), 0)},
                                    {bid_pda, bid_account(bid(500, 0, true), 0)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[INTENT] [11, 11, 11, 11] matched: agent [a0, a0, a0, a0] fee=500 refund=0"}));
    h.slot = 101;
    // The acceptance above was not committed, so the intent is still open here and the refusal is
    // about the slot, not the status.
    EXPECT_TRUE(fails_with(accept(), "AcceptBid: intent has expired"));
}

TEST_F(Intent, AcceptBidRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               matched = repeated_id(0x04), expired = repeated_id(0x05), poor = repeated_id(0x06),
               no_bid = repeated_id(0x07), foreign_bid = repeated_id(0x08), cut_bid = repeated_id(0x09),
               elsewhere = repeated_id(0x0A), accepted = repeated_id(0x0B), gone = repeated_id(0x0C),
               gone_bid = repeated_id(0x0D);
    h.put(intent_pda, intent_account(order(), 500));
    h.put(bid_pda, bid_account(bid(300), 0));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_intent_order(order()), 500));
    h.put(cut, record(INTENT_PROGRAM, first(state::encode_intent_order(order()), 127), 500));
    h.put(matched, intent_account(order(state::INTENT_MATCHED, bid_pda), 0));
    h.put(expired, intent_account(order(state::INTENT_OPEN, {}, 41), 500));
    h.put(foreign_bid, record(TOKEN_PROGRAM, state::encode_agent_bid(bid(300))));
    // A whole bid takes 129 bytes, so 128 again leaves it one byte short.
    h.put(cut_bid, record(INTENT_PROGRAM, first(state::encode_agent_bid(bid(300)), 128)));
    auto b = bid(300);
    b.intent_pda = repeated_id(0x1F);
    h.put(elsewhere, bid_account(b, 0));
    // The intent stays open while the bid is already marked accepted, a pair set up by hand to
    // reach the bid's own check.
    h.put(accepted, bid_account(bid(300, 0, true), 0));
    b = bid(300);
    // The case below also passes this key as the agent account, so the key agrees with the bid and
    // it is the lookup of the account that fails.
    b.agent_pda = gone;
    h.put(gone_bid, bid_account(b, 0));
    // An intent whose account holds less than the fee (lamports taken out by no instruction here).
    h.put(poor, intent_account(order(), 100));
    auto bid_on_poor = bid(300);
    // The bid has to name this intent, or the case would be a bid.intent_pda mismatch. The fee of
    // 300 is within the recorded maximum of 500 but above the 100 lamports held.
    bid_on_poor.intent_pda = poor;
    h.put(repeated_id(0x0E), bid_account(bid_on_poor, 0));
    const std::string p = "AcceptBid: ";
    const ErrorCase cases[] = {
        {accounts({intent_pda, bid_pda, client}),
         {2},
         p + "need [intent_pda, bid_pda, client_key, agent_pda]"},
        {accounts({missing, bid_pda, client, agent}), {2}, p + "intent_pda not found"},
        {accounts({foreign, bid_pda, client, agent}), {2}, p + "intent_pda not owned by INTENT_PROGRAM"},
        {accounts({cut, bid_pda, client, agent}),
         {2},
         p + "bad IntentOrder: io error: unexpected end of file"},
        {accounts({matched, bid_pda, client, agent}), {2}, p + "intent is not open"},
        {accounts({intent_pda, bid_pda, mallory, agent}), {2}, p + "client_key mismatch"},
        {accounts({expired, bid_pda, client, agent}), {2}, p + "intent has expired"},
        {accounts({intent_pda, no_bid, client, agent}), {2}, p + "bid_pda not found"},
        {accounts({intent_pda, foreign_bid, client, agent}), {2}, p + "bid_pda not owned by INTENT_PROGRAM"},
        {accounts({intent_pda, cut_bid, client, agent}),
         {2},
         p + "bad AgentBid: io error: unexpected end of file"},
        {accounts({intent_pda, elsewhere, client, agent}), {2}, p + "bid.intent_pda mismatch"},
        {accounts({intent_pda, bid_pda, client, mallory}), {2}, p + "bid.agent_pda mismatch"},
        {accounts({intent_pda, accepted, client, agent}), {2}, p + "bid already accepted"},
        {accounts({poor, repeated_id(0x0E), client, agent}), {2}, p + "intent escrow insufficient for fee"},
        {accounts({intent_pda, gone_bid, client, gone}), {2}, p + "agent account missing"},
    };
    expect_errors(h, INTENT_PROGRAM, cases);
    // The stored client that did not sign.
    h.signers = {bob};
    EXPECT_TRUE(fails_with(accept(), p + "client_key mismatch"));
    // A refund to a client account that is gone.
    h.signers = {client};
    // The bid asks 300 of 500, so 200 are due to the client. With no account to take them the
    // acceptance must fail as a whole rather than drop the refund.
    h.ledger.accounts.erase(client);
    EXPECT_TRUE(fails_with(accept(), p + "client account missing"));
}

TEST_F(Intent, CancelIntentRefundsTheWholeEscrow) {
    // 25 lamports more than the recorded maximum of 500: the refund must be the balance of the
    // account, so the client ends at 2000 + 525 = 2525.
    h.put(intent_pda, intent_account(order(), 525));
    h.slot = 500;  // long after the deadline
    auto out = cancel();
    EXPECT_TRUE(wrote_exactly(
        out, {{client, account(2525)}, {intent_pda, intent_account(order(state::INTENT_CANCELLED), 0)}}));
    EXPECT_TRUE(logged_exactly(out, {"[INTENT] Cancelled [11, 11, 11, 11] refund=525 to [c1, c1, c1, c1]"}));
    h.commit(out);
    EXPECT_TRUE(fails_with(cancel(), "CancelIntent: intent is not open"));
    // The slot is still 500, past the deadline of 100, yet the text names the status: a bid tests
    // the status before the deadline.
    EXPECT_TRUE(fails_with(submit(1, 0), "SubmitBid: intent is not open"));
}

TEST_F(Intent, CancelIntentRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               matched = repeated_id(0x04);
    h.put(intent_pda, intent_account(order(), 500));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_intent_order(order()), 500));
    h.put(cut, record(INTENT_PROGRAM, first(state::encode_intent_order(order()), 100), 500));
    h.put(matched, intent_account(order(state::INTENT_MATCHED, bid_pda), 0));
    const std::string p = "CancelIntent: ";
    const ErrorCase cases[] = {
        {accounts({intent_pda}), {3}, p + "need [intent_pda, client_key]"},
        {accounts({missing, client}), {3}, p + "intent_pda not found"},
        {accounts({foreign, client}), {3}, p + "intent_pda not owned by INTENT_PROGRAM"},
        {accounts({cut, client}), {3}, p + "bad IntentOrder: io error: unexpected end of file"},
        {accounts({intent_pda, mallory}), {3}, p + "client_key mismatch"},
        // The client is tested before the status.
        {accounts({matched, mallory}), {3}, p + "client_key mismatch"},
        {accounts({matched, client}), {3}, p + "intent is not open"},
    };
    expect_errors(h, INTENT_PROGRAM, cases);
    // The right client key is named but has not signed, which is reported like a wrong key.
    h.signers = {bob};
    EXPECT_TRUE(fails_with(cancel(), p + "client_key mismatch"));
    h.signers = {client};
    h.ledger.accounts.erase(client);
    EXPECT_TRUE(fails_with(cancel(), p + "client account missing"));
}

// The client's own signing account as the intent account: the escrow is read after the client's
// debit, so posting, accepting and cancelling neither make nor lose a lamport.
TEST_F(Intent, EscrowThatIsThePayerConservesLamports) {
    const uint64_t before = total_lamports();
    // Both indexes name one account. The debit gives 1500 and the escrow credit must start from
    // that, giving 2000 again; starting from a copy read before the debit would give 2500 and
    // create 500 lamports.
    auto out = run({client, client}, post_data(500, 100));
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    EXPECT_EQ(total_lamports(), before);
    EXPECT_EQ(h.get(client)->lamports, 2000u);
    // The same account is now the client and the intent, and posting has handed it to the intent
    // program.
    EXPECT_EQ(h.get(client)->owner, INTENT_PROGRAM);

    // Its lamports are now the intent's escrow: they cannot pay for another intent.
    EXPECT_TRUE(fails_with(
        run({repeated_id(0x1F), client}, post_data(500, 100)),
        "PostIntent: client_key " + core::key_prefix(client) + " is not owned by the system program"));

    h.commit(run({bid_pda, client, agent, bob}, bid_data(300, 20)));
    // Taken with the bid in place and the intent open, so that acceptance and cancellation can
    // each be tried from the same state.
    const auto snapshot = h.ledger.accounts;
    h.commit(run({client, bid_pda, client, agent}, {2}));
    EXPECT_EQ(total_lamports(), before);
    // The whole 2000 counts as escrow: 300 go to the agent and the remaining 1700 return to the
    // same account. The agent had 300 - 20 = 280 after its bond.
    EXPECT_EQ(h.get(client)->lamports, 1700u);
    EXPECT_EQ(h.get(agent)->lamports, 280u + 300);

    h.ledger.accounts = snapshot;
    h.commit(run({client, client}, {3}));
    EXPECT_EQ(total_lamports(), before);
    // The cancellation refunds the 2000 to the account they came from. Emptying the escrow after
    // crediting the client, or crediting a stale balance, would show up here as a wrong total.
    EXPECT_EQ(h.get(client)->lamports, 2000u);
}

// A record owned by another program that names Mallory as an agent's key does not let her bid.
TEST_F(Intent, ForgedAgentRecordsCannotBid) {
    const auto forged = repeated_id(0xF0);
    // Mallory signs and the record names her key, so everything but the owner speaks for her.
    h.put(forged, agent_account(agent_record(mallory, mallory, 0, {}, 0), 300, TOKEN_PROGRAM));
    h.put(intent_pda, intent_account(order(), 500));
    EXPECT_TRUE(fails_with(run({bid_pda, intent_pda, forged, mallory}, bid_data(1, 0)),
                           "SubmitBid: agent_pda is not a registered agent"));
    // The other way round: a genuine agent record, but it names Bob's key, so Mallory's signature
    // does not count.
    EXPECT_TRUE(fails_with(run({bid_pda, intent_pda, agent, mallory}, bid_data(1, 0)),
                           "SubmitBid: unauthorized agent signer"));
}

TEST_F(Intent, AFullIntentSettlesWithLamportsConserved) {
    const auto second_agent = repeated_id(0xA2), second_bid = repeated_id(0xBE);
    // Added before the total is taken, which makes it 2320 + 100 = 2420.
    h.put(second_agent, agent_account(agent_record(mallory, mallory, 0, {}, 0), 100));
    const uint64_t before = total_lamports();
    h.commit(post(500, 100));
    h.commit(submit(400, 60));
    h.commit(run({second_bid, intent_pda, second_agent, mallory}, bid_data(350, 40)));
    // accept names the first agent, while this bid belongs to the second; the fee cannot be
    // steered to an agent other than the bidder.
    EXPECT_TRUE(fails_with(accept(second_bid), "AcceptBid: bid.agent_pda mismatch"));
    h.commit(run({intent_pda, second_bid, client, second_agent}, {2}));
    EXPECT_EQ(total_lamports(), before);
    EXPECT_EQ(h.get(client)->lamports, 2000u - 500 + 150);
    // The winner pays its bond of 40 and earns the fee of 350, ending at 410. The client has 1650,
    // the losing agent 240, the two bids 60 and 40, and Bob and Mallory 10 each: 2420 again.
    EXPECT_EQ(h.get(second_agent)->lamports, 100u - 40 + 350);
    EXPECT_EQ(h.get(agent)->lamports, 300u - 60);
    EXPECT_EQ(h.get(intent_pda)->lamports, 0u);
    EXPECT_EQ(h.get(bid_pda)->lamports, 60u);  // bonds stay where they are
    EXPECT_EQ(h.get(second_bid)->lamports, 40u);
    // Comparing the whole record shows that only the status and the accepted bid have changed
    // since posting.
    EXPECT_EQ(*state::decode_intent_order(h.get(intent_pda)->data), order(state::INTENT_MATCHED, second_bid));
    // The losing bid is not touched by the settlement: its record stays unaccepted.
    EXPECT_FALSE(state::decode_agent_bid(h.get(bid_pda)->data)->accepted);
}

}  // namespace
}  // namespace vorn::vm::test
