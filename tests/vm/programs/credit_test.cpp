// Credit profiles: creation under the creation rule, the score at the boundaries of its parts,
// tasks reported by the agent's controlling key, finalized disputes counted against the agent, and
// the refusals of each instruction.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "state/credit_records.h"
#include "state/dispute_records.h"

namespace vorn::vm::test {
namespace {

// The standing world, at slot 42: an agent (0xA0, 100 lamports) controlled by its owner Alice
// (0xA1, signing) and not by its agent key (0xA7, signing), a self-sovereign agent (0xB0)
// controlled by Bob (0xB1, signing), and Mallory (0xEE, signing), who controls neither.
struct Credit : ::testing::Test {
    // None of these ids has an account until one is put. SetUp leaves credit_pda and dispute_pda
    // absent, so a test that reads a profile or a dispute puts it first. Each id repeats a single
    // byte, which is why the agent appears in log lines as [a0, a0, a0, a0].
    const core::Pubkey agent = repeated_id(0xA0), alice = repeated_id(0xA1), agent_key = repeated_id(0xA7),
                       sovereign = repeated_id(0xB0), bob = repeated_id(0xB1), mallory = repeated_id(0xEE),
                       credit_pda = repeated_id(0xC0), dispute_pda = repeated_id(0xD0);
    // Running an instruction returns its writes without applying them. Two runs in a row therefore
    // start from the same accounts unless the test calls h.commit between them.
    ProgramHarness h;

    // The agent's record names two different keys, alice and agent_key, while the sovereign's
    // names bob twice. That is the difference the RecordTask authorization cases rest on.
    void SetUp() override {
        h.put(agent, agent_account(agent_record(alice, agent_key, 0, {}, 0), 100));
        h.put(sovereign, agent_account(agent_record(bob, bob, 0, {}, 0), 0));
        for (const auto& k : {alice, agent_key, bob, mallory}) h.put(k, account(10));
        h.signers = {alice, agent_key, bob, mallory};
    }

    // The created value fills both slot fields, so a test that runs at a later slot must set
    // updated_slot itself. The initializer is positional and depends on the field order of
    // AgentCreditState.
    state::AgentCreditState profile(uint64_t tasks = 0, uint64_t revenue = 0, uint64_t raised = 0,
                                    uint64_t lost = 0, uint64_t created = 42, uint32_t score = 500) const {
        return {agent, tasks, revenue, raised, lost, created, created, score};
    }
    // The lamports default to 0 because creating a profile funds nothing. Only an account that
    // already held lamports ends with more.
    static core::Account profile_account(const state::AgentCreditState& p, uint64_t lamports = 0) {
        return record(CREDIT_PROGRAM, state::encode_agent_credit_state(p), lamports);
    }
    // The window ends at 10 + 40320 = 40330, far past the harness's slot 42. RecordDispute accepts
    // a finalized record all the same, so it goes by the status and not by the clock. The slashed
    // amount is 100 only for the slashed status.
    state::DisputeRecord dispute(uint8_t status, const core::Pubkey& respondent) const {
        return {repeated_id(0x1D),
                mallory,
                respondent,
                repeated_id(0x2D),
                50,
                500,
                status,
                10,
                40330,
                repeated_id(0x3D),
                status == state::DISPUTE_SLASHED ? 100u : 0u};
    }
    static core::Account dispute_account(const state::DisputeRecord& d) {
        return record(DISPUTE_PROGRAM, state::encode_dispute_record(d));
    }

    // Instructions name accounts by one-byte index into the harness's keys. A key with no account
    // still gets a valid index, so the "missing" cases reach "not found" instead of "out of
    // bounds".
    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(CREDIT_PROGRAM, accounts(ks), std::move(data));
    }
    // The order of the accounts is part of the instruction: the profile comes first, then the
    // agent it is for. The single data byte is the tag.
    InstructionOutcome init(const core::Pubkey& credit) { return run({credit, agent}, {0}); }
    // The profile is the only account passed, so no caller is named. The score comes from the
    // stored counters and the current slot.
    InstructionOutcome update() { return run({credit_pda}, {1}); }
    // The data is nine bytes: the tag 2 and the lamports as a little-endian u64. The caller goes
    // last and must be the agent's controlling key and a signer.
    InstructionOutcome task(uint64_t lamports, const core::Pubkey& caller) {
        return run({credit_pda, agent, caller}, cat({2}, u64_le(lamports)));
    }
    // The default repeats the literal id because a default argument in C++ cannot use the
    // non-static member agent. If the agent's id changes, this one must change with it.
    InstructionOutcome record_dispute(const core::Pubkey& agent_pda = repeated_id(0xA0)) {
        return run({credit_pda, agent_pda, dispute_pda}, {3});
    }
};

TEST_F(Credit, TagTexts) {
    // Neither case passes enough accounts for a real instruction, so the tag is judged before the
    // accounts. Tags 0 to 3 are in use, which makes 4 the first unsupported one.
    EXPECT_TRUE(fails_with(run({}, {}), "CREDIT: empty instruction data"));
    EXPECT_TRUE(fails_with(run({credit_pda}, {4}), "CREDIT: unsupported instruction type 4"));
}

TEST_F(Credit, InitCreditCreatesAFreshProfile) {
    // No account exists at credit_pda here, so the instruction makes one from nothing.
    auto out = init(credit_pda);
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(profile())}}));
    EXPECT_TRUE(logged_exactly(out, {"[CREDIT] Initialized credit profile for agent [a0, a0, a0, a0]"}));

    // An empty account keeps its rent epoch, nonce and executable flag.
    core::Account empty = account(0, SYSTEM_PROGRAM, 9);
    empty.rent_epoch = 3;
    // The first init was not committed, so this account replaces nothing and the second run is
    // again a creation.
    h.put(credit_pda, empty);
    core::Account expected = profile_account(profile());
    // Owner and data become the profile's, while the values the empty account carried must come
    // through unchanged.
    expected.rent_epoch = 3;
    expected.nonce = 9;
    EXPECT_TRUE(wrote_exactly(init(credit_pda), {{credit_pda, expected}}));

    // Any data already there, a profile or not: success, nothing written, nothing logged.
    for (const auto& held : {profile_account(profile(7)), record(TOKEN_PROGRAM, {1}, 25)}) {
        // The second account held here is another program's, with 25 lamports and no signature.
        // The check for existing data must come before the creation rule, or this case would be
        // refused with "cannot hold a new record".
        h.put(credit_pda, held);
        out = init(credit_pda);
        EXPECT_TRUE(wrote_exactly(out, {}));
        EXPECT_TRUE(out.logs.empty());
    }
}

TEST_F(Credit, InitCreditRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02);
    // Right bytes, wrong owner: not a registered agent.
    h.put(foreign, agent_account(agent_record(mallory, mallory, 0, {}, 0), 0, TOKEN_PROGRAM));
    const ErrorCase cases[] = {
        {accounts({credit_pda}), {0}, "InitCredit: need [credit_pda, agent_pda]"},
        {accounts({credit_pda, missing}), {0}, "InitCredit: agent_pda not found"},
        {accounts({credit_pda, foreign}), {0}, "InitCredit: agent_pda is not a registered agent"},
    };
    expect_errors(h, CREDIT_PROGRAM, cases);
    // The index 200 is passed raw because accounts() gives only indexes of known keys. The
    // expected text takes the key count from the harness, so adding keys to the fixture does not
    // break it.
    EXPECT_TRUE(fails_with(
        h.run(CREDIT_PROGRAM, {at(credit_pda), 200}, {0}),
        fmt::format("InitCredit: account index 200 out of bounds ({} account keys)", h.keys.size())));
}

// A profile is created only where the creation rule allows a new record: never in a funded account
// that did not sign, nor in an empty account of another program (a validator's).
TEST_F(Credit, InitCreditCannotTakeOverAnAccount) {
    const auto wallet = repeated_id(0x57), validator = repeated_id(0x4D);
    h.put(wallet, account(1000));
    h.put(validator, account(500, VALIDATOR_PROGRAM_ID));
    EXPECT_TRUE(fails_with(init(wallet), "InitCredit: credit_pda [57, 57, 57, 57] cannot hold a new record"));
    EXPECT_TRUE(
        fails_with(init(validator), "InitCredit: credit_pda [4d, 4d, 4d, 4d] cannot hold a new record"));

    // The funded account's own signature lets it hold its profile; its lamports stay its own.
    h.signers.push_back(wallet);
    // The profile joins the 1000 lamports already there. An expected balance of 0 would mean the
    // instruction had drained the wallet.
    EXPECT_TRUE(wrote_exactly(init(wallet), {{wallet, profile_account(profile(), 1000)}}));
}

TEST_F(Credit, UpdateCreditAtTheBoundariesOfEachPart) {
    // Disputes raised have no column, since they do not enter the score. Only lost ones cost
    // points.
    struct Case {
        uint64_t tasks, revenue, lost, tenure;
        uint32_t score;
    };
    constexpr uint64_t kM = 1'000'000, kMax = UINT64_MAX;
    // The scores follow 500 + min(200, 10 * isqrt(tasks)) + min(150, 20 * ilog2(1 + revenue / 1M))
    // + min(150, 30 * (tenure / 1M)) - 100 * lost, with whole-number division and a floor of 0.
    // For revenue 255M, ilog2(256) = 8 gives 160, which the cap cuts to 150. With every part at
    // its cap the sum is 500 + 200 + 150 + 150 = 1000. Most rows come in pairs, one step below a
    // threshold and on it.
    const Case cases[] = {
        {0, 0, 0, 0, 500},     // a new profile in its creation slot
        {399, 0, 0, 0, 690},   // isqrt(399) = 19
        {400, 0, 0, 0, 700},   // the task part's cap
        {kMax, 0, 0, 0, 700},  // the largest count: its square root is exact
        {0, kM - 1, 0, 0, 500},
        {0, kM, 0, 0, 520},
        {0, 127 * kM - 1, 0, 0, 620},  // ilog2(127) = 6
        {0, 127 * kM, 0, 0, 640},      // ilog2(128) = 7
        {0, 255 * kM - 1, 0, 0, 640},
        {0, 255 * kM, 0, 0, 650},  // ilog2(256) = 8: the revenue part's cap
        {0, 0, 0, 999'999, 500},
        {0, 0, 0, 1'000'000, 530},
        {0, 0, 0, 4'999'999, 620},
        {0, 0, 0, 5'000'000, 650},  // the tenure part's cap
        {0, 0, 4, 0, 100},
        {0, 0, 5, 0, 0},                      // the penalty's cap
        {0, 0, kMax, 0, 0},                   // the product saturates
        {400, 255 * kM, 0, 5'000'000, 1000},  // every part at its cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("tasks {} revenue {} lost {} tenure {}", c.tasks, c.revenue, c.lost, c.tenure));
        h.put(credit_pda, profile_account(profile(c.tasks, c.revenue, 0, c.lost)));
        // Tenure is the current slot less the creation slot, and profile() creates at 42, so the
        // offset makes the tenure exactly the row's value.
        h.slot = 42 + c.tenure;
        auto out = update();
        auto expected = profile(c.tasks, c.revenue, 0, c.lost, 42, c.score);
        // The update stamps the current slot even where the score does not move, so the expected
        // profile must carry it too.
        expected.updated_slot = h.slot;
        EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(expected)}}));
    }
}

TEST_F(Credit, UpdateCreditLogsTheScoreAndKeepsTheAccount) {
    // Two disputes raised but one lost, so a penalty wrongly taken from the raised count would
    // show as 200 points instead of 100.
    core::Account held = profile_account(profile(100, 3'500'000, 2, 1, 1000));
    // Non-default lamports and rent epoch would expose an update that rebuilt the account instead
    // of replacing only its data.
    held.lamports = 77;
    held.rent_epoch = 5;
    h.put(credit_pda, held);
    h.slot = 2'999'999;
    auto out = update();
    core::Account expected = held;
    // The terms are the base, isqrt(100) = 10 for 100, ilog2(1 + 3) = 2 for 40, two full millions
    // of tenure for 60, and one lost dispute. The tenure is 2,999,999 - 1000 = 2,998,999 slots,
    // which rounds down to 2M.
    auto p = profile(100, 3'500'000, 2, 1, 1000, 500 + 100 + 40 + 60 - 100);
    p.updated_slot = h.slot;
    expected.data = state::encode_agent_credit_state(p);
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, expected}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[CREDIT] Score updated for agent [a0, a0, a0, a0]: 600 (tasks=100 rev=3M "
                             "disputes_lost=1 tenure=2M slots)"}));

    // A slot before the profile's creation counts as no tenure.
    h.slot = 10;
    out = update();
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_TRUE(out.logged("tenure=0M slots"));
}

TEST_F(Credit, UpdateCreditRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03);
    // The bytes decode as a valid profile, so only the owner check can refuse this account.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_agent_credit_state(profile())));
    // The fields take 32 + 6 * 8 + 4 = 84 bytes, so 83 is the longest input that is still too
    // short.
    h.put(cut, record(CREDIT_PROGRAM, first(state::encode_agent_credit_state(profile()), 83)));
    const ErrorCase cases[] = {
        {{}, {1}, "UpdateCredit: need [credit_pda]"},
        {accounts({missing}), {1}, "UpdateCredit: credit_pda not found"},
        {accounts({foreign}), {1}, "UpdateCredit: credit_pda not owned by CREDIT_PROGRAM"},
        {accounts({cut}), {1}, "UpdateCredit: bad AgentCreditState: io error: unexpected end of file"},
    };
    expect_errors(h, CREDIT_PROGRAM, cases);
}

TEST_F(Credit, RecordTaskCountsTasksAndRevenue) {
    h.put(credit_pda, profile_account(profile(2, 700)));
    auto out = task(300, alice);
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(profile(3, 1000))}}));
    EXPECT_TRUE(logged_exactly(out, {"[CREDIT] Task recorded for [a0, a0, a0, a0]: task #3 +300 lamports"}));
    // A task that earned nothing still counts; the score waits for UpdateCredit.
    EXPECT_TRUE(wrote_exactly(task(0, alice), {{credit_pda, profile_account(profile(3, 700))}}));

    // Both counters saturate.
    h.put(credit_pda, profile_account(profile(UINT64_MAX, UINT64_MAX - 5)));
    out = task(300, alice);
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(profile(UINT64_MAX, UINT64_MAX))}}));

    // A self-sovereign agent's own key reports its tasks.
    auto own = profile();
    // The profile must name the sovereign agent, or the instruction would refuse it as belonging
    // to a different agent.
    own.agent_pda = sovereign;
    h.put(credit_pda, profile_account(own));
    // The account already put holds the encoded earlier values. Changing own now only builds the
    // expected result.
    own.task_count = 1;
    own.revenue_lamports = 5;
    EXPECT_TRUE(wrote_exactly(run({credit_pda, sovereign, bob}, cat({2}, u64_le(5))),
                              {{credit_pda, profile_account(own)}}));
}

TEST_F(Credit, RecordTaskRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               other = repeated_id(0x04), wrong_owner = repeated_id(0x05), cut_profile = repeated_id(0x06);
    h.put(credit_pda, profile_account(profile()));
    // Mallory is this record's owner and signs, so the caller check would pass. The refusal rests
    // on the account's program alone.
    h.put(foreign, agent_account(agent_record(mallory, mallory, 0, {}, 0), 0, TOKEN_PROGRAM));
    h.put(cut, record(AGENT_REGISTRY_PROGRAM, core::Bytes(96, 0)));
    auto others = profile();
    others.agent_pda = sovereign;
    h.put(other, profile_account(others));
    h.put(wrong_owner, record(TOKEN_PROGRAM, state::encode_agent_credit_state(profile())));
    h.put(cut_profile, record(CREDIT_PROGRAM, core::Bytes(83, 0)));
    // Dropping the last of these nine bytes gives the "too short" case, with the tag still intact.
    const auto ok = cat({2}, u64_le(1));
    const std::string p = "RecordTask: ";
    // Each row breaks one thing and keeps the rest valid. The profile rows use alice, who is
    // authorized, so that they get past the caller check.
    const ErrorCase cases[] = {
        {accounts({credit_pda, agent}), ok, p + "need [credit_pda, agent_pda, authorized_caller_key]"},
        {accounts({credit_pda, agent, alice}), first(ok, 8), p + "ix.data too short"},
        {accounts({credit_pda, missing, alice}), ok, p + "agent_pda not found"},
        {accounts({credit_pda, foreign, mallory}), ok, p + "agent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({credit_pda, cut, alice}), ok,
         p + "bad AgentAccountState: io error: unexpected end of file"},
        // The agent key of an agent that is not self-sovereign controls nothing; nor does a stranger.
        {accounts({credit_pda, agent, agent_key}), ok, p + "unauthorized caller"},
        {accounts({credit_pda, agent, mallory}), ok, p + "unauthorized caller"},
        {accounts({missing, agent, alice}), ok, p + "credit_pda not found"},
        {accounts({wrong_owner, agent, alice}), ok, p + "credit_pda not owned by CREDIT_PROGRAM"},
        {accounts({cut_profile, agent, alice}), ok,
         p + "bad AgentCreditState: io error: unexpected end of file"},
        {accounts({other, agent, alice}), ok, p + "credit_pda belongs to a different agent"},
    };
    expect_errors(h, CREDIT_PROGRAM, cases);
    // The controlling key that did not sign.
    h.signers = {bob};
    EXPECT_TRUE(fails_with(task(1, alice), p + "unauthorized caller"));
}

TEST_F(Credit, RecordDisputeCountsFinalizedDisputes) {
    h.put(credit_pda, profile_account(profile(0, 0, 3, 1)));
    // A dismissed dispute was still raised against the agent, so the first counter goes from 3 to
    // 4 while the lost count stays at 1.
    h.put(dispute_pda, dispute_account(dispute(state::DISPUTE_DISMISSED, agent)));
    auto out = record_dispute();
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(profile(0, 0, 4, 1))}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[CREDIT] Dispute recorded for [a0, a0, a0, a0]: raised_against=4 lost=1"}));

    // A slashed dispute raises both counters, every time it is recorded.
    h.put(dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, agent)));
    // The dismissed run was not committed, so the counters start from 3 and 1 again, and both
    // rise.
    out = record_dispute();
    EXPECT_TRUE(wrote_exactly(out, {{credit_pda, profile_account(profile(0, 0, 4, 2))}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[CREDIT] Dispute recorded for [a0, a0, a0, a0]: raised_against=4 lost=2"}));
    // With these writes applied, the next run starts from 4 and 2 and must reach 5 and 3.
    h.commit(out);
    EXPECT_TRUE(wrote_exactly(record_dispute(), {{credit_pda, profile_account(profile(0, 0, 5, 3))}}));

    // Both counters saturate.
    h.put(credit_pda, profile_account(profile(0, 0, UINT64_MAX, UINT64_MAX)));
    EXPECT_TRUE(wrote_exactly(record_dispute(),
                              {{credit_pda, profile_account(profile(0, 0, UINT64_MAX, UINT64_MAX))}}));
}

TEST_F(Credit, RecordDisputeRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               open = repeated_id(0x04), responded = repeated_id(0x05), unknown = repeated_id(0x06),
               against_other = repeated_id(0x07), other = repeated_id(0x08), wrong_owner = repeated_id(0x09),
               cut_profile = repeated_id(0x0A);
    h.put(credit_pda, profile_account(profile()));
    h.put(dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, agent)));
    h.put(foreign,
          record(TOKEN_PROGRAM, state::encode_dispute_record(dispute(state::DISPUTE_SLASHED, agent))));
    // A full record is five 32-byte keys, five u64 values and the status byte, 201 bytes in all,
    // so this one is a single byte short.
    h.put(cut, record(DISPUTE_PROGRAM, first(state::encode_dispute_record(dispute(2, agent)), 200)));
    h.put(open, dispute_account(dispute(state::DISPUTE_OPEN, agent)));
    h.put(responded, dispute_account(dispute(state::DISPUTE_RESPONDED, agent)));
    // A status outside the known ones gets the same refusal as an open dispute. The instruction
    // accepts the finalized statuses by name instead of excluding the unfinished ones.
    h.put(unknown, dispute_account(dispute(9, agent)));
    // The dispute itself is valid and slashed, but against the other agent. Without the respondent
    // check, one agent's loss could be counted on another's profile.
    h.put(against_other, dispute_account(dispute(state::DISPUTE_SLASHED, sovereign)));
    auto others = profile();
    others.agent_pda = sovereign;
    h.put(other, profile_account(others));
    h.put(wrong_owner, record(TOKEN_PROGRAM, state::encode_agent_credit_state(profile())));
    h.put(cut_profile, record(CREDIT_PROGRAM, core::Bytes(83, 0)));
    const std::string p = "RecordDispute: ";
    // The dispute rows pair a good profile with a bad dispute, and the profile rows do the
    // reverse, so each message can come from one check only.
    const ErrorCase cases[] = {
        {accounts({credit_pda, agent}), {3}, p + "need [credit_pda, agent_pda, dispute_pda]"},
        {accounts({credit_pda, agent, missing}), {3}, p + "dispute_pda not found"},
        {accounts({credit_pda, agent, foreign}), {3}, p + "dispute_pda not owned by DISPUTE_PROGRAM"},
        {accounts({credit_pda, agent, cut}), {3}, p + "bad DisputeRecord: io error: unexpected end of file"},
        {accounts({credit_pda, agent, open}), {3}, p + "dispute is not yet finalized"},
        {accounts({credit_pda, agent, responded}), {3}, p + "dispute is not yet finalized"},
        {accounts({credit_pda, agent, unknown}), {3}, p + "dispute is not yet finalized"},
        {accounts({credit_pda, agent, against_other}), {3}, p + "dispute respondent ≠ agent_pda"},
        {accounts({missing, agent, dispute_pda}), {3}, p + "credit_pda not found"},
        {accounts({wrong_owner, agent, dispute_pda}), {3}, p + "credit_pda not owned by CREDIT_PROGRAM"},
        {accounts({cut_profile, agent, dispute_pda}),
         {3},
         p + "bad AgentCreditState: io error: unexpected end of file"},
        {accounts({other, agent, dispute_pda}), {3}, p + "credit_pda belongs to a different agent"},
    };
    expect_errors(h, CREDIT_PROGRAM, cases);
}

// Report tasks, record a lost dispute and recompute: the profile's life from creation on.
TEST_F(Credit, AProfileFromCreationToScore) {
    // Every step but the last is committed, because each instruction must see the counters the one
    // before it left.
    h.commit(init(credit_pda));
    for (int i = 0; i < 4; ++i) h.commit(task(1'000'000, alice));
    // The dispute is put already slashed instead of being run through the dispute program, which
    // keeps this test to the credit instructions.
    h.put(dispute_pda, dispute_account(dispute(state::DISPUTE_SLASHED, agent)));
    h.commit(record_dispute());
    // Exactly 1,000,000 slots after creation at 42, the least tenure that earns the first 30
    // points.
    h.slot = 42 + 1'000'000;
    auto out = update();
    // tasks 4 (20), revenue 4M (ilog2(5) = 2: 40), tenure 1M (30), one lost dispute (100).
    EXPECT_TRUE(logged_exactly(out, {"[CREDIT] Score updated for agent [a0, a0, a0, a0]: 490 (tasks=4 rev=4M "
                                     "disputes_lost=1 tenure=1M slots)"}));
}

}  // namespace
}  // namespace vorn::vm::test
