// Market maker: pool creation with its LP supply, liquidity in and out at the pool's ratio, swaps
// with their fee, every refusal with its text, and LP tokens bound to their own pool.
#include <gtest/gtest.h>

#include "bot_fixture.h"
#include "state/bot_market_records.h"
#include "vm/programs/bot_market_accounts.h"

namespace vorn::vm::test {
namespace {

using programs::amm_pool_key;
using programs::lp_position_key;

// Wraps encoded bytes as an account owned by the market program. LP positions take the default of
// 0 lamports, because the deposited lamports sit in the pool's account and not in the position's.
core::Account market_record(core::Bytes data, uint64_t lamports = 0) {
    return record(BOT_MARKET_PROGRAM, std::move(data), lamports);
}

// Builds the InitPool data: the tag 0, the 32-byte pool id, two 8-byte amounts and a 4-byte fee,
// so 1 + 32 + 8 + 8 + 4 = 53 bytes. The "too short" case below sends 52.
core::Bytes init_data(const core::Pubkey& id, uint64_t shares, uint64_t vusd, uint32_t fee) {
    core::Bytes d = tagged_key(0, id);
    d = cat(cat(std::move(d), u64_le(shares)), u64_le(vusd));
    // The fee goes in lowest byte first, so 1000 (0x3E8) becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(fee >> (8 * i)));
    return d;
}

// Builds the Swap data: tag 3, one direction byte, the amount in and the least output accepted, 18
// bytes in all.
core::Bytes swap_data(uint8_t direction, uint64_t in, uint64_t min_out) {
    return cat(cat({3, direction}, u64_le(in)), u64_le(min_out));
}

// The standing pool of the bot: reserves 1000/1000, 1000 LP tokens all held by Alice, fee 30 bps.
struct Market : BotWorld {
    const core::Pubkey pool = amm_pool_key(repeated_id(0xB0));
    // An LP key is derived from the pool's key and the holder's key together, so the same holder
    // has a different LP key in each pool.
    const core::Pubkey alice_lp = lp_position_key(amm_pool_key(repeated_id(0xB0)), repeated_id(0xA1));

    // The defaults give the standing pool, and a test passes only the figures it expects to
    // change. The last field, 7, is the creation slot; as it differs from the world's current slot
    // 42, an instruction that stamped the slot anew would fail the comparisons.
    state::AmmPool pool_state(uint64_t rs = 1000, uint64_t rv = 1000, uint64_t lp = 1000,
                              uint64_t fees = 0) const {
        return {bot, rs, rv, lp, 30, fees, 7};
    }
    // Lamports are passed apart from the reserves so that a test can make the two disagree. In a
    // consistent pool they equal both reserves plus the accrued fees, for example 1099 + 910 + 1 =
    // 2010 after the first swap below.
    core::Account pool_account(const state::AmmPool& p, uint64_t lamports) const {
        return market_record(state::encode_amm_pool(p), lamports);
    }
    // The arguments run holder, amount, pool id, while the record is filled as pool id, holder,
    // amount. Mind the order when adding a case.
    core::Account lp_account(const core::Pubkey& holder, uint64_t amount, const core::Pubkey& id) const {
        return market_record(state::encode_lp_position({id, holder, amount}));
    }
    // The base world is set up first, then the pool and Alice's position are added to it. Alice's
    // 1000 LP tokens equal the whole supply, so a full withdrawal empties the pool.
    void SetUp() override {
        BotWorld::SetUp();
        h.put(pool, pool_account(pool_state(), 2000));
        h.put(alice_lp, lp_account(alice, 1000, bot));
    }
    // Alice is the trader in each swap made through this helper. The outcome is returned without
    // being committed to the ledger, so consecutive swaps in a test start from the same pool.
    InstructionOutcome swap(uint8_t dir, uint64_t in, uint64_t min_out) {
        return run(BOT_MARKET_PROGRAM, {pool, alice}, swap_data(dir, in, min_out));
    }
};

TEST_F(Market, CountLengthAndTagTexts) {
    const auto p = at(pool), l = at(alice_lp), a = at(alice);
    // Each case holds the account list, the data and the exact text expected. The short inputs are
    // one byte under the needed length where that can go wrong most easily: 52 of 53 for InitPool,
    // 16 of 17 for AddLiquidity and 17 of 18 for Swap. core::Bytes(17, 3) is seventeen bytes of
    // value 3, so its first byte is also the Swap tag.
    const ErrorCase cases[] = {
        {{}, {}, "BOT_MARKET: empty instruction data"},
        {{p}, {4}, "BOT_MARKET: unsupported instruction type 4"},
        {{p, l}, init_data(bot, 1, 1, 0), "InitPool: need [pool_pda, lp_position_pda, initializer_key]"},
        {{p, l, a}, core::Bytes(52, 0), "InitPool: ix.data too short"},
        {{p, l}, tagged(1, {1, 1}), "AddLiquidity: need [pool_pda, lp_position_pda, provider_key]"},
        {{p, l, a}, cat({1}, core::Bytes(15, 1)), "AddLiquidity: ix.data too short"},
        {{p, l}, tagged(2, {1}), "RemoveLiquidity: need [pool_pda, lp_position_pda, provider_key]"},
        {{p, l, a}, {2, 1}, "RemoveLiquidity: ix.data too short"},
        {{p}, swap_data(0, 1, 0), "Swap: need [pool_pda, trader_key]"},
        {{p, a}, core::Bytes(17, 3), "Swap: ix.data too short"},
    };
    expect_errors(h, BOT_MARKET_PROGRAM, cases);
}

TEST_F(Market, InitPoolSeedsThePoolAndTheInitializersPosition) {
    const core::Pubkey id = repeated_id(0x1D), new_pool = amm_pool_key(id),
                       lp = lp_position_key(new_pool, alice);
    // A fee of 1000 bps is the highest accepted; the refusals below try 1001.
    auto out = run(BOT_MARKET_PROGRAM, {new_pool, lp, alice}, init_data(id, 4, 9, 1000));
    // Alice pays both sides, 5000 - 4 - 9 = 4987, and the pool's account receives the same 13
    // lamports. The supply is √(4 × 9) = 6, all of it credited to her position, and the pool
    // records slot 42 as its creation slot.
    EXPECT_TRUE(
        wrote_exactly(out, {{alice, account(4987)},
                            {new_pool, market_record(state::encode_amm_pool({id, 4, 9, 6, 1000, 0, 42}), 13)},
                            {lp, lp_account(alice, 6, id)}}));
    EXPECT_TRUE(logged_once(out, "[AMM] InitPool [1d, 1d, 1d, 1d]: shares=4 vusd=9 lp_supply=6 fee=1000bps"));

    // LP = the square root of the product in double precision, at least 1.
    struct Case {
        uint64_t s, v, lp;
    };
    // √2 is about 1.41 and is cut to 1. For 2^32 - 1 on both sides the product needs more digits
    // than a double holds and rounds to 2^64 - 2^33, yet its root still rounds back to exactly
    // 2^32 - 1. In the last case the product is 2^64, which no longer fits in 64 bits.
    const Case cases[] = {{1, 1, 1},
                          {4, 9, 6},
                          {1, 2, 1},
                          {4294967295, 4294967295, 4294967295},   // product 2^64 - 2^33 + 1
                          {4294967296, 4294967296, 4294967296}};  // product 2^64
    // The largest case costs 2^33 lamports, far more than Alice's usual 5000.
    h.put(alice, account(UINT64_MAX));
    for (const auto& c : cases) {
        // The same pool key can be created on each turn because the outcomes are not committed.
        out = run(BOT_MARKET_PROGRAM, {new_pool, lp, alice}, init_data(id, c.s, c.v, 30));
        // Stops the test on a refusal, since the next line reads a write that a refused run would
        // not have.
        ASSERT_TRUE(out.status) << out.error();
        EXPECT_EQ(state::decode_amm_pool(out.writes.at(new_pool).data)->lp_supply, c.lp) << c.s << " " << c.v;
    }
    // The two sides add up to 2^64. A sum that wrapped would be 0, which any balance covers, so
    // the overflow has to be caught before the balance is compared.
    EXPECT_TRUE(fails_with(run(BOT_MARKET_PROGRAM, {new_pool, lp, alice}, init_data(id, UINT64_MAX, 1, 30)),
                           "InitPool: seed total overflow"));
}

TEST_F(Market, InitPoolRefusals) {
    const core::Pubkey id = repeated_id(0x1D), new_pool = amm_pool_key(id),
                       lp = lp_position_key(new_pool, alice);
    // The pool key, LP key and initializer are passed separately so that a case can break one of
    // them and leave the others right. The pool id stays fixed.
    const auto init = [&](const core::Pubkey& p, const core::Pubkey& l, const core::Pubkey& who, uint64_t s,
                          uint64_t v, uint32_t fee) {
        return run(BOT_MARKET_PROGRAM, {p, l, who}, init_data(id, s, v, fee));
    };
    // A zero on either side is refused, as it would leave a pool without a price; the next case
    // has the zero on the other side.
    EXPECT_TRUE(fails_with(init(new_pool, lp, alice, 0, 1, 0), "InitPool: seed liquidity must be > 0"));
    EXPECT_TRUE(fails_with(init(new_pool, lp, alice, 1, 0, 0), "InitPool: seed liquidity must be > 0"));
    EXPECT_TRUE(fails_with(init(new_pool, lp, alice, 1, 1, 1001), "InitPool: fee_bps > 1000 (max 10%)"));
    // The LP key here belongs to the new pool and not to the standing one, yet the answer is that
    // the pool exists. That check therefore comes before the LP key is matched.
    EXPECT_TRUE(fails_with(run(BOT_MARKET_PROGRAM, {pool, lp, alice}, init_data(bot, 1, 1, 0)),
                           "InitPool: pool already exists"));
    EXPECT_TRUE(fails_with(init(repeated_id(0x55), lp, alice, 1, 1, 0),
                           "InitPool: pool_pda is not the pool account of pool_id"));
    EXPECT_TRUE(
        fails_with(init(new_pool, repeated_id(0x56), alice, 1, 1, 0),
                   "InitPool: lp_position_pda is not the LP position of initializer_key in pool_pda"));
    // Bob is given his own correct LP key, so the missing signature is what the case tests.
    EXPECT_TRUE(fails_with(init(new_pool, lp_position_key(new_pool, bob), bob, 1, 1, 0),
                           "InitPool: initializer_key [b1, b1, b1, b1] must sign the transaction"));
    // Each side alone is within the 5000 lamports; together they are one lamport too many. The
    // balance must be compared with the sum.
    EXPECT_TRUE(
        fails_with(init(new_pool, lp, alice, 4000, 1001, 0), "InitPool: insufficient balance (5000 < 5001)"));
    // Alice still counts as a signer here, but there is no account to take the lamports from.
    h.ledger.accounts.erase(alice);
    EXPECT_TRUE(fails_with(init(new_pool, lp, alice, 1, 1, 0), "InitPool: initializer account not found"));
    h.put(alice, account(5000));

    // Lamports sent to the pool's key beforehand would sit outside the reserves: refused.
    h.put(new_pool, account(1));
    // The pool's key is derived, so its printed prefix cannot be written out as for the repeated
    // ids. substr(1) drops the first character of the prefix because the literal before it already
    // ends with the bracket.
    EXPECT_TRUE(
        fails_with(init(new_pool, lp, alice, 1, 1, 0),
                   "InitPool: pool_pda [" + core::key_prefix(new_pool).substr(1) + " holds lamports"));
    // Without this removal the lamports on the pool's key would be reported again in place of the
    // existing position.
    h.ledger.accounts.erase(new_pool);
    // A position already at the initializer's key is never overwritten.
    h.put(lp, lp_account(alice, 5, id));
    EXPECT_TRUE(
        fails_with(init(new_pool, lp, alice, 1, 1, 0), "InitPool: lp_position_pda already holds a position"));
}

TEST_F(Market, AddLiquidityDepositsAtThePoolsRatio) {
    // Alice offers 100 shares and 500 vusd to a pool holding equal reserves. The smaller side sets
    // the deposit, so 100 of each are used and the other 400 vusd stay with her: 5000 - 200 =
    // 4800. The mint is 100 × 1000 / 1000 = 100.
    auto out = run(BOT_MARKET_PROGRAM, {pool, alice_lp, alice}, tagged(1, {100, 500}));
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(4800)},
                                    {pool, pool_account(pool_state(1100, 1100, 1100), 2200)},
                                    {alice_lp, lp_account(alice, 1100, bot)}}));
    EXPECT_TRUE(logged_once(out, "[AMM] AddLiquidity [b0, b0, b0, b0]: shares=100 vusd=100 lp_minted=100"));

    // The other side limits: (500, 100) uses (100, 100). A new provider gets a new position.
    h.put(bob, account(1000));
    // Bob does not sign in the base world, so he is added for this test only.
    h.signers.push_back(bob);
    const core::Pubkey bob_lp = lp_position_key(pool, bob);
    out = run(BOT_MARKET_PROGRAM, {pool, bob_lp, bob}, tagged(1, {500, 100}));
    // The pool again goes from 1000 to 1100, not from 1100 to 1200, because Alice's deposit above
    // was not committed.
    EXPECT_TRUE(wrote_exactly(out, {{bob, account(800)},
                                    {pool, pool_account(pool_state(1100, 1100, 1100), 2200)},
                                    {bob_lp, lp_account(bob, 100, bot)}}));

    // An empty pool mints the square root of what comes in.
    h.put(pool, pool_account(pool_state(0, 0, 0), 0));
    // With both reserves at 0 there is no ratio to follow, so the full 4 and 9 are taken, as in a
    // pool's creation.
    out = run(BOT_MARKET_PROGRAM, {pool, alice_lp, alice}, tagged(1, {4, 9}));
    EXPECT_TRUE(logged_once(out, "[AMM] AddLiquidity [b0, b0, b0, b0]: shares=4 vusd=9 lp_minted=6"));
}

TEST_F(Market, AddLiquidityRefusals) {
    const auto add = [&](const core::Pubkey& lp, const core::Pubkey& who, uint64_t a, uint64_t b) {
        return run(BOT_MARKET_PROGRAM, {pool, lp, who}, tagged(1, {a, b}));
    };
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 0, 1), "AddLiquidity: amounts must be > 0"));
    EXPECT_TRUE(
        fails_with(add(repeated_id(0x56), alice, 1, 1),
                   "AddLiquidity: lp_position_pda is not the LP position of provider_key in pool_pda"));
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 1, 0), "AddLiquidity: amounts must be > 0"));
    // 1 share against 1000/1000 with supply 1000 mints 1; with supply 10, 0.
    h.put(pool, pool_account(pool_state(1000, 1000, 10), 2000));
    // The mint is rounded down: 1 × 10 / 1000 gives 0. Accepting it would take the provider's
    // deposit and give nothing for it.
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 1, 1), "AddLiquidity: would mint 0 LP tokens"));
    h.put(pool, pool_account(pool_state(), 2000));
    // The ratio allows the full 3000 of each, so the cost is 6000 against a balance of 5000.
    EXPECT_TRUE(
        fails_with(add(alice_lp, alice, 3000, 3000), "AddLiquidity: insufficient balance (5000 < 6000)"));
    EXPECT_TRUE(fails_with(add(lp_position_key(pool, bob), bob, 1, 1),
                           "AddLiquidity: provider_key [b1, b1, b1, b1] must sign the transaction"));
    // From here on each broken record stays in place while the next is added. The unreadable
    // position remains, yet the pool's errors below are the ones reported, so the pool is checked
    // before the position is decoded.
    h.put(alice_lp, market_record({1}));
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 1, 1),
                           "AddLiquidity: bad LpPosition: io error: unexpected end of file"));
    h.put(pool, market_record({1}));
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 1, 1),
                           "AddLiquidity: bad AmmPool: io error: unexpected end of file"));
    // The bytes are a valid pool; the owner alone makes it unacceptable.
    h.put(pool, record(REVENUE_DIST_PROGRAM, state::encode_amm_pool(pool_state())));
    EXPECT_TRUE(
        fails_with(add(alice_lp, alice, 1, 1), "AddLiquidity: pool_pda not owned by BOT_MARKET_PROGRAM"));
    h.ledger.accounts.erase(pool);
    EXPECT_TRUE(fails_with(add(alice_lp, alice, 1, 1), "AddLiquidity: pool_pda not found"));
}

TEST_F(Market, RemoveLiquidityPaysOutTheShareOfBothReserves) {
    auto out = run(BOT_MARKET_PROGRAM, {pool, alice_lp, alice}, tagged(2, {250}));
    // A quarter of the supply redeems a quarter of each reserve: 250 × 1000 / 1000 = 250 twice, so
    // Alice gains 500 and the pool's lamports fall by as much. Supply and position both shrink by
    // the 250 burned.
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(5500)},
                                    {pool, pool_account(pool_state(750, 750, 750), 1500)},
                                    {alice_lp, lp_account(alice, 750, bot)}}));
    EXPECT_TRUE(
        logged_once(out, "[AMM] RemoveLiquidity [b0, b0, b0, b0]: lp_burn=250 share_out=250 vusd_out=250"));
    // The whole position leaves a position of 0 and an empty pool.
    out = run(BOT_MARKET_PROGRAM, {pool, alice_lp, alice}, tagged(2, {1000}));
    // The withdrawal of 250 was not committed, so the full 2000 lamports are paid: 5000 + 2000 =
    // 7000. The pool record itself stays, with its fee and creation slot unchanged.
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(7000)},
                                    {pool, pool_account(pool_state(0, 0, 0), 0)},
                                    {alice_lp, lp_account(alice, 0, bot)}}));

    const auto remove = [&](const core::Pubkey& lp, const core::Pubkey& who, uint64_t n) {
        return run(BOT_MARKET_PROGRAM, {pool, lp, who}, tagged(2, {n}));
    };
    EXPECT_TRUE(fails_with(remove(alice_lp, alice, 0), "RemoveLiquidity: lp_amount == 0"));
    EXPECT_TRUE(
        fails_with(remove(alice_lp, alice, 1001), "RemoveLiquidity: insufficient LP tokens (1000 < 1001)"));
    // Bob holds this position but has not signed, and he gets the same text as someone who is not
    // the holder.
    h.put(lp_position_key(pool, bob), lp_account(bob, 10, bot));
    EXPECT_TRUE(fails_with(remove(lp_position_key(pool, bob), bob, 1),
                           "RemoveLiquidity: provider_key is not the position's holder"));
    // The creator signs and the LP key is the right one for it, but no position was ever stored
    // there.
    EXPECT_TRUE(fails_with(remove(lp_position_key(pool, creator), creator, 1),
                           "RemoveLiquidity: lp_position_pda not found"));
    // 999 of 1000 tokens on reserves of 1 come to 0 on both sides after rounding down. Burning
    // them would pay nothing.
    h.put(pool, pool_account(pool_state(1, 1, 1000), 2));
    EXPECT_TRUE(fails_with(remove(alice_lp, alice, 999), "RemoveLiquidity: withdrawal too small"));
    // The payout is divided by the supply, so a supply of 0 has to be refused before the division.
    h.put(pool, pool_account(pool_state(1000, 1000, 0), 2000));
    EXPECT_TRUE(fails_with(remove(alice_lp, alice, 1), "RemoveLiquidity: pool has no LP supply"));
    // Reserves above the pool's lamports cannot be paid out of nothing.
    h.put(pool, pool_account(pool_state(), 1999));
    // The payout is 2000 and the account holds 1999.
    EXPECT_TRUE(
        fails_with(remove(alice_lp, alice, 1000), "RemoveLiquidity: pool lamports are below the payout"));
}

// LP tokens minted in one pool never redeem another pool's reserves.
TEST_F(Market, LpTokensOfOnePoolAreRefusedByAnother) {
    const core::Pubkey other_id = repeated_id(0x2D), other_pool = amm_pool_key(other_id);
    // This pool is a hundred times larger, with a supply and lamports that could easily pay for 10
    // tokens, so neither lack of funds nor rounding can be the cause of the refusals.
    h.put(other_pool, pool_account({other_id, 100000, 100000, 100000, 30, 0, 1}, 200000));
    // Alice's position of the standing pool, named with the other pool.
    EXPECT_TRUE(
        fails_with(run(BOT_MARKET_PROGRAM, {other_pool, alice_lp, alice}, tagged(2, {10})),
                   "RemoveLiquidity: lp_position_pda is not the LP position of provider_key in pool_pda"));
    // A position record of the standing pool at the other pool's LP key is still refused.
    const core::Pubkey planted = lp_position_key(other_pool, alice);
    // The key now matches the other pool and Alice, which passes the key check. The pool id stored
    // inside the record is what gives the position away, so the two checks do not replace each
    // other.
    h.put(planted, lp_account(alice, 1000, bot));
    EXPECT_TRUE(fails_with(run(BOT_MARKET_PROGRAM, {other_pool, planted, alice}, tagged(2, {10})),
                           "RemoveLiquidity: the position belongs to another pool"));
    // Adding to such a position is refused as well, or the deposit would be credited to a record
    // of the wrong pool.
    EXPECT_TRUE(fails_with(run(BOT_MARKET_PROGRAM, {other_pool, planted, alice}, tagged(1, {10, 10})),
                           "AddLiquidity: lp_position_pda holds another pool's or provider's position"));
}

TEST_F(Market, SwapMovesTheCurveAndKeepsTheFee) {
    // 100 in at 30 bps: 99 net, fee 1, out ⌊1000 × 99 / 1099⌋ = 90.
    auto out = swap(0, 100, 90);
    // Only the net 99 enters the reserve that prices the next swap; the fee of 1 goes to the
    // separate counter. The account gets the whole 100 and pays 90, so 2000 + 10 = 2010. A minimum
    // equal to the output is accepted.
    EXPECT_TRUE(wrote_exactly(
        out, {{pool, pool_account(pool_state(1099, 910, 1000, 1), 2010)}, {alice, account(4990)}}));
    EXPECT_TRUE(logged_once(out, "[AMM] Swap [b0, b0, b0, b0]: dir=0 in=100 out=90 fee=1"));
    EXPECT_TRUE(fails_with(swap(0, 100, 91), "Swap: slippage exceeded (out=90 < min_out=91)"));

    // Direction 1 accrues its fee too: 10000 in, 9970 net, fee 30.
    h.put(pool, pool_account(pool_state(100000, 100000), 200000));
    h.put(alice, account(20000));
    out = swap(1, 10000, 0);
    ASSERT_TRUE(out.status) << out.error();
    // The output is ⌊100000 × 9970 / 109970⌋ = 9066, taken from the share reserve, while the vusd
    // reserve grows by the net 9970.
    EXPECT_EQ(*state::decode_amm_pool(out.writes.at(pool).data), pool_state(100000 - 9066, 109970, 1000, 30));
    EXPECT_EQ(out.writes.at(pool).lamports, 200000u + 10000 - 9066);
    EXPECT_EQ(out.writes.at(alice).lamports, 20000u - 10000 + 9066);

    // Reserve sums beyond 2^64 - 1 are formed exactly: ⌊(2^64 - 1) × 9970 / (2^64 - 1 + 9970)⌋.
    h.put(pool, pool_account(pool_state(UINT64_MAX, UINT64_MAX), 1ull << 40));
    // The lamports, 2^40, are far below the recorded reserves but cover the output, so the case
    // reaches the arithmetic it is meant for. The exact quotient lies just under 9970, hence 9969.
    out = swap(0, 10000, 0);
    EXPECT_TRUE(logged_once(out, "[AMM] Swap [b0, b0, b0, b0]: dir=0 in=10000 out=9969 fee=30"));
    // Lamports are never saturated: a pool whose lamports would pass 2^64 - 1 refuses the swap.
    h.put(pool, pool_account(pool_state(), UINT64_MAX - 50));
    // The 100 paid in are added before the 90 paid out are taken. After both steps the balance
    // would fit again, but the sum in between does not, and that is enough for the refusal.
    EXPECT_TRUE(fails_with(swap(0, 100, 0), "Swap: pool lamports overflow"));
}

TEST_F(Market, SwapRefusals) {
    EXPECT_TRUE(fails_with(swap(0, 0, 0), "Swap: amount_in == 0"));
    EXPECT_TRUE(fails_with(swap(2, 1, 0), "Swap: direction must be 0 or 1"));
    // 1 in at 30 bps has no net input and buys nothing.
    EXPECT_TRUE(fails_with(swap(0, 1, 0), "Swap: zero output"));
    EXPECT_TRUE(fails_with(swap(0, 5001, 0), "Swap: trader insufficient balance (5000 < 5001)"));
    // Bob has an account but has not signed, and a trade spends the trader's lamports.
    EXPECT_TRUE(fails_with(run(BOT_MARKET_PROGRAM, {pool, bob}, swap_data(0, 10, 0)),
                           "Swap: trader_key [b1, b1, b1, b1] must sign the transaction"));
    // With a fee of 10000 bps nothing of the input is left, so the curve would divide by 0 + 0.
    // The empty reserve must be noticed first.
    h.put(pool, market_record(state::encode_amm_pool({bot, 0, 0, 0, 10000, 0, 0}), 0));
    EXPECT_TRUE(fails_with(swap(0, 10, 0), "Swap: pool has no reserve"));
    h.put(pool, market_record({}));
    EXPECT_TRUE(fails_with(swap(0, 10, 0), "Swap: bad AmmPool: io error: unexpected end of file"));
    h.ledger.accounts.erase(pool);
    EXPECT_TRUE(fails_with(swap(0, 10, 0), "Swap: pool_pda not found"));
}

}  // namespace
}  // namespace vorn::vm::test
