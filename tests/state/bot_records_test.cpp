// Records of the bot NFT, offering and metrics programs: exact layouts against the goldens, the
// decoders' failure texts, the member removal and the reputation vote.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/bot_metrics_records.h"
#include "state/bot_nft_records.h"
#include "state/ibo_records.h"

namespace vorn::state {
namespace {

using namespace test;

// Supply and founder shares differ, as do all the key fill bytes, so a swapped pair of fields
// cannot match the golden.
BotNftState two_member_bot() {
    BotNftState s;
    s.bot_pda = filled(0xB0);
    s.creator = filled(0xC0);
    s.members = {filled(0xA1), filled(0xA2)};
    s.total_supply = 1000;
    s.founder_shares = 200;
    s.metadata = filled(0x3E);
    s.created_slot = 42;
    return s;
}

const BotShareHolder kPosition{filled(0xB0), filled(0xD1), 750, 100};
const IboState kIbo{filled(0xB0), 25, 800, 300, 500, 7500, true, 1000};
const BotMetricsState kMetrics{filled(0xB0), 1200, 99000, 7, 9500, 3500, 64, 42, 200};

TEST(BotRecords, EncodeToTheGoldens) {
    const auto bot = encode_bot_nft_state(two_member_bot());
    EXPECT_TRUE(matches_golden(bot, "bot_nft_state_two_members"));
    // A bot without members takes 128 bytes, including the 8-byte member count, and each member
    // adds a 32-byte key: 192 bytes for two.
    EXPECT_EQ(bot.size(), 128u + 32 * 2);
    expect_exact_decode(bot, two_member_bot(), decode_bot_nft_state);

    // With no members the count is still written, so this form pins the offsets of the fields that
    // follow an empty list.
    BotNftState bare;
    bare.bot_pda = filled(0xB0);
    bare.creator = filled(0xC0);
    bare.total_supply = bare.founder_shares = 1;
    const auto bare_bytes = encode_bot_nft_state(bare);
    EXPECT_TRUE(matches_golden(bare_bytes, "bot_nft_state_no_members"));
    EXPECT_EQ(bare_bytes.size(), 128u);
    expect_exact_decode(bare_bytes, bare, decode_bot_nft_state);

    const auto position = encode_bot_share_holder(kPosition);
    EXPECT_TRUE(matches_golden(position, "bot_share_holder"));
    EXPECT_EQ(position.size(), BOT_SHARE_HOLDER_SIZE);
    expect_exact_decode(position, kPosition, decode_bot_share_holder);

    const auto ibo = encode_ibo_state(kIbo);
    EXPECT_TRUE(matches_golden(ibo, "ibo_state"));
    EXPECT_EQ(ibo.size(), IBO_STATE_SIZE);
    // The flag follows one 32-byte key and five 8-byte numbers, 32 + 40 = 72.
    EXPECT_EQ(ibo[72], 1);  // finalized
    expect_exact_decode(ibo, kIbo, decode_ibo_state);

    const auto metrics = encode_bot_metrics_state(kMetrics);
    EXPECT_TRUE(matches_golden(metrics, "bot_metrics_state"));
    EXPECT_EQ(metrics.size(), BOT_METRICS_STATE_SIZE);
    expect_exact_decode(metrics, kMetrics, decode_bot_metrics_state);
}

// Each case damages or swaps a valid encoding and expects the decoder's own text. The last one
// feeds in an 80-byte share position: its zero share count sits where the bot's member count is
// read, so the decoder sees no members and then runs out of data, as even a bot without members
// needs 128 bytes.
TEST(BotRecords, HostileBytesFailWithTheSerializerTexts) {
    auto ibo = encode_ibo_state(kIbo);
    ibo[72] = 2;
    EXPECT_EQ(decode_ibo_state(ibo).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");

    // A member count far beyond the data is read key by key until the data end; nothing is
    // reserved for it.
    auto bot = encode_bot_nft_state(two_member_bot());
    // The count follows the two 32-byte keys at bytes 64 to 71; all 0xFF claims 2^64 - 1 members.
    for (size_t i = 64; i < 72; ++i) bot[i] = 0xFF;
    EXPECT_EQ(decode_bot_nft_state(bot).error().message, kEof);

    // A position is never long enough to decode as a bot.
    EXPECT_EQ(decode_bot_nft_state(encode_bot_share_holder({filled(1), filled(2), 0, 0})).error().message,
              kEof);
}

TEST(BotRecords, RemovingAMemberRemovesEveryCopyAndKeepsTheOrder) {
    // The two copies of key 1 are not adjacent, so a removal that stopped at the first match would
    // leave 2, 1, 3 and fail.
    std::vector<core::Pubkey> members = {filled(1), filled(2), filled(1), filled(3)};
    remove_member_key(members, filled(1));
    EXPECT_EQ(members, (std::vector<core::Pubkey>{filled(2), filled(3)}));
    // Removing a key that is not in the list leaves it unchanged.
    remove_member_key(members, filled(9));
    EXPECT_EQ(members.size(), 2u);
}

TEST(BotRecords, ReputationIsTheShareWeightedMeanRoundedDown) {
    struct Case {
        Reputation before;
        uint64_t score, weight;
        std::optional<Reputation> after;
    };
    // The new score is (old score * old weight + score * weight) / (old weight + weight). In the
    // second case that is (8000 * 50 + 2000 * 150) / 200 = 700000 / 200 = 3500. Near the u64 limit
    // the products no longer fit in 64 bits although the mean does. When the summed weight itself
    // does not fit, as with UINT64_MAX - 1 plus 2, there is no result instead of a wrapped weight.
    const Case cases[] = {
        {{0, 0}, 8000, 50, Reputation{8000, 50}},  // the first vote sets its score
        {{8000, 50}, 2000, 150, Reputation{3500, 200}},
        {{0, 0}, 8000, 100, Reputation{8000, 100}},
        {{8000, 100}, 4000, 300, Reputation{5000, 400}},
        {{0, 2}, 1, 1, Reputation{0, 3}},                                    // (0 + 1) / 3
        {{10000, UINT64_MAX - 1}, 10000, 1, Reputation{10000, UINT64_MAX}},  // 128-bit products
        {{0, UINT64_MAX - 1}, 10000, 2, std::nullopt},                       // weight overflow
    };
    // The index is printed on failure because the cases have no names.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(vote_reputation(cases[i].before, cases[i].score, cases[i].weight), cases[i].after) << i;
}

}  // namespace
}  // namespace vorn::state
