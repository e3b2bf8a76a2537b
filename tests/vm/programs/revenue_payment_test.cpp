// The payment into a revenue pool that settling programs share: what it debits and credits, each
// refusal with the caller's own texts, and that it neither creates nor destroys lamports.
#include <gtest/gtest.h>

#include "state/revenue_records.h"
#include "vm/exec_fixture.h"
#include "vm/programs/lamport_guard.h"
#include "vm/programs/revenue_payment.h"

namespace vorn::vm::test {
namespace {

using programs::RevenuePayment;
using programs::RevenuePaymentTexts;

constexpr RevenuePaymentTexts kPay{.instruction = "PayForService"};
constexpr RevenuePaymentTexts kEvm{
    .instruction = "CompleteEvmJob", .payer = "job_pda", .pool_lamports_overflow = "rpool lamports overflow"};

struct Payment : ::testing::Test {
    const core::Pubkey wallet = repeated_id(0xA1), escrow = repeated_id(0xE5), pool = repeated_id(0x9A),
                       bot = repeated_id(0xB0);
    MapSource ledger;
    std::vector<core::Pubkey> keys{wallet, escrow, pool};
    std::vector<core::Pubkey> signers{wallet};

    static core::Account with_data(core::Account a, core::Bytes data) {
        a.data = std::move(data);
        return a;
    }
    state::RevenuePoolState pool_state(uint64_t deposited = 1000, uint64_t pending = 400) const {
        return {bot, deposited, pending, 100};
    }
    void SetUp() override {
        ledger.accounts[wallet] = account(500);
        ledger.accounts[escrow] = with_data(account(300, A2A_PROGRAM), {1, 2, 3});
        ledger.accounts[pool] =
            with_data(account(400, REVENUE_DIST_PROGRAM), state::encode_revenue_pool_state(pool_state()));
    }

    struct Outcome {
        Result<state::RevenuePoolState> result;
        WorkingState::WriteMap writes;
    };
    // The payment as one instruction of `program`, under the lamport guard.
    Outcome pay(const RevenuePayment& p, const RevenuePaymentTexts& texts = kPay,
                const core::Pubkey& program = REVENUE_DIST_PROGRAM) const {
        WorkingState ws(ledger);
        InstructionEnv env{ws, keys, signers, 42, {}, 0};
        Result<state::RevenuePoolState> result = fail("not run");
        const Status guarded = programs::run_under_lamport_guard(ws, program, [&]() -> Status {
            result = programs::pay_into_revenue_pool(env, p, texts);
            if (!result) return fail(result.error().message);
            return {};
        });
        if (!guarded) result = fail(guarded.error().message);
        return {std::move(result), ws.writes()};
    }
    std::string error(const RevenuePayment& p, const RevenuePaymentTexts& texts = kPay) const {
        auto out = pay(p, texts);
        return out.result ? "ok" : out.result.error().message;
    }
};

TEST_F(Payment, WalletPaysIntoThePoolAndBothCountersGrow) {
    auto out = pay({wallet, pool, 120});
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(*out.result, pool_state(1120, 520));
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes.at(wallet), account(380));
    EXPECT_EQ(out.writes.at(pool), with_data(account(520, REVENUE_DIST_PROGRAM),
                                             state::encode_revenue_pool_state(pool_state(1120, 520))));

    // The whole balance may be paid; nothing is left behind.
    out = pay({wallet, pool, 500});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.writes.at(wallet).lamports, 0u);
}

TEST_F(Payment, EscrowOfTheCallingProgramPaysWithoutSigningAndKeepsItsRecord) {
    auto out = pay({escrow, pool, 300, A2A_PROGRAM, "A2A_PROGRAM"}, kPay, A2A_PROGRAM);
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(out.writes.at(escrow), with_data(account(0, A2A_PROGRAM), {1, 2, 3}));
    EXPECT_EQ(out.writes.at(pool).lamports, 700u);
}

TEST_F(Payment, RefusalsCarryTheCallersTexts) {
    const core::Pubkey nobody = repeated_id(0x01), stranger_pool = repeated_id(0x9B),
                       fake_pool = repeated_id(0x9C), short_pool = repeated_id(0x9D),
                       record_signer = repeated_id(0xA2);
    ledger.accounts[stranger_pool] =
        with_data(account(0, BOT_MARKET_PROGRAM), state::encode_revenue_pool_state(pool_state()));
    ledger.accounts[short_pool] = with_data(account(0, REVENUE_DIST_PROGRAM), {1, 2, 3});
    ledger.accounts[record_signer] = with_data(account(90, STABLE_PROGRAM), {});
    signers.push_back(record_signer);
    struct Case {
        RevenuePayment payment;
        RevenuePaymentTexts texts;
        std::string error;
    };
    const Case cases[] = {
        {{nobody, pool, 1}, kPay, "PayForService: caller account not found"},
        {{nobody, pool, 1, EVM_BRIDGE_PROGRAM, "EVM_BRIDGE_PROGRAM"},
         kEvm,
         "CompleteEvmJob: job_pda account not found"},
        {{escrow, pool, 1}, kPay, "PayForService: caller [e5, e5, e5, e5] must sign the transaction"},
        {{record_signer, pool, 1},
         kPay,
         "PayForService: caller [a2, a2, a2, a2] is not owned by the system program"},
        {{escrow, pool, 1, EVM_BRIDGE_PROGRAM, "EVM_BRIDGE_PROGRAM"},
         kEvm,
         "CompleteEvmJob: job_pda [e5, e5, e5, e5] is not owned by EVM_BRIDGE_PROGRAM"},
        {{wallet, pool, 501}, kPay, "PayForService: insufficient funds (need 501, have 500)"},
        {{wallet, fake_pool, 1}, kPay, "PayForService: revenue_pool_pda not found"},
        // A pool record kept by another program is not a revenue pool, whatever its bytes.
        {{wallet, stranger_pool, 1},
         kPay,
         "PayForService: revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
        {{wallet, short_pool, 1},
         kEvm,
         "CompleteEvmJob: bad RevenuePoolState: io error: unexpected end of file"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.payment, c.texts), c.error);
}

TEST_F(Payment, OverflowsFailInsteadOfSaturating) {
    ledger.accounts[wallet] = account(UINT64_MAX - 1000);
    const auto put_pool = [&](uint64_t deposited, uint64_t pending, uint64_t lamports) {
        ledger.accounts[pool] = with_data(account(lamports, REVENUE_DIST_PROGRAM),
                                          state::encode_revenue_pool_state(pool_state(deposited, pending)));
    };
    put_pool(UINT64_MAX, 0, 0);
    EXPECT_EQ(error({wallet, pool, 1}, kEvm), "CompleteEvmJob: total_deposited overflow");
    put_pool(0, UINT64_MAX, 0);
    EXPECT_EQ(error({wallet, pool, 1}, kEvm), "CompleteEvmJob: pending_lamports overflow");
    // Lamports this large exist only in a test ledger; the sum still must not wrap.
    put_pool(0, 0, 1001);
    EXPECT_EQ(error({wallet, pool, UINT64_MAX - 1000}, kEvm), "CompleteEvmJob: rpool lamports overflow");
    EXPECT_EQ(error({wallet, pool, UINT64_MAX - 1000}), "PayForService: pool lamports overflow");
}

TEST_F(Payment, ZeroPaysNothingAndChangesNothing) {
    auto out = pay({wallet, pool, 0});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, pool_state());
    for (const auto& [k, a] : out.writes) EXPECT_EQ(a, ledger.accounts.at(k));
}

}  // namespace
}  // namespace vorn::vm::test
