// The credit profile record: exact layout against the golden, the decoder's end-of-data text at
// every cut, and the score formula at the edges of its parts and of the u64 range.
#include "state/credit_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;

AgentCreditState capped_profile() {
    return {filled(0xA5), 400, 255'000'000, 7, 2, 42, 5'000'042, 800};
}

TEST(CreditRecords, AgentCreditStateEncodesToTheGolden) {
    check_record(capped_profile(), encode_agent_credit_state, decode_agent_credit_state,
                 AGENT_CREDIT_STATE_SIZE, "agent_credit_state");
}

TEST(CreditRecords, ScoreStaysWithinItsRangeAtTheExtremes) {
    constexpr uint64_t kMax = UINT64_MAX;
    struct Case {
        AgentCreditState s;
        uint64_t slot;
        uint32_t score;
    };
    const Case cases[] = {
        // The golden's profile: every part capped, two lost disputes.
        {capped_profile(), 5'000'042, 800},
        // Every counter at the largest u64: the square root is exact (no n + 1), the products
        // saturate before their caps, and the result is still a score.
        {{filled(1), kMax, kMax, kMax, kMax, 0, 0, 0}, kMax, 500},
        {{filled(1), kMax, kMax, 0, 0, 0, 0, 0}, kMax, 1000},
        // A slot before the profile's creation counts as no tenure.
        {{filled(1), 0, 0, 0, 0, 9'000'000, 0, 0}, 3'000'000, 500},
        {{filled(1), 0, 0, 0, kMax, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(credit_score(c.s, c.slot), c.score) << c.s.task_count;
}

}  // namespace
}  // namespace vorn::state
