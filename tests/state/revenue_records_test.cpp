// Records of the revenue distribution program: exact layouts against the goldens and the
// decoders' end-of-data text at every cut.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/revenue_records.h"

namespace vorn::state {
namespace {

using namespace test;

TEST(RevenueRecords, EncodeToTheGoldens) {
    const RevenuePoolState pool{filled(0xB0), 1000, 667, 1000};
    const auto pool_bytes = encode_revenue_pool_state(pool);
    EXPECT_TRUE(matches_golden(pool_bytes, "revenue_pool_state"));
    EXPECT_EQ(pool_bytes.size(), REVENUE_POOL_STATE_SIZE);
    expect_exact_decode(pool_bytes, pool, decode_revenue_pool_state);

    const ClaimCursorState cursor{filled(0xB0), filled(0xA1), 1000};
    const auto cursor_bytes = encode_claim_cursor_state(cursor);
    EXPECT_TRUE(matches_golden(cursor_bytes, "claim_cursor_state"));
    EXPECT_EQ(cursor_bytes.size(), CLAIM_CURSOR_STATE_SIZE);
    expect_exact_decode(cursor_bytes, cursor, decode_claim_cursor_state);
}

}  // namespace
}  // namespace vorn::state
