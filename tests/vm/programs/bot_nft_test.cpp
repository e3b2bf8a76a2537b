// The bot NFT program: bot registration, share transfers, the founder-share mint and member
// management, with the refusals of each instruction and the attacks on share positions.
#include <gtest/gtest.h>

#include "bot_fixture.h"

namespace vorn::vm::test {
namespace {

using programs::founder_position_key;

// Builds the RegisterBot data. The count is written apart from the keys so that a test can declare
// more members than it sends. UINT32_MAX as the declared count means the real one, so the largest
// false count a test can pass is UINT32_MAX - 1.
core::Bytes register_data(uint64_t supply, uint64_t founder, std::vector<core::Pubkey> members,
                          uint32_t declared = UINT32_MAX) {
    core::Bytes d = tagged(0, {supply, founder});
    d.insert(d.end(), 32, 0x3E);  // metadata
    const uint32_t n = declared == UINT32_MAX ? static_cast<uint32_t>(members.size()) : declared;
    // The member count is four bytes, lowest first, and the keys follow it without padding.
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (const auto& m : members) d.insert(d.end(), m.begin(), m.end());
    return d;
}

using BotNft = BotWorld;

TEST_F(BotNft, TagTexts) {
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {}, {}), "BotNFT: empty instruction data"));
    // Tag 4 is the last one in use, so 5 is the first unknown.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot}, {5}), "BotNFT: unsupported instruction type 5"));
}

TEST_F(BotNft, RegisterBotWritesTheBotRecord) {
    const auto fresh = repeated_id(0x5B);
    auto out = run(BOT_NFT_PROGRAM, {fresh, creator}, register_data(1000, 1000, {}));
    // Confirms the minimum named in the refusal text: 1 tag byte, two 8-byte amounts, 32 bytes of
    // metadata and a 4-byte count make 53.
    EXPECT_EQ(register_data(1000, 1000, {}).size(), 53u);
    // Fields not set here keep their defaults, so a new bot is expected to have no members.
    state::BotNftState want;
    want.bot_pda = fresh;
    want.creator = creator;
    want.total_supply = want.founder_shares = 1000;  // founder shares may be the whole supply
    want.metadata = repeated_id(0x3E);
    want.created_slot = h.slot;
    EXPECT_TRUE(wrote_exactly(out, {{fresh, bot_account(want)}}));
    EXPECT_TRUE(logged_once(
        out, "[BotNFT] Registered Bot Enterprise [5b, 5b, 5b, 5b] supply=1000 founder=1000 agents=0"));

    // Members are kept as given, duplicates included; an empty system account takes the record.
    h.put(fresh, account(0));
    // One key appears twice on purpose. Registration does not drop it, and a later test shows what
    // removal does with such a list.
    const std::vector<core::Pubkey> members = {member, alice, member};
    // Founder shares of 0 are accepted, whereas a total supply of 0 is refused below.
    out = run(BOT_NFT_PROGRAM, {fresh, creator}, register_data(10, 0, members));
    want.members = members;
    want.total_supply = 10;
    want.founder_shares = 0;
    // The earlier registration was not committed, so the same key is still free and takes the
    // second record.
    EXPECT_TRUE(wrote_exactly(out, {{fresh, bot_account(want)}}));
    EXPECT_TRUE(out.logged("supply=10 founder=0 agents=3"));
}

TEST_F(BotNft, RegisterBotRefusals) {
    const auto fresh = repeated_id(0x5B);
    auto short_data = register_data(1000, 0, {});
    // Leaves 52 bytes, one under the fixed part.
    short_data.pop_back();
    auto one_short = register_data(1000, 0, {member});
    // The fixed part is complete but the single member key has 31 bytes, so the failure moves from
    // the length check to the member keys.
    one_short.pop_back();
    // The count UINT32_MAX - 1 comes with no keys at all; it has to be measured against the data
    // that is there. Founder shares of 1001 are one above the supply of 1000, while equality is
    // accepted in the test above.
    const ErrorCase cases[] = {
        {accounts({fresh}), register_data(1, 0, {}), "BotNFT RegisterBot: need [bot_pda, creator_key]"},
        {accounts({fresh, creator}), short_data, "BotNFT RegisterBot: ix.data too short (need ≥53 bytes)"},
        {accounts({fresh, creator}), one_short, "BotNFT RegisterBot: member key data truncated"},
        {accounts({fresh, creator}), register_data(1, 0, {}, UINT32_MAX - 1),
         "BotNFT RegisterBot: member key data truncated"},
        {accounts({fresh, creator}), register_data(0, 0, {}), "BotNFT RegisterBot: total_supply must be > 0"},
        {accounts({fresh, creator}), register_data(1000, 1001, {}),
         "BotNFT RegisterBot: founder_shares exceeds total_supply"},
        // The creator signs for its bot; nobody registers a bot in another's name.
        {accounts({fresh, bob}), register_data(1, 0, {}),
         "BotNFT RegisterBot: creator_key [b1, b1, b1, b1] must sign the transaction"},
        // A bot is never replaced: the creator of the new record would take the bot over.
        {accounts({bot, alice}), register_data(1, 0, {}),
         "BotNFT RegisterBot: bot_pda [b0, b0, b0, b0] cannot hold a new record"},
        // Nor is a funded wallet turned into a bot without its signature.
        {accounts({bob, alice}), register_data(1, 0, {}),
         "BotNFT RegisterBot: bot_pda [b1, b1, b1, b1] cannot hold a new record"},
    };
    expect_errors(h, BOT_NFT_PROGRAM, cases);
    // This goes to the harness directly because the fixture's helper takes keys, and an index
    // without a key cannot be expressed through it. The text names the size of the key list, so it
    // is read from the harness.
    EXPECT_TRUE(fails_with(
        h.run(BOT_NFT_PROGRAM, {at(fresh), 200}, register_data(1, 0, {})),
        fmt::format("BotNFT RegisterBot: account index 200 out of bounds ({} account keys)", h.keys.size())));
}

TEST_F(BotNft, TransferSharesMovesSharesBetweenPositions) {
    const auto bob_pos = repeated_id(0xB2);
    // The accounts are sender position, receiver position, bot, sender key and receiver key.
    // Alice's position starts with 300 shares and Bob's does not exist yet, so it is created with
    // Bob as its holder.
    auto out = run(BOT_NFT_PROGRAM, {alice_pos, bob_pos, bot, alice, bob}, tagged(1, {120}));
    EXPECT_TRUE(wrote_exactly(out, {{alice_pos, position_account(position(alice, 180))},
                                    {bob_pos, position_account(position(bob, 120))}}));
    EXPECT_TRUE(logged_once(out, "[BotNFT] Transferred 120 shares of bot [b0, b0, b0, b0]"));
    // The cases below start from 180 and 120; none of them is committed, so each one sees these
    // two balances.
    h.commit(out);

    // The whole balance leaves the position with 0 shares; it stays.
    out = run(BOT_NFT_PROGRAM, {alice_pos, bob_pos, bot, alice, bob}, tagged(1, {180}));
    // A transfer of everything is allowed, and the record with 0 shares is still written. The sum
    // stays 300 throughout.
    EXPECT_TRUE(wrote_exactly(out, {{alice_pos, position_account(position(alice, 0))},
                                    {bob_pos, position_account(position(bob, 300))}}));

    // Into an existing position of another holder of the same bot: that position is credited and
    // keeps its holder, whatever to_key says.
    out = run(BOT_NFT_PROGRAM, {alice_pos, bob_pos, bot, alice, member}, tagged(1, {1}));
    EXPECT_TRUE(wrote_exactly(out, {{alice_pos, position_account(position(alice, 179))},
                                    {bob_pos, position_account(position(bob, 121))}}));

    // A position sent to itself ends where it began.
    out = run(BOT_NFT_PROGRAM, {alice_pos, alice_pos, bot, alice, alice}, tagged(1, {180}));
    // The credit must start from the balance after the debit: 180 - 180 + 180 = 180. If both sides
    // were read before either was written, the later write would leave 360. There is a single
    // write because both positions are one account.
    EXPECT_TRUE(wrote_exactly(out, {{alice_pos, position_account(position(alice, 180))}}));
}

TEST_F(BotNft, ALockHoldsBelowItsSlotAndIsNotCarried) {
    const auto locked = repeated_id(0xA3), to = repeated_id(0xA4);
    // The third argument is the slot at which the shares become free.
    h.put(locked, position_account(position(alice, 50, 100)));
    h.slot = 99;
    EXPECT_TRUE(
        fails_with(run(BOT_NFT_PROGRAM, {locked, to, bot, alice, bob}, tagged(1, {1})),
                   "BotNFT TransferShares: founder shares are locked until slot 100 (current slot 99)"));
    // The lock ends at its slot, not after it: 99 is refused and 100 passes.
    h.slot = 100;
    auto out = run(BOT_NFT_PROGRAM, {locked, to, bot, alice, bob}, tagged(1, {1}));
    // The sender's record keeps its old lock slot, now without effect, and the receiver's new
    // position starts with lock 0.
    EXPECT_TRUE(wrote_exactly(out, {{locked, position_account(position(alice, 49, 100))},
                                    {to, position_account(position(bob, 1, 0))}}));
}

TEST_F(BotNft, TransferSharesRefusals) {
    const auto fresh = repeated_id(0x5A), foreign = repeated_id(0x5F), cut = repeated_id(0x5C),
               other_bot_pos = repeated_id(0x5D), full = repeated_id(0x5E), locked = repeated_id(0x59);
    // The bytes are a sound position held by Alice, so the owner is the only thing wrong with it.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_bot_share_holder(position(alice, 10))));
    h.put(cut, record(BOT_NFT_PROGRAM, core::Bytes(79, 0)));
    h.put(other_bot_pos, position_account({repeated_id(0xB9), alice, 500, 0}));
    // A receiver at the maximum overflows with a single share, which must be refused before
    // anything is written, or the shares would be lost.
    h.put(full, position_account(position(bob, UINT64_MAX)));
    h.put(locked, position_account(position(alice, 50, 100)));
    // The receiver key is Bob throughout, so the cases vary the two positions and the key that has
    // to authorise the transfer.
    const auto ok = [&](const core::Pubkey& from, const core::Pubkey& to, const core::Pubkey& signer) {
        return accounts({from, to, bot, signer, bob});
    };
    constexpr auto kPfx = "BotNFT TransferShares: ";
    auto text = [&](std::string_view s) { return kPfx + std::string(s); };
    // 301 shares are one more than Alice has. The locked position is tried at the world's slot 42,
    // well below 100. The same foreign, cut and other-bot records are used on both sides, and the
    // text tells which side was refused, as sender and receiver are checked separately.
    const ErrorCase cases[] = {
        {accounts({alice_pos, fresh, bot, alice}), tagged(1, {1}),
         text("need [from_holder_pda, to_holder_pda, bot_pda, from_key, to_key]")},
        {ok(alice_pos, fresh, alice), {1, 1, 0, 0, 0, 0, 0, 0}, text("ix.data too short")},
        {ok(alice_pos, fresh, alice), tagged(1, {0}), text("shares must be > 0")},
        {ok(fresh, alice_pos, alice), tagged(1, {1}), text("sender position account not found")},
        {ok(foreign, fresh, alice), tagged(1, {1}), text("from_holder_pda not owned by BOT_NFT_PROGRAM")},
        {ok(cut, fresh, alice), tagged(1, {1}), text("bad sender state: io error: unexpected end of file")},
        {ok(alice_pos, fresh, creator), tagged(1, {1}), text("signer mismatch")},  // signs, not the holder
        {ok(alice_pos, fresh, bob), tagged(1, {1}), text("signer mismatch")},      // the wrong key
        {ok(other_bot_pos, fresh, alice), tagged(1, {1}), text("sender position is for a different bot")},
        {ok(alice_pos, fresh, alice), tagged(1, {301}), text("insufficient shares")},
        {ok(locked, fresh, alice), tagged(1, {1}),
         text("founder shares are locked until slot 100 (current slot 42)")},
        {ok(alice_pos, foreign, alice), tagged(1, {1}), text("to_holder_pda not owned by BOT_NFT_PROGRAM")},
        {ok(alice_pos, cut, alice), tagged(1, {1}),
         text("bad receiver state: io error: unexpected end of file")},
        {ok(alice_pos, other_bot_pos, alice), tagged(1, {1}),
         text("receiver position is for a different bot")},
        {ok(alice_pos, full, alice), tagged(1, {1}), text("receiver shares overflow")},
        // A funded wallet does not become a position without its signature.
        {ok(alice_pos, bob, alice), tagged(1, {1}),
         text("to_holder_pda [b1, b1, b1, b1] cannot hold a new record")},
        // Shares sent to the founder key would stop the founder shares from ever being minted.
        {ok(alice_pos, founder_pda, alice), tagged(1, {1}),
         text("the founder position is created only by the founder-share mint")},
    };
    expect_errors(h, BOT_NFT_PROGRAM, cases);
}

// The bot's record decodes as a position of the bot held by its creator (with one share per
// member): a transfer into it would overwrite the bot and hand the creator shares nobody issued.
TEST_F(BotNft, ASharePositionIsNeverTheBotAccount) {
    // The bot's own key signs here, so a missing signature cannot be what stops these calls.
    h.signers.push_back(bot);
    const auto creator_pos = repeated_id(0xC1);
    h.put(creator_pos, position_account(position(creator, 10)));
    // The bot is the receiver: a credit would write a position over its record.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {alice_pos, bot, bot, alice, creator}, tagged(1, {5})),
                           "BotNFT TransferShares: a share position cannot be the bot account"));
    // The bot is the sender, signed by the creator, who would pass as the holder if the record
    // were read as a position.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator_pos, bot, creator, creator}, tagged(1, {1})),
                           "BotNFT TransferShares: a share position cannot be the bot account"));
    // The bot's key is not the founder position either, but the answer names the bot account, so
    // that check comes first.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator, bot}, tagged(2, {1})),
                           "BotNFT MintFounderShares: a share position cannot be the bot account"));
    // The refused calls have left the ledger's record as it was, members and founder shares
    // included.
    EXPECT_EQ(h.get(bot), bot_account(bot_state()));
}

TEST_F(BotNft, FounderSharesAreMintedOnceIntoTheFounderPosition) {
    // Lamports sent to the founder key beforehand do not stop the mint; they stay there.
    h.put(founder_pda, account(5));
    auto out = run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {150}));
    // The position belongs to the creator and carries the 5 lamports that were already there.
    // Anyone could send lamports to a key, so they must not be able to block the mint.
    EXPECT_TRUE(wrote_exactly(out, {{founder_pda, position_account(position(creator, 150), 5)}}));
    EXPECT_TRUE(logged_once(out, "[BotNFT] Minted 150 founder shares for [c0, c0, c0, c0]"));
    // The refusal of a second mint rests on the founder position found in the ledger, so the first
    // one must be committed.
    h.commit(out);
    // A second mint, even of what is left of founder_shares, is refused.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {50})),
                           "BotNFT MintFounderShares: founder shares already minted"));
    // An amount of 0 gets the same answer, so it is no way round the rule of a single mint.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {0})),
                           "BotNFT MintFounderShares: founder shares already minted"));
}

TEST_F(BotNft, MintFounderSharesRefusals) {
    const auto fresh = repeated_id(0x5A), foreign_bot = repeated_id(0x5F), cut_bot = repeated_id(0x5C);
    h.put(foreign_bot, record(TOKEN_PROGRAM, state::encode_bot_nft_state(bot_state())));
    h.put(cut_bot, record(BOT_NFT_PROGRAM, core::Bytes(127, 0)));
    constexpr auto kPfx = "BotNFT MintFounderShares: ";
    auto text = [&](std::string_view s) { return kPfx + std::string(s); };
    // Where the bot itself is at fault, the founder key is derived from that faulty bot. With the
    // usual key, the position would not match the bot and could be blamed in its place. 201 is one
    // above the bot's 200 founder shares, and UINT64_MAX shows that the comparison holds at the
    // top of the range.
    const ErrorCase cases[] = {
        {accounts({founder_pda, creator}), tagged(2, {1}), text("need [holder_pda, holder_key, bot_pda]")},
        {accounts({founder_pda, creator, bot}), {2, 1}, text("ix.data too short")},
        {accounts({founder_pda, creator, fresh}), tagged(2, {1}), text("bot_pda not found")},
        {accounts({founder_position_key(foreign_bot), creator, foreign_bot}), tagged(2, {1}),
         text("bot_pda not owned by BOT_NFT_PROGRAM")},
        {accounts({founder_position_key(cut_bot), creator, cut_bot}), tagged(2, {1}),
         text("bad BotNftState: io error: unexpected end of file")},
        {accounts({fresh, creator, bot}), tagged(2, {1}),
         text("holder_pda is not the bot's founder position")},
        {accounts({founder_pda, creator, bot}), tagged(2, {201}),
         text("amount exceeds founder_shares (200)")},
        {accounts({founder_pda, creator, bot}), tagged(2, {UINT64_MAX}),
         text("amount exceeds founder_shares (200)")},
    };
    expect_errors(h, BOT_NFT_PROGRAM, cases);
    // The creator is still named as the holder but no longer signs, and the mint is refused.
    h.signers = {alice};
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {founder_pda, creator, bot}, tagged(2, {1})),
                           text("only the creator can mint founder shares")));
}

TEST_F(BotNft, MembersAreAddedAndRemoved) {
    // A key without an account is added; so is a registered agent.
    const auto no_account = repeated_id(0xE2), agent = repeated_id(0xE3);
    // The owner is what marks an account as a registered agent; a lamport balance of 1 is enough
    // for it to exist.
    h.put(agent, account(1, AGENT_REGISTRY_PROGRAM));
    auto out = run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(3, no_account));
    auto want = bot_state();
    // A new member goes to the end of the list, after the one the bot starts with.
    want.members.push_back(no_account);
    EXPECT_TRUE(wrote_exactly(out, {{bot, bot_account(want)}}));
    EXPECT_TRUE(logged_once(
        out, "[BotNFT] Added agent [e2, e2, e2, e2] to Bot Enterprise [b0, b0, b0, b0] (now 2 members)"));
    // The next addition builds on this one, which the expected list of three members depends on.
    h.commit(out);
    out = run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(3, agent));
    want.members.push_back(agent);
    EXPECT_TRUE(wrote_exactly(out, {{bot, bot_account(want)}}));
    h.commit(out);

    out = run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(4, no_account));
    // The key in the middle is taken out and the others keep their order, so the list reads as it
    // did before without that entry.
    want.members = {member, agent};
    EXPECT_TRUE(wrote_exactly(out, {{bot, bot_account(want)}}));
    EXPECT_TRUE(logged_once(out,
                            "[BotNFT] Removed agent [e2, e2, e2, e2] from Bot Enterprise [b0, b0, b0, b0] (2 "
                            "members remaining)"));
}

TEST_F(BotNft, RemovingAKeyListedTwiceRemovesBoth) {
    const auto fresh = repeated_id(0x5B);
    // Registration is the way to a list with a repeated key, as AddMember refuses a key that is
    // already present.
    h.commit(run(BOT_NFT_PROGRAM, {fresh, creator}, register_data(10, 0, {member, alice, member})));
    auto out = run(BOT_NFT_PROGRAM, {fresh, creator}, tagged_key(4, member));
    ASSERT_TRUE(out.status) << out.error();
    // Both copies of the key are gone. If one stayed, a removed member would still be listed as
    // belonging to the bot.
    EXPECT_EQ(state::decode_bot_nft_state(out.writes.at(fresh).data)->members,
              std::vector<core::Pubkey>{alice});
    EXPECT_TRUE(out.logged("(1 members remaining)"));
}

TEST_F(BotNft, MemberManagementRefusals) {
    const auto fresh = repeated_id(0x5A), foreign_bot = repeated_id(0x5F), cut_bot = repeated_id(0x5C),
               not_agent = repeated_id(0xE4);
    h.put(foreign_bot, record(TOKEN_PROGRAM, state::encode_bot_nft_state(bot_state())));
    h.put(cut_bot, record(BOT_NFT_PROGRAM, core::Bytes(100, 0)));
    h.put(not_agent, account(1, TOKEN_PROGRAM));
    // Both instructions share their account list, data layout and creator check, so one loop
    // covers tags 3 and 4 with the same cases under two names.
    for (const auto& [tag, name] : {std::pair<uint8_t, std::string>{3, "AddMember"}, {4, "RemoveMember"}}) {
        // Adds the instruction's name to a failure, since both turns fail on the same lines.
        SCOPED_TRACE(name);
        const std::string pfx = "BotNFT " + name + ": ";
        core::Bytes short_data = tagged_key(tag, member);
        // The tag and 31 bytes of the key remain, one byte short.
        short_data.pop_back();
        const ErrorCase cases[] = {
            {accounts({bot}), tagged_key(tag, member), pfx + "need [bot_pda, creator_key]"},
            {accounts({bot, creator}), short_data, pfx + "ix.data too short"},
            {accounts({fresh, creator}), tagged_key(tag, member), pfx + "bot enterprise not found"},
            {accounts({foreign_bot, creator}), tagged_key(tag, member),
             pfx + "bot_pda not owned by BOT_NFT_PROGRAM"},
            {accounts({cut_bot, creator}), tagged_key(tag, member),
             pfx + "bad BotNftState: io error: unexpected end of file"},
            {accounts({bot, alice}), tagged_key(tag, member), pfx + "only the creator can manage members"},
        };
        expect_errors(h, BOT_NFT_PROGRAM, cases);
        // The creator is named correctly but has not signed, unlike the last case above, in which
        // Alice signs and is not the creator.
        h.signers = {alice};
        EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(tag, member)),
                               pfx + "only the creator can manage members"));
        // Puts the creator back for the second turn and for the checks after the loop, which would
        // otherwise all stop at the creator check.
        h.signers = {creator, alice};
    }
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(3, member)),
                           "BotNFT AddMember: agent already a member"));
    // An account that exists must belong to the agent registry. A key with no account at all is
    // accepted, as the test of additions shows, so the owner is checked only when there is one.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(3, not_agent)),
                           "BotNFT AddMember: agent_key is not a registered AgentRegistry account"));
    // Removing a key that is not listed is an error and not a silent success, so the caller learns
    // that nothing changed.
    EXPECT_TRUE(fails_with(run(BOT_NFT_PROGRAM, {bot, creator}, tagged_key(4, alice)),
                           "BotNFT RemoveMember: agent not found in member list"));
}

}  // namespace
}  // namespace vorn::vm::test
