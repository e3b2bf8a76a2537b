// Agent registry: registration, agent actions with the daily cap, configuration, self-sovereign
// invocation, and the vouch through which an agent's lamports leave its account.
#include <gtest/gtest.h>

#include "vm/programs/agent_fixture.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::AgentAccountState;

// Length of a spending window in seconds. The window tests sit on both sides of it: kDay - 1 after
// day_start still falls in the old window, kDay starts a new one.
constexpr uint64_t kDay = 86400;

// Each TEST_F gets a new fixture object, so changes to signers, key order, accounts or the clock
// never reach another test. h.run hands back its writes in the outcome and leaves the harness
// ledger as it was. That is why one test can register the same agent account several times in a
// row, and why a later step must h.put whatever state it needs.
struct Registry : ::testing::Test {
    // Keys made of one repeated byte stay recognisable in messages, which print four bytes of a
    // key: [a0, a0, a0, a0] is the agent account. An account added by a test needs an id byte of
    // its own, or the expected texts could not tell two accounts apart.
    const core::Pubkey agent_key_ = repeated_id(0x02), owner_key_ = repeated_id(0x01),
                       agent_pda_ = repeated_id(0xA0), recipient_ = repeated_id(0xB0);
    ProgramHarness h;
    // Members are initialised in declaration order, so h has to stay above t0. Records built with
    // t0 start their day window exactly at the harness clock.
    const uint64_t t0 = static_cast<uint64_t>(h.unix_time);
    uint8_t agent_signer = 0, owner = 0, agent = 0, recipient = 0, system = 0, registry = 0, budget = 0;

    // The order of these calls fixes the indexes, and agent_signer must come first because the
    // self-sovereign path takes the key at index 0 as the fee payer. Seven keys are set here; a
    // test that adds three has ten, which is the count expected in the out-of-bounds text of the
    // registration refusals.
    void SetUp() override {
        agent_signer = h.signer(agent_key_, account(1000));  // index 0: the fee payer
        owner = h.signer(owner_key_, account(1000));
        // Only the key is listed, with no account behind it, so registration starts from an empty
        // address. Tests that need an existing agent put the account there first.
        agent = h.key(agent_pda_);
        // The starting balance of 5 shows up in the expected results: a transfer of 300 leaves
        // 305, one of 250 leaves 255.
        recipient = h.key(recipient_, account(5));
        system = h.key(SYSTEM_PROGRAM);
        registry = h.key(AGENT_REGISTRY_PROGRAM);
        budget = h.key(COMPUTE_BUDGET_PROGRAM);
    }

    // Owner and agent key differ, which makes the record human-authorized: the owner configures it
    // and the agent key spends. By default only the system program may be targeted, so a plain
    // transfer passes the program check.
    AgentAccountState human(uint64_t limit, std::vector<core::Pubkey> allowed = {SYSTEM_PROGRAM}) const {
        return agent_record(owner_key_, agent_key_, limit, std::move(allowed), t0);
    }
    // The same key in both roles is what makes a record self-sovereign; nothing else distinguishes
    // it from the human form built above.
    AgentAccountState sovereign(uint64_t limit, std::vector<core::Pubkey> allowed = {SYSTEM_PROGRAM}) const {
        return agent_record(agent_key_, agent_key_, limit, std::move(allowed), t0);
    }
    // Adds an account under a key of its own; its index.
    uint8_t add(uint8_t id, core::Account a) { return h.key(repeated_id(id), std::move(a)); }
    core::Account agent_now() const { return *h.get(agent_pda_); }

    // Execute Agent Action (tag 1, signed by the agent key) or SelfSovereignInvoke (tag 3) of a
    // system transfer from the agent account to the recipient.
    InstructionOutcome spend(uint8_t tag, uint64_t amount) const {
        // The two indexes inside the payload point into the transaction's key list, not into the
        // outer instruction's accounts. The recipient can therefore be named here although neither
        // account list below contains it.
        const core::Bytes data = action_data(tag, transfer_data(amount), {agent, recipient});
        if (tag == 1) return h.run(AGENT_REGISTRY_PROGRAM, {agent, agent_signer, system}, data);
        // Tag 3 lists no signer account, since the acting key is taken from account_keys[0] of the
        // transaction instead.
        return h.run(AGENT_REGISTRY_PROGRAM, {agent, system}, data);
    }
};

TEST_F(Registry, TagsAreCheckedFirst) {
    // The last row passes an unknown tag with no accounts at all and still gets the tag error, so
    // the tag has to be judged before the accounts are counted.
    const ErrorCase cases[] = {
        {{}, {}, "Invalid Agent Registry instruction data"},
        {{agent, owner, agent_signer}, {4}, "Unsupported Agent Registry instruction type"},
        {{}, {255, 0, 0}, "Unsupported Agent Registry instruction type"},
    };
    expect_errors(h, AGENT_REGISTRY_PROGRAM, cases);
}

TEST_F(Registry, RegisterAgentWritesTheRecordOfEitherForm) {
    // The agent address is empty at this point, so the expected account holds 0 lamports. Its day
    // window is expected to start at t0, the clock at the time of registration.
    auto out = h.run(AGENT_REGISTRY_PROGRAM, {agent, owner, agent_signer},
                     config_data(0, 500, {SYSTEM_PROGRAM, AGENT_ONBOARD_PROGRAM}));
    EXPECT_TRUE(wrote_exactly(
        out, {{agent_pda_, agent_account(human(500, {SYSTEM_PROGRAM, AGENT_ONBOARD_PROGRAM}), 0)}}));
    EXPECT_TRUE(logged_exactly(out, {"[Agent Registry] Registered agent identity at [a0, a0, a0, a0] (owner: "
                                     "[01, 01, 01, 01], agent_key: [02, 02, 02, 02])"}));

    // The same key as owner and agent key makes a self-sovereign agent; 13 bytes with n = 0 and
    // bytes after the layout (ignored) are enough.
    out = h.run(AGENT_REGISTRY_PROGRAM, {agent, agent_signer, agent_signer},
                cat(config_data(0, 7, {}), {9, 9}));
    const core::Account want = agent_account(sovereign(7, {}), 0);
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, want}}));
    // With an empty program list the record is 97 bytes long, so index 96 is its last byte; it
    // must be 1 for the self-sovereign form.
    EXPECT_EQ(want.data.size(), 97u);
    EXPECT_EQ(want.data[96], 1);

    // A funded account that signs becomes an agent and keeps its lamports (now the agent's).
    h.signers.push_back(agent_pda_);
    // The signature added just above is what permits this: a funded account that has not signed is
    // refused in the next test. The nonce of 4 has to survive along with the 300 lamports.
    h.put(agent_pda_, account(300, SYSTEM_PROGRAM, 4));
    out = h.run(AGENT_REGISTRY_PROGRAM, {agent, owner, agent_signer}, config_data(0, 1, {}));
    core::Account funded = agent_account(human(1, {}), 300);
    funded.nonce = 4;
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, funded}}));
}

TEST_F(Registry, RegisterAgentRefusals) {
    // Three reasons an address cannot take a new record: it already holds one, it has lamports but
    // did not sign, or it belongs to another program even with a zero balance.
    const uint8_t existing = add(0xA1, agent_account(human(5), 0));
    const uint8_t funded = add(0xA2, account(50));
    const uint8_t foreign = add(0xA3, account(0, TOKEN_PROGRAM));
    core::Bytes huge = config_data(0, 1, {});
    // Bytes 9 to 12 are the program count, after the tag (1 byte) and the limit (8 bytes). All
    // 0xFF claims 4,294,967,295 programs in a 13-byte instruction, which must be refused on length
    // and not read past the end.
    huge[9] = huge[10] = huge[11] = huge[12] = 0xFF;
    // The size rows sit one byte below each bound. 12 bytes is one short of the 13-byte layout
    // with no programs, and 44 is one short of the 13 + 32 = 45 bytes that one program needs.
    const ErrorCase cases[] = {
        {{agent, owner},
         config_data(0, 1, {}),
         "Agent Registration requires [agent_pda, owner_key, agent_key]"},
        {{agent, owner, agent_signer},
         {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Invalid Register Agent instruction data size"},
        {{agent, owner, agent_signer},
         first(config_data(0, 1, {SYSTEM_PROGRAM}), 44),
         "Register Agent allowed programs data truncated"},
        {{agent, owner, agent_signer}, huge, "Register Agent allowed programs data truncated"},
        {{agent, owner, 99},
         config_data(0, 1, {}),
         "Register Agent: account index 99 out of bounds (10 account keys)"},
        // Never over a record, nor into someone's funded account without its signature.
        {{existing, owner, agent_signer},
         config_data(0, 1, {}),
         "Register Agent: agent_pda [a1, a1, a1, a1] cannot hold a new record"},
        {{funded, owner, agent_signer},
         config_data(0, 1, {}),
         "Register Agent: agent_pda [a2, a2, a2, a2] cannot hold a new record"},
        {{foreign, owner, agent_signer},
         config_data(0, 1, {}),
         "Register Agent: agent_pda [a3, a3, a3, a3] cannot hold a new record"},
    };
    expect_errors(h, AGENT_REGISTRY_PROGRAM, cases);
    // With n = 1 the layout needs exactly 45 bytes.
    EXPECT_TRUE(
        h.run(AGENT_REGISTRY_PROGRAM, {agent, owner, agent_signer}, config_data(0, 1, {SYSTEM_PROGRAM}))
            .status);
}

TEST_F(Registry, ExecuteAgentActionMovesTheAgentsLamportsWithinTheCap) {
    h.put(agent_pda_, agent_account(human(1000), 500));
    auto out = spend(1, 300);
    // The agent account is both the record and the sender, so its single write has to carry both
    // changes: spent_today rises to 300 and the balance falls from 500 to 200. Losing either one
    // would break the cap or the transfer.
    AgentAccountState after = human(1000);
    after.spent_today = 300;
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, agent_account(after, 200)}, {recipient_, account(305)}}));
    // The nested transfer logs before the registry's own line, because the registry reports
    // success only after the nested call has returned.
    EXPECT_TRUE(
        logged_exactly(out, {"[VVM] System transfer executed: 300 from [a0, a0, a0, a0] to [b0, b0, b0, b0]",
                             "[Agent Registry] Executed nested agent action successfully"}));
}

TEST_F(Registry, ExecuteAgentActionRefusals) {
    h.put(agent_pda_, agent_account(human(1000), 500));
    const uint8_t missing = h.key(repeated_id(0xA1));
    // The bytes are a valid agent record, but the system program owns the account. Ownership
    // decides here, since record-shaped data can sit in an account of another program.
    const uint8_t foreign = add(0xA2, agent_account(human(1000), 500, SYSTEM_PROGRAM));
    core::Account cut = agent_account(human(1000), 500);
    cut.data.pop_back();
    const uint8_t truncated = add(0xA3, cut);
    const core::Bytes transfer = action_data(1, transfer_data(5), {agent, recipient});
    // The target data length in bytes 1 to 4 says 100, while only 4 bytes follow. At 9 bytes the
    // instruction just passes the minimum size check, so the refusal comes from the later check on
    // the data length.
    core::Bytes long_d = {1, 100, 0, 0, 0, 0, 0, 0, 0};
    core::Bytes long_m = transfer;
    // Offset 14 is the low byte of the account count: 1 for the tag, 4 for the data length, 9 for
    // the transfer data. The sum changes if the nested data changes size.
    long_m[1 + 4 + 9] = 3;  // m = 3 with two indexes present
    // The last row asks for 1001, above both the cap of 1000 and the balance of 500. The cap error
    // must win, which shows that the cap is checked before any lamports move.
    const ErrorCase cases[] = {
        {{agent, agent_signer},
         transfer,
         "Execute Agent Action requires [agent_pda, agent_signer, target_program_id]"},
        {{agent, agent_signer, system},
         {1, 0, 0, 0, 0, 0, 0, 0},
         "Invalid Execute Agent Action instruction data size"},
        {{agent, agent_signer, system}, long_d, "Execute Agent Action target data truncated"},
        {{agent, agent_signer, system}, long_m, "Execute Agent Action target accounts indices truncated"},
        {{missing, agent_signer, system}, transfer, "Agent account not found"},
        {{foreign, agent_signer, system}, transfer, "Target account is not a registered agent registry"},
        {{truncated, agent_signer, system}, transfer, "io error: unexpected end of file"},
        // The owner does not act here, even for a human-authorized agent.
        {{agent, owner, system},
         transfer,
         "Security Violation: agent_signer does not match registered agent_key"},
        {{agent, agent_signer, registry},
         transfer,
         "Security Violation: target program ID [73, 73, 73, 73] is not allowed"},
        {{agent, agent_signer, system},
         action_data(1, transfer_data(1001), {agent, recipient}),
         "Security Violation: Agent daily transaction cap exceeded"},
    };
    expect_errors(h, AGENT_REGISTRY_PROGRAM, cases);

    // The agent key must also have signed.
    h.signers = {owner_key_};
    EXPECT_TRUE(
        fails_with(spend(1, 5), "Security Violation: agent_signer does not match registered agent_key"));
}

// The day window and the cap, through both instructions that spend.
TEST_F(Registry, DailyCapAndWindow) {
    // Offsets and elapsed are in seconds counted from t0. The two "after" fields are compared only
    // when ok is true; refused rows leave them at 0.
    struct Case {
        const char* name;
        uint64_t limit, spent, day_start_offset, elapsed, amount;
        bool ok;
        uint64_t spent_after, day_start_after_offset;
    };
    const Case cases[] = {
        {"whole limit at once", 1000, 0, 0, 0, 1000, true, 1000, 0},
        {"one lamport over", 1000, 0, 0, 0, 1001, false, 0, 0},
        {"exactly the rest", 1000, 400, 0, 0, 600, true, 1000, 0},
        {"one over the rest", 1000, 400, 0, 0, 601, false, 0, 0},
        {"86,399 s later the window holds", 1000, 1000, 0, kDay - 1, 1, false, 0, 0},
        {"86,400 s later a new window", 1000, 1000, 0, kDay, 1000, true, 1000, kDay},
        {"zero limit, zero transfer", 0, 0, 0, 0, 0, true, 0, 0},
    };
    // Each tag needs its own form of record: tag 3 refuses a human-authorized agent, so the same
    // table runs once per form.
    for (uint8_t tag : {uint8_t{1}, uint8_t{3}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("tag {}: {}", tag, c.name));
            AgentAccountState s = tag == 1 ? human(c.limit) : sovereign(c.limit);
            s.day_start = t0 + c.day_start_offset;
            s.spent_today = c.spent;
            // The 5000 lamports exceed every amount in the table, so the balance can never be the
            // reason for a refusal. The record is rebuilt for every case and carries nothing over.
            h.put(agent_pda_, agent_account(s, 5000));
            // The clock is set from t0 and not advanced, so the case that jumps a day does not
            // shift the ones after it.
            h.unix_time = static_cast<int64_t>(t0 + c.elapsed);
            auto out = spend(tag, c.amount);
            if (!c.ok) {
                // Only the tag 3 text quotes figures, and its spent_today is the value after a
                // possible window renewal. For the row with 400 already spent it reads limit=1000,
                // spent_today=400, requested=601.
                EXPECT_EQ(out.error(), tag == 1
                                           ? "Security Violation: Agent daily transaction cap exceeded"
                                           : fmt::format("SelfSovereignInvoke: daily spend cap exceeded "
                                                         "(limit={}, spent_today={}, requested={})",
                                                         c.limit, c.elapsed >= kDay ? 0 : c.spent, c.amount));
                continue;
            }
            ASSERT_TRUE(out.status) << out.error();
            auto after = state::decode_agent_account_state(out.writes.at(agent_pda_).data);
            EXPECT_EQ(after->spent_today, c.spent_after);
            // A renewed window starts at the moment of the spending action, so day_start moves by
            // the full elapsed time; inside a running window it must stay put.
            EXPECT_EQ(after->day_start, t0 + c.day_start_after_offset);
            EXPECT_EQ(out.writes.at(agent_pda_).lamports, 5000 - c.amount);
        }
    }
}

TEST_F(Registry, OnlySystemTransfersCountAgainstTheCap) {
    // The limit of 0 makes the test sharp: if a single lamport of the 400 were counted, the action
    // would fail on the cap.
    h.put(agent_pda_, agent_account(human(0, {SYSTEM_PROGRAM, COMPUTE_BUDGET_PROGRAM}), 500));
    // A transfer-shaped instruction of another program counts nothing.
    auto out = h.run(AGENT_REGISTRY_PROGRAM, {agent, agent_signer, budget},
                     action_data(1, transfer_data(400), {agent, recipient}));
    ASSERT_TRUE(out.status) << out.error();
    // The agent account is among the writes even though nothing was spent; at() would throw if it
    // were absent.
    EXPECT_EQ(state::decode_agent_account_state(out.writes.at(agent_pda_).data)->spent_today, 0u);
    // System instructions that are not transfers count nothing either: the system program refuses
    // them itself, not the cap.
    auto run_system = [&](core::Bytes d) {
        return h.run(AGENT_REGISTRY_PROGRAM, {agent, agent_signer, system},
                     action_data(1, d, {agent, recipient}));
    };
    // These 8 bytes are one short of the 9-byte transfer layout. The next check has the right
    // length but type 1 in place of 0. With a limit of 0, counting either one would have produced
    // the cap error instead of the system program's own.
    EXPECT_TRUE(
        fails_with(run_system({0, 1, 0, 0, 0, 0, 0, 0}), "Invalid system program instruction data size"));
    EXPECT_TRUE(fails_with(run_system(cat({1}, u64_le(5))), "Unsupported system program instruction type"));
}

TEST_F(Registry, SpentTodayNeverWraps) {
    // With limit and spending both at the maximum, adding 1 would wrap to 0 and slip under the
    // limit. The sum therefore has to be caught as an overflow before it is compared with the cap.
    AgentAccountState s = human(UINT64_MAX);
    s.spent_today = UINT64_MAX;
    h.put(agent_pda_, agent_account(s, 500));
    EXPECT_TRUE(fails_with(spend(1, 1), "Spent today overflow"));
    AgentAccountState ss = sovereign(UINT64_MAX);
    ss.spent_today = UINT64_MAX;
    h.put(agent_pda_, agent_account(ss, 500));
    EXPECT_TRUE(fails_with(spend(3, 1), "SelfSovereignInvoke: spent_today overflow"));
    // A window start near the top saturates: the window never renews, and nothing wraps.
    AgentAccountState late = human(10);
    // A wrapping window end would be UINT64_MAX - 5 + 86,400 = 86,394, long past for the clock set
    // below. The window would then renew and let the transfer through; a saturated end keeps the
    // 10 already spent in force.
    late.day_start = UINT64_MAX - 5;
    late.spent_today = 10;
    h.put(agent_pda_, agent_account(late, 500));
    h.unix_time = INT64_MAX;
    EXPECT_TRUE(fails_with(spend(1, 1), "Security Violation: Agent daily transaction cap exceeded"));
}

TEST_F(Registry, UpdateConfigByTheControllingKeyOnly) {
    AgentAccountState s = human(10);
    s.spent_today = 7;
    h.put(agent_pda_, agent_account(s, 40));
    auto out = h.run(AGENT_REGISTRY_PROGRAM, {agent, owner}, config_data(2, 99, {}));
    // Starting from a copy of s pins down what an update must leave alone: spent_today stays 7 and
    // the window start is unchanged, so a new configuration never hands the agent a new daily
    // allowance.
    AgentAccountState want = s;
    want.daily_limit = 99;
    want.allowed_programs = {};
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, agent_account(want, 40)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[Agent Registry] Config updated for [a0, a0, a0, a0] (form=human-authorized, "
                             "daily_limit=99, programs=0)"}));

    const uint8_t self = add(0xA1, agent_account(sovereign(10), 0));
    out = h.run(AGENT_REGISTRY_PROGRAM, {self, agent_signer},
                config_data(2, 5, {SYSTEM_PROGRAM, TOKEN_PROGRAM}));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_TRUE(
        logged_exactly(out, {"[Agent Registry] Config updated for [a1, a1, a1, a1] (form=self-sovereign, "
                             "daily_limit=5, programs=2)"}));

    const uint8_t missing = h.key(repeated_id(0xA2));
    const uint8_t foreign = add(0xA3, agent_account(human(1), 0, TOKEN_PROGRAM));
    core::Account cut = agent_account(human(1), 0);
    // One byte below the 97-byte minimum, so decoding runs out of data at the last field.
    cut.data.resize(96);
    const uint8_t truncated = add(0xA4, cut);
    const uint8_t stranger = h.key(repeated_id(0x05));  // a key that did not sign
    // In the unauthorized rows with agent_signer and owner, the presented key did sign. It is
    // refused for holding the wrong role, as the agent key cannot configure a human-authorized
    // agent and an unrelated wallet cannot configure a self-sovereign one.
    const ErrorCase cases[] = {
        {{agent}, config_data(2, 1, {}), "Agent UpdateConfig: need [agent_pda, signer_key]"},
        {{agent, owner}, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Agent UpdateConfig: ix.data too short"},
        {{missing, owner}, config_data(2, 1, {}), "Agent UpdateConfig: agent account not found"},
        {{foreign, owner}, config_data(2, 1, {}), "Agent UpdateConfig: not a registered agent account"},
        {{truncated, owner}, config_data(2, 1, {}), "io error: unexpected end of file"},
        {{agent, agent_signer},
         config_data(2, 1, {}),
         "Agent UpdateConfig: unauthorized signer (form=human-authorized, expected owner)"},
        {{self, owner},
         config_data(2, 1, {}),
         "Agent UpdateConfig: unauthorized signer (form=self-sovereign, expected agent_key)"},
        {{agent, stranger},
         config_data(2, 1, {}),
         "Agent UpdateConfig: unauthorized signer (form=human-authorized, expected owner)"},
    };
    expect_errors(h, AGENT_REGISTRY_PROGRAM, cases);
    EXPECT_TRUE(fails_with(
        h.run(AGENT_REGISTRY_PROGRAM, {agent, owner}, first(config_data(2, 1, {SYSTEM_PROGRAM}), 44)),
        "Agent UpdateConfig: allowed_programs data truncated"));
    // The owner's key in the record does not suffice: it must sign.
    h.signers = {agent_key_};
    EXPECT_TRUE(
        fails_with(h.run(AGENT_REGISTRY_PROGRAM, {agent, owner}, config_data(2, 1, {})),
                   "Agent UpdateConfig: unauthorized signer (form=human-authorized, expected owner)"));
}

TEST_F(Registry, SelfSovereignInvoke) {
    h.put(agent_pda_, agent_account(sovereign(1000), 500));
    auto out = spend(3, 250);
    AgentAccountState after = sovereign(1000);
    after.spent_today = 250;
    EXPECT_TRUE(wrote_exactly(out, {{agent_pda_, agent_account(after, 250)}, {recipient_, account(255)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[VVM] System transfer executed: 250 from [a0, a0, a0, a0] to [b0, b0, b0, b0]",
                             "[Agent Registry] SelfSovereignInvoke: agent [a0, a0, a0, a0] → program "
                             "[00, 00, 00, 00]"}));

    const uint8_t human_agent = add(0xA1, agent_account(human(1000), 500));
    const uint8_t missing = h.key(repeated_id(0xA2));
    const uint8_t foreign = add(0xA3, agent_account(sovereign(1000), 500, SYSTEM_PROGRAM));
    core::Account cut = agent_account(sovereign(1000), 500);
    cut.data.pop_back();
    const uint8_t truncated = add(0xA4, cut);
    // The payload always names agent as the sender. In the rows that present another agent account
    // this does not matter, because they are refused before the nested transfer runs.
    const core::Bytes transfer = action_data(3, transfer_data(5), {agent, recipient});
    core::Bytes long_m = transfer;
    long_m[1 + 4 + 9] = 3;
    // The first size check is looser than for tag 1: 5 bytes are enough here against 9 there. A
    // missing account count is thus reported as truncated target data and not as a short
    // instruction.
    const ErrorCase cases[] = {
        {{agent}, transfer, "SelfSovereignInvoke: needs [agent_pda, target_program]"},
        {{agent, system}, {3, 0, 0, 0}, "SelfSovereignInvoke: ix.data too short"},
        {{missing, system}, transfer, "SelfSovereignInvoke: agent account not found"},
        {{foreign, system}, transfer, "SelfSovereignInvoke: not a registered agent account"},
        {{truncated, system}, transfer, "io error: unexpected end of file"},
        // A human-authorized agent is refused even when its agent key pays the fee.
        {{human_agent, system},
         transfer,
         "SelfSovereignInvoke: agent [a1, a1, a1, a1] is not self-sovereign; use ExecuteAgentAction (type 1) "
         "for "
         "human-authorized agents"},
        {{agent, registry},
         transfer,
         "SelfSovereignInvoke: target program [73, 73, 73, 73] is not in allowed_programs"},
        // The data length is read after the agent checks: 5 bytes pass the first check.
        {{agent, system}, {3, 0, 0, 0, 0}, "SelfSovereignInvoke: target_data truncated"},
        {{agent, system}, {3, 200, 0, 0, 0, 0, 0, 0, 0}, "SelfSovereignInvoke: target_data truncated"},
        {{agent, system}, long_m, "SelfSovereignInvoke: target_accounts truncated"},
    };
    expect_errors(h, AGENT_REGISTRY_PROGRAM, cases);
}

// The fee payer, account_keys[0], must be the agent key and must have signed.
TEST_F(Registry, SelfSovereignInvokeFeePayerRule) {
    h.put(agent_pda_, agent_account(sovereign(1000), 500));
    const std::string payer_text =
        "SelfSovereignInvoke: account_keys[0] ({}) != agent_key ([02, 02, 02, 02]); self-sovereign agents "
        "must be "
        "the sole tx fee-payer/signer";
    // Another key first: the owner's wallet pays.
    std::swap(h.keys[0], h.keys[1]);
    // Swapping the keys changes what indexes 0 and 1 refer to, so agent_signer and owner now name
    // each other's keys. This instruction uses neither index, and the swap is undone right after
    // so that later calls see the usual order.
    auto out =
        h.run(AGENT_REGISTRY_PROGRAM, {agent, system}, action_data(3, transfer_data(5), {agent, recipient}));
    EXPECT_EQ(out.error(), fmt::format(fmt::runtime(payer_text), "[01, 01, 01, 01]"));
    std::swap(h.keys[0], h.keys[1]);
    // The agent key first but not among the signers.
    h.signers = {owner_key_};
    // The text covers both failures, so with the signature missing it shows the same key on both
    // sides of the "!=".
    EXPECT_EQ(spend(3, 5).error(), fmt::format(fmt::runtime(payer_text), "[02, 02, 02, 02]"));
    h.signers = {agent_key_};
    EXPECT_TRUE(spend(3, 5).status);
}

// An agent account is owned by the registry: no top-level transfer moves its lamports, whoever signs.
TEST_F(Registry, DirectTransferOutOfAnAgentAccountFails) {
    h.put(agent_pda_, agent_account(human(1000), 500));
    // The signature is checked before the ownership. Only once the agent account counts as a
    // signer, below, does the ownership error appear.
    EXPECT_TRUE(fails_with(h.run(SYSTEM_PROGRAM, {agent, recipient}, transfer_data(5)),
                           "System transfer: sender [a0, a0, a0, a0] must sign the transaction"));
    h.signers.push_back(agent_pda_);
    EXPECT_TRUE(fails_with(h.run(SYSTEM_PROGRAM, {agent, recipient}, transfer_data(5)),
                           "System transfer: sender [a0, a0, a0, a0] is not owned by the system program"));
}

// The vouch covers the acting agent's own account only; every other sender of a nested transfer
// must have signed the transaction, exactly as at the top level.
TEST_F(Registry, NestedTransfersCarryTheTransactionsSigners) {
    h.put(agent_pda_, agent_account(human(1000), 500));
    // This record names the same agent key as the acting one, which still gives no right to its
    // lamports: the vouch follows the account, not the key.
    const uint8_t other_agent = add(0xA1, agent_account(human(1000), 500));
    auto from = [&](uint8_t sender) {
        return h.run(AGENT_REGISTRY_PROGRAM, {agent, agent_signer, system},
                     action_data(1, transfer_data(5), {sender, recipient}));
    };
    EXPECT_TRUE(
        fails_with(from(other_agent), "System transfer: sender [a1, a1, a1, a1] must sign the transaction"));
    h.signers = {agent_key_};
    EXPECT_TRUE(
        fails_with(from(owner), "System transfer: sender [01, 01, 01, 01] must sign the transaction"));
    // A wallet that signed may send through an agent action; the cap counts it as well.
    h.signers = {agent_key_, owner_key_};
    auto out = from(owner);
    ASSERT_TRUE(out.status) << out.error();
    // The wallet pays, 1000 - 5 = 995, yet the 5 is booked on the acting agent's record. The cap
    // limits what passes through its actions, whichever account sends.
    EXPECT_EQ(out.writes.at(owner_key_).lamports, 995u);
    EXPECT_EQ(state::decode_agent_account_state(out.writes.at(agent_pda_).data)->spent_today, 5u);
}

// The vouch holds in the one call the registry makes, not in calls at other depths, and ends with it.
TEST_F(Registry, TheVouchHoldsForOneCallAtOneDepth) {
    h.put(agent_pda_, agent_account(human(1000), 500));
    WorkingState ws(h.ledger);
    // The environment is built by hand because h.run offers no way to set the vouch or the nesting
    // depth.
    InstructionEnv env{ws, h.keys, h.signers, h.slot, h.leader, h.unix_time};
    const core::CompiledInstruction transfer{system, {agent, recipient}, transfer_data(5)};
    // The vouch is for depth 2, but a call made from depth 0 runs at depth 1, so it does not
    // apply. Raising nested_depth to 1 below makes the very same call match.
    env.vouch = Vouch{agent_pda_, 2};
    EXPECT_EQ(invoke_nested_instruction(env, transfer).error().message,
              "System transfer: sender [a0, a0, a0, a0] must sign the transaction");
    env.nested_depth = 1;
    EXPECT_TRUE(invoke_nested_instruction(env, transfer));
    env.nested_depth = 0;
    env.vouch.reset();
    EXPECT_TRUE(invoke_nested_vouched(env, transfer, agent_pda_));
    EXPECT_FALSE(env.vouch);
    // Two of the four calls succeeded, 500 - 2 * 5 = 490; the refused one before them moved
    // nothing.
    EXPECT_EQ(ws.get_account(agent_pda_)->lamports, 490u);
    EXPECT_FALSE(invoke_nested_instruction(env, transfer));
}

// Agent actions nest (an action may name the registry itself) up to the bound, never further.
TEST_F(Registry, NestingIsBounded) {
    h.put(agent_pda_, agent_account(human(1000, {SYSTEM_PROGRAM, AGENT_REGISTRY_PROGRAM}), 500));
    // Builds the instruction from the inside out. Each round wraps the current data in another
    // agent action and makes the registry the target of the next one. With levels = 1 the chain is
    // registry, registry, system: two nested calls, one more than levels.
    auto nested_actions = [&](int levels) {
        core::Bytes d = action_data(1, transfer_data(1), {agent, recipient});
        core::Bytes accounts = {agent, agent_signer, system};
        for (int i = 0; i < levels; ++i) {
            d = action_data(1, d, accounts);
            accounts = {agent, agent_signer, registry};
        }
        return h.run(AGENT_REGISTRY_PROGRAM, accounts, d);
    };
    // MAX_NESTED_DEPTH - 1 levels give exactly MAX_NESTED_DEPTH nested calls, the deepest chain
    // allowed; one level more must fail.
    auto ok = nested_actions(MAX_NESTED_DEPTH - 1);
    ASSERT_TRUE(ok.status) << ok.error();
    EXPECT_EQ(ok.writes.at(agent_pda_).lamports, 499u);
    // Only the innermost action carries a system transfer, so the lamport counts once. An outer
    // action that wrote its own copy of the record after the nested call would set this back to 0.
    EXPECT_EQ(state::decode_agent_account_state(ok.writes.at(agent_pda_).data)->spent_today, 1u);
    EXPECT_TRUE(fails_with(nested_actions(MAX_NESTED_DEPTH), "Max nested instruction depth exceeded"));
}

// Whole transactions: the executor undoes a failed instruction, the day's spending included.
TEST(RegistryTransactions, AFailedNestedCallUndoesTheDaysSpending) {
    MapSource ledger;
    const Keypair agent_key = keypair(7);
    const core::Pubkey agent_pda = repeated_id(0xA0), recipient = repeated_id(0xB0),
                       owner = repeated_id(0x01);
    constexpr uint64_t kSlot = 50;
    // The record's window must start on the clock the executor works with, which is why it is
    // derived from the same slot that is passed to execute_transaction.
    const uint64_t now = static_cast<uint64_t>(unix_time_for_slot(kSlot));
    ledger.accounts[agent_key.pub()] = account(10000);
    ledger.accounts[agent_pda] =
        agent_account(agent_record(owner, agent_key.pub(), 2000, {SYSTEM_PROGRAM}, now), 1000);
    core::Account fees;
    fees.data = state::encode_fee_state({0, 0});
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fees;
    // keys: 0 agent key (signs, pays), 1 agent account, 2 recipient, 3 system, 4 registry
    const std::vector<core::Pubkey> others = {agent_pda, recipient, SYSTEM_PROGRAM, AGENT_REGISTRY_PROGRAM};
    // The accounts follow the key list above: program 4 is the registry, {1, 0, 3} are the agent
    // account, the agent key and the system program, and the nested {1, 2} are sender and
    // recipient.
    auto action = [&](uint64_t amount) {
        return ix(4, {1, 0, 3}, action_data(1, transfer_data(amount), {1, 2}));
    };
    // One working state serves all the transactions below, so each sees what the earlier ones left
    // behind, unlike the separate h.run calls of the fixture tests.
    WorkingState ws(ledger);
    state::FeeState fee;
    auto run = [&](core::CompiledInstruction i, uint64_t nonce) {
        return execute_transaction(ws, signed_tx({agent_key}, others, {std::move(i)}, nonce), kSlot, ZERO_KEY,
                                   fee);
    };
    auto record = [&] { return *state::decode_agent_account_state(ws.get_account(agent_pda)->data); };

    // Within the cap but beyond the account's lamports: the nested transfer fails, and the spending
    // already written is undone with it.
    EXPECT_EQ(run(action(1500), 0).error().message, "Insufficient balance for transfer");
    // The limit of 2000 lets 1500 pass the cap and the balance of 1000 then stops it, so the
    // failure comes after the spending was recorded.
    EXPECT_EQ(record().spent_today, 0u);
    EXPECT_EQ(ws.get_account(agent_pda)->lamports, 1000u);
    // A top-level transfer out of the agent account fails.
    EXPECT_EQ(run(ix(3, {1, 2}, transfer_data(10)), 1).error().message,
              "System transfer: sender [a0, a0, a0, a0] must sign the transaction");
    // The vouched transfer within the cap succeeds.
    ASSERT_TRUE(run(action(400), 2));
    // The exact figure matters: had the 1500 stayed on the record, the total would be 1900, still
    // below the limit, and the transfer would have succeeded anyway.
    EXPECT_EQ(record().spent_today, 400u);
    EXPECT_EQ(ws.get_account(agent_pda)->lamports, 600u);
    EXPECT_EQ(ws.get_account(recipient)->lamports, 400u);
    // Two of the three transactions failed, yet the nonce is 3: undoing an instruction does not
    // give back the nonce, so the next transaction must count the failed ones.
    EXPECT_EQ(ws.get_account(agent_key.pub())->nonce, 3u);
}

}  // namespace
}  // namespace vorn::vm::programs
