#pragma once
// The record of the credit program: `AgentCreditState`, one credit profile per registered agent,
// kept in a credit account owned by that program, and the score formula that UpdateCredit applies
// to it.
//
// AgentCreditState (84 bytes):
//   0   agent_pda         Pubkey   the agent account the profile belongs to
//   32  task_count        u64      tasks recorded; saturating
//   40  revenue_lamports  u64      lamports recorded with the tasks; saturating
//   48  raised_against    u64      finalized disputes recorded against the agent; saturating
//   56  disputes_lost     u64      recorded disputes that ended with the agent slashed; saturating
//   64  created_slot      u64      slot of InitCredit; the tenure counts from it
//   72  updated_slot      u64      slot of the last score computation
//   80  score             u32      0 to 1000; 500 for a new profile
//
// The decoder reads the fields in order and ignores bytes after the last one; its only error is
// "io error: unexpected end of file". Counters and the score are taken as stored.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct AgentCreditState {
    core::Pubkey agent_pda{};
    uint64_t task_count = 0;
    uint64_t revenue_lamports = 0;
    uint64_t raised_against = 0;
    uint64_t disputes_lost = 0;
    uint64_t created_slot = 0;
    uint64_t updated_slot = 0;
    uint32_t score = 0;
    bool operator==(const AgentCreditState&) const = default;
};

inline constexpr size_t AGENT_CREDIT_STATE_SIZE = 84;
inline constexpr uint32_t INITIAL_CREDIT_SCORE = 500;

core::Bytes encode_agent_credit_state(const AgentCreditState& s);
Result<AgentCreditState> decode_agent_credit_state(core::ByteView data);

// The score of `s` at `slot`, 0 to 1000, for every value of every field:
//   500 + min(10 × isqrt(task_count), 200)
//       + min(20 × ilog2(revenue_lamports / 10^6 + 1), 150)
//       + min(30 × ((slot − created_slot) / 10^6), 150)     (no tenure before created_slot)
//       − min(100 × disputes_lost, 500)
// Each product saturates before its cap applies; the square root is exact for every u64.
uint32_t credit_score(const AgentCreditState& s, uint64_t slot);

}  // namespace vorn::state
