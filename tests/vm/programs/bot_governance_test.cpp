// The bot governance program: a proposal through its window, quorum and timelock; the outcome of
// the count; one vote per voter and proposal; the refusals of every instruction.
#include <gtest/gtest.h>

#include <string>

#include "state/governance_records.h"
#include "vm/program_harness.h"
#include "vm/programs/bot_governance.h"
#include "vm/programs/ids.h"

namespace vorn::vm::test {
namespace {

using state::GovernanceProposal;

// Used both to seed the ledger and as the expected side of a comparison, so an expectation built
// with it states owner, encoded bytes and lamports together.
core::Account proposal_account(const GovernanceProposal& p, uint64_t lamports = 0) {
    return record(BOT_GOVERNANCE_PROGRAM, state::encode_governance_proposal(p), lamports);
}
core::Account vote_account(const state::VoteRecord& v, uint64_t lamports = 0) {
    return record(BOT_GOVERNANCE_PROGRAM, state::encode_vote_record(v), lamports);
}

core::Bytes key_bytes(const core::Pubkey& k) {
    return core::Bytes(k.begin(), k.end());
}

// ProposeChange data: id, subject, change reference, target, duration, timelock, quorum, call data.
core::Bytes propose_data(uint64_t duration, uint64_t timelock, uint64_t quorum, core::Bytes call_data = {}) {
    // Tag 0, four 32-byte keys and three u64 values come to 1 + 128 + 24 = 153 bytes, and whatever
    // follows them is call data. The four keys differ from each other and match the ones in
    // made(), so a mix-up of two fields would show in the stored record.
    core::Bytes d = {0};
    for (uint8_t b : {0x11, 0x22, 0x44, 0x55}) d = cat(std::move(d), key_bytes(repeated_id(b)));
    for (uint64_t v : {duration, timelock, quorum}) d = cat(std::move(d), u64_le(v));
    return cat(std::move(d), call_data);
}
core::Bytes vote_data(uint8_t vote, uint64_t weight) {
    // Ten bytes: tag 1, the vote byte, then the weight as a little-endian u64.
    return cat({1, vote}, u64_le(weight));
}

// The one log line of a successful instruction, exactly, at its level.
::testing::AssertionResult logged_once(const InstructionOutcome& out, std::string_view line,
                                       log::Level level = log::Level::Info) {
    // A failed status is reported first, with the program's own error text, and the count is
    // checked before logs[0] is read, since indexing an empty log would be undefined.
    if (!out.status) return ::testing::AssertionFailure() << "failed: " << out.error();
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " log lines";
    const auto& r = out.logs[0];
    if (r.message != line || r.level != level || r.target != log::target::programs)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" to " << r.target;
    return ::testing::AssertionSuccess();
}

// A bot (0xB0, owned by the bot NFT program) and a proposal account 0xD0 that holds nothing yet;
// the proposer 0xC0, Alice 0xA1 and Bob 0xB1 sign; Carol 0xCA does not. Slot 100.
struct Governance : ::testing::Test {
    const core::Pubkey bot = repeated_id(0xB0), proposal = repeated_id(0xD0), proposer = repeated_id(0xC0),
                       alice = repeated_id(0xA1), bob = repeated_id(0xB1), carol = repeated_id(0xCA);
    ProgramHarness h;

    void SetUp() override {
        h.slot = 100;
        // Three bytes are too few for a bot record with its keys. Proposals still succeed against
        // this account, so these tests rest on its owner and not on its contents.
        h.put(bot, record(BOT_NFT_PROGRAM, {1, 2, 3}));
        for (const auto& k : {proposer, alice, bob, carol}) h.put(k, account(1000));
        // Carol has a funded account but stays out of this list, which makes her the case of a
        // missing signature. A test that needs her vote has to add her first.
        h.signers = {proposer, alice, bob};
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(BOT_GOVERNANCE_PROGRAM, accounts(ks), std::move(data));
    }
    InstructionOutcome propose(core::Bytes data) { return run({proposal, bot, proposer}, std::move(data)); }
    // Derives the vote account from the proposal and the voter, so the call carries the matching
    // address. Tests of a wrong vote account go through run() instead. The default repeats the
    // 0xD0 key because a default argument cannot name the non-static member proposal.
    InstructionOutcome vote(const core::Pubkey& voter, uint8_t byte, uint64_t weight,
                            const core::Pubkey& on = repeated_id(0xD0)) {
        return run({on, programs::vote_record_key(on, voter), voter}, vote_data(byte, weight));
    }
    InstructionOutcome finalize(const core::Pubkey& on = repeated_id(0xD0)) { return run({on}, {2}); }
    InstructionOutcome execute(const core::Pubkey& on = repeated_id(0xD0)) { return run({on}, {3}); }

    // A proposal as ProposeChange writes it in slot 100 with duration 10 and timelock 5.
    GovernanceProposal made(uint64_t quorum, core::Bytes call_data = {}) const {
        // The expected record for a proposal built by propose_data(10, 5, ...). Tests with another
        // duration, timelock or slot must override the three slot fields themselves.
        GovernanceProposal p;
        p.proposal_id = repeated_id(0x11);
        p.subject = repeated_id(0x22);
        p.proposer = proposer;
        p.change_ref = repeated_id(0x44);
        p.target = repeated_id(0x55);
        p.call_data = std::move(call_data);
        p.quorum = quorum;
        // 100 + 10 = 110 closes the voting, and the timelock counts from there and not from
        // creation: 110 + 5 = 115.
        p.voting_end = 110;
        p.timelock_end = 115;
        p.status = state::PROPOSAL_ACTIVE;
        p.created_slot = 100;
        return p;
    }
    GovernanceProposal stored(const core::Pubkey& k = repeated_id(0xD0)) const {
        // Both dereferences are unchecked, so k must already hold a complete proposal record,
        // either put there directly or committed from an earlier outcome.
        return *state::decode_governance_proposal(h.get(k)->data);
    }
};

// Tags 0 to 3 are the four instructions, so 4 is the first unknown one and 255 the largest a byte
// can hold. Empty data has its own message, as there is no tag to report.
TEST_F(Governance, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "GOVERNANCE: empty instruction data"));
    EXPECT_TRUE(fails_with(run({proposal}, {4}), "GOVERNANCE: unsupported instruction type 4"));
    EXPECT_TRUE(fails_with(run({proposal}, {255}), "GOVERNANCE: unsupported instruction type 255"));
}

// The slot example: made in slot 100 with 10 voting slots and 5 timelock slots.
TEST_F(Governance, ProposalRunsThroughItsWindowAndTimelock) {
    auto out = propose(propose_data(10, 5, 11, {0xC1, 0xC2, 0xC3}));
    EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account(made(11, {0xC1, 0xC2, 0xC3}))}}));
    EXPECT_TRUE(logged_once(
        out, "[GOV] Proposal [11, 11, 11, 11] by [c0, c0, c0, c0]: voting_end=110 timelock_end=115"));
    // The following vote reads the proposal from the ledger, so each successful step is committed
    // before the next one runs.
    h.commit(out);

    h.slot = 110;  // voting_end itself is in the window
    out = vote(alice, 1, 6);
    // This one expected record is carried through the whole test and changed by one field per
    // step, so a step that altered anything else in the proposal would fail its comparison.
    auto want = made(11, {0xC1, 0xC2, 0xC3});
    want.for_votes = 6;
    const auto alice_vote = programs::vote_record_key(proposal, alice);
    EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account(want)},
                                    {alice_vote, vote_account({repeated_id(0x11), alice, true, 6, 110})}}));
    EXPECT_TRUE(
        logged_once(out, "[GOV] Vote [11, 11, 11, 11] by [a1, a1, a1, a1]: FOR weight=6  (for=6 against=0)"));
    h.commit(out);
    // Vote byte 0 counts against. With Bob's 5 the total becomes 6 + 5 = 11, exactly the quorum of
    // this proposal.
    out = vote(bob, 0, 5);
    want.against_votes = 5;
    EXPECT_TRUE(logged_once(
        out, "[GOV] Vote [11, 11, 11, 11] by [b1, b1, b1, b1]: AGAINST weight=5  (for=6 against=5)"));
    h.commit(out);
    EXPECT_EQ(stored(), want);

    EXPECT_TRUE(fails_with(finalize(), "FinalizeProposal: voting window not yet closed"));
    // Slot 111 is the first one after the window: finalizing was still refused in 110, where votes
    // were accepted, so the two periods do not overlap.
    h.slot = 111;
    // The proposer signs and has not voted yet, which leaves the closed window as the reason for
    // the refusal.
    EXPECT_TRUE(fails_with(vote(proposer, 1, 1), "CastVote: voting window has closed"));
    out = finalize();
    // Passed because 6 exceeds 5 and the total of 11 reaches the quorum of 11.
    want.status = state::PROPOSAL_PASSED;
    EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account(want)}}));
    EXPECT_TRUE(logged_once(out, "[GOV] Finalized [11, 11, 11, 11]: PASSED (for=6 against=5 quorum=11)"));
    h.commit(out);
    EXPECT_TRUE(fails_with(finalize(), "FinalizeProposal: proposal is not ACTIVE"));

    h.slot = 114;
    EXPECT_TRUE(fails_with(execute(), "ExecuteProposal: timelock not yet expired (current=114 need=115)"));
    // The timelock end is inclusive for execution: 114 is refused and 115 is accepted. The voting
    // end works the other way round, since finalizing has to wait until the slot after it.
    h.slot = 115;
    out = execute();
    // The stored status is what prevents a second execution. Once it has moved on from PASSED, the
    // repeated call below is refused although the slot still qualifies.
    want.status = state::PROPOSAL_EXECUTED;
    EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account(want)}}));
    EXPECT_TRUE(
        logged_once(out, "[GOV] Executed proposal [11, 11, 11, 11] → target [55, 55, 55, 55] call_data_len=3",
                    log::Level::Warn));
    h.commit(out);
    EXPECT_TRUE(fails_with(execute(), "ExecuteProposal: proposal is not in PASSED status"));
}

TEST_F(Governance, ExactlyTheFixedLayoutStoresNoCallDataAndBytesAfterItAreCallData) {
    const auto data = propose_data(1, 0, 0);
    // An assertion that stops the test, because the rest of it depends on the data ending exactly
    // where the call data would begin.
    ASSERT_EQ(data.size(), 153u);
    auto out = propose(data);
    EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account([&] {
                                         auto p = made(0);
                                         // Duration 1 and timelock 0 from slot 100 put both ends
                                         // at 101.
                                         p.voting_end = p.timelock_end = 101;
                                         return p;
                                     }())}}));
    h.commit(out);
    // A single vote is needed even with a quorum of 0, since a count of 0 to 0 is a tie and would
    // fail.
    h.commit(vote(alice, 1, 1));
    // Slot 102 is past the voting end and past the timelock end, both 101, so finalizing and
    // executing can follow each other in the same slot.
    h.slot = 102;
    h.commit(finalize());
    out = execute();
    EXPECT_TRUE(out.logged("call_data_len=0"));

    // A proposal account that exists without data (a funded signer's wallet) keeps its lamports.
    const auto wallet_proposal = repeated_id(0xD1);
    h.put(wallet_proposal, account(70));
    // The wallet has to sign before it can become a proposal. Without the signature the
    // instruction refuses it, as the case with Carol's wallet in ProposeChangeRefusals shows.
    h.signers.push_back(wallet_proposal);
    out = run({wallet_proposal, bot, proposer}, propose_data(10, 5, 0, core::Bytes(300, 0xEE)));
    auto p = made(0, core::Bytes(300, 0xEE));
    // The clock now stands at 102, so the ends move to 102 + 10 = 112 and 112 + 5 = 117.
    p.voting_end = 112;
    p.timelock_end = 117;
    p.created_slot = 102;
    EXPECT_TRUE(wrote_exactly(out, {{wallet_proposal, proposal_account(p, 70)}}));
    // 300 bytes of call data plus 217 bytes for the rest of the record.
    EXPECT_EQ(out.writes.at(wallet_proposal).data.size(), 517u);
}

TEST_F(Governance, TheCountPassesOnlyAMajorityThatMeetsTheQuorum) {
    struct Case {
        uint64_t for_votes, against_votes, quorum;
        bool passed;
    };
    // Passing takes both a strict majority and a total that reaches the quorum. In the row with
    // UINT64_MAX against 1, a wrapping sum would be 0 and miss the quorum, while the saturated one
    // meets it. In the last row the quorum is met as well, but the against side is larger by one.
    const Case cases[] = {
        {5, 5, 0, false},                   // a tie fails, whatever the quorum
        {0, 0, 0, false},                   // no votes at all: a tie
        {6, 5, 12, false},                  // a majority short of the quorum
        {6, 5, 11, true},                   // exactly the quorum
        {1, 0, 0, true},                    // a quorum of 0 is met by any total
        {UINT64_MAX, 1, UINT64_MAX, true},  // the total stops at 2^64 - 1
        {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, false},
    };
    // The first slot after the voting end of 110, so each case gets as far as the count.
    h.slot = 111;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("for {} against {} quorum {}", c.for_votes, c.against_votes, c.quorum));
        auto p = made(c.quorum);
        p.for_votes = c.for_votes;
        p.against_votes = c.against_votes;
        // Each case replaces the proposal with a fresh ACTIVE one, as a finalized record would be
        // refused. The 9 lamports must come through the status change untouched.
        h.put(proposal, proposal_account(p, 9));
        const auto out = finalize();
        p.status = c.passed ? state::PROPOSAL_PASSED : state::PROPOSAL_FAILED;
        EXPECT_TRUE(wrote_exactly(out, {{proposal, proposal_account(p, 9)}}));
        EXPECT_TRUE(logged_once(
            out, fmt::format("[GOV] Finalized [11, 11, 11, 11]: {} (for={} against={} quorum={})",
                             c.passed ? "PASSED" : "FAILED", c.for_votes, c.against_votes, c.quorum)));
    }
    // A failed proposal is final.
    auto p = made(0);
    p.status = state::PROPOSAL_FAILED;
    // The slot is still 111, before the timelock end of 115, yet the status message is expected:
    // execution checks the status ahead of the timelock.
    h.put(proposal, proposal_account(p));
    EXPECT_TRUE(fails_with(execute(), "ExecuteProposal: proposal is not in PASSED status"));
}

TEST_F(Governance, AnyNonzeroVoteByteIsForAndTotalsSaturate) {
    auto p = made(0);
    // One below the maximum, so adding a weight of 5 has to stop at UINT64_MAX. A wrapping sum
    // would leave 3 and wipe out the votes already counted.
    p.for_votes = UINT64_MAX - 1;
    h.put(proposal, proposal_account(p));
    auto out = vote(alice, 7, 5);
    EXPECT_TRUE(logged_once(out, fmt::format("[GOV] Vote [11, 11, 11, 11] by [a1, a1, a1, a1]: FOR weight=5  "
                                             "(for={} against=0)",
                                             UINT64_MAX)));
    h.commit(out);
    EXPECT_EQ(stored().for_votes, UINT64_MAX);
    const auto alice_vote =
        *state::decode_vote_record(h.get(programs::vote_record_key(proposal, alice))->data);
    EXPECT_TRUE(alice_vote.support);
    // The voter's own record keeps the full weight of 5, although the total had room for 1.
    EXPECT_EQ(alice_vote.weight, 5u);
}

// One vote per voter and proposal: the vote account is derived from both and checked.
TEST_F(Governance, AVoterCountsOncePerProposal) {
    h.put(proposal, proposal_account(made(0)));
    const auto other = repeated_id(0xD2);
    auto other_made = made(0);
    // The vote account is derived from the address of the proposal account, 0xD0 or 0xD2. The
    // differing ids keep the two records distinct as well.
    other_made.proposal_id = repeated_id(0x12);
    h.put(other, proposal_account(other_made));
    h.commit(vote(alice, 1, 100));

    // The same vote account again.
    EXPECT_TRUE(fails_with(vote(alice, 1, 100), "CastVote: vote already recorded for this voter"));
    // A fresh account, another voter's account, or the voter's account for another proposal.
    const std::string wrong =
        "CastVote: vote_record_pda is not the vote account of voter_key for proposal_pda";
    const auto fresh = repeated_id(0x9F);
    EXPECT_TRUE(fails_with(run({proposal, fresh, alice}, vote_data(1, 100)), wrong));
    EXPECT_TRUE(fails_with(
        run({proposal, programs::vote_record_key(proposal, bob), alice}, vote_data(1, 100)), wrong));
    EXPECT_TRUE(fails_with(run({proposal, programs::vote_record_key(other, alice), alice}, vote_data(1, 100)),
                           wrong));
    // Of all the attempts so far, the first committed vote of 100 is the one that counts.
    EXPECT_EQ(stored().for_votes, 100u);

    // The same voter votes once on another proposal; another voter once on this one.
    h.commit(vote(alice, 1, 100, other));
    h.commit(vote(bob, 0, 30));
    EXPECT_EQ(stored().against_votes, 30u);
    EXPECT_EQ(stored(other).for_votes, 100u);

    // Lamports sent to a voter's vote account in advance neither block the vote nor leave it.
    const auto carol_vote = programs::vote_record_key(proposal, carol);
    h.put(carol_vote, account(55));
    h.signers.push_back(carol);
    auto out = vote(carol, 1, 1);
    // Taken from the ledger after the commits above, so it already holds 100 for and 30 against.
    // Carol's weight of 1 makes the for side 101.
    auto want = stored();
    want.for_votes = 101;
    EXPECT_TRUE(
        wrote_exactly(out, {{proposal, proposal_account(want)},
                            {carol_vote, vote_account({repeated_id(0x11), carol, true, 1, 100}, 55)}}));
}

TEST_F(Governance, ProposeChangeRefusals) {
    const auto foreign_bot = repeated_id(0xB2), taken = repeated_id(0xD3), foreign_empty = repeated_id(0xD4),
               nobody = repeated_id(0x90);
    h.put(foreign_bot, record(TOKEN_PROGRAM, {1}));
    // One byte of data is enough to count as an existing record, whatever program owns it. The
    // next account has no data but a foreign owner, and it is refused with a different message.
    h.put(taken, record(TOKEN_PROGRAM, {0}));
    h.put(foreign_empty, record(TOKEN_PROGRAM, {}));
    auto short_data = propose_data(10, 5, 0);
    // 152 bytes, one short of the fixed layout.
    short_data.pop_back();
    const auto ok = propose_data(10, 5, 0);
    const std::string p = "ProposeChange: ";
    // The overflow rows sit right at the edge from slot 100. A duration of UINT64_MAX - 99 gives a
    // voting end one past the maximum. UINT64_MAX - 100 gives exactly the maximum, so there the
    // timelock of 1 is what overflows.
    const ErrorCase cases[] = {
        {accounts({proposal, bot}), ok, p + "need [proposal_pda, bot_enterprise_pda, proposer_key]"},
        {accounts({proposal, bot, proposer}), short_data, p + "ix.data too short"},
        {accounts({proposal, bot, carol}), ok, p + "proposer_key [ca, ca, ca, ca] must sign the transaction"},
        {accounts({proposal, bot, proposer}), propose_data(0, 5, 0), p + "voting_duration_slots == 0"},
        {accounts({proposal, nobody, proposer}), ok, p + "bot_enterprise_pda not found"},
        {accounts({proposal, foreign_bot, proposer}), ok,
         p + "bot_enterprise_pda not owned by BOT_NFT_PROGRAM"},
        {accounts({taken, bot, proposer}), ok, p + "proposal_pda already exists"},
        {accounts({bot, bot, proposer}), ok, p + "proposal_pda already exists"},
        {accounts({foreign_empty, bot, proposer}), ok,
         p + "proposal_pda [d4, d4, d4, d4] cannot hold a new record"},
        // A funded wallet that did not sign cannot be taken over as a proposal.
        {accounts({carol, bot, proposer}), ok, p + "proposal_pda [ca, ca, ca, ca] cannot hold a new record"},
        {accounts({proposal, bot, proposer}), propose_data(UINT64_MAX - 99, 0, 0),
         p + "voting_end overflows u64"},
        {accounts({proposal, bot, proposer}), propose_data(UINT64_MAX - 100, 1, 0),
         p + "timelock_end overflows u64"},
    };
    expect_errors(h, BOT_GOVERNANCE_PROGRAM, cases);
    // The index is written by hand because accounts() builds its indexes from keys and so cannot
    // express one that lies outside the key list.
    EXPECT_TRUE(
        fails_with(h.run(BOT_GOVERNANCE_PROGRAM, {at(proposal), at(bot), 200}, ok),
                   fmt::format("{}account index 200 out of bounds ({} account keys)", p, h.keys.size())));
    // The largest window and timelock that fit.
    EXPECT_TRUE(propose(propose_data(UINT64_MAX - 101, 1, 0)).status);
}

TEST_F(Governance, CastVoteRefusals) {
    const auto foreign = repeated_id(0xD5), cut = repeated_id(0xD6), passed = repeated_id(0xD7),
               nobody = repeated_id(0x90);
    h.put(proposal, proposal_account(made(0)));
    // A complete, decodable proposal under the wrong owner, so the refusal has to come from the
    // ownership check and not from the decoding.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_governance_proposal(made(0))));
    auto cut_bytes = state::encode_governance_proposal(made(0));
    cut_bytes.pop_back();
    h.put(cut, record(BOT_GOVERNANCE_PROGRAM, cut_bytes));
    auto done = made(0);
    done.status = state::PROPOSAL_PASSED;
    h.put(passed, proposal_account(done));
    // An account of another program, without data, at Bob's vote key.
    h.put(programs::vote_record_key(proposal, bob), record(TOKEN_PROGRAM, {}));
    // Pairs each proposal with the vote account that belongs to it, so a case about a bad proposal
    // is not refused for a mismatched vote address.
    auto on = [&](const core::Pubkey& prop, const core::Pubkey& voter) {
        return accounts({prop, programs::vote_record_key(prop, voter), voter});
    };
    const std::string p = "CastVote: ";
    // These run in slot 100, inside the window, so the row with the PASSED proposal is refused for
    // its status. The short data has nine bytes: tag, vote and seven of the eight weight bytes.
    const ErrorCase cases[] = {
        {accounts({proposal, programs::vote_record_key(proposal, alice)}), vote_data(1, 1),
         p + "need [proposal_pda, vote_record_pda, voter_key]"},
        {on(proposal, alice), {1, 1, 0, 0, 0, 0, 0, 0, 0}, p + "ix.data too short"},
        {on(proposal, carol), vote_data(1, 1), p + "voter_key [ca, ca, ca, ca] must sign the transaction"},
        {on(proposal, alice), vote_data(1, 0), p + "weight == 0"},
        {on(proposal, bob), vote_data(1, 1), p + "vote_record_pda cannot hold a new record"},
        {on(nobody, alice), vote_data(1, 1), p + "proposal_pda not found"},
        {on(foreign, alice), vote_data(1, 1), p + "proposal_pda not owned by BOT_GOVERNANCE_PROGRAM"},
        {on(cut, alice), vote_data(1, 1), p + "bad GovernanceProposal: io error: unexpected end of file"},
        {on(passed, alice), vote_data(1, 1), p + "proposal is not ACTIVE"},
    };
    expect_errors(h, BOT_GOVERNANCE_PROGRAM, cases);
    h.slot = 111;
    EXPECT_TRUE(fails_with(vote(alice, 1, 1), p + "voting window has closed"));
}

TEST_F(Governance, FinalizeAndExecuteRefusals) {
    const auto foreign = repeated_id(0xD5), cut = repeated_id(0xD6), nobody = repeated_id(0x90),
               executed = repeated_id(0xD8);
    h.put(proposal, proposal_account(made(0)));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_governance_proposal(made(0))));
    auto cut_bytes = state::encode_governance_proposal(made(0));
    cut_bytes.pop_back();
    h.put(cut, record(BOT_GOVERNANCE_PROGRAM, cut_bytes));
    auto done = made(0);
    done.status = state::PROPOSAL_EXECUTED;
    h.put(executed, proposal_account(done));
    // Past both the voting end of 110 and the timelock end of 115, so no refusal below can be
    // explained by the clock.
    h.slot = 200;
    // Both instructions take a single proposal account and refuse it in the same words after their
    // own prefix. The texts part at the status check, where one demands ACTIVE and the other
    // PASSED, and an EXECUTED proposal satisfies neither.
    for (const auto& [name, tag] :
         {std::pair<std::string, uint8_t>{"FinalizeProposal", 2}, {"ExecuteProposal", 3}}) {
        const std::string p = name + ": ";
        const ErrorCase cases[] = {
            {{}, {tag}, p + "need [proposal_pda]"},
            {accounts({nobody}), {tag}, p + "proposal_pda not found"},
            {accounts({foreign}), {tag}, p + "proposal_pda not owned by BOT_GOVERNANCE_PROGRAM"},
            {accounts({cut}), {tag}, p + "bad GovernanceProposal: io error: unexpected end of file"},
            {accounts({executed}),
             {tag},
             p + (tag == 2 ? "proposal is not ACTIVE" : "proposal is not in PASSED status")},
        };
        expect_errors(h, BOT_GOVERNANCE_PROGRAM, cases);
    }
    // An ACTIVE proposal cannot be executed, even after its timelock.
    EXPECT_TRUE(fails_with(execute(), "ExecuteProposal: proposal is not in PASSED status"));
}

}  // namespace
}  // namespace vorn::vm::test
