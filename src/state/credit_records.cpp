/*
 * Stores credit profiles as fixed-size bytes and derives a score from their counters. The score
 * function changes nothing: it ignores the stored score and works from the counters and the given
 * slot, so the caller has to store the result and the slot itself.
 */
#include "state/credit_records.h"

#include <algorithm>

#include "core/checked_math.h"

namespace vorn::state {

core::Bytes encode_agent_credit_state(const AgentCreditState& s) {
    core::Writer w(AGENT_CREDIT_STATE_SIZE);
    w.raw(s.agent_pda);
    w.u64(s.task_count);
    w.u64(s.revenue_lamports);
    w.u64(s.raised_against);
    w.u64(s.disputes_lost);
    w.u64(s.created_slot);
    w.u64(s.updated_slot);
    w.u32(s.score);
    return w.take();
}

Result<AgentCreditState> decode_agent_credit_state(core::ByteView data) {
    core::Reader r(data);
    AgentCreditState s;
    s.agent_pda = VORN_TRY(r.array<32>());
    s.task_count = VORN_TRY(r.u64());
    s.revenue_lamports = VORN_TRY(r.u64());
    s.raised_against = VORN_TRY(r.u64());
    s.disputes_lost = VORN_TRY(r.u64());
    s.created_slot = VORN_TRY(r.u64());
    s.updated_slot = VORN_TRY(r.u64());
    s.score = VORN_TRY(r.u32());
    return s;
}

uint32_t credit_score(const AgentCreditState& s, uint64_t slot) {
    using core::saturating_mul;
    constexpr uint64_t kMillion = 1'000'000;
    // 50 tasks give 10 × 7 = 70 points; the cap is reached at 400 tasks.
    const uint64_t tasks = std::min<uint64_t>(saturating_mul(10, core::integer_sqrt(s.task_count)), 200);
    // revenue / 10^6 + 1 cannot wrap, and is never 0.
    const uint64_t revenue_bits = core::ilog2(s.revenue_lamports / kMillion + 1).value_or(0);
    const uint64_t revenue = std::min<uint64_t>(20 * revenue_bits, 150);
    const uint64_t tenure_slots = core::saturating_sub(slot, s.created_slot);
    // Dividing first means that only full millions of slots count: 1,999,999 slots earn 30 points,
    // and 5,000,000 reach the cap.
    const uint64_t tenure = std::min<uint64_t>(saturating_mul(30, tenure_slots / kMillion), 150);
    // The cap must not exceed the starting score, or the unsigned subtraction below could wrap.
    const uint64_t penalty = std::min<uint64_t>(saturating_mul(100, s.disputes_lost), 500);
    // At most 500 + 200 + 150 + 150 = 1000, and the penalty is at most 500.
    return static_cast<uint32_t>(INITIAL_CREDIT_SCORE + tasks + revenue + tenure - penalty);
}

}  // namespace vorn::state
