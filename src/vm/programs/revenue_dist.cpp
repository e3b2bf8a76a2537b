// Revenue distribution: a bot's revenue is paid into its pool (a deposit, a payment for a service,
// or the fees of its market-maker pool) and claimed by each share position in proportion to its
// shares; a claim cursor per position remembers how much of the pool's history it has been paid.
#include <fmt/format.h>

#include "state/bot_market_records.h"
#include "state/bot_nft_records.h"
#include "state/revenue_records.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/revenue_accounts.h"
#include "vm/programs/revenue_payment.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kRevenueName = "REVENUE_DIST_PROGRAM";
constexpr std::string_view kBotNftName = "BOT_NFT_PROGRAM";

// Debits the depositor first, then creates or updates the pool record and writes it with the
// raised balance. The debit is already in the working state when the bot and pool checks run, so a
// failure there relies on the executor undoing the whole instruction.
Status deposit(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RevenueDist Deposit";
    VORN_CHECK(require_accounts(ix, kName, {"pool_pda", "depositor_key", "bot_pda"}));
    InstructionData d(ix.data, "RevenueDist Deposit: ix.data too short");
    // Nine bytes are the one-byte tag, skipped below, and the u64 amount.
    VORN_CHECK(d.require(9));
    const auto [pool_key, depositor_key, bot_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (amount == 0) return fail("RevenueDist Deposit: amount must be > 0");

    auto depositor =
        VORN_TRY(load_account(env.state, depositor_key, "RevenueDist Deposit: depositor account not found"));
    VORN_CHECK(require_signer(env, depositor_key, kName, "depositor_key"));
    // The lamports of another program's record belong to that program's accounting.
    if (depositor.owner != SYSTEM_PROGRAM)
        return fail(
            fmt::format("RevenueDist Deposit: depositor account {} is not owned by the system program",
                        core::key_prefix(depositor_key)));
    // The subtraction is unsigned: with 50 lamports and an amount of 80 it would wrap to a huge
    // balance instead of going negative.
    if (depositor.lamports < amount) return fail("RevenueDist Deposit: insufficient funds");
    depositor.lamports -= amount;
    env.state.put_account(depositor_key, std::move(depositor));

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kBotNftName};
    // Only the bot's total_supply is used, but loading the record also proves that bot_pda is a
    // bot of BOT_NFT_PROGRAM before a pool is tied to it.
    const auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));

    // Read after the depositor's write (a key may be named twice).
    static constexpr RecordRef kPool{kName, "pool_pda", "pool state", kRevenueName};
    const auto pool_account = env.state.get_account(pool_key);
    state::RevenuePoolState pool;
    // An account with data must already be a pool record of this program. Without data, it becomes
    // a pool only at the derived address and only if holds_no_record accepts it, which includes an
    // account that does not exist yet.
    if (pool_account && !pool_account->data.empty()) {
        VORN_CHECK(require_owner(*pool_account, REVENUE_DIST_PROGRAM, kPool));
        pool = VORN_TRY(decode_record(pool_account->data, kPool, state::decode_revenue_pool_state));
        // An existing pool is matched by the bot its record names; the derived address is compared
        // only when a record is created.
        if (pool.bot_nft_id != bot_key)
            return fail("RevenueDist Deposit: pool_pda is the pool of another bot");
        // The two counters part ways later: claims lower pending_lamports but leave
        // total_deposited alone, since cursors are positions on that running total and it must not
        // go back.
        const auto deposited = checked_add(pool.total_deposited, amount);
        if (!deposited) return fail("RevenueDist Deposit: total_deposited overflow");
        const auto pending = checked_add(pool.pending_lamports, amount);
        if (!pending) return fail("RevenueDist Deposit: pending_lamports overflow");
        pool.total_deposited = *deposited;
        pool.pending_lamports = *pending;
    } else {
        // One pool per bot, so that shares moving between positions can take their claim cursor
        // with them (revenue_accounts.h).
        if (pool_key != revenue_pool_key(bot_key))
            return fail("RevenueDist Deposit: pool_pda is not the revenue pool account of bot_pda");
        if (!holds_no_record(pool_account))
            return fail(fmt::format("RevenueDist Deposit: pool_pda {} cannot hold a new record",
                                    core::key_prefix(pool_key)));
        // A first deposit of 500 starts both counters at 500. The supply of 0 is a placeholder
        // that the assignment after this branch replaces.
        pool = {bot_key, amount, amount, 0};
    }
    // Claims divide by this stored supply, not by the bot's record. A deposit refreshes it, while
    // credit_revenue_pool, used by the other two ways of paying in, leaves it as it was.
    pool.total_supply = bot.total_supply;

    // Lamports the account already holds are kept and added to, so its balance need not equal the
    // pending_lamports counter.
    const auto lamports = checked_add(pool_account ? pool_account->lamports : 0, amount);
    if (!lamports) return fail("RevenueDist Deposit: pool lamports overflow");
    core::Account written =
        record_account(pool_account, REVENUE_DIST_PROGRAM, state::encode_revenue_pool_state(pool));
    // Set after record_account so that the balance written is the checked sum from above.
    written.lamports = *lamports;
    env.state.put_account(pool_key, std::move(written));
    log::info(log::target::programs, "[RevenueDist] Deposited {} lamports for bot {}", amount,
              core::key_prefix(bot_key));
    return {};
}

// Pays one position its part of what was deposited since its cursor, then moves the cursor to the
// pool's current total. All checks on the pool, position, cursor and amount come before the first
// write; after that the pool, the recipient and the cursor are written in turn.
Status claim(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RevenueDist Claim";
    VORN_CHECK(
        require_accounts(ix, kName, {"pool_pda", "claim_cursor_pda", "holder_pda", "holder_key", "bot_pda"}));
    const auto [pool_key, cursor_key, holder_pda, holder_key, bot_key] =
        VORN_TRY(account_keys<5>(env, ix, kName));

    static constexpr RecordRef kPool{kName, "pool_pda", "pool state", kRevenueName,
                                     "RevenueDist Claim: pool account not found"};
    auto [pool_account, pool] = VORN_TRY(
        load_record(env.state, pool_key, REVENUE_DIST_PROGRAM, kPool, state::decode_revenue_pool_state));
    if (pool.bot_nft_id != bot_key) return fail("RevenueDist Claim: bot_pda mismatch");

    static constexpr RecordRef kHolder{kName, "holder_pda", "BotShareHolder", kBotNftName,
                                       "RevenueDist Claim: holder position not found"};
    const auto [holder_account, position] = VORN_TRY(
        load_record(env.state, holder_pda, BOT_NFT_PROGRAM, kHolder, state::decode_bot_share_holder));
    // The lamports go to holder_key, so it must be both the holder named in the position and a
    // signer. Either failure gives the same text.
    if (position.holder_key != holder_key || !is_signer(env, holder_key))
        return fail("RevenueDist Claim: holder_key mismatch");
    // Shares are divided by this pool's supply, so a position in another bot would give a
    // meaningless fraction.
    if (position.bot_pda != bot_key) return fail("RevenueDist Claim: holder position is for a different bot");
    if (position.shares == 0) return fail("RevenueDist Claim: holder has no shares");

    // One cursor per pool and position: a fresh cursor elsewhere cannot claim the same history.
    if (cursor_key != claim_cursor_key(pool_key, holder_pda))
        return fail("RevenueDist Claim: claim_cursor_pda is not the claim cursor of holder_pda in this pool");
    static constexpr RecordRef kCursor{kName, "claim_cursor_pda", "cursor state", kRevenueName};
    const auto cursor_account = env.state.get_account(cursor_key);
    // A position without a cursor starts at 0, so its first claim covers the pool's whole history.
    // The record is created by the write at the end of a successful claim.
    state::ClaimCursorState cursor{bot_key, holder_key, 0};
    if (cursor_account && !cursor_account->data.empty()) {
        VORN_CHECK(require_owner(*cursor_account, REVENUE_DIST_PROGRAM, kCursor));
        cursor = VORN_TRY(decode_record(cursor_account->data, kCursor, state::decode_claim_cursor_state));
        // carry_claim_cursor stores the receiving holder when it rewrites a cursor, which lets
        // that holder pass this check afterwards.
        if (cursor.bot_pda != bot_key || cursor.holder_key != holder_key)
            return fail("RevenueDist Claim: claim_cursor_pda belongs to another bot or holder");
    } else if (!holds_no_record(cursor_account)) {
        return fail(fmt::format("RevenueDist Claim: claim_cursor_pda {} cannot hold a new record",
                                core::key_prefix(cursor_key)));
    }
    const uint64_t start = cursor.claimed_through;

    // Besides ending a repeated claim, this keeps the unsigned subtraction below from wrapping
    // when the cursor is at or past the total.
    if (pool.total_deposited <= start) return fail("RevenueDist Claim: nothing to claim");
    if (pool.total_supply == 0) return fail("RevenueDist Claim: total_supply is zero");
    // With 1000 deposited in total, a cursor at 400 and 25 of 100 shares, the claim is 600 * 25 /
    // 100 = 150 lamports. The result is empty when it cannot be represented.
    const auto claimable = core::mul_div(pool.total_deposited - start, position.shares, pool.total_supply);
    if (!claimable) return fail("RevenueDist Claim: arithmetic overflow");
    // Failing here leaves the cursor where it was. With 3 new lamports and 1 of 100 shares nothing
    // can be paid yet, but the 3 still count once more revenue arrives; advancing the cursor would
    // forfeit them.
    if (*claimable == 0) return fail("RevenueDist Claim: claimable rounds to zero");
    if (pool_account.lamports < *claimable)
        return fail("RevenueDist Claim: pool balance insufficient (bug: pending_lamports inconsistency)");
    pool_account.lamports -= *claimable;
    // The counter stops at 0 instead of wrapping if it is lower than the amount paid; the lamports
    // check above is what limits the payout.
    pool.pending_lamports = saturating_sub(pool.pending_lamports, *claimable);
    pool_account.data = state::encode_revenue_pool_state(pool);
    env.state.put_account(pool_key, std::move(pool_account));

    // Read after the pool's write (a key may be named twice).
    auto recipient =
        VORN_TRY(load_account(env.state, holder_key, "RevenueDist Claim: recipient account not found"));
    const auto credited = checked_add(recipient.lamports, *claimable);
    if (!credited) return fail("RevenueDist Claim: recipient overflow");
    recipient.lamports = *credited;
    env.state.put_account(holder_key, std::move(recipient));

    // The cursor moves to the full total, not by the amount paid, so any fraction lost to whole
    // lamports stays in the pool and is not carried into the next claim.
    cursor.claimed_through = pool.total_deposited;
    write_record(env.state, cursor_key, REVENUE_DIST_PROGRAM, state::encode_claim_cursor_state(cursor));
    log::info(log::target::programs, "[RevenueDist] {} claimed {} lamports for bot {}",
              core::key_prefix(holder_key), *claimable, core::key_prefix(bot_key));
    return {};
}

// Takes a payment into the pool and then runs another program's instruction that is packed inside
// this one's data. If the nested instruction fails, its error is returned and the payment is
// undone with the rest. An amount of 0 is accepted, and the service still runs.
Status pay_for_service(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "PayForService";
    VORN_CHECK(require_accounts(ix, kName, {"revenue_pool_pda", "caller_key", "service_program"}));
    InstructionData d(ix.data, "PayForService: ix.data too short");
    // The fixed head is the tag (1 byte), the amount (8) and the length of the service data (4),
    // so the service data begins at offset 13.
    VORN_CHECK(d.require(13));
    const auto [pool_key, caller_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    // service_program: its index is the nested instruction's program id index.
    VORN_CHECK(account_key(env, ix, 2, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    const uint32_t data_len = VORN_TRY(d.u32());
    // Lengths are u64: 17 + a u32 cannot wrap.
    InstructionData service(ix.data, "PayForService: service_data truncated");
    // Covers the head, the service data and the four-byte account count after it. With data_len 5,
    // the data fills offsets 13 to 17, the count 18 to 21, and the accounts start at 22.
    VORN_CHECK(service.require(17 + uint64_t{data_len}));
    VORN_CHECK(service.seek(13));
    const core::ByteView service_data = VORN_TRY(service.bytes(data_len));
    const uint32_t account_count = VORN_TRY(service.u32());
    // A second reader over the same bytes, used so that a short account list is reported with its
    // own text. It continues where the first reader stopped.
    InstructionData accounts(ix.data, "PayForService: service_accounts truncated");
    VORN_CHECK(accounts.seek(service.position()));
    const core::ByteView service_accounts = VORN_TRY(accounts.bytes(account_count));

    static constexpr RevenuePaymentTexts kTexts{.instruction = kName};
    // No escrow owner is given, so the caller must be a signing account of the system program. The
    // returned record supplies the bot id for the log line.
    const auto pool = VORN_TRY(pay_into_revenue_pool(env, {caller_key, pool_key, amount}, kTexts));

    // The service runs on the state with the pool already credited.
    const core::CompiledInstruction nested{ix.accounts[2],
                                           core::Bytes(service_accounts.begin(), service_accounts.end()),
                                           core::Bytes(service_data.begin(), service_data.end())};
    VORN_CHECK(invoke_nested_instruction(env, nested));
    log::info(log::target::programs, "[RevenueDist] PayForService: {} lamports from {} → pool {} (bot {})",
              amount, core::key_prefix(caller_key), core::key_prefix(pool_key),
              core::key_prefix(pool.bot_nft_id));
    return {};
}

// Moves the fees a market pool has accrued into the revenue pool of the same bot, where positions
// can claim them. No signer is asked for; the destination is settled by matching the bot ids in
// the two records.
Status flush_amm_fees(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "FlushAmmFees";
    VORN_CHECK(require_accounts(ix, kName, {"revenue_pool_pda", "market_pool_pda"}));
    const auto [pool_key, market_key] = VORN_TRY(account_keys<2>(env, ix, kName));

    static constexpr RecordRef kMarket{kName, "market_pool_pda", "BotMarketPool", "BOT_MARKET_PROGRAM"};
    auto [market_account, market] =
        VORN_TRY(load_record(env.state, market_key, BOT_MARKET_PROGRAM, kMarket, state::decode_amm_pool));
    const uint64_t fees = market.accrued_fees;
    // Nothing accrued is a success, not an error, and returns before the revenue pool is looked
    // at.
    if (fees == 0) return {};

    static constexpr RevenuePaymentTexts kTexts{.instruction = kName,
                                                .pool_lamports_overflow = "revenue pool lamports overflow"};
    auto pool = VORN_TRY(load_revenue_pool(env.state, pool_key, kTexts));
    // The market pool's pool_id has to equal the bot id in the revenue pool, or one bot's fees
    // would be paid to another bot's shareholders.
    if (pool.bot_nft_id != market.pool_id)
        return fail(fmt::format("FlushAmmFees: bot_nft_id mismatch (revenue pool {} vs market pool {})",
                                core::key_prefix(pool.bot_nft_id), core::key_prefix(market.pool_id)));

    // The fees leave the market pool's lamports whole or not at all.
    const auto remaining = checked_sub(market_account.lamports, fees);
    if (!remaining) return fail("FlushAmmFees: market pool lamports are below its accrued fees");
    // Cleared in the same write that lowers the lamports, so the same fees cannot be moved twice;
    // an immediate second flush finds 0 and returns early.
    market.accrued_fees = 0;
    market_account.lamports = *remaining;
    market_account.data = state::encode_amm_pool(market);
    env.state.put_account(market_key, std::move(market_account));
    // The counters come from the record loaded above, which is still current because only the
    // market account was written in between. An overflow here fails the instruction, and the
    // market pool's debit is undone with it.
    VORN_CHECK(credit_revenue_pool(env.state, pool_key, std::move(pool), fees, kTexts));
    log::info(log::target::programs,
              "[RevenueDist] FlushAmmFees: {} lamports from AMM pool {} → revenue pool {} (bot {})", fees,
              core::key_prefix(market_key), core::key_prefix(pool_key), core::key_prefix(market.pool_id));
    return {};
}

// Handlers are chosen by the instruction's tag, so their order here is part of the instruction
// format: reordering them would change what existing tags do.
constexpr InstructionHandler kHandlers[] = {deposit, claim, pay_for_service, flush_amm_fees};

}  // namespace

Status revenue_dist_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("RevenueDist", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
