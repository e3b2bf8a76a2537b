// Revenue distribution: deposits into a bot's pool, pro-rata claims with their cursors, payments
// for services with the nested service, the flush of market-maker fees, every refusal with its
// text, and the attacks that would pay one share's revenue twice.
#include <gtest/gtest.h>

#include "bot_fixture.h"
#include "state/bot_market_records.h"
#include "state/revenue_records.h"
#include "vm/programs/revenue_accounts.h"

namespace vorn::vm::test {
namespace {

using programs::claim_cursor_key;
using programs::revenue_pool_key;

// Pools and claim cursors are both owned by the revenue program. Tests of a wrong owner call
// record directly with another program instead.
inline core::Account revenue_record(core::Bytes data, uint64_t lamports) {
    return record(REVENUE_DIST_PROGRAM, std::move(data), lamports);
}

// The standing bot's pool holds 1000 deposited lamports of which 700 are unclaimed.
struct Revenue : BotWorld {
    // The pool address is derived from the bot id. A deposit creates a missing pool only at this
    // address, so tests compute it rather than choose a key.
    const core::Pubkey pool = revenue_pool_key(repeated_id(0xB0));
    // Derived from the pool and the position account, not from the holder's key, so one holder
    // with two positions has two cursors.
    const core::Pubkey alice_cursor = claim_cursor_key(pool, repeated_id(0xA2));
    const core::Pubkey market = repeated_id(0x3C);

    // The defaults are the standing state that SetUp stores. Deposited is a running total that
    // claims never lower; pending is what has not yet been paid out.
    state::RevenuePoolState pool_state(uint64_t deposited = 1000, uint64_t pending = 700,
                                       uint64_t supply = 1000) const {
        return {bot, deposited, pending, supply};
    }
    // Lamports are passed apart from the state so that a test can make the account's balance
    // disagree with its pending counter.
    core::Account pool_account(const state::RevenuePoolState& s, uint64_t lamports) const {
        return revenue_record(state::encode_revenue_pool_state(s), lamports);
    }
    // The cursor records how much of the pool's deposited total its holder has been paid through.
    // With deposits at 1000 and a cursor at 400, only the last 600 would count for the next claim.
    core::Account cursor_account(const core::Pubkey& holder, uint64_t through) const {
        return revenue_record(state::encode_claim_cursor_state({bot, holder, through}), 0);
    }
    // The base fixture must be set up first, as it resets the world this pool is added to. The
    // pool's lamports equal its pending 700. No cursor is stored, so a first claim covers the full
    // 1000 deposited.
    void SetUp() override {
        BotWorld::SetUp();
        h.put(pool, pool_account(pool_state(), 700));
    }

    InstructionOutcome deposit(uint64_t amount, const core::Pubkey& depositor) {
        return run(REVENUE_DIST_PROGRAM, {pool, depositor, bot}, tagged(0, {amount}));
    }
    // Passes the cursor that belongs to the position, as an honest caller would; tests of a wrong
    // cursor build their account list by hand. The data is the tag alone because the amount
    // follows from shares and cursor.
    InstructionOutcome claim(const core::Pubkey& position, const core::Pubkey& holder) {
        return run(REVENUE_DIST_PROGRAM, {pool, claim_cursor_key(pool, position), position, holder, bot},
                   {1});
    }
    // PayForService data: amount, service data, service account indexes.
    static core::Bytes pay_data(uint64_t amount, const core::Bytes& service, const core::Bytes& accounts) {
        // After the tag and the u64 amount, each of the two byte strings is preceded by its u32
        // length. Account indexes take one byte each and refer to the transaction's key list, not
        // to positions in this instruction's list.
        core::Bytes d = tagged(2, {amount});
        // Appends the lowest byte first, so 258 becomes 02 01 00 00.
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        u32(static_cast<uint32_t>(service.size()));
        d.insert(d.end(), service.begin(), service.end());
        u32(static_cast<uint32_t>(accounts.size()));
        d.insert(d.end(), accounts.begin(), accounts.end());
        return d;
    }
    // Reads the ledger, so the result of a run shows up only after commit. The pool must exist and
    // decode, since neither is checked before the dereference.
    state::RevenuePoolState stored_pool() const {
        return *state::decode_revenue_pool_state(h.get(pool)->data);
    }
};

TEST_F(Revenue, CountLengthAndTagTexts) {
    // These six keys make up the list that the last case's text counts, so looking up a further
    // key here would change the expected message.
    const auto p = at(pool), a = at(alice), b = at(bot), c = at(alice_cursor), pos = at(alice_pos);
    const auto sys = at(SYSTEM_PROGRAM);
    // The lengths are chosen at the edge. A deposit needs 1 + 8 bytes and gets 8; a payment needs
    // 1 + 8 + 4 before its service data and gets 12. The announced length 0xFFFFFFFF must be
    // refused without wrapping: added to offset 13 in 32 bits it would give 12. In the last
    // truncated case three indexes are announced and two follow.
    const ErrorCase cases[] = {
        {{}, {}, "RevenueDist: empty instruction data"},
        {{p}, {4}, "RevenueDist: unsupported instruction type 4"},
        {{p, a}, tagged(0, {1}), "RevenueDist Deposit: need [pool_pda, depositor_key, bot_pda]"},
        {{p, a, b}, {0, 1, 0, 0, 0, 0, 0, 0}, "RevenueDist Deposit: ix.data too short"},
        {{p, c, pos, a},
         {1},
         "RevenueDist Claim: need [pool_pda, claim_cursor_pda, holder_pda, holder_key, bot_pda]"},
        {{p, a}, pay_data(1, {}, {}), "PayForService: need [revenue_pool_pda, caller_key, service_program]"},
        {{p, a, sys}, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "PayForService: ix.data too short"},
        // Service data of 2 bytes announced, then only the two bytes: the account count is missing.
        {{p, a, sys}, cat(tagged(2, {1}), {2, 0, 0, 0, 7, 7}), "PayForService: service_data truncated"},
        {{p, a, sys},
         cat(tagged(2, {1}), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
         "PayForService: service_data truncated"},
        {{p, a, sys},
         cat(tagged(2, {1}), {0, 0, 0, 0, 3, 0, 0, 0, 1, 2}),
         "PayForService: service_accounts truncated"},
        {{p}, {3}, "FlushAmmFees: need [revenue_pool_pda, market_pool_pda]"},
        {{p, a, 200},
         tagged(0, {1}),
         "RevenueDist Deposit: account index 200 out of bounds (6 account keys)"},
    };
    expect_errors(h, REVENUE_DIST_PROGRAM, cases);
}

TEST_F(Revenue, FirstDepositCreatesTheBotsPoolAndLaterOnesAddToIt) {
    // Removes the pool from SetUp so that the deposit has to create it.
    h.ledger.accounts.erase(pool);
    auto out = deposit(400, alice);
    EXPECT_TRUE(
        wrote_exactly(out, {{alice, account(4600)}, {pool, pool_account({bot, 400, 400, 1000}, 400)}}));
    EXPECT_TRUE(logged_once(out, "[RevenueDist] Deposited 400 lamports for bot [b0, b0, b0, b0]"));
    h.commit(out);

    // Every deposit takes total_supply from the bot again.
    auto bot_now = bot_state();
    // Pools keep their own copy of the supply, and claims divide by that copy. The second deposit
    // must therefore replace 1000 by 2000 while the counters grow from 400 to 5000.
    bot_now.total_supply = 2000;
    h.put(bot, bot_account(bot_now));
    out = deposit(4600, alice);  // the whole balance
    EXPECT_TRUE(
        wrote_exactly(out, {{alice, account(0)}, {pool, pool_account({bot, 5000, 5000, 2000}, 5000)}}));
}

TEST_F(Revenue, DepositRefusals) {
    const core::Pubkey stranger_pool = repeated_id(0x9B), other_bot = repeated_id(0xB7);
    // A well-formed bot whose id differs from the one stored in the pool, so only the match
    // between pool and bot can fail.
    h.put(other_bot, bot_account({other_bot, creator, {}, 10, 0, {}, 0}));
    // Owned by the right program but too short to decode, which separates the decoding error from
    // a missing account.
    h.put(repeated_id(0x9C), record(BOT_NFT_PROGRAM, {1, 2}));
    h.put(repeated_id(0x9D), record(STABLE_PROGRAM, {}));
    // This account signs, so the refusal comes from its owner and not from a missing signature.
    h.signers.push_back(repeated_id(0x9D));
    // Leaves the error text empty because the table below pairs it with each case.
    auto d = [&](std::initializer_list<core::Pubkey> ks, uint64_t amount) {
        return ErrorCase{accounts(ks), tagged(0, {amount}), ""};
    };
    struct Case {
        ErrorCase c;
        std::string error;
    };
    // Alice holds 5000 lamports, so 5001 is the smallest amount she cannot pay. The position
    // account in the decoding case belongs to the same program as a bot but is not one. With
    // another bot the pool exists and names its own bot; with the stranger's address no pool
    // exists, so the address check decides.
    const Case cases[] = {
        {d({pool, alice, bot}, 0), "RevenueDist Deposit: amount must be > 0"},
        {d({pool, repeated_id(0x01), bot}, 1), "RevenueDist Deposit: depositor account not found"},
        {d({pool, bob, bot}, 1),
         "RevenueDist Deposit: depositor_key [b1, b1, b1, b1] must sign the transaction"},
        {d({pool, repeated_id(0x9D), bot}, 1),
         "RevenueDist Deposit: depositor account [9d, 9d, 9d, 9d] is not owned by the system program"},
        {d({pool, alice, bot}, 5001), "RevenueDist Deposit: insufficient funds"},
        {d({pool, alice, repeated_id(0x02)}, 1), "RevenueDist Deposit: bot_pda not found"},
        {d({pool, alice, repeated_id(0x9C)}, 1),
         "RevenueDist Deposit: bad BotNftState: io error: unexpected end of file"},
        {d({pool, alice, alice_pos}, 1),
         "RevenueDist Deposit: bad BotNftState: io error: unexpected end of file"},
        {d({pool, alice, other_bot}, 1), "RevenueDist Deposit: pool_pda is the pool of another bot"},
        // A new pool is made only at the bot's own pool account.
        {d({stranger_pool, alice, bot}, 1),
         "RevenueDist Deposit: pool_pda is not the revenue pool account of bot_pda"},
    };
    // Runs the cases directly, since the expected text sits beside the ErrorCase and not inside
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_TRUE(fails_with(h.run(REVENUE_DIST_PROGRAM, c.c.accounts, c.c.data), c.error));
    }
    h.put(pool, record(REVENUE_DIST_PROGRAM, {1, 2, 3}));
    EXPECT_TRUE(fails_with(deposit(1, alice),
                           "RevenueDist Deposit: bad pool state: io error: unexpected end of file"));
    // The bytes are a valid pool, so the refusal can come only from the owner.
    h.put(pool, record(BOT_MARKET_PROGRAM, state::encode_revenue_pool_state(pool_state())));
    EXPECT_TRUE(
        fails_with(deposit(1, alice), "RevenueDist Deposit: pool_pda not owned by REVENUE_DIST_PROGRAM"));

    // Each of the next three states puts one value at the maximum and leaves the other two at
    // zero, so a deposit of 1 overflows that value alone and the text names it.
    h.put(pool, pool_account(pool_state(UINT64_MAX, 0), 0));
    EXPECT_TRUE(fails_with(deposit(1, alice), "RevenueDist Deposit: total_deposited overflow"));
    h.put(pool, pool_account(pool_state(0, UINT64_MAX), 0));
    EXPECT_TRUE(fails_with(deposit(1, alice), "RevenueDist Deposit: pending_lamports overflow"));
    h.put(pool, pool_account(pool_state(0, 0), UINT64_MAX));
    EXPECT_TRUE(fails_with(deposit(1, alice), "RevenueDist Deposit: pool lamports overflow"));
}

TEST_F(Revenue, ClaimPaysTheSharesPartOfWhatCameInSinceTheCursor) {
    // With 333 of 1000 shares, divisions leave a remainder, which the rounding steps below rely
    // on.
    h.put(alice_pos, position_account(position(alice, 333)));
    auto out = claim(alice_pos, alice);
    // 1000 × 333 / 1000 pays 333. Pending and lamports both fall from 700 to 367, the deposited
    // total stays, and a cursor is created at 1000, the total now paid through.
    EXPECT_TRUE(wrote_exactly(out, {{pool, pool_account(pool_state(1000, 367), 367)},
                                    {alice, account(5333)},
                                    {alice_cursor, cursor_account(alice, 1000)}}));
    EXPECT_TRUE(
        logged_once(out, "[RevenueDist] [a1, a1, a1, a1] claimed 333 lamports for bot [b0, b0, b0, b0]"));
    // With the cursor stored at the deposited total there is no new revenue, which is a different
    // refusal from a share that rounds to zero.
    h.commit(out);
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: nothing to claim"));

    // 2 more lamports: 2 × 333 / 1000 rounds to zero and the cursor stays, so they count later.
    h.commit(deposit(2, alice));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: claimable rounds to zero"));
    // Now 3 lamports have come in since the cursor: 3 × 333 / 1000 is 0.999, still zero. The
    // refused claims have written nothing, so the small deposits keep adding up.
    h.commit(deposit(1, alice));
    out = claim(alice_pos, alice);
    EXPECT_TRUE(fails_with(out, "RevenueDist Claim: claimable rounds to zero"));
    h.commit(deposit(1000, alice));  // 1003 since the cursor: 333 × 1003 / 1000 = 333.999
    out = claim(alice_pos, alice);
    EXPECT_TRUE(
        logged_once(out, "[RevenueDist] [a1, a1, a1, a1] claimed 333 lamports for bot [b0, b0, b0, b0]"));
    h.commit(out);
    // Pending ends at 1037. The fraction lost by rounding down stays in the pool and is not paid
    // to the claimer.
    EXPECT_EQ(stored_pool(), pool_state(2003, 367 + 1003 - 333));
}

TEST_F(Revenue, ClaimArithmeticUses128BitProducts) {
    // (2^64 - 1) deposited, all 1000 of 1000 shares: the product needs 74 bits, the quotient fits.
    h.put(alice_pos, position_account(position(alice, 1000)));
    // Alice starts empty because any earlier balance plus a payment of 2^64 - 1 would overflow her
    // account and hide the result being tested.
    h.put(alice, account(0));
    h.put(pool, pool_account(pool_state(UINT64_MAX, UINT64_MAX), UINT64_MAX));
    auto out = claim(alice_pos, alice);
    EXPECT_TRUE(logged_once(
        out, fmt::format("[RevenueDist] [a1, a1, a1, a1] claimed {} lamports for bot [b0, b0, b0, b0]",
                         UINT64_MAX)));
    // More shares than the pool's supply (a stale supply) would pay above 2^64 - 1.
    h.put(alice_pos, position_account(position(alice, 2)));
    // Two shares over a supply of 1 give twice the deposited total, which does not fit in 64 bits.
    // The quotient must be checked, not cut down to its low bits.
    h.put(pool, pool_account(pool_state(UINT64_MAX, 0, 1), UINT64_MAX));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: arithmetic overflow"));
    // A claim larger than pending_lamports leaves it at 0.
    h.put(alice_pos, position_account(position(alice, 500)));
    // Half of the 1000 deposited is 500, above the pending 100 but within the 700 lamports held.
    // The claim succeeds, and pending stops at 0 instead of wrapping round.
    h.put(pool, pool_account(pool_state(1000, 100, 1000), 700));
    out = claim(alice_pos, alice);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(*state::decode_revenue_pool_state(out.writes.at(pool).data), pool_state(1000, 0, 1000));
}

TEST_F(Revenue, ClaimRefusals) {
    const core::Pubkey bob_pos = repeated_id(0xB2), other_pos = repeated_id(0xA9), c = alice_cursor;
    h.put(bob_pos, position_account(position(bob, 10)));
    // Held by alice and otherwise valid, but recorded for another bot, so it passes the holder
    // check and fails on the bot.
    h.put(other_pos, position_account({repeated_id(0xB7), alice, 10, 0}));
    // A position can stay behind with no shares after a transfer or sale; claiming from it is
    // refused by its own text.
    h.put(repeated_id(0xA8), position_account(position(alice, 0)));
    h.put(repeated_id(0x9C), record(BOT_NFT_PROGRAM, {1, 2}));
    auto cl = [&](std::initializer_list<core::Pubkey> ks) { return accounts(ks); };
    // The position must name the holder key and that key must sign; both failures share one text.
    // The zero-share case passes the cursor belonging to that position, so the cursor address is
    // not what fails. The final two cases offer an address with no record yet, which would count
    // as never paid if it were accepted.
    const ErrorCase cases[] = {
        {cl({repeated_id(0x01), c, alice_pos, alice, bot}), {1}, "RevenueDist Claim: pool account not found"},
        {cl({alice_pos, c, alice_pos, alice, bot}),
         {1},
         "RevenueDist Claim: pool_pda not owned by REVENUE_DIST_PROGRAM"},
        {cl({pool, c, alice_pos, alice, repeated_id(0xB7)}), {1}, "RevenueDist Claim: bot_pda mismatch"},
        {cl({pool, c, repeated_id(0x01), alice, bot}), {1}, "RevenueDist Claim: holder position not found"},
        {cl({pool, c, repeated_id(0x9C), alice, bot}),
         {1},
         "RevenueDist Claim: bad BotShareHolder: io error: unexpected end of file"},
        {cl({pool, c, bob_pos, alice, bot}), {1}, "RevenueDist Claim: holder_key mismatch"},
        {cl({pool, c, bob_pos, bob, bot}),
         {1},
         "RevenueDist Claim: holder_key mismatch"},  // bob does not sign
        {cl({pool, c, other_pos, alice, bot}),
         {1},
         "RevenueDist Claim: holder position is for a different bot"},
        {cl({pool, claim_cursor_key(pool, repeated_id(0xA8)), repeated_id(0xA8), alice, bot}),
         {1},
         "RevenueDist Claim: holder has no shares"},
        // A fresh cursor anywhere but the position's own cannot claim the history again.
        {cl({pool, repeated_id(0xC5), alice_pos, alice, bot}),
         {1},
         "RevenueDist Claim: claim_cursor_pda is not the claim cursor of holder_pda in this pool"},
        {cl({pool, claim_cursor_key(pool, bob_pos), alice_pos, alice, bot}),
         {1},
         "RevenueDist Claim: claim_cursor_pda is not the claim cursor of holder_pda in this pool"},
    };
    expect_errors(h, REVENUE_DIST_PROGRAM, cases);

    // From here on the cursor sits at its proper address, and the content or owner is what is
    // wrong.
    h.put(c, revenue_record({1}, 0));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice),
                           "RevenueDist Claim: bad cursor state: io error: unexpected end of file"));
    // The address is right but the record names bob. The stored bot and holder are compared as
    // well as the derived address.
    h.put(c, cursor_account(bob, 0));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice),
                           "RevenueDist Claim: claim_cursor_pda belongs to another bot or holder"));
    h.put(c, record(BOT_NFT_PROGRAM, state::encode_claim_cursor_state({bot, alice, 0})));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice),
                           "RevenueDist Claim: claim_cursor_pda not owned by REVENUE_DIST_PROGRAM"));
    // An absent cursor means nothing has been paid yet, so the claims below are worth 300 again
    // and get as far as the later checks.
    h.ledger.accounts.erase(c);
    // A zero supply must be refused before it is used as the divisor.
    h.put(pool, pool_account(pool_state(1000, 700, 0), 700));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: total_supply is zero"));
    // Alice is owed 300 and the pool holds 299 although pending still says 700, so the actual
    // balance is checked apart from the counter.
    h.put(pool, pool_account(pool_state(), 299));
    EXPECT_TRUE(
        fails_with(claim(alice_pos, alice),
                   "RevenueDist Claim: pool balance insufficient (bug: pending_lamports inconsistency)"));
    // Puts the pool back in order, otherwise its balance would be refused before the recipient is
    // looked at.
    h.put(pool, pool_account(pool_state(), 700));
    h.ledger.accounts.erase(alice);
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: recipient account not found"));
    // Adding 300 to this balance gives exactly 2^64, one more than a u64 can hold.
    h.put(alice, account(UINT64_MAX - 299));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: recipient overflow"));
}

TEST_F(Revenue, PayForServiceCreditsThePoolThenRunsTheService) {
    const auto b = at(bob), a = at(alice);
    // The nested instruction is a plain system transfer: tag 0 and a u64 of 20. Its accounts are
    // given as indexes in the payment's data, so bob does not appear in the outer account list.
    const core::Bytes transfer = cat({0}, u64_le(20));
    auto out = run(REVENUE_DIST_PROGRAM, {pool, alice, SYSTEM_PROGRAM}, pay_data(100, transfer, {a, b}));
    // Alice pays twice, 100 to the pool and 20 to bob: 5000 - 120 = 4880. The outcome must merge
    // the payment's writes with those of the service into one balance.
    EXPECT_TRUE(wrote_exactly(
        out, {{alice, account(4880)}, {bob, account(70)}, {pool, pool_account(pool_state(1100, 800), 800)}}));
    // The service logs first, because the payment writes its own line only after the nested run
    // has succeeded.
    ASSERT_EQ(out.logs.size(), 2u);
    EXPECT_EQ(out.logs[0].message,
              "[VVM] System transfer executed: 20 from [a1, a1, a1, a1] to [b1, b1, b1, b1]");
    EXPECT_EQ(out.logs[1].message, fmt::format("[RevenueDist] PayForService: 100 lamports from [a1, a1, a1, "
                                               "a1] → pool {} (bot [b0, b0, b0, b0])",
                                               core::key_prefix(pool)));

    // The service sees the pool credited; an amount of 0 is a payment too.
    out = run(REVENUE_DIST_PROGRAM, {pool, alice, SYSTEM_PROGRAM}, pay_data(0, transfer, {a, b}));
    EXPECT_TRUE(out.status) << out.error();

    // A failing service fails the payment with its own text; nothing is written.
    out = run(REVENUE_DIST_PROGRAM, {pool, alice, SYSTEM_PROGRAM},
              pay_data(100, cat({0}, u64_le(5000)), {a, b}));
    EXPECT_TRUE(fails_with(out, "Insufficient balance for transfer"));
    // Any key can be named as the service, so one that is not a program has to be refused. Here
    // alice's own account is passed.
    out = run(REVENUE_DIST_PROGRAM, {pool, alice, alice}, pay_data(100, {}, {}));
    EXPECT_TRUE(fails_with(out, "Program account is not executable: [a1, a1, a1, a1]"));
    // The index is checked against the transaction's four keys by the service itself, so the text
    // is that of the system transfer.
    out = run(REVENUE_DIST_PROGRAM, {pool, alice, SYSTEM_PROGRAM}, pay_data(100, transfer, {a, 250}));
    EXPECT_TRUE(fails_with(out, "System transfer: account index 250 out of bounds (4 account keys)"));
}

TEST_F(Revenue, PayForServiceRefusals) {
    const auto s = at(SYSTEM_PROGRAM);
    // Service data and accounts are empty in these cases, since the payment is refused before the
    // service would run. The insufficient funds text reports both sides, 5001 needed and 5000
    // held.
    const ErrorCase cases[] = {
        {{at(pool), at(repeated_id(0x01)), s},
         pay_data(1, {}, {}),
         "PayForService: caller account not found"},
        {{at(pool), at(bob), s},
         pay_data(1, {}, {}),
         "PayForService: caller [b1, b1, b1, b1] must sign the transaction"},
        {{at(pool), at(alice), s},
         pay_data(5001, {}, {}),
         "PayForService: insufficient funds (need 5001, have 5000)"},
        {{at(repeated_id(0x02)), at(alice), s},
         pay_data(1, {}, {}),
         "PayForService: revenue_pool_pda not found"},
        {{at(alice_pos), at(alice), s},
         pay_data(1, {}, {}),
         "PayForService: revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
    };
    expect_errors(h, REVENUE_DIST_PROGRAM, cases);
    h.put(pool, revenue_record({0}, 0));
    EXPECT_TRUE(fails_with(run(REVENUE_DIST_PROGRAM, {pool, alice, SYSTEM_PROGRAM}, pay_data(1, {}, {})),
                           "PayForService: bad RevenuePoolState: io error: unexpected end of file"));
}

TEST_F(Revenue, FlushAmmFeesMovesTheAccruedFeesIntoTheBotsPool) {
    state::AmmPool amm{bot, 1099, 910, 1000, 30, 0, 5};
    // Flushing takes only the two pools and the tag. The amount is whatever the market pool has
    // accrued, so a caller cannot choose it.
    auto flush = [&] { return run(REVENUE_DIST_PROGRAM, {pool, market}, {3}); };
    h.put(market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(amm), 2010));
    // With no fees accrued the flush succeeds but writes and logs nothing, so calling it too often
    // does no harm.
    auto out = flush();
    EXPECT_TRUE(wrote_exactly(out, {}));
    EXPECT_TRUE(out.logs.empty());

    // Ten lamports leave the market pool, 2010 to 2000, and its accrued fees return to 0. On the
    // other side deposited, pending and lamports each rise by 10, so holders claim fees just like
    // a deposit.
    amm.accrued_fees = 10;
    h.put(market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(amm), 2010));
    out = flush();
    // Resetting the fees is the only change expected in the market state. If they stayed at 10,
    // the next flush would move the same fees again.
    auto flushed = amm;
    flushed.accrued_fees = 0;
    EXPECT_TRUE(
        wrote_exactly(out, {{market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(flushed), 2000)},
                            {pool, pool_account(pool_state(1010, 710), 710)}}));
    ASSERT_EQ(out.logs.size(), 1u);
    EXPECT_TRUE(logged_once(
        out, fmt::format("[RevenueDist] FlushAmmFees: 10 lamports from AMM pool [3c, 3c, 3c, 3c] → "
                         "revenue pool {} (bot [b0, b0, b0, b0])",
                         core::key_prefix(pool))));

    // Fees above the market pool's lamports are not invented.
    h.put(market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(amm), 9));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: market pool lamports are below its accrued fees"));
    // The two pools must belong to the same bot; otherwise one bot's trading fees would be paid to
    // the holders of another.
    amm.pool_id = repeated_id(0xB7);
    h.put(market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(amm), 2010));
    EXPECT_TRUE(fails_with(
        flush(),
        "FlushAmmFees: bot_nft_id mismatch (revenue pool [b0, b0, b0, b0] vs market pool [b7, b7, b7, b7])"));
    // Restores the matching bot so that the overflow checks can be reached.
    amm.pool_id = bot;
    h.put(market, record(BOT_MARKET_PROGRAM, state::encode_amm_pool(amm), 2010));
    // Each value in turn has room for 5 more while the fees are 10, so the sum overflows in that
    // place only.
    h.put(pool, pool_account(pool_state(1000, 700), UINT64_MAX - 5));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: revenue pool lamports overflow"));
    h.put(pool, pool_account(pool_state(UINT64_MAX - 5, 0), 0));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: total_deposited overflow"));
    h.put(pool, pool_account(pool_state(0, UINT64_MAX - 5), 0));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: pending_lamports overflow"));
    h.put(pool, record(REVENUE_DIST_PROGRAM, {}));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: bad RevenuePoolState: io error: unexpected end of file"));
    // The pool stays absent from here to the end, yet the texts below are about the market pool.
    // That fixes the order: the market pool is looked up, checked for its owner and decoded before
    // the revenue pool is looked at.
    h.ledger.accounts.erase(pool);
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: revenue_pool_pda not found"));
    h.put(market, record(BOT_MARKET_PROGRAM, {1}, 2010));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: bad BotMarketPool: io error: unexpected end of file"));
    h.put(market, record(REVENUE_DIST_PROGRAM, state::encode_amm_pool(amm), 2010));
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: market_pool_pda not owned by BOT_MARKET_PROGRAM"));
    h.ledger.accounts.erase(market);
    EXPECT_TRUE(fails_with(flush(), "FlushAmmFees: market_pool_pda not found"));
}

// Shares that have been paid take their cursor with them, so moving them never pays their revenue
// a second time; total claims never exceed what was deposited.
TEST_F(Revenue, MovedSharesCannotClaimTheirRevenueTwice) {
    const core::Pubkey fresh_pos = repeated_id(0xA7), bob_pos = repeated_id(0xB2);
    // Bob has to sign because he claims in his own name below.
    h.signers.push_back(bob);
    h.commit(claim(alice_pos, alice));  // 300 of the 1000 deposited
    EXPECT_EQ(h.get(alice)->lamports, 5300u);

    // Into a new position: the cursor goes along, so there is nothing to claim there.
    auto move = [&](const core::Pubkey& from, const core::Pubkey& to, const core::Pubkey& to_key,
                    uint64_t n) {
        return run(BOT_NFT_PROGRAM, {from, to, bot, alice, to_key}, tagged(1, {n}));
    };
    auto out = move(alice_pos, fresh_pos, bob, 300);
    ASSERT_TRUE(out.status) << out.error();
    // The new position's cursor starts at 1000, the point alice was paid through, and names bob.
    // Starting at 0, the 300 moved shares would collect another 300 from the same deposits. The
    // cursor is written although the call does not name it.
    EXPECT_EQ(out.writes.at(claim_cursor_key(pool, fresh_pos)), cursor_account(bob, 1000));
    h.commit(out);
    EXPECT_TRUE(fails_with(claim(fresh_pos, bob), "RevenueDist Claim: nothing to claim"));

    // Into a position that holds unclaimed shares: refused until both have claimed.
    h.put(bob_pos, position_account(position(bob, 100)));
    // Alice's 50 shares have a cursor at 1000, while bob's 100 have none and count as paid through
    // 0. One cursor cannot serve both: at 0 the moved shares would be paid 50 again, at 1000 bob
    // would lose his 100.
    h.put(alice_pos, position_account(position(alice, 50)));
    EXPECT_TRUE(fails_with(
        move(alice_pos, bob_pos, bob, 50),
        "BotNFT TransferShares: the positions have been paid revenue through 1000 and 0; both must "
        "claim before shares move"));
    h.commit(claim(bob_pos, bob));  // 100
    // Both positions are now paid through 1000, so the shares can merge and bob's cursor stays
    // correct for all 150.
    h.commit(move(alice_pos, bob_pos, bob, 50));
    EXPECT_TRUE(fails_with(claim(bob_pos, bob), "RevenueDist Claim: nothing to claim"));

    // New revenue is paid once per share: 1000 more lamports, 450 shares among the three positions.
    h.commit(deposit(1000, alice));
    // The new 1000 pays 300 to the position with 300 shares and 150 to the one with 150. Alice's
    // position is empty by now and is left out.
    for (const auto& [pos, holder] : {std::pair{fresh_pos, bob}, std::pair{bob_pos, bob}})
        h.commit(claim(pos, holder));
    // The terms are alice's first claim, bob's 100, then the two claims on new revenue: 850 in
    // total.
    const uint64_t paid_out = 300 + 100 + 300 + 150;
    // Pending is 700 + 1000 - 850 = 850, and the lamports below must agree with it. A share paid
    // twice would show up as a gap in both.
    EXPECT_EQ(stored_pool(), pool_state(2000, 700 + 1000 - paid_out));
    EXPECT_EQ(h.get(pool)->lamports, 700u + 1000 - paid_out);
}

TEST_F(Revenue, ABuyIntoAClaimedPositionGetsNoHistory) {
    h.put(ibo_pda, ibo_record({bot, 1, 800, 0, 100, 0, false, 0}, 0));
    // Sets the position's cursor to 1000 before it grows, which is the state the purchase must
    // respect.
    h.commit(claim(alice_pos, alice));  // 300
    // Buys 500 shares into the same position, making 800. They must not earn from the first 1000:
    // without a cursor for the whole position they would be owed 500.
    h.commit(run(IBO_PROGRAM, {ibo_pda, alice_pos, alice, bot}, tagged(1, {500})));
    EXPECT_TRUE(fails_with(claim(alice_pos, alice), "RevenueDist Claim: nothing to claim"));
    // The old and new shares take part equally in later revenue: 800 × 1000 / 1000 = 800.
    h.commit(deposit(1000, alice));
    auto out = claim(alice_pos, alice);
    EXPECT_TRUE(
        logged_once(out, "[RevenueDist] [a1, a1, a1, a1] claimed 800 lamports for bot [b0, b0, b0, b0]"));
}

}  // namespace
}  // namespace vorn::vm::test
