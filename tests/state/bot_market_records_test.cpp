// Records of the market-maker program: exact layouts against the goldens and the decoders'
// end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/bot_market_records.h"

namespace vorn::state {
namespace {

using test::matches_golden;

core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

template <class R, class Decode>
void expect_exact_decode(const core::Bytes& bytes, const R& record, Decode decode) {
    EXPECT_EQ(decode(bytes), record);
    auto longer = bytes;
    longer.insert(longer.end(), {9, 9, 9});
    EXPECT_EQ(decode(longer), record);
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(decode(core::ByteView(bytes).first(n)).error().message, "io error: unexpected end of file")
            << n;
}

TEST(BotMarketRecords, EncodeToTheGoldens) {
    const AmmPool pool{filled(0xB0), 1099, 910, 1000, 30, 1, 42};
    const auto pool_bytes = encode_amm_pool(pool);
    EXPECT_TRUE(matches_golden(pool_bytes, "amm_pool"));
    EXPECT_EQ(pool_bytes.size(), AMM_POOL_SIZE);
    expect_exact_decode(pool_bytes, pool, decode_amm_pool);

    const LpPosition position{filled(0xB0), filled(0xA1), 1000};
    const auto position_bytes = encode_lp_position(position);
    EXPECT_TRUE(matches_golden(position_bytes, "lp_position"));
    EXPECT_EQ(position_bytes.size(), LP_POSITION_SIZE);
    expect_exact_decode(position_bytes, position, decode_lp_position);
}

}  // namespace
}  // namespace vorn::state
