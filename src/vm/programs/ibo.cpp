// Initial bot offering: a bot's creator sells its public shares at a fixed price until an end slot;
// buyers pay into the offering account (the escrow) and get their positions at once; after the end
// slot the creator closes the offering, takes the proceeds and has the founder shares minted.
#include <fmt/format.h>

#include "state/bot_nft_records.h"
#include "state/ibo_records.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kBotNftName = "BOT_NFT_PROGRAM";
constexpr std::string_view kIboName = "IBO_PROGRAM";

// Shared by buy_shares and close_ibo, which both refuse a position key equal to the bot key before
// they load any record.
std::string position_is_bot_error(std::string_view instruction) {
    return fmt::format("{}: a share position cannot be the bot account", instruction);
}

// Checks the request against the bot's record and writes a new offering at the address derived
// from the bot. No lamports move here, and the shares for sale are not taken out of the bot's
// record; the offering tracks them.
Status create_ibo(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "IBO CreateIBO";
    VORN_CHECK(require_accounts(ix, kName, {"ibo_pda", "bot_pda", "creator_key"}));
    InstructionData d(ix.data, "IBO CreateIBO: ix.data too short");
    // 33 bytes are the tag and four u64 fields: 1 + 4 * 8. The reads below must keep their order,
    // since it is the layout of the data.
    VORN_CHECK(d.require(33));
    const auto [ibo_key, bot_key, creator_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::IboState ibo;
    ibo.bot_pda = bot_key;
    ibo.price_per_share = VORN_TRY(d.u64());
    ibo.total_shares_for_sale = VORN_TRY(d.u64());
    ibo.end_slot = VORN_TRY(d.u64());
    // Stored without use until close_ibo copies it into the founder position as its unlock slot.
    ibo.founder_unlock_slot = VORN_TRY(d.u64());
    // One offering per bot: its account is derived from the bot.
    if (ibo_key != ibo_account_key(bot_key))
        return fail("IBO CreateIBO: ibo_pda is not the offering account of bot_pda");

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kBotNftName};
    const auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    // Both halves are needed: the key must be the creator the record names, and that key must have
    // signed.
    if (bot.creator != creator_key || !is_signer(env, creator_key))
        return fail("IBO CreateIBO: signer is not the bot creator");
    if (ibo.price_per_share == 0) return fail("IBO CreateIBO: price_per_share must be > 0");
    // Founder shares are kept out of the sale. With a total_supply of 1000 and founder_shares of
    // 200, up to 800 can be offered; the saturating subtraction gives 0, not a wrapped huge
    // number, if the founder shares were the larger.
    if (ibo.total_shares_for_sale > saturating_sub(bot.total_supply, bot.founder_shares))
        return fail("IBO CreateIBO: total_shares_for_sale exceeds available public supply");
    if (ibo.end_slot <= env.slot) return fail("IBO CreateIBO: end_slot must be in the future");
    // close_ibo leaves the finalized record in place, so this also refuses a second offering for a
    // bot whose first one is closed.
    if (!holds_no_record(env.state.get_account(ibo_key)))
        return fail(
            fmt::format("IBO CreateIBO: ibo_pda {} already holds a record", core::key_prefix(ibo_key)));

    write_record(env.state, ibo_key, IBO_PROGRAM, state::encode_ibo_state(ibo));
    log::info(log::target::programs, "[IBO] Created IBO for bot {}: {} shares @ {} lamports each",
              core::key_prefix(bot_key), ibo.total_shares_for_sale, ibo.price_per_share);
    return {};
}

// Sells shares in three writes: the buyer's account is debited, the offering gets the lamports and
// the new totals, then the position is created or increased. The cost is computed once, so debit,
// escrow and proceeds move by the same amount.
Status buy_shares(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "IBO BuyShares";
    VORN_CHECK(require_accounts(ix, kName, {"ibo_pda", "buyer_holder_pda", "buyer_key", "bot_pda"}));
    InstructionData d(ix.data, "IBO BuyShares: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [ibo_key, holder_pda, buyer_key, bot_key] = VORN_TRY(account_keys<4>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t shares = VORN_TRY(d.u64());
    // The bot's own record would decode as a position of that bot and be overwritten.
    if (holder_pda == bot_key) return fail(position_is_bot_error(kName));
    if (shares == 0) return fail("IBO BuyShares: shares_to_buy must be > 0");

    static constexpr RecordRef kIbo{kName, "ibo_pda", "IboState", kIboName,
                                    "IBO BuyShares: IBO account not found"};
    auto [ibo_account, ibo] =
        VORN_TRY(load_record(env.state, ibo_key, IBO_PROGRAM, kIbo, state::decode_ibo_state));
    if (ibo.finalized) return fail("IBO BuyShares: IBO already finalized");
    // The end slot itself still sells. With end_slot 500, a purchase passes at slot 500 and fails
    // at 501, which is the first slot where close_ibo passes this test, so the two periods do not
    // overlap.
    if (env.slot > ibo.end_slot) return fail("IBO BuyShares: IBO has expired");
    if (ibo.bot_pda != bot_key) return fail("IBO BuyShares: bot_pda mismatch");
    const uint64_t remaining = saturating_sub(ibo.total_shares_for_sale, ibo.shares_sold);
    if (shares > remaining)
        return fail(fmt::format("IBO BuyShares: not enough shares remaining (requested {}, available {})",
                                shares, remaining));
    // At a price of 200 lamports, 30 shares cost 6000. A product past 64 bits is refused, since a
    // wrapped one would sell the shares for too little.
    const auto cost = checked_mul(shares, ibo.price_per_share);
    if (!cost) return fail("IBO BuyShares: cost overflow");

    auto buyer = VORN_TRY(load_account(env.state, buyer_key, "IBO BuyShares: buyer account not found"));
    VORN_CHECK(require_signer(env, buyer_key, kName, "buyer_key"));
    // The lamports of another program's record belong to that program's accounting (an escrow or
    // a reserve), whoever signs for the key.
    if (buyer.owner != SYSTEM_PROGRAM)
        return fail(fmt::format("IBO BuyShares: buyer account {} is not owned by the system program",
                                core::key_prefix(buyer_key)));
    if (buyer.lamports < *cost)
        return fail(fmt::format("IBO BuyShares: insufficient funds (need {} lamports)", *cost));
    buyer.lamports -= *cost;
    env.state.put_account(buyer_key, std::move(buyer));

    // Read again after the buyer's write (a key may be named twice).
    ibo_account = VORN_TRY(load_account(env.state, ibo_key, kIbo));
    const auto escrow = checked_add(ibo_account.lamports, *cost);
    if (!escrow) return fail("IBO BuyShares: escrow lamports overflow");
    const auto sold = checked_add(ibo.shares_sold, shares);
    if (!sold) return fail("IBO BuyShares: shares_sold overflow");
    // proceeds counts sale income alone, apart from the account's balance, which may also hold
    // lamports that came in another way. close_ibo pays out this figure.
    const auto proceeds = checked_add(ibo.proceeds, *cost);
    if (!proceeds) return fail("IBO BuyShares: proceeds overflow");
    ibo.shares_sold = *sold;
    ibo.proceeds = *proceeds;
    ibo_account.lamports = *escrow;
    ibo_account.data = state::encode_ibo_state(ibo);
    env.state.put_account(ibo_key, std::move(ibo_account));

    static constexpr RecordRef kHolder{kName, "buyer_holder_pda", "BotShareHolder", kBotNftName};
    const auto holder_account = env.state.get_account(holder_pda);
    state::BotShareHolder position;
    // An account without data counts as no position yet and takes the creating branch.
    if (holder_account && !holder_account->data.empty()) {
        VORN_CHECK(require_owner(*holder_account, BOT_NFT_PROGRAM, kHolder));
        position = VORN_TRY(decode_record(holder_account->data, kHolder, state::decode_bot_share_holder));
        // Both fields must match, or the shares would be added to another holder's position or to
        // one in another bot.
        if (position.bot_pda != bot_key || position.holder_key != buyer_key)
            return fail("IBO BuyShares: buyer_holder_pda is not the buyer's position in this bot");
        const auto sum = checked_add(position.shares, shares);
        if (!sum) return fail("IBO BuyShares: holder shares overflow");
        // Only the count changes, so a lock already on the position stays as it was.
        position.shares = *sum;
    } else {
        // close_ibo mints the founder shares only if this address holds no record. A purchase that
        // created one first would keep them from being minted.
        if (holder_pda == founder_position_key(bot_key))
            return fail("IBO BuyShares: the founder position is created only by the founder-share mint");
        VORN_CHECK(require_creatable(env, holder_pda, holder_account, kName, "buyer_holder_pda"));
        // The last field is where close_ibo puts the founder's unlock slot; bought shares get 0.
        position = {bot_key, buyer_key, shares, 0};
    }
    write_record(env.state, holder_pda, BOT_NFT_PROGRAM, state::encode_bot_share_holder(position));
    log::info(log::target::programs, "[IBO] {} bought {} shares of bot {} for {} lamports",
              core::key_prefix(buyer_key), shares, core::key_prefix(bot_key), *cost);
    return {};
}

// Pays the creator, mints the founder position if it is absent, then marks the offering finalized
// and takes the proceeds out of it. It reads no fields from the instruction data, because the
// amount and the unlock slot come from the offering's record.
Status close_ibo(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "IBO CloseIBO";
    VORN_CHECK(require_accounts(ix, kName, {"ibo_pda", "bot_pda", "creator_key", "creator_holder_pda"}));
    const auto [ibo_key, bot_key, creator_key, founder_pda] = VORN_TRY(account_keys<4>(env, ix, kName));
    if (founder_pda == bot_key) return fail(position_is_bot_error(kName));
    if (founder_pda != founder_position_key(bot_key))
        return fail("IBO CloseIBO: creator_holder_pda is not the bot's founder position");

    static constexpr RecordRef kIbo{kName, "ibo_pda", "IboState", kIboName,
                                    "IBO CloseIBO: IBO account not found"};
    auto [ibo_account, ibo] =
        VORN_TRY(load_record(env.state, ibo_key, IBO_PROGRAM, kIbo, state::decode_ibo_state));
    if (ibo.finalized) return fail("IBO CloseIBO: already finalized");
    if (env.slot <= ibo.end_slot)
        return fail(fmt::format("IBO CloseIBO: IBO has not ended yet (ends at slot {})", ibo.end_slot));
    if (ibo.bot_pda != bot_key) return fail("IBO CloseIBO: bot_pda mismatch");
    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kBotNftName};
    const auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    if (bot.creator != creator_key || !is_signer(env, creator_key))
        return fail("IBO CloseIBO: signer is not the bot creator");
    auto creator = VORN_TRY(load_account(env.state, creator_key, "IBO CloseIBO: creator account not found"));
    // Tested before the creator is credited, so that nothing is written when the escrow cannot
    // cover the payout.
    if (ibo_account.lamports < ibo.proceeds) return fail("IBO CloseIBO: escrow balance inconsistency");
    // The payout is proceeds, not the whole balance: with 1050 lamports in the account and
    // proceeds of 1000, the creator gets 1000 and 50 stay.
    const auto credited = checked_add(creator.lamports, ibo.proceeds);
    if (!credited) return fail("IBO CloseIBO: creator balance overflow");
    creator.lamports = *credited;
    env.state.put_account(creator_key, std::move(creator));

    // The founder shares are minted with the offering's lock unless they were minted before.
    uint64_t minted = 0;
    if (holds_no_record(env.state.get_account(founder_pda))) {
        const state::BotShareHolder founder{bot_key, creator_key, bot.founder_shares,
                                            ibo.founder_unlock_slot};
        write_record(env.state, founder_pda, BOT_NFT_PROGRAM, state::encode_bot_share_holder(founder));
        minted = bot.founder_shares;
    }

    // Read again after the writes above (a key may be named twice).
    ibo_account = VORN_TRY(load_account(env.state, ibo_key, kIbo));
    // Suppose creator_key and ibo_key were one account with 100 lamports and proceeds of 60: the
    // credit above makes it 160, and this subtraction brings it back to 100. Using the balance
    // read at the start would leave 40.
    const auto escrow = checked_sub(ibo_account.lamports, ibo.proceeds);
    if (!escrow) return fail("IBO CloseIBO: escrow balance inconsistency");
    // Ends the offering for good: both buy_shares and a second close_ibo refuse a finalized
    // record.
    ibo.finalized = true;
    ibo_account.lamports = *escrow;
    ibo_account.data = state::encode_ibo_state(ibo);
    env.state.put_account(ibo_key, std::move(ibo_account));
    log::info(log::target::programs,
              "[IBO] Closed IBO for bot {}: {} lamports released to creator, {} founder shares minted",
              core::key_prefix(bot_key), ibo.proceeds, minted);
    return {};
}

// dispatch_by_tag gets this bare list with no tag values beside it, so the order belongs to the
// instruction format; append new handlers at the end.
constexpr InstructionHandler kHandlers[] = {create_ibo, buy_shares, close_ibo};

}  // namespace

Status ibo_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("IBO", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
