// The lamport guard: no instruction creates or destroys lamports of the accounted supply, and only
// the fee and burn paths change the fee-state and burned-supply accounts.
#include "vm/programs/lamport_guard.h"

#include <gtest/gtest.h>

#include <functional>

#include "state/fee_records.h"
#include "vm/batch.h"
#include "vm/program_harness.h"
#include "vm/programs/common.h"
#include "vm/supply_measure.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;

core::Account burn_record(uint64_t total, uint64_t lamports = 0) {
    core::Account a = account(lamports, VORN_BURN_PROGRAM_ID);
    a.data = state::encode_burned_supply({total, 0, 0});
    return a;
}

core::Account fee_state_account(uint64_t base_fee = 1000, uint64_t lamports = 0) {
    core::Account a = account(lamports, ZERO_KEY);
    a.data = state::encode_fee_state({base_fee, 0});
    return a;
}

// Accounts for the table: two wallets, a burn-owned record holding lamports, one balance near the
// top, the two fixed accounts.
struct GuardFixture : ::testing::Test {
    const core::Pubkey alice = repeated_id(0xA1), bob = repeated_id(0xB1), burn_rec = repeated_id(0xC1),
                       rich = repeated_id(0xD1);
    MapSource ledger;

    void SetUp() override {
        ledger.accounts[alice] = account(100);
        ledger.accounts[bob] = account(100);
        ledger.accounts[burn_rec] = burn_record(50, 7);
        ledger.accounts[rich] = account(UINT64_MAX - 2);
        ledger.accounts[FEE_STATE_ACCOUNT_ID] = fee_state_account();
        ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = burn_record(10);
    }

    // Adds `delta` (may be negative) to an account's lamports, as a faulty program might.
    static void add_lamports(WorkingState& ws, const core::Pubkey& k, int64_t delta) {
        auto a = ws.get_account(k).value_or(core::Account{});
        a.lamports = static_cast<uint64_t>(static_cast<int64_t>(a.lamports) + delta);
        ws.put_account(k, a);
    }
    static void add_burned(WorkingState& ws, const core::Pubkey& k, uint64_t amount) {
        auto a = *ws.get_account(k);
        auto rec = *state::decode_burned_supply(a.data);
        rec.total_burned += amount;
        a.data = state::encode_burned_supply(rec);
        ws.put_account(k, a);
    }
};

TEST_F(GuardFixture, RefusesEveryChangeOfTheAccountedSupply) {
    const std::string supply(LAMPORT_GUARD_SUPPLY_ERROR), fee(LAMPORT_GUARD_FEE_STATE_ERROR),
        burned(LAMPORT_GUARD_BURNED_SUPPLY_ERROR);
    struct Case {
        const char* name;
        core::Pubkey program;
        std::function<void(WorkingState&)> body;
        std::string error;  // empty: the instruction passes
    };
    const Case cases[] = {
        {"move between wallets", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_lamports(ws, bob, 5);
         },
         ""},
        {"burn into a burn record", VORN_BURN_PROGRAM_ID,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_burned(ws, burn_rec, 5);
         },
         ""},
        {"credit to a burn-owned account", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_lamports(ws, burn_rec, 5);
         },
         supply},
        {"debit from a burn-owned account", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, burn_rec, -7);
             add_lamports(ws, alice, 7);
         },
         supply},
        {"a credit that saturates", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             auto r = *ws.get_account(rich);
             r.lamports = saturating_add(r.lamports, 5);
             ws.put_account(rich, r);
         },
         supply},
        {"an aliased account written twice from stale copies", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             auto from = *ws.get_account(alice), to = *ws.get_account(alice);
             from.lamports -= 5;
             ws.put_account(alice, from);
             to.lamports += 5;
             ws.put_account(alice, to);
         },
         supply},
        {"lamports into the burn program's id", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_lamports(ws, VORN_BURN_PROGRAM_ID, 5);
         },
         supply},
        {"a burn record that no longer decodes", VORN_BURN_PROGRAM_ID,
         [&](WorkingState& ws) {
             auto a = *ws.get_account(burn_rec);
             a.data.resize(3);
             ws.put_account(burn_rec, a);
         },
         supply},
        {"a new account from nothing", SYSTEM_PROGRAM,
         [&](WorkingState& ws) { ws.put_account(repeated_id(0xEE), account(1)); }, supply},
        {"fee state data", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             auto a = *ws.get_account(FEE_STATE_ACCOUNT_ID);
             a.data[0] ^= 1;
             ws.put_account(FEE_STATE_ACCOUNT_ID, a);
         },
         fee},
        {"fee state lamports", AGENT_ONBOARD_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_lamports(ws, FEE_STATE_ACCOUNT_ID, 5);
         },
         fee},
        {"fee state rewritten unchanged", SYSTEM_PROGRAM,
         [&](WorkingState& ws) {
             ws.put_account(FEE_STATE_ACCOUNT_ID, *ws.get_account(FEE_STATE_ACCOUNT_ID));
         },
         ""},
        {"burned supply by another program", EVM_BRIDGE_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_burned(ws, BURNED_SUPPLY_ACCOUNT_ID, 5);
         },
         burned},
        {"burned supply by the burn program", VORN_BURN_PROGRAM_ID,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             add_burned(ws, BURNED_SUPPLY_ACCOUNT_ID, 5);
         },
         ""},
        {"burned supply by slashing", SLASHING_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             ASSERT_TRUE(add_to_burned_supply(ws, 5));
         },
         ""},
        {"burned supply by an upheld dispute", DISPUTE_PROGRAM,
         [&](WorkingState& ws) {
             add_lamports(ws, alice, -5);
             ASSERT_TRUE(add_to_burned_supply(ws, 5));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingState ws(ledger);
        auto st = run_under_lamport_guard(ws, c.program, [&]() -> Status {
            c.body(ws);
            return {};
        });
        EXPECT_EQ(st ? std::string() : st.error().message, c.error);
    }
}

TEST_F(GuardFixture, AFailingInstructionKeepsItsOwnError) {
    WorkingState ws(ledger);
    auto st = run_under_lamport_guard(ws, SYSTEM_PROGRAM, [&]() -> Status {
        add_lamports(ws, alice, 1000);
        return fail("Insufficient balance for transfer");
    });
    EXPECT_EQ(st.error().message, "Insufficient balance for transfer");
}

// An instruction's lines wait for the guard: written in order, with their levels, once it passed; a
// refused or failing instruction writes none.
TEST_F(GuardFixture, LinesAreWrittenOnlyOnceTheGuardPassed) {
    struct Case {
        const char* name;
        std::function<Status(WorkingState&)> body;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"passes",
         [&](WorkingState& ws) -> Status {
             add_lamports(ws, alice, -5);
             add_lamports(ws, bob, 5);
             return {};
         },
         {"3 [VVM] moved", "4 [TOKEN] detail"}},
        {"refused by the guard",
         [&](WorkingState& ws) -> Status {
             add_lamports(ws, alice, -5);
             add_lamports(ws, VORN_BURN_PROGRAM_ID, 5);
             return {};
         },
         {}},
        {"fails", [&](WorkingState&) -> Status { return fail("Insufficient balance for transfer"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap;
        WorkingState ws(ledger);
        bool seen_early = false;
        (void)run_under_lamport_guard(ws, SYSTEM_PROGRAM, [&]() -> Status {
            log::info(log::target::programs, "[VVM] moved");
            log::debug(log::target::programs, "[TOKEN] detail");
            seen_early = !cap.records().empty();
            return c.body(ws);
        });
        EXPECT_FALSE(seen_early);
        std::vector<std::string> written;
        for (const auto& r : cap.records())
            written.push_back(fmt::format("{} {}", static_cast<int>(r.level), r.message));
        EXPECT_EQ(written, c.written);
    }
}

// Nested instructions: each level is guarded, and the fixed accounts are judged by the program
// that wrote them itself, so a burn composed by another program may still reach the burned supply.
TEST_F(GuardFixture, NestedLevelsAreGuardedEachOnItsOwn) {
    ledger.accounts[alice] = account(100);
    const std::vector<core::Pubkey> keys = {alice, BURNED_SUPPLY_ACCOUNT_ID, VORN_BURN_PROGRAM_ID, bob,
                                            SYSTEM_PROGRAM};
    const std::vector<core::Pubkey> signers = {alice};
    WorkingState ws(ledger);
    InstructionEnv env{ws, keys, signers, 5, ZERO_KEY, 0};
    const core::CompiledInstruction burn{2, {0, 1}, u64_le(30)};
    auto composed = run_under_lamport_guard(ws, AGENT_REGISTRY_PROGRAM,
                                            [&] { return invoke_nested_instruction(env, burn); });
    ASSERT_TRUE(composed) << composed.error().message;
    EXPECT_EQ(state::decode_burned_supply(ws.get_account(BURNED_SUPPLY_ACCOUNT_ID)->data)->total_burned, 40u);

    // The composing program writing the record itself is refused, and so is a nested transfer into
    // it, at the nested level.
    WorkingState again(ledger);
    InstructionEnv env2{again, keys, signers, 5, ZERO_KEY, 0};
    auto direct = run_under_lamport_guard(again, AGENT_REGISTRY_PROGRAM, [&]() -> Status {
        add_lamports(again, alice, -5);
        add_burned(again, BURNED_SUPPLY_ACCOUNT_ID, 5);
        return {};
    });
    EXPECT_EQ(direct.error().message, LAMPORT_GUARD_BURNED_SUPPLY_ERROR);
    const core::CompiledInstruction transfer{4, {0, 1}, transfer_data(5)};
    auto nested = run_under_lamport_guard(again, AGENT_REGISTRY_PROGRAM,
                                          [&] { return invoke_nested_instruction(env2, transfer); });
    EXPECT_EQ(nested.error().message, LAMPORT_GUARD_BURNED_SUPPLY_ERROR);
}

// The live fault: transfers into the burned supply, the burn program's id or a burn-owned account
// were executed and then broke the ledger's supply check for the whole batch.
TEST(LamportGuardPrograms, TransfersOutOfTheAccountedSupplyFail) {
    ProgramHarness h;
    const auto alice_key = repeated_id(0xA1), rec_key = repeated_id(0xC1);
    const uint8_t alice = h.signer(alice_key, account(100));
    const uint8_t burned = h.key(BURNED_SUPPLY_ACCOUNT_ID, burn_record(10));
    const uint8_t burn_id = h.key(VORN_BURN_PROGRAM_ID);
    const uint8_t rec = h.key(rec_key, burn_record(50));
    const uint8_t fees = h.key(FEE_STATE_ACCOUNT_ID, fee_state_account());
    const ErrorCase cases[] = {
        {{alice, burned}, transfer_data(5), std::string(LAMPORT_GUARD_BURNED_SUPPLY_ERROR)},
        {{alice, burn_id}, transfer_data(5), std::string(LAMPORT_GUARD_SUPPLY_ERROR)},
        {{alice, rec}, transfer_data(5), std::string(LAMPORT_GUARD_SUPPLY_ERROR)},
        {{alice, fees}, transfer_data(5), std::string(LAMPORT_GUARD_FEE_STATE_ERROR)},
    };
    expect_errors(h, SYSTEM_PROGRAM, cases);
    // A refused transfer logs nothing, its success line included.
    for (const auto& c : cases) EXPECT_TRUE(h.run(SYSTEM_PROGRAM, c.accounts, c.data).logs.empty());
    // Transfers of 0 lamports change nothing and pass.
    EXPECT_TRUE(h.run(SYSTEM_PROGRAM, {alice, burned}, transfer_data(0)).status);
    EXPECT_TRUE(h.run(SYSTEM_PROGRAM, {alice, burn_id}, transfer_data(0)).status);
}

// The two fixed accounts share their keys with program ids; named as a writable account of another
// program they stay as they are, whatever the program.
TEST(LamportGuardPrograms, FixedAccountsNamedByOtherProgramsStayUnchanged) {
    ProgramHarness h;
    const auto alice_key = repeated_id(0xA1);
    const uint8_t alice = h.signer(alice_key, account(1000));
    // As if someone could sign for the two keys.
    const uint8_t fees = h.signer(FEE_STATE_ACCOUNT_ID, fee_state_account(1000, 10));
    const uint8_t burned = h.signer(BURNED_SUPPLY_ACCOUNT_ID, burn_record(10));
    struct Case {
        core::Pubkey program;
        core::Bytes accounts, data;
        std::string error;
    };
    const Case cases[] = {
        {SYSTEM_PROGRAM, {alice, fees}, transfer_data(5), std::string(LAMPORT_GUARD_FEE_STATE_ERROR)},
        {SYSTEM_PROGRAM, {fees, alice}, transfer_data(5), std::string(LAMPORT_GUARD_FEE_STATE_ERROR)},
        {SYSTEM_PROGRAM, {fees, alice}, transfer_data(0), "ok"},
        {SYSTEM_PROGRAM, {alice, burned}, transfer_data(5), std::string(LAMPORT_GUARD_BURNED_SUPPLY_ERROR)},
        {SYSTEM_PROGRAM,
         {burned, alice},
         transfer_data(5),
         "System transfer: sender [7f, 7f, 7f, 7f] is not owned by the system program"},
        {VALIDATOR_PROGRAM_ID,
         {fees, alice},
         {},
         "Validator Registry: account [7e, 7e, 7e, 7e] cannot become a validator"},
        {VALIDATOR_PROGRAM_ID,
         {burned, alice},
         {},
         "Validator Registry: account [7f, 7f, 7f, 7f] cannot become a validator"},
        {VORN_BURN_PROGRAM_ID, {alice, fees}, u64_le(5), "Invalid burn registration account owner"},
        {SLASHING_PROGRAM, {fees}, core::Bytes(200, 0), "Target account is not a registered validator"},
        {SLASHING_PROGRAM, {burned}, core::Bytes(200, 0), "Target account is not a registered validator"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        auto out = h.run(c.program, c.accounts, c.data);
        EXPECT_EQ(out.error(), c.error);
        // A failed instruction's writes are undone by the executor; one that passes left both as
        // they were.
        if (!out.status) continue;
        for (const auto& k : {FEE_STATE_ACCOUNT_ID, BURNED_SUPPLY_ACCOUNT_ID}) {
            if (auto it = out.writes.find(k); it != out.writes.end()) {
                EXPECT_EQ(describe(it->second), describe(*h.get(k)));
            }
        }
    }
    // The burn path itself still reaches the burned supply.
    auto burn = h.run(VORN_BURN_PROGRAM_ID, {alice, burned}, u64_le(5));
    ASSERT_TRUE(burn.status) << burn.error();
    EXPECT_EQ(state::decode_burned_supply(burn.writes.at(BURNED_SUPPLY_ACCOUNT_ID).data),
              (state::BurnedSupplyRecord{15, 5, 42}));
}

// In a batch the refused transfer is one failed transaction; the unrelated one in the same batch is
// merged and the accounted supply of the result is what it was.
TEST(LamportGuardPrograms, TheAttackFailsAloneInItsBatch) {
    MapSource ledger;
    const auto attacker = keypair(1), other = keypair(2);
    const auto receiver = repeated_id(0xB0), leader = repeated_id(0x1E);
    constexpr uint64_t kFunds = 10'000'000;
    ledger.accounts[attacker.pub()] = account(kFunds);
    ledger.accounts[other.pub()] = account(kFunds);
    ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = burn_record(0);
    // Base fee 1: each transaction burns 1 lamport per unit (a transfer costs 1,000).
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fee_state_account(1);
    auto supply = [&](const MapSource& src) {
        core::u128 total = 0;
        for (const auto& [k, a] : src.accounts) {
            auto s = supply_share(k, a);
            EXPECT_TRUE(s);
            total += s->circulation + s->burned;
        }
        return total;
    };
    const auto before = supply(ledger);
    const std::vector<core::Transaction> batch = {
        signed_tx({attacker}, {BURNED_SUPPLY_ACCOUNT_ID, SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(5))},
                  0),
        signed_tx({other}, {receiver, SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(7))}, 0),
    };
    BatchOutcome outcome;
    std::vector<std::string> lines;
    {
        log::Capture cap;
        outcome = execute_batch(ledger, batch, 10, leader, sequential_for());
        for (const auto& r : cap.records()) lines.push_back(r.message);
    }
    // The refused transfer's own success line is not among them.
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            fmt::format("[Parallel SVM] Transaction execution failed: {}", LAMPORT_GUARD_BURNED_SUPPLY_ERROR),
            fmt::format("[VVM] System transfer executed: 7 from {} to [b0, b0, b0, b0]",
                        core::key_prefix(other.pub())),
        }));
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_EQ(outcome.succeeded, 1u);
    EXPECT_FALSE(outcome.writes.contains(attacker.pub()));
    EXPECT_EQ(outcome.writes.at(receiver).lamports, 7u);
    ledger.apply(outcome.writes);
    EXPECT_EQ(supply(ledger), before);

    // Run alone, the refused transfer is an instruction error like any other: the sender pays its
    // fee and advances its nonce, and nothing else of it remains.
    WorkingState ws(ledger);
    state::FeeState fee{1000, 0};
    auto st = execute_transaction(ws, batch[0], 11, leader, fee);
    EXPECT_EQ(st.error().message, LAMPORT_GUARD_BURNED_SUPPLY_ERROR);
    EXPECT_EQ(ws.get_account(attacker.pub())->nonce, 1u);
    EXPECT_EQ(ws.get_account(attacker.pub())->lamports, kFunds - 1000);
    MapSource after = ledger;
    after.apply(ws.writes());
    EXPECT_EQ(supply(after), before);
}

}  // namespace
}  // namespace vorn::vm::programs
