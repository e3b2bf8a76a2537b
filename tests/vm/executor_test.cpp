#include "vm/executor.h"

#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "vm/programs/ids.h"

namespace vorn::vm {
namespace {

using namespace test;

class ExecutorTest : public ::testing::Test {
  protected:
    Keypair alice = keypair(1);
    core::Pubkey bob = repeated_id(0xB0);
    core::Pubkey leader = repeated_id(0x1E);
    MapSource ledger;

    void SetUp() override { ledger.accounts[alice.pub()] = account(1000000); }

    void set_fee_state(uint64_t base, uint64_t used) {
        core::Account a = account(0, ZERO_KEY);
        a.data = state::encode_fee_state({base, used});
        ledger.accounts[FEE_STATE_ACCOUNT_ID] = a;
    }

    // A transfer of `amount` to bob (one system instruction, 1,000 units) plus extra instructions.
    core::Transaction transfer(uint64_t amount, uint64_t nonce = 0,
                               std::vector<core::CompiledInstruction> extra = {}) {
        std::vector<core::CompiledInstruction> ixs = {ix(2, {0, 1}, transfer_data(amount))};
        ixs.insert(ixs.end(), extra.begin(), extra.end());
        return signed_tx({alice}, {bob, SYSTEM_PROGRAM, COMPUTE_BUDGET_PROGRAM}, ixs, nonce);
    }

    struct Run {
        Status status;
        WorkingState::WriteMap writes;
        state::FeeState fee;
    };
    Run run(const core::Transaction& tx, uint64_t slot = 10, state::FeeState fee = {1000, 0},
            std::optional<core::Pubkey> leader_key = std::nullopt) {
        WorkingState ws(ledger);
        auto st = execute_transaction(ws, tx, slot, leader_key.value_or(leader), fee);
        return {st, ws.writes(), fee};
    }
    static std::optional<core::Account> at(const Run& r, const core::Pubkey& k) {
        auto it = r.writes.find(k);
        if (it == r.writes.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(ExecutorTest, TransferPaysFeesAndAdvancesNonce) {
    auto r = run(transfer(500));
    ASSERT_TRUE(r.status) << r.status.error().message;
    // Fee state absent: the caller's base fee 1,000 prepays 1 lamport (1,000 units) to the leader,
    // nothing is burned and the fee state is created with (0, 1000).
    EXPECT_EQ(at(r, alice.pub())->lamports, 1000000u - 500 - 1);
    EXPECT_EQ(at(r, alice.pub())->nonce, 1u);
    EXPECT_EQ(at(r, bob)->lamports, 500u);
    EXPECT_EQ(at(r, leader)->lamports, 1u);
    EXPECT_EQ(state::read_fee_state(at(r, FEE_STATE_ACCOUNT_ID)->data), (state::FeeState{0, 1000}));
    EXPECT_EQ(r.fee, (state::FeeState{0, 1000}));
    EXPECT_FALSE(at(r, BURNED_SUPPLY_ACCOUNT_ID));
}

TEST_F(ExecutorTest, RefusalsBeforeAnyWrite) {
    auto enc = transfer(1);
    enc.is_encrypted = true;
    auto r = run(enc, 7);
    EXPECT_EQ(r.status.error().message,
              "Threshold-encrypted transaction received but no epoch DKG key is available for slot 7. The "
              "node must "
              "complete DKG before processing encrypted transactions.");
    EXPECT_TRUE(r.writes.empty());
    core::Transaction empty;
    EXPECT_EQ(run(empty).status.error().message, "Transaction has no account keys");

    auto bad_nonce = run(transfer(1, 5));
    EXPECT_EQ(bad_nonce.status.error().message,
              "Nonce mismatch for sender " + core::key_prefix(alice.pub()) + ": expected 0, got 5");
    EXPECT_EQ(at(bad_nonce, alice.pub())->lamports, 1000000u - 1);  // the prepaid fee moved
    ledger.accounts.erase(alice.pub());
    EXPECT_EQ(run(transfer(1), 10, {0, 0}).status.error().message, "Sender account does not exist");
    EXPECT_EQ(run(transfer(1)).status.error().message, "Fee payer account does not exist");
}

TEST_F(ExecutorTest, PrepaidThreshold) {
    // One instruction of 1,000 units: base 999 takes nothing, base 1,000 moves one lamport.
    set_fee_state(999, 13000000);
    auto a = run(transfer(0));
    EXPECT_EQ(at(a, alice.pub())->lamports, 1000000u - 999 * 1000);  // burn rate 999 × 1,000 units
    EXPECT_FALSE(at(a, leader));
    set_fee_state(1000, 13000000);
    auto b = run(transfer(0));
    EXPECT_EQ(at(b, leader)->lamports, 1u);
    // An all-zero leader: the prepaid fee is taken and credited to nobody.
    set_fee_state(1000, 0);
    ledger.accounts[alice.pub()] = account(2000000);
    auto c = run(transfer(0), 10, {}, ZERO_KEY);
    ASSERT_TRUE(c.status);
    EXPECT_EQ(at(c, alice.pub())->lamports, 2000000u - 1 - 1000 * 1000);  // prepaid + burn fee
    EXPECT_FALSE(at(c, ZERO_KEY));
}

TEST_F(ExecutorTest, BudgetInstructions) {
    auto limit = [](uint32_t v) {
        return cat({2}, core::Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    auto price = [](uint64_t v) { return cat({3}, u64_le(v)); };
    {  // limit 0: the first instruction runs out of gas; nothing is burned and the nonce advances.
        auto r = run(transfer(5, 0, {ix(3, {}, limit(0))}));
        EXPECT_EQ(r.status.error().message, "Compute budget exceeded (Out of Gas)");
        EXPECT_FALSE(at(r, bob));
        EXPECT_EQ(at(r, alice.pub())->nonce, 1u);
        EXPECT_EQ(r.fee, (state::FeeState{0, 0}));
    }
    {  // two prices: the second counts; 2,000 units × 3 to the leader (+1 prepaid at base 1,000).
        auto r = run(transfer(5, 0, {ix(3, {}, price(7)), ix(3, {}, price(3))}));
        ASSERT_TRUE(r.status);
        EXPECT_EQ(at(r, leader)->lamports, 3u * 3000 + 3);
    }
    {  // a budget instruction whose program index is out of range is not read and fails to run.
        auto r = run(transfer(5, 0, {ix(9, {}, limit(0))}));
        EXPECT_EQ(r.status.error().message, "Program ID index out of bounds");
        EXPECT_EQ(r.fee.compute_units_used, 2000u);
    }
    {  // over the limit: consumed is the limit, not the sum of what ran.
        auto r = run(transfer(5, 0, {ix(3, {}, limit(1500))}));
        EXPECT_EQ(r.status.error().message, "Compute budget exceeded (Out of Gas)");
        EXPECT_EQ(r.fee.compute_units_used, 1500u);
    }
}

TEST_F(ExecutorTest, FailedInstructionIsUndoneButFeesStay) {
    set_fee_state(1, 0);  // burn rate 1
    auto r = run(transfer(2000000));
    EXPECT_EQ(r.status.error().message, "Insufficient balance for transfer");
    EXPECT_FALSE(at(r, bob));
    EXPECT_EQ(at(r, alice.pub())->lamports, 1000000u - 1000);
    EXPECT_EQ(at(r, alice.pub())->nonce, 1u);
    auto burned = state::decode_burned_supply(at(r, BURNED_SUPPLY_ACCOUNT_ID)->data);
    EXPECT_EQ(burned->total_burned, 1000u);
    EXPECT_EQ(at(r, BURNED_SUPPLY_ACCOUNT_ID)->owner, VORN_BURN_PROGRAM_ID);
}

TEST_F(ExecutorTest, FeeStateRules) {
    struct Case {
        uint64_t base, used_before;
        state::FeeState after;
    };
    const Case cases[] = {
        {700000, 24000000, {1000000, 24001000}},
        {1, 0, {1, 1000}},
        {0, 0, {0, 1000}},
        {8, 23999000, {8, 24000000}},
        {8, 11999000, {8, 12000000}},
        {8, 11998000, {4, 11999000}},
        {600, 30000000, {1200, 30001000}},
    };
    for (const auto& c : cases) {
        set_fee_state(c.base, c.used_before);
        ledger.accounts[alice.pub()] = account(1000000000);
        auto r = run(transfer(1));
        ASSERT_TRUE(r.status) << c.base;
        EXPECT_EQ(r.fee, c.after) << c.base << " " << c.used_before;
    }
    // 8 bytes of fee-state data: burn rate 1, rewritten as 16 bytes (0, consumed).
    core::Account short_fs = account(0, ZERO_KEY);
    short_fs.data = u64_le(5);
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = short_fs;
    auto r = run(transfer(1), 10, {0, 0});
    EXPECT_EQ(at(r, FEE_STATE_ACCOUNT_ID)->data, state::encode_fee_state({0, 1000}));
    EXPECT_EQ(state::decode_burned_supply(at(r, BURNED_SUPPLY_ACCOUNT_ID)->data)->total_burned, 1000u);
}

TEST_F(ExecutorTest, EmptyTransactionAndPoorSender) {
    set_fee_state(8, 0);
    auto none = run(signed_tx({alice}, {}, {}, 0));
    ASSERT_TRUE(none.status);
    EXPECT_EQ(at(none, alice.pub())->nonce, 1u);
    EXPECT_EQ(none.fee, (state::FeeState{4, 0}));

    // A sender poorer than its fees ends at zero and the burn record gets what it paid, not the whole
    // burn fee: nothing is burned that was never taken, so the supply still adds up.
    ledger.accounts[alice.pub()] = account(10);
    set_fee_state(1, 0);
    core::Account rec = account(0, VORN_BURN_PROGRAM_ID);
    rec.data = core::Bytes(30, 0);
    ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = rec;
    auto r = run(transfer(0));
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(at(r, alice.pub())->lamports, 0u);
    EXPECT_EQ(at(r, BURNED_SUPPLY_ACCOUNT_ID)->data.size(), 24u);
    EXPECT_EQ(state::decode_burned_supply(at(r, BURNED_SUPPLY_ACCOUNT_ID)->data)->total_burned, 10u);
}

TEST(UnixTime, FromSlot) {
    EXPECT_EQ(unix_time_for_slot(1000), 1774872000 + 400);
    EXPECT_EQ(unix_time_for_slot(0), 1774872000);
    EXPECT_EQ(unix_time_for_slot(3), 1774872001);
}

}  // namespace
}  // namespace vorn::vm
