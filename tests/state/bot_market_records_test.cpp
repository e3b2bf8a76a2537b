// Records of the market-maker program: exact layouts against the goldens and the decoders'
// end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/bot_market_records.h"

namespace vorn::state {
namespace {

using test::expect_exact_decode;
using test::filled;
using test::matches_golden;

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
