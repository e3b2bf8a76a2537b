// The initial bot offering: creation, purchases and the close with the founder-share mint, the
// refusals of each instruction and the attacks on the share supply.
#include <gtest/gtest.h>

#include "bot_fixture.h"

namespace vorn::vm::test {
namespace {

using programs::founder_position_key;
using programs::ibo_account_key;

// An open offering of the standing bot: 800 shares at 10 lamports until slot 100, a founder lock
// until slot 1000.
struct Ibo : BotWorld {
    // A key without a position yet, so a purchase naming it creates one instead of adding to the
    // 300 shares in alice_pos.
    const core::Pubkey alice_new = repeated_id(0xA5);

    // Proceeds are a number inside the record, while the lamports actually held are the separate
    // second argument of ibo_record. Tests set the two apart to reach the checks on each.
    state::IboState open_ibo(uint64_t sold = 0, uint64_t proceeds = 0) const {
        return {bot, 10, 800, sold, 100, proceeds, false, 1000};
    }
    void SetUp() override {
        BotWorld::SetUp();
        // Each test starts with this offering in place, unsold and with an empty escrow. A test of
        // creation has to erase it first.
        h.put(ibo_pda, ibo_record(open_ibo(), 0));
    }
    static core::Bytes create_data(uint64_t price, uint64_t shares, uint64_t end, uint64_t lock) {
        // Tag 0 comes first, then price, shares, end slot and lock slot in the order the
        // instruction reads them.
        return tagged(0, {price, shares, end, lock});
    }
    // The buyer is Alice and the bot the standing one; only the position and the amount vary.
    // Tests that need another buyer or offering call run with their own account list.
    InstructionOutcome buy(const core::Pubkey& holder_pda, uint64_t shares) {
        return run(IBO_PROGRAM, {ibo_pda, holder_pda, alice, bot}, tagged(1, {shares}));
    }
    // Closing takes no arguments beyond its tag, and the founder position must be named even when
    // nothing will be minted.
    InstructionOutcome close() { return run(IBO_PROGRAM, {ibo_pda, bot, creator, founder_pda}, {2}); }

    // Every position of the standing bot in the ledger.
    uint64_t positions_total() const {
        uint64_t total = 0;
        for (const auto& [k, a] : h.ledger.accounts) {
            // Positions and the bot's own record have the same owner program, so this filter alone
            // does not separate them.
            if (a.owner != BOT_NFT_PROGRAM) continue;
            auto p = state::decode_bot_share_holder(a.data);
            // The bot's account is left out by key because its record would decode as a position
            // as well. Data that does not decode is passed over.
            if (p && p->bot_pda == bot && k != bot) total += p->shares;
        }
        return total;
    }
};

TEST_F(Ibo, TagTexts) {
    // No accounts are given in either call: the tag is examined before any account is looked at.
    EXPECT_TRUE(fails_with(run(IBO_PROGRAM, {}, {}), "IBO: empty instruction data"));
    EXPECT_TRUE(fails_with(run(IBO_PROGRAM, {bot}, {3}), "IBO: unsupported instruction type 3"));
}

TEST_F(Ibo, CreateIboOpensTheBotsOneOffering) {
    // The standing offering would otherwise make the creation fail as a duplicate.
    h.ledger.accounts.erase(ibo_pda);
    // The end must lie strictly after the current slot: at slot 99 an end of 99 is refused and 100
    // is accepted.
    h.slot = 99;
    EXPECT_TRUE(fails_with(run(IBO_PROGRAM, {ibo_pda, bot, creator}, create_data(10, 800, 99, 1000)),
                           "IBO CreateIBO: end_slot must be in the future"));
    auto out = run(IBO_PROGRAM, {ibo_pda, bot, creator}, create_data(10, 800, 100, 1000));
    EXPECT_TRUE(wrote_exactly(out, {{ibo_pda, ibo_record(open_ibo(), 0)}}));
    EXPECT_TRUE(
        logged_once(out, "[IBO] Created IBO for bot [b0, b0, b0, b0]: 800 shares @ 10 lamports each"));

    // Lamports sent to the offering's key beforehand do not block it; they stay in the account.
    h.put(ibo_pda, account(3));
    // No shares for sale and a lock slot of 0 are both accepted. The 3 lamports stay outside the
    // proceeds, so an escrow can hold more than its record accounts for.
    out = run(IBO_PROGRAM, {ibo_pda, bot, creator}, create_data(10, 0, 100, 0));
    EXPECT_TRUE(wrote_exactly(out, {{ibo_pda, ibo_record({bot, 10, 0, 0, 100, 0, false, 0}, 3)}}));
}

TEST_F(Ibo, CreateIboRefusals) {
    const auto fresh = repeated_id(0x5A), foreign_bot = repeated_id(0x5F), cut_bot = repeated_id(0x5C);
    // A well-formed bot record under the wrong owner, so that nothing but the owner check can
    // refuse it.
    h.put(foreign_bot, record(TOKEN_PROGRAM, state::encode_bot_nft_state(bot_state())));
    h.put(cut_bot, record(BOT_NFT_PROGRAM, core::Bytes(127, 0)));
    const auto ok = create_data(10, 800, 100, 0);
    auto short_data = ok;
    short_data.pop_back();
    const std::string p = "IBO CreateIBO: ";
    // Each row changes one thing in an otherwise good call. Rows with a different bot derive the
    // offering key from that bot, so the key check passes and the bot's own defect is reported.
    // The row with 801 shares is one above the 800 open to the public, and end slot 42 is not
    // later than the slot the fixture runs at.
    const ErrorCase cases[] = {
        {accounts({ibo_pda, bot}), ok, p + "need [ibo_pda, bot_pda, creator_key]"},
        {accounts({ibo_pda, bot, creator}), short_data, p + "ix.data too short"},
        {accounts({fresh, bot, creator}), ok, p + "ibo_pda is not the offering account of bot_pda"},
        {accounts({ibo_account_key(fresh), fresh, creator}), ok, p + "bot_pda not found"},
        {accounts({ibo_account_key(foreign_bot), foreign_bot, creator}), ok,
         p + "bot_pda not owned by BOT_NFT_PROGRAM"},
        {accounts({ibo_account_key(cut_bot), cut_bot, creator}), ok,
         p + "bad BotNftState: io error: unexpected end of file"},
        {accounts({ibo_pda, bot, alice}), ok, p + "signer is not the bot creator"},
        {accounts({ibo_pda, bot, creator}), create_data(0, 800, 100, 0), p + "price_per_share must be > 0"},
        {accounts({ibo_pda, bot, creator}), create_data(10, 801, 100, 0),
         p + "total_shares_for_sale exceeds available public supply"},
        {accounts({ibo_pda, bot, creator}), create_data(10, 800, 42, 0),
         p + "end_slot must be in the future"},
        // The bot's offering exists already: a second one would sell the public supply again.
        {accounts({ibo_pda, bot, creator}), ok,
         p + "ibo_pda " + core::key_prefix(ibo_pda) + " already holds a record"},
    };
    expect_errors(h, IBO_PROGRAM, cases);
    // The creator's key is still listed but only Alice signs, so naming the creator is not enough.
    // The offering also exists already, which shows that the signer is checked before the
    // duplicate.
    h.signers = {alice};
    EXPECT_TRUE(
        fails_with(run(IBO_PROGRAM, {ibo_pda, bot, creator}, ok), p + "signer is not the bot creator"));
}

TEST_F(Ibo, BuySharesPaysTheEscrowAndCreditsThePosition) {
    // 30 shares at 10 lamports cost 300. Alice goes from 5000 to 4700, and the escrow balance and
    // the recorded proceeds both rise to 300.
    auto out = buy(alice_new, 30);
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(4700)},
                                    {ibo_pda, ibo_record(open_ibo(30, 300), 300)},
                                    {alice_new, position_account(position(alice, 30))}}));
    EXPECT_TRUE(
        logged_once(out, "[IBO] [a1, a1, a1, a1] bought 30 shares of bot [b0, b0, b0, b0] for 300 lamports"));
    // Running only returns the writes; committing them lets the next purchase build on this one.
    h.commit(out);

    // Into the buyer's own existing position of the bot.
    out = buy(alice_pos, 20);
    // Another 200 lamports: the offering counts both purchases (30 + 20 = 50 sold), while this
    // position grows from its own 300 shares to 320.
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(4500)},
                                    {ibo_pda, ibo_record(open_ibo(50, 500), 500)},
                                    {alice_pos, position_account(position(alice, 320))}}));
}

TEST_F(Ibo, TheLastSharesAndTheLastLamports) {
    // A buyer with exactly the cost ends with 0 lamports; exactly the remaining shares can be bought.
    h.put(alice, account(7500));
    // 50 of 800 shares are sold, so 750 remain and cost 7500, exactly what Alice holds. Proceeds
    // end at 500 + 7500 = 8000.
    h.put(ibo_pda, ibo_record(open_ibo(50, 500), 500));
    auto out = buy(alice_new, 750);
    EXPECT_TRUE(out.status) << out.error();
    // The emptied account is written with 0 lamports, not dropped from the writes.
    EXPECT_EQ(out.writes.at(alice), account(0));
    EXPECT_EQ(out.writes.at(ibo_pda), ibo_record(open_ibo(800, 8000), 8000));
    h.commit(out);
    // Alice has no lamports left either, so this text also shows that the remaining shares are
    // checked before the buyer's funds.
    EXPECT_TRUE(fails_with(buy(alice_new, 1),
                           "IBO BuyShares: not enough shares remaining (requested 1, available 0)"));
}

TEST_F(Ibo, TheEndSlotIsTheLastSlotToBuyAndTheFirstClosingIsAfterIt) {
    // At slot 100 buying works and closing does not; at 101 it is the other way round. No slot
    // allows both, so the sold count cannot change once a close is possible.
    h.slot = 100;
    EXPECT_TRUE(buy(alice_new, 1).status);
    EXPECT_TRUE(fails_with(close(), "IBO CloseIBO: IBO has not ended yet (ends at slot 100)"));
    h.slot = 101;
    EXPECT_TRUE(fails_with(buy(alice_new, 1), "IBO BuyShares: IBO has expired"));
    EXPECT_TRUE(close().status);
}

TEST_F(Ibo, BuySharesRefusals) {
    const auto fresh = repeated_id(0x5A), foreign = repeated_id(0x5F), cut = repeated_id(0x5C),
               other_bot_pos = repeated_id(0x5D), bob_pos = repeated_id(0x5E), full = repeated_id(0x59),
               closed = repeated_id(0x58), pricey = repeated_id(0x57), other_ibo = repeated_id(0x56),
               rich_escrow = repeated_id(0x55), big_proceeds = repeated_id(0x54), stable = repeated_id(0xA9),
               cut_pos = repeated_id(0x53), expired = repeated_id(0x52);
    // A valid offering record under another program's ownership: only the owner check stands in
    // its way.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_ibo_state(open_ibo())));
    h.put(cut, record(IBO_PROGRAM, core::Bytes(80, 0)));
    h.put(other_bot_pos, position_account({repeated_id(0xB9), alice, 5, 0}));
    h.put(bob_pos, position_account(position(bob, 5)));
    // One more share would overflow the position's count, although the offering itself has shares
    // to sell.
    h.put(full, position_account(position(alice, UINT64_MAX)));
    auto closed_state = open_ibo();
    closed_state.finalized = true;
    h.put(closed, ibo_record(closed_state, 0));
    // At this price a single share still fits in a u64, so the row buys 2 to overflow the product.
    h.put(pricey, ibo_record({bot, UINT64_MAX, 800, 0, 100, 0, false, 0}, 0));
    h.put(other_ibo, ibo_record({repeated_id(0xB9), 10, 800, 0, 100, 0, false, 0}, 0));
    // The escrow balance is full while the recorded proceeds are 0. The big_proceeds offering is
    // the reverse, so each of the two additions is seen to be checked on its own.
    h.put(rich_escrow, ibo_record(open_ibo(), UINT64_MAX));
    h.put(cut_pos, record(BOT_NFT_PROGRAM, core::Bytes(79, 0)));
    // The end slot lies just before the slot the fixture runs at, and nothing else about this
    // offering prevents a purchase.
    h.put(expired, ibo_record({bot, 10, 800, 0, 41, 0, false, 0}, 0));
    h.put(big_proceeds, ibo_record(open_ibo(0, UINT64_MAX), 0));
    // A signer's key that holds another program's record (its lamports are that program's).
    h.put(stable, record(STABLE_PROGRAM, {1, 2, 3}, 1000));
    // With its signature present and 1000 lamports to spend, the account can be refused only for
    // its owner.
    h.signers.push_back(stable);
    // The parameters follow the account order of the instruction; the bot is always the standing
    // one.
    auto acc = [&](const core::Pubkey& ibo, const core::Pubkey& holder, const core::Pubkey& buyer) {
        return accounts({ibo, holder, buyer, bot});
    };
    const std::string p = "IBO BuyShares: ";
    // The short data is the tag and 7 bytes, one less than the share count needs. 501 shares cost
    // 5010 lamports against Alice's 5000. Naming Bob's ordinary account as the position is refused
    // because it is funded and does not sign, so no new record may be placed there.
    const ErrorCase cases[] = {
        {accounts({ibo_pda, alice_new, alice}), tagged(1, {1}),
         p + "need [ibo_pda, buyer_holder_pda, buyer_key, bot_pda]"},
        {acc(ibo_pda, alice_new, alice), {1, 1, 0, 0, 0, 0, 0, 0}, p + "ix.data too short"},
        {acc(ibo_pda, alice_new, alice), tagged(1, {0}), p + "shares_to_buy must be > 0"},
        {acc(fresh, alice_new, alice), tagged(1, {1}), p + "IBO account not found"},
        {acc(foreign, alice_new, alice), tagged(1, {1}), p + "ibo_pda not owned by IBO_PROGRAM"},
        {acc(cut, alice_new, alice), tagged(1, {1}), p + "bad IboState: io error: unexpected end of file"},
        {acc(closed, alice_new, alice), tagged(1, {1}), p + "IBO already finalized"},
        {acc(expired, alice_new, alice), tagged(1, {1}), p + "IBO has expired"},
        {acc(other_ibo, alice_new, alice), tagged(1, {1}), p + "bot_pda mismatch"},
        {acc(ibo_pda, alice_new, alice), tagged(1, {801}),
         p + "not enough shares remaining (requested 801, available 800)"},
        {acc(pricey, alice_new, alice), tagged(1, {2}), p + "cost overflow"},
        {acc(ibo_pda, alice_new, fresh), tagged(1, {1}), p + "buyer account not found"},
        {acc(ibo_pda, alice_new, bob), tagged(1, {1}),
         p + "buyer_key [b1, b1, b1, b1] must sign the transaction"},
        {acc(ibo_pda, alice_new, stable), tagged(1, {1}),
         p + "buyer account [a9, a9, a9, a9] is not owned by the system program"},
        {acc(ibo_pda, alice_new, alice), tagged(1, {501}), p + "insufficient funds (need 5010 lamports)"},
        {acc(rich_escrow, alice_new, alice), tagged(1, {1}), p + "escrow lamports overflow"},
        {acc(big_proceeds, alice_new, alice), tagged(1, {1}), p + "proceeds overflow"},
        {acc(ibo_pda, foreign, alice), tagged(1, {1}), p + "buyer_holder_pda not owned by BOT_NFT_PROGRAM"},
        {acc(ibo_pda, ibo_pda, alice), tagged(1, {1}), p + "buyer_holder_pda not owned by BOT_NFT_PROGRAM"},
        {acc(ibo_pda, cut_pos, alice), tagged(1, {1}),
         p + "bad BotShareHolder: io error: unexpected end of file"},
        {acc(ibo_pda, full, alice), tagged(1, {1}), p + "holder shares overflow"},
        {acc(ibo_pda, bob, alice), tagged(1, {1}),
         p + "buyer_holder_pda [b1, b1, b1, b1] cannot hold a new record"},
    };
    expect_errors(h, IBO_PROGRAM, cases);
}

TEST_F(Ibo, CloseIboPaysTheCreatorAndMintsTheLockedFounderShares) {
    // 300 shares sold at 10 lamports, with the escrow holding exactly the recorded 3000.
    h.put(ibo_pda, ibo_record(open_ibo(300, 3000), 3000));
    h.slot = 101;
    auto out = close();
    // The close sets the flag but keeps the sold count and the proceeds as they were; only the
    // escrow's lamports drop to 0.
    auto closed = open_ibo(300, 3000);
    closed.finalized = true;
    // The creator's 1000 lamports become 4000. The 200 founder shares take their lock slot, 1000,
    // from the offering's record.
    EXPECT_TRUE(wrote_exactly(out, {{creator, account(4000)},
                                    {ibo_pda, ibo_record(closed, 0)},
                                    {founder_pda, position_account(position(creator, 200, 1000))}}));
    EXPECT_TRUE(
        logged_once(out,
                    "[IBO] Closed IBO for bot [b0, b0, b0, b0]: 3000 lamports released to creator, 200 "
                    "founder shares minted"));
    // The finalized flag has to be in the ledger for the second close to meet it; without it the
    // proceeds could be claimed again.
    h.commit(out);
    EXPECT_TRUE(fails_with(close(), "IBO CloseIBO: already finalized"));

    // The founder position keeps its lock: nothing leaves it below slot 1000.
    const auto to = repeated_id(0xC5);
    // The lock slot is the first slot at which a transfer passes: 999 is refused and 1000 is
    // allowed.
    h.slot = 999;
    EXPECT_TRUE(
        fails_with(run(BOT_NFT_PROGRAM, {founder_pda, to, bot, creator, creator}, tagged(1, {1})),
                   "BotNFT TransferShares: founder shares are locked until slot 1000 (current slot 999)"));
    h.slot = 1000;
    EXPECT_TRUE(run(BOT_NFT_PROGRAM, {founder_pda, to, bot, creator, creator}, tagged(1, {1})).status);
}

TEST_F(Ibo, CloseIboAfterAnEarlierMintMintsNothingMore) {
    // The creator minted part of the founder shares, unlocked, before the offering closed: the
    // close pays the proceeds and leaves that position (and its lock) as it is.
    h.commit(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {120})));
    // 10 shares sold for 100 lamports, with the lock slot still 1000, so a lock applied by the
    // close would show up in the position.
    h.put(ibo_pda, ibo_record(open_ibo(10, 100), 100));
    h.slot = 101;
    auto out = close();
    auto closed = open_ibo(10, 100);
    closed.finalized = true;
    // The founder position is not among the writes. Any earlier mint stops the close from minting,
    // so the 80 founder shares left over from 200 are not issued here.
    EXPECT_TRUE(wrote_exactly(out, {{creator, account(1100)}, {ibo_pda, ibo_record(closed, 0)}}));
    EXPECT_TRUE(out.logged("100 lamports released to creator, 0 founder shares minted"));
    // Still unlocked, although the offering names slot 1000.
    EXPECT_EQ(stored_position(founder_pda), position(creator, 120, 0));
}

TEST_F(Ibo, CloseIboRefusals) {
    const auto fresh = repeated_id(0x5A), foreign = repeated_id(0x5F), cut = repeated_id(0x5C),
               closed = repeated_id(0x58), other_ibo = repeated_id(0x56), short_escrow = repeated_id(0x55),
               cut_bot_ibo = repeated_id(0x54), cut_bot = repeated_id(0x5B), no_bot_ibo = repeated_id(0x53),
               ghost_bot = repeated_id(0x5D);
    // Past the end slot, so that the rows below are not refused as too early.
    h.slot = 101;
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_ibo_state(open_ibo())));
    h.put(cut, record(IBO_PROGRAM, core::Bytes(80, 0)));
    auto finalized = open_ibo();
    finalized.finalized = true;
    h.put(closed, ibo_record(finalized, 0));
    h.put(other_ibo, ibo_record({repeated_id(0xB9), 10, 800, 0, 100, 0, false, 0}, 0));
    // The record claims 100 lamports and the account holds 99. The close pays out nothing rather
    // than less than the recorded proceeds.
    h.put(short_escrow, ibo_record(open_ibo(10, 100), 99));
    h.put(cut_bot, record(BOT_NFT_PROGRAM, core::Bytes(127, 0)));
    // The offering has to name the damaged bot itself, or the mismatch check would refuse the call
    // before that bot is decoded.
    h.put(cut_bot_ibo, ibo_record({cut_bot, 10, 800, 0, 100, 0, false, 0}, 0));
    // Names a bot that has no account in the ledger, which gives the message for a missing bot.
    h.put(no_bot_ibo, ibo_record({ghost_bot, 10, 800, 0, 100, 0, false, 0}, 0));
    const auto f = founder_pda;
    const std::string p = "IBO CloseIBO: ";
    // The rows with another bot also pass that bot's own founder position key; with the standing
    // bot's key they would fail the founder position check instead of reaching the bot record.
    const ErrorCase cases[] = {
        {accounts({ibo_pda, bot, creator}),
         {2},
         p + "need [ibo_pda, bot_pda, creator_key, creator_holder_pda]"},
        {accounts({ibo_pda, bot, creator, bot}), {2}, p + "a share position cannot be the bot account"},
        {accounts({ibo_pda, bot, creator, alice_pos}),
         {2},
         p + "creator_holder_pda is not the bot's founder position"},
        {accounts({fresh, bot, creator, f}), {2}, p + "IBO account not found"},
        {accounts({foreign, bot, creator, f}), {2}, p + "ibo_pda not owned by IBO_PROGRAM"},
        {accounts({cut, bot, creator, f}), {2}, p + "bad IboState: io error: unexpected end of file"},
        {accounts({closed, bot, creator, f}), {2}, p + "already finalized"},
        {accounts({other_ibo, bot, creator, f}), {2}, p + "bot_pda mismatch"},
        {accounts({no_bot_ibo, ghost_bot, creator, founder_position_key(ghost_bot)}),
         {2},
         p + "bot_pda not found"},
        {accounts({cut_bot_ibo, cut_bot, creator, founder_position_key(cut_bot)}),
         {2},
         p + "bad BotNftState: io error: unexpected end of file"},
        {accounts({ibo_pda, bot, alice, f}), {2}, p + "signer is not the bot creator"},
        {accounts({short_escrow, bot, creator, f}), {2}, p + "escrow balance inconsistency"},
    };
    expect_errors(h, IBO_PROGRAM, cases);
    // The remaining refusals depend on the slot, the creator's balance or the signers and not on
    // the account list, so they change the harness step by step after the table.
    h.slot = 100;
    EXPECT_TRUE(fails_with(close(), p + "IBO has not ended yet (ends at slot 100)"));
    h.slot = 101;
    // The bot's record still names this creator and the key still signs, so the signer check
    // passes and the missing account is what stops the payout.
    h.ledger.accounts.erase(creator);
    EXPECT_TRUE(fails_with(close(), p + "creator account not found"));
    h.put(creator, account(UINT64_MAX));
    // The standing offering has no proceeds, and adding 0 to a full balance would not overflow; 10
    // lamports do.
    h.put(ibo_pda, ibo_record(open_ibo(1, 10), 10));
    EXPECT_TRUE(fails_with(close(), p + "creator balance overflow"));
    // The balance is put back in range so that the missing signature is the only thing left to
    // refuse.
    h.put(creator, account(0));
    h.signers = {alice};
    EXPECT_TRUE(fails_with(close(), p + "signer is not the bot creator"));
}

// A position is never the bot's own account: its record would decode as the creator's position.
TEST_F(Ibo, ASharePositionIsNeverTheBotAccount) {
    // The bot account has the owner program a position needs, so an owner check would let it
    // through; it is refused by comparing the keys.
    EXPECT_TRUE(fails_with(buy(bot, 1), "IBO BuyShares: a share position cannot be the bot account"));
    h.slot = 101;
    // Called directly because the helper always passes the real founder position.
    EXPECT_TRUE(fails_with(run(IBO_PROGRAM, {ibo_pda, bot, creator, bot}, {2}),
                           "IBO CloseIBO: a share position cannot be the bot account"));
    EXPECT_EQ(h.get(bot), bot_account(bot_state()));
}

TEST_F(Ibo, PurchasesCreditOnlyTheBuyersOwnPositionInThisBot) {
    const auto other_bot_pos = repeated_id(0x5D), bob_pos = repeated_id(0x5E);
    // Alice's own position, but in another bot. The next one is in the right bot but belongs to
    // Bob, so the bot and the holder are each shown to be compared.
    h.put(other_bot_pos, position_account({repeated_id(0xB9), alice, 5, 0}));
    h.put(bob_pos, position_account(position(bob, 5)));
    const std::string text = "IBO BuyShares: buyer_holder_pda is not the buyer's position in this bot";
    EXPECT_TRUE(fails_with(buy(other_bot_pos, 10), text));  // shares of this bot counted as another's
    EXPECT_TRUE(fails_with(buy(bob_pos, 10), text));        // Alice's lamports buying for Bob's position
    // Nor is the founder position created by a purchase: the founder shares could then never be minted.
    EXPECT_TRUE(fails_with(buy(founder_pda, 10),
                           "IBO BuyShares: the founder position is created only by the founder-share mint"));
}

// Every way of issuing shares twice, in one offering's life: the positions of the bot never hold
// more than its supply.
TEST_F(Ibo, SharesNeverExceedTheSupply) {
    // The standing offering and Alice's 300 shares are removed, so every share counted at the end
    // was issued by the steps below.
    h.ledger.accounts.erase(ibo_pda);
    h.ledger.accounts.erase(alice_pos);
    // Enough to pay 8000 for the whole public supply, so a refusal further down is never for lack
    // of funds.
    h.put(alice, account(100000));
    h.commit(run(IBO_PROGRAM, {ibo_pda, bot, creator}, create_data(10, 800, 100, 1000)));
    // A second offering, at the same account or any other, is refused.
    EXPECT_TRUE(
        fails_with(run(IBO_PROGRAM, {ibo_pda, bot, creator}, create_data(1, 800, 200, 0)),
                   "IBO CreateIBO: ibo_pda " + core::key_prefix(ibo_pda) + " already holds a record"));
    // An offering's key follows from its bot, so a different account cannot carry a second sale.
    EXPECT_TRUE(fails_with(run(IBO_PROGRAM, {repeated_id(0x6A), bot, creator}, create_data(1, 800, 200, 0)),
                           "IBO CreateIBO: ibo_pda is not the offering account of bot_pda"));
    // The entire public part is sold, leaving only the 200 founder shares to issue.
    h.commit(buy(alice_new, 800));
    EXPECT_TRUE(fails_with(buy(alice_new, 1),
                           "IBO BuyShares: not enough shares remaining (requested 1, available 0)"));

    // Founder shares: minted once by the creator, then the close mints none.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {repeated_id(0x6B), creator, bot}, tagged(2, {200})),
                           "BotNFT MintFounderShares: holder_pda is not the bot's founder position"));
    // All founder shares are minted while the offering is still unclosed, which is why the close
    // below reports 0.
    h.commit(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {200})));
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {200})),
                           "BotNFT MintFounderShares: founder shares already minted"));
    h.slot = 101;
    auto out = close();
    EXPECT_TRUE(out.logged("8000 lamports released to creator, 0 founder shares minted"));
    h.commit(out);
    // 800 bought by Alice and 200 minted to the creator.
    EXPECT_EQ(positions_total(), 1000u);

    // The same with the close first: the mint afterwards is refused.
    h.ledger.accounts.erase(founder_pda);
    // Reopens the offering as sold out with nothing in escrow: the close has no lamports to pay
    // but still mints. Alice's 800 shares stay in the ledger from the first round.
    h.put(ibo_pda, ibo_record(open_ibo(800, 0), 0));
    h.commit(close());
    // Minted by the close this time, so the shares carry the offering's lock.
    EXPECT_EQ(stored_position(founder_pda), position(creator, 200, 1000));
    // Even a single share is refused: what counts is that the founder position exists, whichever
    // instruction created it.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {1})),
                           "BotNFT MintFounderShares: founder shares already minted"));
    // The other order reaches the same total, 800 + 200, so neither sequence issues the founder
    // shares twice.
    EXPECT_EQ(positions_total(), 1000u);
}

}  // namespace
}  // namespace vorn::vm::test
