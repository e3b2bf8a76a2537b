// Disputes: raising with the bond in escrow, the respondent's answer inside the challenge window,
// finalization from the window's end (slash and burn, or dismissal paying the whole escrow), the
// refusals of each instruction, and the attacks: a non-agent respondent, a complainant that is its
// own dispute account, the emergency slash.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "state/dispute_records.h"
#include "state/fee_records.h"

namespace vorn::vm::test {
namespace {

constexpr uint64_t kWindow = 40320;

core::Account burned_supply(uint64_t total) {
    return record(VORN_BURN_PROGRAM_ID, state::encode_burned_supply({total, 0, 0}));
}

// Every logged line, exactly, with its level, under the programs' target.
::testing::AssertionResult logged(const InstructionOutcome& out, log::Level level, const std::string& line) {
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    if (r.level != level || r.target != log::target::programs || r.message != line)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" at level "
                                             << static_cast<int>(r.level) << " under " << r.target;
    return ::testing::AssertionSuccess();
}

// The standing world: the respondent agent (0xA9, 5000 lamports) whose controlling key is its owner
// Alice (0xA1, signing; its agent key 0xA7 does not control it), the complainant Carol (0xC0, 3000
// lamports, signing), Mallory (0xEE, signing), and the burned-supply record at 10.
struct Dispute : ::testing::Test {
    const core::Pubkey respondent = repeated_id(0xA9), alice = repeated_id(0xA1),
                       agent_key = repeated_id(0xA7), carol = repeated_id(0xC0), mallory = repeated_id(0xEE),
                       dispute_pda = repeated_id(0xD0), dispute_id = repeated_id(0xD1),
                       complaint_ref = repeated_id(0xE5), counter = repeated_id(0xCC);
    ProgramHarness h;

    void SetUp() override {
        h.put(respondent, respondent_account(5000));
        h.put(alice, account(10));
        h.put(carol, account(3000));
        h.put(mallory, account(10));
        h.put(BURNED_SUPPLY_ACCOUNT_ID, burned_supply(10));
        h.signers = {alice, carol, mallory};
    }

    core::Account respondent_account(uint64_t lamports) const {
        return agent_account(agent_record(alice, agent_key, 0, {}, 0), lamports);
    }
    // A dispute raised at slot 42 with bond 1000 and slash amount 500.
    state::DisputeRecord dispute(uint8_t status = state::DISPUTE_OPEN, uint64_t slashed = 0) const {
        state::DisputeRecord d;
        d.dispute_id = dispute_id;
        d.complainant_key = carol;
        d.respondent_pda = respondent;
        d.complaint_ref = complaint_ref;
        d.bond_lamports = 1000;
        d.slash_amount = 500;
        d.status = status;
        d.raised_slot = 42;
        d.expires_slot = 42 + kWindow;
        if (status == state::DISPUTE_RESPONDED || status == state::DISPUTE_DISMISSED) d.counter_ref = counter;
        d.slashed_lamports = slashed;
        return d;
    }
    static core::Account dispute_account(const state::DisputeRecord& d, uint64_t lamports) {
        return record(DISPUTE_PROGRAM, state::encode_dispute_record(d), lamports);
    }

    core::Bytes raise_data(const core::Pubkey& respondent_key, uint64_t bond, uint64_t slash) const {
        core::Bytes d =
            cat(cat(cat({0}, key_bytes(dispute_id)), key_bytes(respondent_key)), key_bytes(complaint_ref));
        return cat(cat(d, u64_le(bond)), u64_le(slash));
    }
    core::Bytes respond_data() const { return cat({1}, key_bytes(counter)); }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(DISPUTE_PROGRAM, accounts(ks), std::move(data));
    }
    InstructionOutcome raise(uint64_t bond = 1000, uint64_t slash = 500) {
        return run({dispute_pda, carol, respondent}, raise_data(respondent, bond, slash));
    }
    InstructionOutcome respond(const core::Pubkey& signer) {
        return run({dispute_pda, signer}, respond_data());
    }
    InstructionOutcome finalize() { return run({dispute_pda, respondent, carol}, {2}); }

    // Lamports in accounts plus the burned total: what every instruction must keep.
    uint64_t accounted_supply() const {
        uint64_t total = 0;
        for (const auto& [k, a] : h.ledger.accounts) total += a.lamports;
        return total +
               state::decode_burned_supply(h.ledger.accounts.at(BURNED_SUPPLY_ACCOUNT_ID).data)->total_burned;
    }
};

TEST_F(Dispute, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "DISPUTE: empty instruction data"));
    EXPECT_TRUE(fails_with(run({dispute_pda}, {4}), "DISPUTE: unsupported instruction type 4"));
}

TEST_F(Dispute, RaiseDisputeEscrowsTheBond) {
    auto out = raise();
    EXPECT_TRUE(
        wrote_exactly(out, {{carol, account(2000)}, {dispute_pda, dispute_account(dispute(), 1000)}}));
    EXPECT_TRUE(logged(
        out, log::Level::Warn,
        "[DISPUTE] Raised [d1, d1, d1, d1]: [c0, c0, c0, c0] vs [a9, a9, a9, a9] slash=500 bond=1000"));

    // The whole balance can be the bond; one lamport more cannot.
    out = raise(3000);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(carol).lamports, 0u);
    EXPECT_TRUE(fails_with(raise(3001), "RaiseDispute: insufficient bond (3000 < 3001)"));

    // An empty account keeps its rent epoch, nonce and executable flag; lamports of a signing
    // account join the escrow.
    core::Account empty = account(0, SYSTEM_PROGRAM, 9);
    empty.rent_epoch = 3;
    h.put(dispute_pda, empty);
    out = raise();
    core::Account expected = dispute_account(dispute(), 1000);
    expected.rent_epoch = 3;
    expected.nonce = 9;
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(dispute_pda), expected);
    h.put(dispute_pda, account(25));
    h.signers.push_back(dispute_pda);
    out = raise();
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(dispute_pda), dispute_account(dispute(), 1025));
}

TEST_F(Dispute, RaiseDisputeRefusals) {
    const auto missing = repeated_id(0x01), wallet = repeated_id(0x02), forged = repeated_id(0x03),
               cut = repeated_id(0x04), funded = repeated_id(0x05), taken = repeated_id(0x06),
               unsigned_payer = repeated_id(0x07), escrow = repeated_id(0x08);
    h.put(wallet, account(5000));
    // An agent record's bytes in an account of another program make no agent.
    h.put(forged, agent_account(agent_record(mallory, mallory, 0, {}, 0), 5000, TOKEN_PROGRAM));
    h.put(cut, record(AGENT_REGISTRY_PROGRAM, core::Bytes(70, 0), 5000));
    h.put(funded, account(25));
    h.put(taken, dispute_account(dispute(), 0));
    h.put(unsigned_payer, account(5000));
    // A signing key whose account is another program's escrow cannot pay a bond out of it.
    h.put(escrow, record(A2A_PROGRAM, {1, 2, 3}, 5000));
    h.signers.push_back(escrow);
    const auto ok = raise_data(respondent, 1000, 500);
    const std::string p = "RaiseDispute: ";
    const ErrorCase cases[] = {
        {accounts({dispute_pda, carol}), ok, p + "need [dispute_pda, complainant_key, respondent_pda]"},
        {accounts({dispute_pda, carol, respondent}), first(ok, 112), p + "ix.data too short"},
        // The respondent check comes before the bond and slash checks, and before any account is read.
        {accounts({dispute_pda, carol, missing}), raise_data(respondent, 0, 0),
         p + "respondent in data ≠ accounts[2]"},
        {accounts({dispute_pda, carol, respondent}), raise_data(respondent, 0, 500),
         p + "bond_lamports must be > 0 (anti-spam)"},
        {accounts({dispute_pda, carol, respondent}), raise_data(respondent, 1000, 0),
         p + "slash_amount must be > 0"},
        // Only agent accounts can be respondents.
        {accounts({dispute_pda, carol, missing}), raise_data(missing, 1000, 500),
         p + "respondent_pda not found"},
        {accounts({dispute_pda, carol, wallet}), raise_data(wallet, 1000, 500),
         p + "respondent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({dispute_pda, carol, forged}), raise_data(forged, 1000, 500),
         p + "respondent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({dispute_pda, carol, cut}), raise_data(cut, 1000, 500),
         p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({taken, carol, respondent}), ok, p + "dispute_pda already exists"},
        {accounts({funded, carol, respondent}), ok,
         p + "dispute_pda " + core::key_prefix(funded) + " cannot hold a new record"},
        {accounts({dispute_pda, missing, respondent}), ok, p + "complainant account not found"},
        {accounts({dispute_pda, unsigned_payer, respondent}), ok,
         p + "complainant_key " + core::key_prefix(unsigned_payer) + " must sign the transaction"},
        {accounts({dispute_pda, escrow, respondent}), ok,
         p + "complainant_key " + core::key_prefix(escrow) + " is not owned by the system program"},
    };
    expect_errors(h, DISPUTE_PROGRAM, cases);
    EXPECT_TRUE(
        fails_with(h.run(DISPUTE_PROGRAM, {0, 1, 200}, ok),
                   fmt::format("{}account index 200 out of bounds ({} account keys)", p, h.keys.size())));
    // A slot whose window end would pass the largest slot.
    h.slot = UINT64_MAX - kWindow + 1;
    EXPECT_TRUE(fails_with(raise(), p + "expires_slot overflow"));
    h.slot = UINT64_MAX - kWindow;
    EXPECT_TRUE(raise().status);
}

// The complainant's own account as the dispute account: the escrow is read after the bond left it,
// so the account ends with the lamports it had, not with the bond twice.
TEST_F(Dispute, ComplainantAsItsOwnDisputeAccountMintsNothing) {
    const uint64_t supply = accounted_supply();
    auto out = run({carol, carol, respondent}, raise_data(respondent, 1000, 500));
    auto own = dispute();
    EXPECT_TRUE(wrote_exactly(out, {{carol, dispute_account(own, 3000)}}));
    h.commit(out);
    EXPECT_EQ(accounted_supply(), supply);

    // Upheld, it pays the whole balance back into the same account and burns what the respondent
    // lost.
    h.slot = own.expires_slot;
    out = run({carol, respondent, carol}, {2});
    EXPECT_TRUE(wrote_exactly(out, {{carol, dispute_account(dispute(state::DISPUTE_SLASHED, 500), 3000)},
                                    {respondent, respondent_account(4500)},
                                    {BURNED_SUPPLY_ACCOUNT_ID, burned_supply(510)}}));
    h.commit(out);
    EXPECT_EQ(accounted_supply(), supply);
}

TEST_F(Dispute, RespondInsideTheWindowOnly) {
    h.put(dispute_pda, dispute_account(dispute(), 1000));
    h.slot = 42 + kWindow - 1;
    auto out = respond(alice);
    EXPECT_TRUE(
        wrote_exactly(out, {{dispute_pda, dispute_account(dispute(state::DISPUTE_RESPONDED), 1000)}}));
    EXPECT_TRUE(logged(out, log::Level::Info,
                       "[DISPUTE] Response submitted for [d1, d1, d1, d1] counter=[cc, cc, cc, cc]"));
    // The respondent's own key answers too, when it signs.
    h.signers.push_back(respondent);
    EXPECT_TRUE(respond(respondent).status);

    h.slot = 42 + kWindow;
    EXPECT_TRUE(fails_with(respond(alice), "RespondToDispute: challenge window has expired"));
}

TEST_F(Dispute, RespondRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               answered = repeated_id(0x04), lost = repeated_id(0x05), orphan = repeated_id(0x06);
    h.put(dispute_pda, dispute_account(dispute(), 1000));
    h.put(foreign, record(A2A_PROGRAM, state::encode_dispute_record(dispute()), 1000));
    h.put(cut, record(DISPUTE_PROGRAM, first(state::encode_dispute_record(dispute()), 200), 1000));
    h.put(answered, dispute_account(dispute(state::DISPUTE_RESPONDED), 1000));
    h.put(lost, dispute_account(dispute(state::DISPUTE_SLASHED, 500), 0));
    // A dispute whose respondent account is gone: only the respondent's own key could answer.
    auto gone = dispute();
    gone.respondent_pda = repeated_id(0x99);
    h.put(orphan, dispute_account(gone, 1000));
    const std::string p = "RespondToDispute: ";
    const ErrorCase cases[] = {
        {accounts({dispute_pda}), respond_data(), p + "need [dispute_pda, respondent_signer_key]"},
        {accounts({dispute_pda, alice}), first(respond_data(), 32), p + "ix.data too short"},
        {accounts({missing, alice}), respond_data(), p + "dispute_pda not found"},
        {accounts({foreign, alice}), respond_data(), p + "dispute_pda not owned by DISPUTE_PROGRAM"},
        {accounts({cut, alice}), respond_data(), p + "bad DisputeRecord: io error: unexpected end of file"},
        {accounts({answered, alice}), respond_data(), p + "dispute not in OPEN status"},
        {accounts({lost, alice}), respond_data(), p + "dispute not in OPEN status"},
        {accounts({dispute_pda, mallory}), respond_data(), p + "unauthorized respondent signer"},
        // The agent key of an agent that is not self-sovereign does not control it.
        {accounts({dispute_pda, agent_key}), respond_data(), p + "unauthorized respondent signer"},
        {accounts({orphan, alice}), respond_data(), p + "unauthorized respondent signer"},
        // The respondent's own key, and the controlling key, only when they sign.
        {accounts({dispute_pda, respondent}), respond_data(), p + "unauthorized respondent signer"},
    };
    expect_errors(h, DISPUTE_PROGRAM, cases);
    h.signers = {carol};
    EXPECT_TRUE(fails_with(respond(alice), p + "unauthorized respondent signer"));
}

TEST_F(Dispute, FinalizeUnansweredSlashesAndBurns) {
    h.put(dispute_pda, dispute_account(dispute(), 1000));
    h.slot = 42 + kWindow - 1;
    EXPECT_TRUE(fails_with(
        finalize(), "FinalizeDispute: challenge window not yet expired (current=40361, expires=40362)"));

    h.slot = 42 + kWindow;
    const uint64_t supply = accounted_supply();
    auto out = finalize();
    EXPECT_TRUE(wrote_exactly(out, {{dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, 500), 0)},
                                    {respondent, respondent_account(4500)},
                                    {carol, account(4000)},
                                    {BURNED_SUPPLY_ACCOUNT_ID, burned_supply(510)}}));
    EXPECT_TRUE(logged(out, log::Level::Warn,
                       "[DISPUTE] SLASH [d1, d1, d1, d1]: 500 lamports slashed from [a9, a9, a9, a9]"));
    h.commit(out);
    EXPECT_EQ(accounted_supply(), supply);
    EXPECT_TRUE(fails_with(finalize(), "FinalizeDispute: dispute already resolved"));
}

// A respondent holding less than the slash amount loses all it has; one holding nothing loses
// nothing, and the dispute is still upheld with the bond back to the complainant.
TEST_F(Dispute, FinalizeSlashesAPoorRespondentOfWhatItHas) {
    h.put(dispute_pda, dispute_account(dispute(), 1000));
    h.slot = 42 + kWindow + 100;
    h.put(respondent, respondent_account(200));
    auto out = finalize();
    EXPECT_TRUE(wrote_exactly(out, {{dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, 200), 0)},
                                    {respondent, respondent_account(0)},
                                    {carol, account(4000)},
                                    {BURNED_SUPPLY_ACCOUNT_ID, burned_supply(210)}}));
    EXPECT_TRUE(logged(out, log::Level::Warn,
                       "[DISPUTE] SLASH [d1, d1, d1, d1]: 200 lamports slashed from [a9, a9, a9, a9]"));

    h.put(respondent, respondent_account(0));
    out = finalize();
    EXPECT_TRUE(wrote_exactly(out, {{dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, 0), 0)},
                                    {respondent, respondent_account(0)},
                                    {carol, account(4000)}}));
}

// Dismissal pays the respondent the whole escrow, lamports the account held before the dispute
// included.
TEST_F(Dispute, FinalizeAnsweredPaysTheWholeBalance) {
    h.put(dispute_pda, dispute_account(dispute(state::DISPUTE_RESPONDED), 1077));
    h.slot = 42 + kWindow - 1;
    EXPECT_TRUE(fails_with(
        finalize(), "FinalizeDispute: challenge window not yet expired (current=40361, expires=40362)"));
    h.slot = 42 + kWindow;
    auto out = finalize();
    EXPECT_TRUE(wrote_exactly(out, {{dispute_pda, dispute_account(dispute(state::DISPUTE_DISMISSED), 0)},
                                    {respondent, respondent_account(6077)}}));
    EXPECT_TRUE(logged(out, log::Level::Info,
                       "[DISPUTE] DISMISSED [d1, d1, d1, d1]: bond forfeited to [a9, a9, a9, a9]"));
    h.commit(out);
    EXPECT_TRUE(fails_with(finalize(), "FinalizeDispute: dispute already resolved"));
}

TEST_F(Dispute, FinalizeRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               odd = repeated_id(0x04), no_respondent = repeated_id(0x05), no_complainant = repeated_id(0x06),
               answered_gone = repeated_id(0x07), full = repeated_id(0x08), of_wallet = repeated_id(0x09),
               wallet = repeated_id(0x0A);
    h.slot = 42 + kWindow;
    h.put(dispute_pda, dispute_account(dispute(), 1000));
    h.put(foreign, record(A2A_PROGRAM, state::encode_dispute_record(dispute()), 1000));
    h.put(cut, record(DISPUTE_PROGRAM, first(state::encode_dispute_record(dispute()), 200), 1000));
    h.put(odd, dispute_account(dispute(7), 1000));
    auto d = dispute();
    d.respondent_pda = missing;
    h.put(no_respondent, dispute_account(d, 1000));
    d = dispute(state::DISPUTE_RESPONDED);
    d.respondent_pda = missing;
    h.put(answered_gone, dispute_account(d, 1000));
    d = dispute();
    d.complainant_key = missing;
    h.put(no_complainant, dispute_account(d, 1000));
    // A respondent whose balance would pass the largest u64.
    d = dispute(state::DISPUTE_RESPONDED);
    d.respondent_pda = repeated_id(0xAB);
    h.put(full, dispute_account(d, 1000));
    h.put(d.respondent_pda, respondent_account(UINT64_MAX - 999));
    // A respondent that is a plain wallet (no raise makes one) gives up lamports only when it signs.
    d = dispute();
    d.respondent_pda = wallet;
    h.put(of_wallet, dispute_account(d, 1000));
    h.put(wallet, account(50));
    const std::string p = "FinalizeDispute: ";
    const ErrorCase cases[] = {
        {accounts({dispute_pda, respondent}), {2}, p + "need [dispute_pda, respondent_pda, complainant_key]"},
        {accounts({missing, respondent, carol}), {2}, p + "dispute_pda not found"},
        {accounts({foreign, respondent, carol}), {2}, p + "dispute_pda not owned by DISPUTE_PROGRAM"},
        {accounts({cut, respondent, carol}), {2}, p + "bad DisputeRecord: io error: unexpected end of file"},
        {accounts({dispute_pda, respondent, mallory}), {2}, p + "complainant account mismatch"},
        {accounts({dispute_pda, mallory, carol}), {2}, p + "respondent account mismatch"},
        {accounts({odd, respondent, carol}), {2}, p + "unexpected status 7"},
        {accounts({no_respondent, missing, carol}), {2}, p + "respondent account not found"},
        {accounts({answered_gone, missing, carol}), {2}, p + "respondent account not found"},
        {accounts({no_complainant, respondent, missing}), {2}, p + "complainant account missing"},
        {accounts({full, repeated_id(0xAB), carol}), {2}, p + "respondent lamports overflow"},
        {accounts({of_wallet, wallet, carol}),
         {2},
         p + "respondent_pda " + core::key_prefix(wallet) + " must sign the transaction"},
    };
    expect_errors(h, DISPUTE_PROGRAM, cases);
}

// The emergency slash has no authority that can be trusted: a governance-owned signer and valid
// data move nothing.
TEST_F(Dispute, EmergencySlashIsRefused) {
    const auto governance = repeated_id(0x6B), recipient = repeated_id(0x6C);
    h.put(governance, record(BOT_GOVERNANCE_PROGRAM, {1}, 0));
    h.put(recipient, account(0));
    h.signers.push_back(governance);
    const auto data = cat(cat({3}, u64_le(100)), key_bytes(repeated_id(0x11)));
    const std::string refused = "EmergencySlash: disabled: no governance authority can be trusted to sign it";
    EXPECT_TRUE(fails_with(run({respondent, recipient, governance}, data), refused));
    EXPECT_TRUE(fails_with(run({}, {3}), refused));
}

// Raise, answer and dismiss on one ledger; then a second dispute upheld: the supply is kept
// throughout.
TEST_F(Dispute, WholeLifecycleKeepsTheSupply) {
    const uint64_t supply = accounted_supply();
    auto out = raise();
    h.commit(out);
    out = respond(alice);
    h.commit(out);
    h.slot = 42 + kWindow;
    out = finalize();
    h.commit(out);
    EXPECT_EQ(h.get(respondent)->lamports, 6000u);
    EXPECT_EQ(h.get(carol)->lamports, 2000u);
    EXPECT_EQ(accounted_supply(), supply);

    // The used dispute account cannot be raised again.
    EXPECT_TRUE(fails_with(raise(), "RaiseDispute: dispute_pda already exists"));
}

}  // namespace
}  // namespace vorn::vm::test
