// Agent-to-agent sessions: opening with the escrow, steps in order against the budget, streamed
// payments, settlement into the session's revenue pool, the refusals of each instruction and the
// attacks on the escrow and on the pool.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "state/a2a_records.h"
#include "state/revenue_records.h"

namespace vorn::vm::test {
namespace {

// The standing world: the initiator agent (0xA0, 5000 lamports) controlled by its owner Alice
// (0xA1, signing), the provider agent (0xB0, 100 lamports) controlled by its own key Bob (0xB1,
// signing), a revenue pool (0x9A) with earlier deposits, and Mallory (0xEE, signing) who controls
// neither agent.
struct A2A : ::testing::Test {
    const core::Pubkey initiator = repeated_id(0xA0), alice = repeated_id(0xA1), provider = repeated_id(0xB0),
                       bob = repeated_id(0xB1), pool = repeated_id(0x9A), bot = repeated_id(0xB7),
                       session_pda = repeated_id(0x5E), mallory = repeated_id(0xEE),
                       session_id = repeated_id(0x51), pipeline_ref = repeated_id(0x77),
                       commitment = repeated_id(0xC3);
    ProgramHarness h;

    void SetUp() override {
        h.put(initiator, agent_account(agent_record(alice, repeated_id(0xA7), 0, {}, 0), 5000));
        h.put(provider, agent_account(agent_record(bob, bob, 0, {}, 0), 100));
        // The pool's 700 lamports match the 700 in its record, so a settlement has to raise both
        // by the same amount.
        h.put(pool, pool_account(pool_state(700), 700));
        h.put(alice, account(10));
        h.put(bob, account(10));
        h.put(mallory, account(10));
        // Set directly rather than through h.signer, so signing is independent of being named in
        // an instruction. A test can name a key that did not sign by replacing this set; the
        // account keys themselves are added when a run first names them.
        h.signers = {alice, bob, mallory};
    }

    // The tests use 0 to 2, which gives ids 0x30 to 0x32, apart from the fixture's other ids. The
    // cast undoes the promotion to int in the sum.
    static core::Pubkey step_pda(uint8_t i) { return repeated_id(static_cast<uint8_t>(0x30 + i)); }
    // Total deposited and pending start out equal, as in a pool that has paid nothing out yet.
    state::RevenuePoolState pool_state(uint64_t deposited) const { return {bot, deposited, deposited, 1000}; }
    static core::Account pool_account(const state::RevenuePoolState& s, uint64_t lamports) {
        return record(REVENUE_DIST_PROGRAM, state::encode_revenue_pool_state(s), lamports);
    }

    // A session with a budget of 1000, opened at the harness's slot 42. Spent counts committed
    // steps and streamed payments together, and streamed is the part that has already left the
    // escrow. The steps are therefore owed spent minus streamed, and an open session normally
    // holds the budget minus streamed. With 600 spent and 100 streamed, the escrow holds 900, of
    // which 500 is owed to the pool and 400 goes back to the initiator.
    state::A2ASession session(uint64_t spent = 0, uint32_t steps = 0, uint64_t streamed = 0,
                              uint8_t status = state::A2A_SESSION_OPEN) const {
        return {session_id, initiator, provider, pool,         1000,    spent,
                steps,      status,    42,       pipeline_ref, streamed};
    }
    // The lamports are passed separately from the record, so a test can set up an escrow whose
    // balance does not agree with its counters.
    static core::Account session_account(const state::A2ASession& s, uint64_t lamports) {
        return record(A2A_PROGRAM, state::encode_a2a_session(s), lamports);
    }
    // The trailing 42 is the harness's slot, which the program has to copy into the record it
    // writes.
    state::A2AStepRecord step(uint32_t index, uint64_t cost, std::optional<core::Pubkey> proof = {}) const {
        return {session_id, index, provider, commitment, cost, proof, 42};
    }
    static core::Account step_account(const state::A2AStepRecord& s) {
        return record(A2A_PROGRAM, state::encode_a2a_step_record(s));
    }

    // Tag 0, session id (32 bytes), pipeline reference (32) and budget (8): 73 bytes, so the
    // 72-byte prefix used in the refusals is short by one.
    core::Bytes open_data(uint64_t budget) const {
        return cat(cat(cat({0}, key_bytes(session_id)), key_bytes(pipeline_ref)), u64_le(budget));
    }
    // Tag 1, session id (32 bytes), step index (4), commitment (32), cost (8) and the proof flag:
    // 78 bytes before any proof. Flag and proof are separate arguments so that a test can make
    // them disagree. A null id means the fixture's own session.
    core::Bytes step_data(uint32_t index, uint64_t cost, uint8_t flag = 0, const core::Bytes& proof = {},
                          const core::Pubkey* id = nullptr) const {
        core::Bytes d = cat(cat({1}, key_bytes(id ? *id : session_id)), u32_le(index));
        d = cat(cat(cat(d, key_bytes(commitment)), u64_le(cost)), {flag});
        return cat(d, proof);
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    // Turns keys into indexes and appends a key to h.keys on its first use, so the key list grows
    // over a test while earlier indexes stay valid.
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(A2A_PROGRAM, accounts(ks), std::move(data));
    }
    // The last account is the key claimed as authority. Naming it here does not make it sign; that
    // depends on h.signers.
    InstructionOutcome open(uint64_t budget, const core::Pubkey& signer) {
        return run({session_pda, initiator, provider, pool, signer}, open_data(budget));
    }
    // step_no picks the account that receives the record and index goes into the data. They are
    // separate so that a test can send a wrong index to a fresh account, as in commit(1, 0, 10).
    InstructionOutcome commit(uint8_t step_no, uint32_t index, uint64_t cost) {
        return run({step_pda(step_no), session_pda, bob}, step_data(index, cost));
    }
    // The default spells out Alice's id because a default argument cannot use the non-static
    // member alice.
    InstructionOutcome stream(uint64_t amount, const core::Pubkey& signer = repeated_id(0xA1)) {
        return run({session_pda, provider, signer}, cat({3}, u64_le(amount)));
    }
    // The instruction data is the tag alone: the amounts come from the session record and the
    // escrow balance, so the settler cannot choose them.
    InstructionOutcome settle(const core::Pubkey& signer, const core::Pubkey& pool_key) {
        return run({session_pda, initiator, pool_key, REVENUE_DIST_PROGRAM, signer}, {2});
    }
    // Sums the committed ledger. Writes of a run that was not passed to h.commit are not counted.
    uint64_t total_lamports() const {
        uint64_t total = 0;
        for (const auto& [k, a] : h.ledger.accounts) total += a.lamports;
        return total;
    }
};

// Tags 0 to 3 are open, commit, settle and stream, so 4 is the first value past them.
TEST_F(A2A, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "A2A: empty instruction data"));
    EXPECT_TRUE(fails_with(run({session_pda}, {4}), "A2A: unsupported instruction type 4"));
}

// Opening moves the budget from the initiator's account to the session's: 5000 becomes 4000 and
// the new account holds 1000. Provider and pool are named but must not be written, which
// wrote_exactly checks. The runs here are not committed, so each one starts again from a balance
// of 5000.
TEST_F(A2A, OpenSessionEscrowsTheBudget) {
    auto out = open(1000, alice);
    EXPECT_TRUE(wrote_exactly(
        out, {{initiator, agent_account(agent_record(alice, repeated_id(0xA7), 0, {}, 0), 4000)},
              {session_pda, session_account(session(), 1000)}}));
    EXPECT_TRUE(logged_exactly(out, {"[A2A] Session [51, 51, 51, 51] opened: [a0, a0, a0, a0]→[b0, b0, b0, "
                                     "b0] budget=1000"}));

    // The whole balance can be escrowed; one lamport more cannot.
    out = open(5000, alice);
    // ASSERT rather than EXPECT, because a failed run may have no such entry and the map's at
    // would then throw instead of reporting the error text.
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(initiator).lamports, 0u);
    EXPECT_TRUE(
        fails_with(open(5001, alice), "A2A OpenSession: initiator has insufficient balance (5000 < 5001)"));

    // An empty account keeps its rent epoch, nonce and executable flag; lamports of a signing
    // account join the escrow.
    core::Account empty = account(0, SYSTEM_PROGRAM, 9);
    empty.rent_epoch = 3;
    h.put(session_pda, empty);
    out = open(1000, alice);
    // The owner and data become those of a session, while the rent epoch and nonce set above have
    // to survive.
    core::Account expected = session_account(session(), 1000);
    expected.rent_epoch = 3;
    expected.nonce = 9;
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(session_pda), expected);
    h.put(session_pda, account(25));
    // The signature is what lets an account that already holds lamports be used: 25 + 1000 gives
    // 1025. The refusals below show the same 25 lamports being turned down when the account has
    // not signed.
    h.signers.push_back(session_pda);
    out = open(1000, alice);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(session_pda), session_account(session(), 1025));
}

// Each row is meant to break one rule, and the exact text shows which check answered. The first
// row has too few accounts and also too little data, so it fixes the account count as the earlier
// check.
TEST_F(A2A, OpenSessionRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               funded = repeated_id(0x04), taken = repeated_id(0x05);
    // A record with the right bytes in an account of another program speaks for nobody.
    h.put(foreign, agent_account(agent_record(mallory, mallory, 0, {}, 0), 5000, TOKEN_PROGRAM));
    // The owner is right but 96 zero bytes are too few for an agent record, so decoding has to
    // fail rather than yield a partly filled one.
    h.put(cut, record(AGENT_REGISTRY_PROGRAM, core::Bytes(96, 0), 5000));
    h.put(funded, account(25));
    // Zero lamports, but it already holds a session record, so opening over it would wipe that
    // session's counters.
    h.put(taken, session_account(session(), 0));
    const auto ok = open_data(1000);
    const std::string p = "A2A OpenSession: ";
    const ErrorCase cases[] = {
        {accounts({session_pda, initiator, provider, pool}), {0}, p + "need 5 accounts"},
        {accounts({session_pda, initiator, provider, pool, alice}), first(ok, 72), p + "ix.data too short"},
        {accounts({session_pda, initiator, provider, pool, alice}), open_data(0),
         p + "total_budget must be > 0"},
        {accounts({session_pda, missing, provider, pool, alice}), ok, p + "initiator_agent_pda not found"},
        {accounts({session_pda, foreign, provider, pool, mallory}), ok,
         p + "initiator_agent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({session_pda, cut, provider, pool, alice}), ok,
         p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({session_pda, initiator, provider, pool, bob}), ok, p + "unauthorized signer"},
        {accounts({session_pda, initiator, provider, pool, repeated_id(0xA7)}), ok,
         p + "unauthorized signer"},
        {accounts({taken, initiator, provider, pool, alice}), ok, p + "session_pda already exists"},
        {accounts({funded, initiator, provider, pool, alice}), ok,
         p + "session_pda " + core::key_prefix(funded) + " cannot hold a new record"},
    };
    expect_errors(h, A2A_PROGRAM, cases);
    // The controlling key that did not sign.
    h.signers = {bob};
    // Alice does control the initiator and is named as its signer, but Bob's is the one signature
    // present. Control and signature are both required.
    EXPECT_TRUE(fails_with(open(1000, alice), p + "unauthorized signer"));
    // An account index past the transaction's keys.
    EXPECT_TRUE(
        fails_with(h.run(A2A_PROGRAM, {0, 1, 2, 3, 200}, ok),
                   fmt::format("{}account index 200 out of bounds ({} account keys)", p, h.keys.size())));
}

// A commit charges the budget without moving lamports: spent rises from 0 to 300 and the step
// count to 1, while the escrow keeps its 1000 until a stream or the settlement pays it out.
TEST_F(A2A, CommitStepRecordsTheStepAndChargesTheBudget) {
    h.put(session_pda, session_account(session(), 1000));
    auto out = commit(0, 0, 300);
    EXPECT_TRUE(wrote_exactly(out, {{step_pda(0), step_account(step(0, 300))},
                                    {session_pda, session_account(session(300, 1), 1000)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[A2A] Step 0 committed on session [51, 51, 51, 51]: 300 lamports (total spent 300)"}));

    // A proof record follows presence byte 1; any other byte means none and needs no more data.
    const auto proof = repeated_id(0xD4);
    out = run({step_pda(0), session_pda, bob}, step_data(0, 300, 1, key_bytes(proof)));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(step_pda(0)), step_account(step(0, 300, proof)));
    // With a proof the record is session id 32, index 4, provider 32, commitment 32, cost 8,
    // presence byte 1, proof 32 and slot 8, which makes 149 bytes.
    EXPECT_EQ(out.writes.at(step_pda(0)).data.size(), 149u);
    out = run({step_pda(0), session_pda, bob}, step_data(0, 300, 2));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(step_pda(0)), step_account(step(0, 300)));
}

// The expected index is the session's step count, so steps can be neither skipped nor repeated.
// The successful steps are committed to the ledger here because each check depends on the totals
// left by the one before.
TEST_F(A2A, StepsInOrderUpToTheBudget) {
    h.put(session_pda, session_account(session(), 1000));
    EXPECT_TRUE(fails_with(commit(0, 1, 10), "A2A CommitStep: expected step_index 0 got 1"));
    h.commit(commit(0, 0, 600));
    EXPECT_TRUE(fails_with(commit(1, 0, 10), "A2A CommitStep: expected step_index 1 got 0"));
    // 600 + 401 is 1001, one over the budget; the 400 committed next lands exactly on it.
    EXPECT_TRUE(fails_with(commit(1, 1, 401),
                           "A2A CommitStep: step cost 401 would exceed budget (600 spent of 1000)"));
    h.commit(commit(1, 1, 400));  // exactly the budget
    EXPECT_TRUE(
        fails_with(commit(2, 2, 1), "A2A CommitStep: step cost 1 would exceed budget (1000 spent of 1000)"));
    h.commit(commit(2, 2, 0));  // a step of no cost still fits
    EXPECT_EQ(*state::decode_a2a_session(h.get(session_pda)->data), session(1000, 3));
    // The escrow still holds all 1000 lamports, since nothing was streamed, but they are owed for
    // the steps. The budget check, not the balance, has to stop this payment.
    EXPECT_TRUE(fails_with(stream(1), "A2A StreamPayment: amount exceeds remaining budget"));

    // A step account is written once, whichever session names it.
    const auto other = repeated_id(0x5F);
    // A second session needs its own id, and the instruction data has to carry it too; otherwise
    // the id mismatch would be reported instead of the occupied step account.
    state::A2ASession second = session();
    second.session_id = repeated_id(0x52);
    h.put(other, session_account(second, 1000));
    const auto id = repeated_id(0x52);
    EXPECT_TRUE(fails_with(run({step_pda(0), other, bob}, step_data(0, 1, 0, {}, &id)),
                           "A2A CommitStep: step_pda already exists (replay)"));
}

// The bad accounts are set up first and each row swaps one into an otherwise valid call. Most of
// the sessions differ from a good one in a single field, so the intended check is the one that
// answers.
TEST_F(A2A, CommitStepRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               settled = repeated_id(0x04), orphan = repeated_id(0x06), forged = repeated_id(0x07),
               broken = repeated_id(0x08), spent = repeated_id(0x09), funded = repeated_id(0x0A);
    h.put(session_pda, session_account(session(), 1000));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_a2a_session(session()), 1000));
    // An encoded session takes 197 bytes: four ids (128), budget and spent (16), step count (4),
    // status (1), slot (8), pipeline reference (32) and streamed (8). Keeping 196 drops just the
    // last byte.
    h.put(cut, record(A2A_PROGRAM, first(state::encode_a2a_session(session()), 196), 1000));
    h.put(settled, session_account(session(10, 1, 0, state::A2A_SESSION_SETTLED), 0));
    // Builds a sound session that points at another provider, so that the checks on the provider's
    // account are reached. Of the ids used below, 0x0B has no account, 0x0C has Bob's record under
    // another program and 0x0D has the right owner but too few bytes.
    auto with_provider = [&](const core::Pubkey& provider_key) {
        auto s = session();
        s.provider_agent_pda = provider_key;
        return session_account(s, 1000);
    };
    h.put(orphan, with_provider(repeated_id(0x0B)));
    h.put(forged, with_provider(repeated_id(0x0C)));
    h.put(repeated_id(0x0C), agent_account(agent_record(bob, bob, 0, {}, 0), 0, TOKEN_PROGRAM));
    h.put(broken, with_provider(repeated_id(0x0D)));
    h.put(repeated_id(0x0D), record(AGENT_REGISTRY_PROGRAM, core::Bytes(50, 0)));
    // Overflow needs something already spent: 1 + UINT64_MAX wraps to 0, whereas 0 + UINT64_MAX
    // would fit and fail as over budget instead.
    h.put(spent, session_account(session(1, 1), 1000));
    // The account is taken although the step sent with it, index 0, is the right next one. This
    // isolates the replay check from the order check.
    h.put(step_pda(1), step_account(step(0, 0)));
    // Holds lamports but no record and has not signed, so it is refused with a different text from
    // an account that already has a step.
    h.put(funded, account(5));
    const auto ok = step_data(0, 300);
    const auto other_id = repeated_id(0x52);
    const std::string p = "A2A CommitStep: ";
    // The settled row sends index 1 at cost 0, which would be the right next step, so that the
    // closed status is the sole reason to refuse. The two proof rows set the presence byte and
    // then supply 0 and 31 of the 32 bytes.
    const ErrorCase cases[] = {
        {accounts({step_pda(0), session_pda}), ok, p + "need [step_pda, session_pda, provider_signer_key]"},
        {accounts({step_pda(0), session_pda, bob}), first(ok, 77), p + "ix.data too short"},
        {accounts({step_pda(0), session_pda, bob}), step_data(0, 300, 1), p + "proof_record_pda truncated"},
        {accounts({step_pda(0), session_pda, bob}), step_data(0, 300, 1, core::Bytes(31, 0xD4)),
         p + "proof_record_pda truncated"},
        {accounts({step_pda(0), missing, bob}), ok, p + "session_pda not found"},
        {accounts({step_pda(0), foreign, bob}), ok, p + "session_pda not owned by A2A_PROGRAM"},
        {accounts({step_pda(0), cut, bob}), ok, p + "bad A2ASession: io error: unexpected end of file"},
        {accounts({step_pda(0), settled, bob}), step_data(1, 0), p + "session is not open"},
        {accounts({step_pda(0), session_pda, bob}), step_data(0, 300, 0, {}, &other_id),
         p + "session_id mismatch"},
        {accounts({step_pda(0), orphan, bob}), ok, p + "provider_agent not found"},
        {accounts({step_pda(0), forged, bob}), ok, p + "provider_agent not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({step_pda(0), broken, bob}), ok,
         p + "bad provider AgentAccountState: io error: unexpected end of file"},
        {accounts({step_pda(0), session_pda, alice}), ok, p + "unauthorized provider signer"},
        {accounts({step_pda(0), session_pda, bob}), step_data(0, 1001),
         p + "step cost 1001 would exceed budget (0 spent of 1000)"},
        {accounts({step_pda(0), spent, bob}), step_data(1, UINT64_MAX), p + "spent_lamports overflow"},
        {accounts({step_pda(1), session_pda, bob}), ok, p + "step_pda already exists (replay)"},
        {accounts({funded, session_pda, bob}), ok,
         p + "step_pda " + core::key_prefix(funded) + " cannot hold a new record"},
    };
    expect_errors(h, A2A_PROGRAM, cases);
    h.signers = {alice};
    // Bob is the right provider key but is missing from the signers.
    EXPECT_TRUE(fails_with(commit(0, 0, 300), p + "unauthorized provider signer"));
}

// A payment moves lamports at once and is recorded twice, in spent and in streamed. Paying 200
// takes the provider from 100 to 300 and the escrow from 1000 to 800, while spent goes from 300 to
// 500.
TEST_F(A2A, StreamPaymentPaysTheProviderOutOfTheEscrow) {
    h.put(session_pda, session_account(session(300, 1), 1000));
    auto out = stream(200);
    EXPECT_TRUE(wrote_exactly(out, {{provider, agent_account(agent_record(bob, bob, 0, {}, 0), 300)},
                                    {session_pda, session_account(session(500, 1, 200), 800)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[A2A] Stream payment 200 lamports to provider [b0, b0, b0, b0] (session [51, 51, 51, 51])"}));
    // The whole remaining budget.
    out = stream(700);
    ASSERT_TRUE(out.status) << out.error();
    // 300 + 700 uses up the budget, and the 300 lamports left in the escrow are exactly what the
    // committed step is still owed.
    EXPECT_EQ(out.writes.at(session_pda), session_account(session(1000, 1, 700), 300));
}

// Many rows mirror the commit refusals, but here the authority is the initiator, so the altered
// sessions point at other initiators.
TEST_F(A2A, StreamPaymentRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               settled = repeated_id(0x04), orphan = repeated_id(0x06), broken = repeated_id(0x08),
               full = repeated_id(0x09), drained = repeated_id(0x0A), gone = repeated_id(0x0B);
    h.put(session_pda, session_account(session(), 1000));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_a2a_session(session()), 1000));
    h.put(cut, record(A2A_PROGRAM, first(state::encode_a2a_session(session()), 100), 1000));
    h.put(settled, session_account(session(10, 1, 0, state::A2A_SESSION_SETTLED), 0));
    auto with_initiator = [&](const core::Pubkey& initiator_key) {
        auto s = session();
        s.initiator_agent_pda = initiator_key;
        return session_account(s, 1000);
    };
    h.put(orphan, with_initiator(repeated_id(0x0C)));
    h.put(broken, with_initiator(repeated_id(0x0D)));
    h.put(repeated_id(0x0D), record(AGENT_REGISTRY_PROGRAM, core::Bytes(50, 0)));
    h.put(full, session_account(session(1, 1), 1000));
    // The budget allows 1000 but the account holds 99, so a payment of 100 passes the budget check
    // and has to be caught by the balance check.
    h.put(drained, session_account(session(), 99));
    auto without_provider = session();
    // The session names the absent account as its provider, so the row that passes gone gets past
    // the mismatch check and fails on the missing account.
    without_provider.provider_agent_pda = gone;
    h.put(repeated_id(0x0E), session_account(without_provider, 1000));
    const auto pay = [](uint64_t amount) { return cat({3}, u64_le(amount)); };
    const std::string p = "A2A StreamPayment: ";
    // Bob signs and controls the provider, yet his row is refused: the side being paid cannot
    // release the payment itself.
    const ErrorCase cases[] = {
        {accounts({session_pda, provider}), pay(1),
         p + "need [session_pda, provider_agent_pda, initiator_signer_key]"},
        {accounts({session_pda, provider, alice}), first(pay(1), 8), p + "ix.data too short"},
        {accounts({session_pda, provider, alice}), pay(0), p + "amount must be > 0"},
        {accounts({missing, provider, alice}), pay(1), p + "session_pda not found"},
        {accounts({foreign, provider, alice}), pay(1), p + "session_pda not owned by A2A_PROGRAM"},
        {accounts({cut, provider, alice}), pay(1), p + "bad A2ASession: io error: unexpected end of file"},
        {accounts({settled, provider, alice}), pay(1), p + "session is not open"},
        {accounts({session_pda, mallory, alice}), pay(1), p + "provider_agent_pda mismatch"},
        {accounts({orphan, provider, alice}), pay(1), p + "initiator agent not found"},
        {accounts({broken, provider, alice}), pay(1),
         p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({session_pda, provider, bob}), pay(1), p + "only initiator can stream-pay"},
        {accounts({full, provider, alice}), pay(UINT64_MAX), p + "overflow"},
        {accounts({session_pda, provider, alice}), pay(1001), p + "amount exceeds remaining budget"},
        {accounts({drained, provider, alice}), pay(100), p + "insufficient escrow lamports"},
        {accounts({repeated_id(0x0E), gone, alice}), pay(1), p + "provider agent account missing"},
    };
    // All rows run with Alice, Bob and Mallory signing, so the set is narrowed afterwards to test
    // Alice's missing signature.
    expect_errors(h, A2A_PROGRAM, cases);
    h.signers = {bob};
    EXPECT_TRUE(fails_with(stream(1), p + "only initiator can stream-pay"));
}

// Two steps of no cost satisfy the rule that a step must exist, and the pool is owed 0. All 1000
// return to the initiator (5000 to 6000), and the pool must not appear among the writes. The
// session stays on the ledger as a settled record with no lamports.
TEST_F(A2A, SettleWithZeroCostStepsRefundsTheWholeEscrow) {
    h.put(session_pda, session_account(session(0, 2), 1000));
    auto out = settle(alice, pool);
    EXPECT_TRUE(wrote_exactly(
        out, {{initiator, agent_account(agent_record(alice, repeated_id(0xA7), 0, {}, 0), 6000)},
              {session_pda, session_account(session(0, 2, 0, state::A2A_SESSION_SETTLED), 0)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[A2A] Pipeline settled: session [51, 51, 51, 51] 2 steps 0 lamports → pool, 1000 refunded"}));
}

TEST_F(A2A, SettlePaysTheCommittedStepsIntoThePoolAndRefundsTheRest) {
    // Steps of 500 in all and a streamed 100: the escrow holds 900; the pool is owed 500.
    h.put(session_pda, session_account(session(600, 2, 100), 900));
    auto out = settle(bob, pool);  // the provider may settle as well
    // The pool's lamports, total deposited and pending all rise by the same 500, from 700 to 1200.
    // The initiator gets the other 400 of the escrow's 900.
    auto credited = pool_state(700);
    credited.total_deposited = 1200;
    credited.pending_lamports = 1200;
    EXPECT_TRUE(wrote_exactly(
        out, {{pool, pool_account(credited, 1200)},
              {initiator, agent_account(agent_record(alice, repeated_id(0xA7), 0, {}, 0), 5400)},
              {session_pda, session_account(session(600, 2, 100, state::A2A_SESSION_SETTLED), 0)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[A2A] Pipeline settled: session [51, 51, 51, 51] 2 steps 500 lamports → pool, 400 refunded"}));

    // An escrow that holds exactly what the pool is owed refunds nothing and reads no initiator.
    h.put(session_pda, session_account(session(500, 1), 500));
    // Bob settles here because his authority comes from the provider's record, which is still
    // present.
    h.ledger.accounts.erase(initiator);
    out = settle(bob, pool);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_FALSE(out.writes.contains(initiator));
    EXPECT_EQ(out.writes.at(session_pda).lamports, 0u);
}

// Settlement is held to what the session recorded at opening: initiator, pool and payment program
// are each replaced in turn by something else and refused.
TEST_F(A2A, SettlePipelineRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               settled = repeated_id(0x04), fresh = repeated_id(0x05), no_pool = repeated_id(0x06),
               other_pool = repeated_id(0x9B);
    h.put(session_pda, session_account(session(300, 1), 1000));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_a2a_session(session(300, 1)), 1000));
    // 188 bytes end one short of the pipeline reference, so the streamed counter after it is
    // missing as well.
    h.put(cut, record(A2A_PROGRAM, first(state::encode_a2a_session(session(300, 1)), 188), 1000));
    h.put(settled, session_account(session(300, 1, 0, state::A2A_SESSION_SETTLED), 0));
    // Has the whole escrow but a step count of 0, which blocks settlement for either side.
    h.put(fresh, session_account(session(), 1000));
    auto s = session(300, 1);
    // The session itself names this account as its pool, so the identity check passes and the
    // check on the pool's owner is the one that answers.
    s.linked_account = no_pool;
    h.put(no_pool, account(0));
    h.put(repeated_id(0x07), session_account(s, 1000));
    // A real revenue pool with the right owner, so the row that uses it can fail only for not
    // being the session's.
    h.put(other_pool, pool_account(pool_state(0), 0));
    const std::string p = "A2A SettlePipeline: ";
    auto acc = [&](const core::Pubkey& sess, const core::Pubkey& init, const core::Pubkey& pl,
                   const core::Pubkey& program, const core::Pubkey& signer) {
        return accounts({sess, init, pl, program, signer});
    };
    const auto R = REVENUE_DIST_PROGRAM;
    const ErrorCase cases[] = {
        {accounts({session_pda, initiator, pool, R}), {2}, p + "need 5 accounts"},
        {acc(missing, initiator, pool, R, alice), {2}, p + "session_pda not found"},
        {acc(foreign, initiator, pool, R, alice), {2}, p + "session_pda not owned by A2A_PROGRAM"},
        {acc(cut, initiator, pool, R, alice), {2}, p + "bad A2ASession: io error: unexpected end of file"},
        {acc(settled, initiator, pool, R, alice), {2}, p + "session is not open"},
        {acc(fresh, initiator, pool, R, alice), {2}, p + "no steps committed yet"},
        {acc(session_pda, initiator, pool, R, mallory), {2}, p + "unauthorized signer"},
        {acc(session_pda, mallory, pool, R, alice),
         {2},
         p + "initiator_account is not the session's initiator agent"},
        {acc(session_pda, initiator, other_pool, R, alice),
         {2},
         p + "revenue_pool_pda is not the session's revenue pool"},
        {acc(session_pda, initiator, pool, A2A_PROGRAM, alice),
         {2},
         p + "payment_program is not REVENUE_DIST_PROGRAM"},
        {acc(repeated_id(0x07), initiator, no_pool, R, alice),
         {2},
         p + "revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
    };
    expect_errors(h, A2A_PROGRAM, cases);
    // Alice is still named as the settler, but the one signature present is Mallory's.
    h.signers = {mallory};
    EXPECT_TRUE(fails_with(settle(alice, pool), p + "unauthorized signer"));
}

// The pool is the one named at opening: a settler who names a pool of their own (a real revenue
// pool, of another bot) is refused, and the session's pool is paid in full.
TEST_F(A2A, SettlementCannotBeRedirectedToAnotherPool) {
    const auto mine = repeated_id(0x9B);
    h.put(mine, pool_account(pool_state(0), 0));
    h.put(session_pda, session_account(session(300, 1), 1000));
    EXPECT_TRUE(fails_with(settle(bob, mine),
                           "A2A SettlePipeline: revenue_pool_pda is not the session's revenue pool"));
    // The initiator's side is bound in the same way as the provider's.
    EXPECT_TRUE(fails_with(settle(alice, mine),
                           "A2A SettlePipeline: revenue_pool_pda is not the session's revenue pool"));
    auto out = settle(bob, pool);
    ASSERT_TRUE(out.status) << out.error();
    // The one step's 300 on top of the pool's earlier 700.
    EXPECT_EQ(out.writes.at(pool).lamports, 1000u);
    EXPECT_FALSE(out.writes.contains(mine));
}

// What was streamed to the provider is not charged again at settlement: a budget streamed in full
// settles with nothing to the pool.
TEST_F(A2A, StreamedLamportsAreNotChargedTwice) {
    // The step of no cost is needed because a session without steps cannot be settled.
    h.put(session_pda, session_account(session(0, 1), 1000));
    h.commit(stream(1000));
    // Spent and streamed are both 1000, so the pool is owed 0, and the empty escrow has nothing to
    // refund. Charging spent alone would ask for 1000 lamports that have already gone to the
    // provider.
    auto out = settle(alice, pool);
    EXPECT_TRUE(wrote_exactly(
        out, {{session_pda, session_account(session(1000, 1, 1000, state::A2A_SESSION_SETTLED), 0)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[A2A] Pipeline settled: session [51, 51, 51, 51] 1 steps 0 lamports → pool, 0 refunded"}));
}

// A session opened with its own account as the provider's: a streamed payment credits the escrow
// and debits it again, from the balance it has then, so no lamport is made.
TEST_F(A2A, EscrowNamedAsTheProviderConservesLamports) {
    h.commit(run({session_pda, initiator, session_pda, pool, alice}, open_data(1000)));
    // Taken after the opening is committed, so the comparison covers the streamed payment alone.
    const uint64_t before = total_lamports();
    auto out = run({session_pda, session_pda, alice}, cat({3}, u64_le(400)));
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    EXPECT_EQ(total_lamports(), before);
    // The credit makes 1400 and the debit brings it back to 1000. A debit worked out from the
    // balance before the credit would leave 600.
    EXPECT_EQ(h.get(session_pda)->lamports, 1000u);
}

// A record owned by another program that names Mallory as the provider's key does not let her
// settle, commit or stream for the agent it imitates.
TEST_F(A2A, ForgedAgentRecordsAuthoriseNobody) {
    const auto forged = repeated_id(0xF0);
    h.put(forged, agent_account(agent_record(mallory, mallory, 0, {}, 0), 0, TOKEN_PROGRAM));
    // One step is already committed, so settlement gets past the step check and the commit below
    // has to send index 1.
    auto s = session(300, 1);
    s.provider_agent_pda = forged;
    h.put(session_pda, session_account(s, 1000));
    // Settlement reports an ordinary unauthorized signer here, while committing and streaming name
    // the wrong owner of the record.
    EXPECT_TRUE(fails_with(settle(mallory, pool), "A2A SettlePipeline: unauthorized signer"));
    EXPECT_TRUE(fails_with(run({step_pda(0), session_pda, mallory}, step_data(1, 1)),
                           "A2A CommitStep: provider_agent not owned by AGENT_REGISTRY_PROGRAM"));
    // The real provider is put back so that the forged initiator is the one thing wrong when
    // Mallory tries to stream.
    s.provider_agent_pda = provider;
    s.initiator_agent_pda = forged;
    h.put(session_pda, session_account(s, 1000));
    EXPECT_TRUE(fails_with(stream(1, mallory),
                           "A2A StreamPayment: initiator agent not owned by AGENT_REGISTRY_PROGRAM"));
}

// Runs the whole sequence through the ledger, each instruction seeing the writes of those before
// it. A streamed payment uses budget but is not a step, so the commit after it still carries index
// 1. Spent ends at 250 + 150 + 100 = 500, which leaves 500 and makes a cost of 501 one too many.
TEST_F(A2A, AFullSessionSettlesWithLamportsConserved) {
    const uint64_t before = total_lamports();
    h.commit(open(1000, alice));
    h.commit(commit(0, 0, 250));
    h.commit(stream(150));
    h.commit(commit(1, 1, 100));
    EXPECT_TRUE(fails_with(commit(2, 2, 501),
                           "A2A CommitStep: step cost 501 would exceed budget (500 spent of 1000)"));
    // The escrow holds 1000 - 150 = 850. The pool is owed 500 - 150 = 350, and the remaining 500
    // go back to the initiator.
    h.commit(settle(alice, pool));
    EXPECT_EQ(total_lamports(), before);
    EXPECT_EQ(h.get(initiator)->lamports, 5000u - 1000 + 500);
    EXPECT_EQ(h.get(provider)->lamports, 100u + 150);
    EXPECT_EQ(h.get(pool)->lamports, 700u + 350);
    EXPECT_EQ(h.get(session_pda)->lamports, 0u);
    EXPECT_EQ(*state::decode_a2a_session(h.get(session_pda)->data),
              session(500, 2, 150, state::A2A_SESSION_SETTLED));
    // The record outlives the settlement, and its status closes all three instructions. The last
    // commit uses the right next index at no cost, so neither order nor budget could be what
    // refuses it.
    EXPECT_TRUE(fails_with(settle(alice, pool), "A2A SettlePipeline: session is not open"));
    EXPECT_TRUE(fails_with(stream(1), "A2A StreamPayment: session is not open"));
    EXPECT_TRUE(fails_with(commit(2, 2, 0), "A2A CommitStep: session is not open"));
}

}  // namespace
}  // namespace vorn::vm::test
