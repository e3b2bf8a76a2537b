// The bot metrics program: reported figures and the share-weighted reputation vote, with the
// refusals of both instructions.
#include <gtest/gtest.h>

#include "bot_fixture.h"

namespace vorn::vm::test {
namespace {

// The metrics key is a plain id without an account at the start. A record is tied to its bot by
// the id stored in it, which is why the refusals plant records of another bot.
struct BotMetrics : BotWorld {
    const core::Pubkey metrics = repeated_id(0x3A);

    // The five figures are each eight bytes after the tag 0. The performance score is the only one
    // that varies, as it is the one with a bound.
    static core::Bytes report(uint64_t perf) { return tagged(0, {1200, 99000, 7, perf, 64}); }
    // Alice is the voter in each call; the position passed in decides the weight of her vote. The
    // outcome has to be committed before the next vote can build on it.
    InstructionOutcome vote(const core::Pubkey& holder_pda, uint64_t score) {
        return run(BOT_METRICS_PROGRAM, {metrics, holder_pda, alice, bot}, tagged(1, {score}));
    }
    // Reads the committed record, so it may be called only after a report has been committed;
    // there is nothing to decode before that.
    state::BotMetricsState stored() const { return *state::decode_bot_metrics_state(h.get(metrics)->data); }
};

TEST_F(BotMetrics, TagTexts) {
    EXPECT_TRUE(fails_with(run(BOT_METRICS_PROGRAM, {}, {}), "BotMetrics: empty instruction data"));
    // Tag 2 is the first one past the two instructions the program has.
    EXPECT_TRUE(
        fails_with(run(BOT_METRICS_PROGRAM, {bot}, {2}), "BotMetrics: unsupported instruction type 2"));
}

TEST_F(BotMetrics, RecordMetricsStartsAndUpdatesTheRecord) {
    auto out = run(BOT_METRICS_PROGRAM, {metrics, bot, creator}, report(10000));
    // The reputation, here 0, stands between the performance score and the holder count, so the
    // record does not follow the order of the reported figures. The last two fields are the slot
    // of the report and the reputation's weight. A score of 10000 is the highest accepted.
    const state::BotMetricsState first{bot, 1200, 99000, 7, 10000, 0, 64, h.slot, 0};
    EXPECT_TRUE(wrote_exactly(out, {{metrics, metrics_account(first)}}));
    EXPECT_TRUE(
        logged_once(out, "[BotMetrics] Bot [b0, b0, b0, b0] DAU=1200 MRR=99000 perf=10000 holders=64"));
    // The vote and the second report both need this record in the ledger.
    h.commit(out);

    // A later report replaces the figures and keeps the reputation collected in between.
    h.commit(vote(alice_pos, 6000));
    // Moving the slot on shows that a later report also stamps its own slot.
    h.slot = 50;
    out = run(BOT_METRICS_PROGRAM, {metrics, bot, creator}, tagged(0, {1, 2, 3, 4, 5}));
    // The figures 1 to 4 and 5 replace the old ones around the reputation. The 6000 and its weight
    // 300, which is the number of shares in Alice's position, must survive, or a creator could
    // wipe the votes by reporting again.
    EXPECT_TRUE(wrote_exactly(out, {{metrics, metrics_account({bot, 1, 2, 3, 4, 6000, 5, 50, 300})}}));
}

TEST_F(BotMetrics, ReputationIsTheShareWeightedMeanOfTheVotes) {
    // A vote needs an existing record, so an empty report comes first.
    h.commit(run(BOT_METRICS_PROGRAM, {metrics, bot, creator}, report(0)));
    const auto small = repeated_id(0xA6), large = repeated_id(0xA7);
    // Both positions belong to Alice, so the voter stays the same and just the weight differs.
    h.put(small, position_account(position(alice, 50)));
    h.put(large, position_account(position(alice, 150)));
    auto out = vote(small, 8000);
    // The first vote meets a weight of 0, so the mean is simply the score: 8000 × 50 / 50 = 8000.
    EXPECT_TRUE(logged_once(out,
                            "[BotMetrics] [a1, a1, a1, a1] voted reputation 8000 (weight 50) for bot [b0, "
                            "b0, b0, b0] → new rep=8000"));
    // Starting from the stored record and changing two fields also checks that a vote leaves the
    // creator's figures alone.
    auto want = stored();
    want.reputation = 8000;
    want.reputation_weight = 50;
    EXPECT_TRUE(wrote_exactly(out, {{metrics, metrics_account(want)}}));
    h.commit(out);
    out = vote(large, 2000);
    // (8000 × 50 + 2000 × 150) / 200 = 700000 / 200 = 3500. The larger position pulls the mean
    // towards its own score.
    EXPECT_TRUE(out.logged("(weight 150) for bot [b0, b0, b0, b0] → new rep=3500"));
    h.commit(out);
    EXPECT_EQ(stored().reputation, 3500u);
    // The weight is the sum of the shares behind all votes so far, 50 + 150, and is the divisor
    // that the next vote extends.
    EXPECT_EQ(stored().reputation_weight, 200u);

    // The bounds of a score are accepted; every vote counts again.
    h.commit(vote(small, 10000));
    h.commit(vote(small, 0));
    // The same position has now voted three times and each vote added its 50 again. The weight
    // counts votes cast, not distinct shares.
    EXPECT_EQ(stored().reputation_weight, 300u);
    EXPECT_EQ(stored().reputation, 4000u);  // 4800 after the 10000, then 250 × 4800 / 300
}

TEST_F(BotMetrics, RecordMetricsRefusals) {
    const auto fresh = repeated_id(0x5A), foreign = repeated_id(0x5F), cut = repeated_id(0x5C),
               other_bot_metrics = repeated_id(0x5D), foreign_bot = repeated_id(0x5E),
               cut_bot = repeated_id(0x59);
    // A valid record under the wrong owner: its bytes would decode, so the owner check is the one
    // being tested. The foreign bot below works the same way.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_bot_metrics_state({bot})));
    // These bytes end before the record is complete, which brings out the decoder's error. The
    // right owner is needed to get that far.
    h.put(cut, record(BOT_METRICS_PROGRAM, core::Bytes(95, 0)));
    h.put(other_bot_metrics, metrics_account({repeated_id(0xB9)}));
    h.put(foreign_bot, record(TOKEN_PROGRAM, state::encode_bot_nft_state(bot_state())));
    h.put(cut_bot, record(BOT_NFT_PROGRAM, core::Bytes(127, 0)));
    auto short_data = report(1);
    // One byte less than the tag and five figures, so 40 bytes remain of 41.
    short_data.pop_back();
    const std::string p = "BotMetrics RecordMetrics: ";
    // The sixth case has Alice sign as herself, and she is not the creator. Passing the bot as its
    // own metrics account must fail on the owner, or the report would overwrite the bot. Bob's
    // funded wallet is refused because an account in use cannot be turned into a record.
    const ErrorCase cases[] = {
        {accounts({metrics, bot}), report(1), p + "need [metrics_pda, bot_pda, creator_key]"},
        {accounts({metrics, bot, creator}), short_data, p + "ix.data too short"},
        {accounts({metrics, fresh, creator}), report(1), p + "bot_pda not found"},
        {accounts({metrics, foreign_bot, creator}), report(1), p + "bot_pda not owned by BOT_NFT_PROGRAM"},
        {accounts({metrics, cut_bot, creator}), report(1),
         p + "bad BotNftState: io error: unexpected end of file"},
        {accounts({metrics, bot, alice}), report(1), p + "only the creator can record metrics"},
        {accounts({metrics, bot, creator}), report(10001), p + "performance_score must be 0–10000"},
        {accounts({foreign, bot, creator}), report(1), p + "metrics_pda not owned by BOT_METRICS_PROGRAM"},
        {accounts({bot, bot, creator}), report(1), p + "metrics_pda not owned by BOT_METRICS_PROGRAM"},
        {accounts({cut, bot, creator}), report(1),
         p + "bad existing state: io error: unexpected end of file"},
        {accounts({other_bot_metrics, bot, creator}), report(1),
         p + "metrics_pda holds the metrics of another bot"},
        {accounts({bob, bot, creator}), report(1),
         p + "metrics_pda [b1, b1, b1, b1] cannot hold a new record"},
    };
    expect_errors(h, BOT_METRICS_PROGRAM, cases);
    // Now the right creator is named but has not signed. Naming the key is not enough, and the
    // text is the same as for a stranger.
    h.signers = {alice};
    EXPECT_TRUE(fails_with(run(BOT_METRICS_PROGRAM, {metrics, bot, creator}, report(1)),
                           p + "only the creator can record metrics"));
}

TEST_F(BotMetrics, UpdateReputationRefusals) {
    const auto fresh = repeated_id(0x5A), foreign = repeated_id(0x5F), cut = repeated_id(0x5C),
               other_bot_metrics = repeated_id(0x5D), other_bot_pos = repeated_id(0x5E),
               empty_pos = repeated_id(0x59), bob_pos = repeated_id(0x58), heavy = repeated_id(0x57),
               foreign_metrics = repeated_id(0x56), cut_metrics = repeated_id(0x55);
    // Most cases need a good metrics record so that the fault in the position is what gets
    // reported.
    h.put(metrics, metrics_account({bot}));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_bot_share_holder(position(alice, 10))));
    h.put(cut, record(BOT_NFT_PROGRAM, core::Bytes(79, 0)));
    h.put(other_bot_metrics, metrics_account({repeated_id(0xB9)}));
    h.put(other_bot_pos, position_account({repeated_id(0xB9), alice, 5, 0}));
    h.put(empty_pos, position_account(position(alice, 0)));
    h.put(bob_pos, position_account(position(bob, 5)));
    // Alice's position weighs 300, and UINT64_MAX - 299 + 300 is exactly 2^64, one more than the
    // weight can hold. With one share less the vote would fit.
    h.put(heavy, metrics_account({bot, 0, 0, 0, 0, 100, 0, 0, UINT64_MAX - 299}));
    h.put(foreign_metrics, record(TOKEN_PROGRAM, state::encode_bot_metrics_state({bot})));
    h.put(cut_metrics, record(BOT_METRICS_PROGRAM, core::Bytes(95, 0)));
    // The bot is always the last account here; the case with the bot as position and the one with
    // too few accounts are written out in full.
    auto acc = [&](const core::Pubkey& m, const core::Pubkey& pos, const core::Pubkey& voter) {
        return accounts({m, pos, voter, bot});
    };
    const std::string p = "BotMetrics UpdateReputation: ";
    // The 8-byte input is the tag and seven bytes of a score, one short. Two cases share the text
    // "voter_key mismatch": a voter must be the position's holder and must also sign, and each
    // case breaks one half of that rule.
    const ErrorCase cases[] = {
        {accounts({metrics, alice_pos, alice}), tagged(1, {1}),
         p + "need [metrics_pda, holder_pda, voter_key, bot_pda]"},
        {acc(metrics, alice_pos, alice), {1, 0, 0, 0, 0, 0, 0, 0}, p + "ix.data too short"},
        // The bot's record decodes as its creator's position, with one share per member.
        {accounts({metrics, bot, creator, bot}), tagged(1, {1}),
         p + "a share position cannot be the bot account"},
        {acc(metrics, alice_pos, alice), tagged(1, {10001}), p + "score must be 0–10000"},
        {acc(metrics, fresh, alice), tagged(1, {1}), p + "holder position not found"},
        {acc(metrics, foreign, alice), tagged(1, {1}), p + "holder_pda not owned by BOT_NFT_PROGRAM"},
        {acc(metrics, cut, alice), tagged(1, {1}),
         p + "bad BotShareHolder: io error: unexpected end of file"},
        {acc(metrics, bob_pos, bob), tagged(1, {1}), p + "voter_key mismatch"},  // the holder, not signing
        {acc(metrics, alice_pos, creator), tagged(1, {1}),
         p + "voter_key mismatch"},  // signing, not the holder
        {acc(metrics, other_bot_pos, alice), tagged(1, {1}), p + "holder is for a different bot"},
        {acc(metrics, empty_pos, alice), tagged(1, {1}), p + "voter has no shares"},
        {acc(fresh, alice_pos, alice), tagged(1, {1}),
         p + "metrics account not found (RecordMetrics must be called first)"},
        {acc(foreign_metrics, alice_pos, alice), tagged(1, {1}),
         p + "metrics_pda not owned by BOT_METRICS_PROGRAM"},
        {acc(cut_metrics, alice_pos, alice), tagged(1, {1}),
         p + "bad state: io error: unexpected end of file"},
        {acc(other_bot_metrics, alice_pos, alice), tagged(1, {1}), p + "bot_pda mismatch"},
        {acc(heavy, alice_pos, alice), tagged(1, {1}), p + "reputation weight overflow"},
    };
    expect_errors(h, BOT_METRICS_PROGRAM, cases);
}

}  // namespace
}  // namespace vorn::vm::test
