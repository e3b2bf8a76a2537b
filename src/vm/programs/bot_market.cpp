// Market maker: constant-product pools that price a bot's shares against VUSD. Both reserves are
// counted in the pool account's lamports; liquidity providers hold LP tokens in positions, and a
// swap fee stays in the pool, recorded as accrued for the bot's revenue pool to collect.
//
// Reserves, LP supplies and amounts saturate as the pool formulas define them; lamports never do:
// a sum or difference of lamports that does not fit fails the instruction.
#include <fmt/format.h>

#include <array>

#include "state/bot_market_records.h"
#include "vm/program_address.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/bot_market_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

// Only pool_id enters the key, besides the label that sets pools apart from LP positions under the
// same program, so a pool_id leads to the same account whoever creates the pool. The label is part
// of the address and must not change while pools exist.
core::Pubkey amm_pool_key(const core::Pubkey& pool_id) {
    static constexpr std::string_view kLabel = "amm_pool";
    const std::array<core::ByteView, 2> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
        core::ByteView(pool_id)};
    return hash_program_address(seeds, BOT_MARKET_PROGRAM);
}

// `pool` is the key of the pool account, not its pool_id. The provider comes after it, and that
// order is part of the address: swapping the two would leave existing positions unreachable, as
// the handlers accept only this key.
core::Pubkey lp_position_key(const core::Pubkey& pool, const core::Pubkey& provider) {
    static constexpr std::string_view kLabel = "lp_position";
    const std::array<core::ByteView, 3> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()), core::ByteView(pool),
        core::ByteView(provider)};
    return hash_program_address(seeds, BOT_MARKET_PROGRAM);
}

namespace {

constexpr std::string_view kMarketName = "BOT_MARKET_PROGRAM";
// Fees are in basis points, hundredths of a percent: a fee_bps of 250 is 250 / 10000, or 2.5%.
constexpr uint64_t kBpsDenominator = 10000;

Status require_lp_key(const core::Pubkey& lp_key, const core::Pubkey& pool_key, const core::Pubkey& provider,
                      std::string_view instruction, std::string_view role) {
    if (lp_key == lp_position_key(pool_key, provider)) return {};
    return fail(
        fmt::format("{}: lp_position_pda is not the LP position of {} in pool_pda", instruction, role));
}

// Writes `pool` into the pool account as it is now, with its lamports moved by +in and -out.
Status write_pool(WorkingState& state, const core::Pubkey& key, const state::AmmPool& pool, uint64_t in,
                  uint64_t out, std::string_view instruction) {
    // The account is loaded afresh instead of being passed in, so its current lamports are the
    // starting point; only lamports and data are replaced, and the owner stays as it was.
    auto account = VORN_TRY(load_account(state, key, fmt::format("{}: pool_pda not found", instruction)));
    // `in` is added before `out` is taken, so incoming lamports can help cover the payout: 100
    // held, 50 in and 120 out leave 30. The raised sum must fit u64 even when the final balance
    // would.
    const auto raised = checked_add(account.lamports, in);
    if (!raised) return fail(fmt::format("{}: pool lamports overflow", instruction));
    const auto lamports = checked_sub(*raised, out);
    if (!lamports) return fail(fmt::format("{}: pool lamports are below the payout", instruction));
    account.lamports = *lamports;
    account.data = state::encode_amm_pool(pool);
    state.put_account(key, std::move(account));
    return {};
}

Status init_pool(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "InitPool";
    VORN_CHECK(require_accounts(ix, kName, {"pool_pda", "lp_position_pda", "initializer_key"}));
    InstructionData d(ix.data, "InitPool: ix.data too short");
    VORN_CHECK(d.require(53));
    const auto [pool_key, lp_key, initializer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::AmmPool pool;
    pool.pool_id = VORN_TRY(d.key());
    pool.share_reserve = VORN_TRY(d.u64());
    pool.vusd_reserve = VORN_TRY(d.u64());
    pool.fee_bps = VORN_TRY(d.u32());
    if (pool.share_reserve == 0 || pool.vusd_reserve == 0)
        return fail("InitPool: seed liquidity must be > 0");
    if (pool.fee_bps > 1000) return fail("InitPool: fee_bps > 1000 (max 10%)");

    const auto pool_account = env.state.get_account(pool_key);
    if (pool_account && !pool_account->data.empty()) return fail("InitPool: pool already exists");
    // One pool per pool_id, in an account that holds nothing yet.
    if (pool_key != amm_pool_key(pool.pool_id))
        return fail("InitPool: pool_pda is not the pool account of pool_id");
    // Stricter than for the LP position: the pool's lamports must start at zero because they have
    // to match the reserves, and the balance is set, not added to, further down.
    if (pool_account && (pool_account->lamports != 0 || !holds_no_record(pool_account)))
        return fail(fmt::format("InitPool: pool_pda {} holds lamports", core::key_prefix(pool_key)));
    VORN_CHECK(require_lp_key(lp_key, pool_key, initializer_key, kName, "initializer_key"));
    if (!holds_no_record(env.state.get_account(lp_key)))
        return fail("InitPool: lp_position_pda already holds a position");

    auto initializer = VORN_TRY(load_payer(env, initializer_key, kName, "initializer_key",
                                           "InitPool: initializer account not found"));
    // Shares and VUSD are both paid in lamports, one for one, so the initializer owes the plain
    // sum: 400 shares and 900 VUSD cost 1300 lamports.
    const auto total = checked_add(pool.share_reserve, pool.vusd_reserve);
    if (!total) return fail("InitPool: seed total overflow");
    if (initializer.lamports < *total)
        return fail(fmt::format("InitPool: insufficient balance ({} < {})", initializer.lamports, *total));
    initializer.lamports -= *total;
    env.state.put_account(initializer_key, std::move(initializer));

    // The first supply is the square root of the reserves' product, so 400 shares and 900 VUSD
    // give 600 LP tokens. It is kept at 1 or more because remove_liquidity divides by it.
    pool.lp_supply =
        std::max<uint64_t>(core::capped_sqrt_of_product(pool.share_reserve, pool.vusd_reserve), 1);
    pool.accrued_fees = 0;
    pool.created_slot = env.slot;
    core::Account written =
        record_account(env.state.get_account(pool_key), BOT_MARKET_PROGRAM, state::encode_amm_pool(pool));
    written.lamports = *total;
    env.state.put_account(pool_key, std::move(written));
    const state::LpPosition position{pool.pool_id, initializer_key, pool.lp_supply};
    write_record(env.state, lp_key, BOT_MARKET_PROGRAM, state::encode_lp_position(position));
    log::info(log::target::programs, "[AMM] InitPool {}: shares={} vusd={} lp_supply={} fee={}bps",
              core::key_prefix(pool.pool_id), pool.share_reserve, pool.vusd_reserve, pool.lp_supply,
              pool.fee_bps);
    return {};
}

// Scales the offer to the pool's ratio, works out the LP tokens, debits the provider, raises the
// pool and then creates or tops up the position.
Status add_liquidity(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "AddLiquidity";
    VORN_CHECK(require_accounts(ix, kName, {"pool_pda", "lp_position_pda", "provider_key"}));
    InstructionData d(ix.data, "AddLiquidity: ix.data too short");
    VORN_CHECK(d.require(17));
    const auto [pool_key, lp_key, provider_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t shares_in = VORN_TRY(d.u64());
    const uint64_t vusd_in = VORN_TRY(d.u64());
    if (shares_in == 0 || vusd_in == 0) return fail("AddLiquidity: amounts must be > 0");

    static constexpr RecordRef kPool{kName, "pool_pda", "AmmPool", kMarketName};
    auto [pool_account, pool] =
        VORN_TRY(load_record(env.state, pool_key, BOT_MARKET_PROGRAM, kPool, state::decode_amm_pool));
    VORN_CHECK(require_lp_key(lp_key, pool_key, provider_key, kName, "provider_key"));

    // Deposit at the pool's ratio; what the ratio does not use stays with the provider.
    const uint64_t rs = pool.share_reserve, rv = pool.vusd_reserve, supply = pool.lp_supply;
    uint64_t used_shares = shares_in, used_vusd = vusd_in;
    if (rs != 0 && rv != 0) {
        // Tries to use all the shares first and falls back to using all the VUSD. With reserves of
        // 1000 shares and 2000 VUSD, offering 100 shares and 150 VUSD would need 200 VUSD, so 150
        // * 1000 / 2000 = 75 shares and 150 VUSD are used. Divisions round down.
        const uint64_t matching_vusd = saturating_mul(shares_in, rv) / rs;
        if (matching_vusd <= vusd_in)
            used_vusd = matching_vusd;
        else
            used_shares = saturating_mul(vusd_in, rs) / rv;
    }
    // LP tokens grow in step with the share reserve: with a supply of 500 and 1000 shares in
    // reserve, 75 used shares mint 37. A pool with no supply or no shares has no such ratio and
    // starts from the square root instead.
    const uint64_t minted = supply != 0 && rs != 0 ? saturating_mul(used_shares, supply) / rs
                                                   : core::capped_sqrt_of_product(used_shares, used_vusd);
    // Rounding down can leave nothing: 1 share against 1000 in reserve and a supply of 500 gives
    // 500 / 1000 = 0. Without this check the provider would pay and receive no LP tokens.
    if (minted == 0) return fail("AddLiquidity: would mint 0 LP tokens");

    const auto total = checked_add(used_shares, used_vusd);
    if (!total) return fail("AddLiquidity: deposit total overflow");
    auto provider = VORN_TRY(
        load_payer(env, provider_key, kName, "provider_key", "AddLiquidity: provider account not found"));
    if (provider.lamports < *total)
        return fail(fmt::format("AddLiquidity: insufficient balance ({} < {})", provider.lamports, *total));
    provider.lamports -= *total;
    env.state.put_account(provider_key, std::move(provider));

    pool.share_reserve = saturating_add(rs, used_shares);
    pool.vusd_reserve = saturating_add(rv, used_vusd);
    pool.lp_supply = saturating_add(supply, minted);
    VORN_CHECK(write_pool(env.state, pool_key, pool, *total, 0, kName));

    static constexpr RecordRef kPosition{kName, "lp_position_pda", "LpPosition", kMarketName};
    const auto lp_account = env.state.get_account(lp_key);
    state::LpPosition position{pool.pool_id, provider_key, minted};
    if (lp_account && !lp_account->data.empty()) {
        VORN_CHECK(require_owner(*lp_account, BOT_MARKET_PROGRAM, kPosition));
        position = VORN_TRY(decode_record(lp_account->data, kPosition, state::decode_lp_position));
        if (position.pool_id != pool.pool_id || position.holder != provider_key)
            return fail("AddLiquidity: lp_position_pda holds another pool's or provider's position");
        position.lp_amount = saturating_add(position.lp_amount, minted);
    } else if (!holds_no_record(lp_account)) {
        return fail(fmt::format("AddLiquidity: lp_position_pda {} cannot hold a new record",
                                core::key_prefix(lp_key)));
    }
    write_record(env.state, lp_key, BOT_MARKET_PROGRAM, state::encode_lp_position(position));
    log::info(log::target::programs, "[AMM] AddLiquidity {}: shares={} vusd={} lp_minted={}",
              core::key_prefix(pool.pool_id), used_shares, used_vusd, minted);
    return {};
}

// Pays out the burned part of both reserves, lowering the pool and the position first and
// crediting the provider last.
Status remove_liquidity(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RemoveLiquidity";
    VORN_CHECK(require_accounts(ix, kName, {"pool_pda", "lp_position_pda", "provider_key"}));
    InstructionData d(ix.data, "RemoveLiquidity: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [pool_key, lp_key, provider_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t burn = VORN_TRY(d.u64());
    if (burn == 0) return fail("RemoveLiquidity: lp_amount == 0");

    static constexpr RecordRef kPool{kName, "pool_pda", "AmmPool", kMarketName};
    auto [pool_account, pool] =
        VORN_TRY(load_record(env.state, pool_key, BOT_MARKET_PROGRAM, kPool, state::decode_amm_pool));
    VORN_CHECK(require_lp_key(lp_key, pool_key, provider_key, kName, "provider_key"));
    static constexpr RecordRef kPosition{kName, "lp_position_pda", "LpPosition", kMarketName};
    auto [lp_account, position] =
        VORN_TRY(load_record(env.state, lp_key, BOT_MARKET_PROGRAM, kPosition, state::decode_lp_position));
    if (position.holder != provider_key || !is_signer(env, provider_key))
        return fail("RemoveLiquidity: provider_key is not the position's holder");
    if (position.pool_id != pool.pool_id)
        return fail("RemoveLiquidity: the position belongs to another pool");
    if (position.lp_amount < burn)
        return fail(
            fmt::format("RemoveLiquidity: insufficient LP tokens ({} < {})", position.lp_amount, burn));

    if (pool.lp_supply == 0) return fail("RemoveLiquidity: pool has no LP supply");
    // Each payout is the burned fraction of a reserve, rounded down in the pool's favour: burning
    // 50 of 500 LP tokens from reserves of 1000 and 2000 pays 100 and 200, or 300 lamports in all.
    const uint64_t share_out = saturating_mul(pool.share_reserve, burn) / pool.lp_supply;
    const uint64_t vusd_out = saturating_mul(pool.vusd_reserve, burn) / pool.lp_supply;
    if (share_out == 0 && vusd_out == 0) return fail("RemoveLiquidity: withdrawal too small");
    const auto paid = checked_add(share_out, vusd_out);
    if (!paid) return fail("RemoveLiquidity: payout overflow");

    pool.share_reserve = saturating_sub(pool.share_reserve, share_out);
    pool.vusd_reserve = saturating_sub(pool.vusd_reserve, vusd_out);
    pool.lp_supply = saturating_sub(pool.lp_supply, burn);
    VORN_CHECK(write_pool(env.state, pool_key, pool, 0, *paid, kName));
    // A fully burned position stays as a record with lp_amount 0, which a later AddLiquidity finds
    // and adds to.
    position.lp_amount -= burn;
    write_record(env.state, lp_key, BOT_MARKET_PROGRAM, state::encode_lp_position(position));

    auto provider =
        VORN_TRY(load_account(env.state, provider_key, "RemoveLiquidity: provider account not found"));
    const auto credited = checked_add(provider.lamports, *paid);
    if (!credited) return fail("RemoveLiquidity: provider balance overflow");
    provider.lamports = *credited;
    env.state.put_account(provider_key, std::move(provider));
    log::info(log::target::programs, "[AMM] RemoveLiquidity {}: lp_burn={} share_out={} vusd_out={}",
              core::key_prefix(pool.pool_id), burn, share_out, vusd_out);
    return {};
}

// Direction 0 gives shares for VUSD and 1 gives VUSD for shares. Takes the fee off the input,
// prices the rest against the reserves, and moves the pool's lamports before the trader's.
Status swap(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Swap";
    VORN_CHECK(require_accounts(ix, kName, {"pool_pda", "trader_key"}));
    InstructionData d(ix.data, "Swap: ix.data too short");
    VORN_CHECK(d.require(18));
    const auto [pool_key, trader_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint8_t direction = VORN_TRY(d.u8());
    const uint64_t amount_in = VORN_TRY(d.u64());
    const uint64_t min_out = VORN_TRY(d.u64());
    if (amount_in == 0) return fail("Swap: amount_in == 0");
    if (direction > 1) return fail("Swap: direction must be 0 or 1");

    static constexpr RecordRef kPool{kName, "pool_pda", "AmmPool", kMarketName};
    auto [pool_account, pool] =
        VORN_TRY(load_record(env.state, pool_key, BOT_MARKET_PROGRAM, kPool, state::decode_amm_pool));
    // The net amount rounds down, so the fee takes the remainder: at 30 bps, 10000 in gives 9970
    // net and a fee of 30, while 1 in gives 0 net and a fee of 1, which buys nothing.
    const uint64_t net_in =
        saturating_mul(amount_in, saturating_sub(kBpsDenominator, pool.fee_bps)) / kBpsDenominator;
    const uint64_t fee = amount_in - net_in;
    // These refer into `pool`, so updating them below changes the record that write_pool encodes.
    uint64_t& reserve_in = direction == 0 ? pool.share_reserve : pool.vusd_reserve;
    uint64_t& reserve_out = direction == 0 ? pool.vusd_reserve : pool.share_reserve;
    // Exact in 128 bits: the sum may pass 2^64 - 1, and the quotient never exceeds reserve_out.
    const core::u128 denominator = core::u128{reserve_in} + net_in;
    if (denominator == 0) return fail("Swap: pool has no reserve");
    // The product of two u64 values fits in 128 bits, and the quotient rounds down in the pool's
    // favour. With 90030 in the input reserve, 50000 in the output reserve and 9970 net, out is
    // 50000 * 9970 / 100000 = 4985.
    const auto out = static_cast<uint64_t>(core::u128{reserve_out} * net_in / denominator);
    if (min_out > out)
        return fail(fmt::format("Swap: slippage exceeded (out={} < min_out={})", out, min_out));
    if (out == 0) return fail("Swap: zero output");

    // Only the net input joins the reserve, yet the account receives all of amount_in, so the
    // fee's lamports sit beside the reserves. Continuing the figures: lamports rise by 10000 -
    // 4985 = 5015, the reserves by 9970 - 4985 = 4985 together, and accrued_fees by 30.
    reserve_in = saturating_add(reserve_in, net_in);
    reserve_out = saturating_sub(reserve_out, out);
    pool.accrued_fees = saturating_add(pool.accrued_fees, fee);
    VORN_CHECK(write_pool(env.state, pool_key, pool, amount_in, out, kName));

    auto trader =
        VORN_TRY(load_payer(env, trader_key, kName, "trader_key", "Swap: trader account not found"));
    if (trader.lamports < amount_in)
        return fail(fmt::format("Swap: trader insufficient balance ({} < {})", trader.lamports, amount_in));
    // The input is taken off before the output is added, so the trader must hold all of amount_in
    // beforehand, and the sum overflows only if the final balance itself does not fit.
    const auto balance = checked_add(trader.lamports - amount_in, out);
    if (!balance) return fail("Swap: trader balance overflow");
    trader.lamports = *balance;
    env.state.put_account(trader_key, std::move(trader));
    log::info(log::target::programs, "[AMM] Swap {}: dir={} in={} out={} fee={}",
              core::key_prefix(pool.pool_id), direction, amount_in, out, fee);
    return {};
}

// Position links each handler to its tag here too, so the order must stay.
constexpr InstructionHandler kHandlers[] = {init_pool, add_liquidity, remove_liquidity, swap};

}  // namespace

Status bot_market_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("BOT_MARKET", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
