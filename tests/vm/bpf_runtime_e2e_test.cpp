// End to end: a C program compiled for BPF and linked as a shared object, deployed as an
// executable account and invoked by a signed transaction through the transaction executor.
#include <gtest/gtest.h>

#include "bpf_test_programs.h"
#include "core/hash.h"
#include "core/log.h"
#include "exec_fixture.h"
#include "state/fee_records.h"
#include "vm/executor.h"

namespace vorn::vm::test {
namespace {

using bpf::test::linked;

// A ledger with the payer's funds, the compiled "lamports" program deployed at `program_id`, and
// the program's account `a` (5,000 lamports, 40 bytes of data); empty when the program cannot be
// linked.
MapSource ledger_with_program(const core::Pubkey& payer, const core::Pubkey& program_id,
                              const core::Pubkey& a) {
    MapSource ledger;
    ledger.accounts[payer] = account(1'000'000);
    core::Account program = account(1, repeated_id(0x02));
    program.data = linked("lamports");
    if (program.data.empty()) return {};
    program.executable = true;
    ledger.accounts[program_id] = program;
    core::Account from = account(5'000, program_id);
    from.data = core::Bytes(40, 0);
    ledger.accounts[a] = from;
    return ledger;
}

TEST(DeployedProgramEndToEnd, SignedTransactionRunsCompiledProgram) {
    NEED_CLANG();
    const Keypair alice = keypair(1);
    const core::Pubkey program_id = repeated_id(0xD1), a = repeated_id(0xD2), b = repeated_id(0xD3);
    MapSource ledger = ledger_with_program(alice.pub(), program_id, a);
    ASSERT_FALSE(ledger.accounts.empty());
    ledger.accounts[b] = account(7, program_id);

    const core::Bytes data = cat(u64_le(1'234), {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        const char* name;
        core::Bytes data;
        uint64_t nonce;
        std::string error;  // empty: success
    } cases[] = {
        {"moves lamports", data, 0, ""},
        {"more than A holds", cat(u64_le(5'001), {}), 1, "BPF program exited with non-zero code: 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tx = signed_tx({alice}, {a, b, program_id}, {ix(3, {1, 2}, c.data)}, c.nonce);
        WorkingState ws(ledger);
        state::FeeState fee{1000, 0};
        log::Capture cap;
        auto st = execute_transaction(ws, tx, 10, repeated_id(0x1E), fee);
        if (!c.error.empty()) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
            EXPECT_EQ(ws.get_account(a), ledger.accounts[a]);
            continue;
        }
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(ws.get_account(a)->lamports, 5'000u - 1'234);
        EXPECT_EQ(ws.get_account(b)->lamports, 7u + 1'234);
        const auto h = core::sha256(data);
        const core::Bytes a_data = ws.get_account(a)->data;
        ASSERT_EQ(a_data.size(), 40u);
        EXPECT_EQ(core::Bytes(a_data.begin(), a_data.begin() + 32), core::Bytes(h.begin(), h.end()));
        EXPECT_TRUE(cap.contains(log::Level::Info, "[BPF Log] moving lamports"));
        EXPECT_TRUE(cap.contains("[BPF Log64] 0x4d2, 0xeb6, 0x4d9, 0x0, 0x0"));
        EXPECT_TRUE(cap.contains("[BPF Executor] Executed "));
        ledger.apply(ws.writes());
        for (const auto& k : {a, b}) ledger.accounts[k] = *ws.get_account(k);
    }
}

// The write-back check sums lamports over the program's accounts, burn-owned ones included; the
// lamport guard around every instruction refuses a move into a burn-owned account, whose lamports
// the ledger's supply does not count.
TEST(DeployedProgramEndToEnd, LamportsIntoABurnOwnedAccountAreRefused) {
    NEED_CLANG();
    const Keypair alice = keypair(1);
    const core::Pubkey program_id = repeated_id(0xD1), a = repeated_id(0xD2);
    MapSource ledger = ledger_with_program(alice.pub(), program_id, a);
    ASSERT_FALSE(ledger.accounts.empty());
    core::Account burned = account(0, VORN_BURN_PROGRAM_ID);
    burned.data = state::encode_burned_supply({10, 0, 0});
    ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = burned;
    const core::Pubkey burn_rec = repeated_id(0xD4);
    ledger.accounts[burn_rec] = burned;

    for (const auto& target : {burn_rec, BURNED_SUPPLY_ACCOUNT_ID}) {
        const auto tx = signed_tx({alice}, {a, target, program_id}, {ix(3, {1, 2}, u64_le(1'234))}, 0);
        WorkingState ws(ledger);
        state::FeeState fee{1000, 0};
        auto st = execute_transaction(ws, tx, 10, repeated_id(0x1E), fee);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message,
                  target == burn_rec
                      ? "Lamport guard: the instruction would change the accounted supply"
                      : "Lamport guard: the instruction may not change the burned-supply account");
        EXPECT_EQ(ws.get_account(a), ledger.accounts[a]);
    }
}

}  // namespace
}  // namespace vorn::vm::test
