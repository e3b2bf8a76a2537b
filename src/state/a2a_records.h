#pragma once
// Records of the agent-to-agent session program, both owned by that program: `A2ASession`, kept in
// a session account whose lamports are the session's escrow, and `A2AStepRecord`, written once per
// committed step into its own step account.
//
// A2ASession (197 bytes):
//   0   session_id            32 bytes   chosen by the initiator; every step names it
//   32  initiator_agent_pda   Pubkey     the initiator's agent account; paid the budget, gets the refund
//   64  provider_agent_pda    Pubkey     the provider's agent account; its controlling key commits
//                                        steps, streamed payments are credited to it
//   96  linked_account        Pubkey     the revenue pool that settlement pays, fixed at opening
//   128 total_budget          u64        lamports escrowed at opening; bound of spent_lamports; never 0
//   136 spent_lamports        u64        committed step costs plus streamed payments
//   144 step_count            u32        committed steps; the step_index the next step must carry
//   148 status                u8         0 open, 1 settled
//   149 opened_slot           u64
//   157 pipeline_ref          32 bytes   given at opening; stored only
//   189 streamed_lamports     u64        the part of spent_lamports already paid to the provider;
//                                        settlement pays the pool only the rest
//
// A2AStepRecord (117 bytes, 149 with a proof record):
//   0   session_id            32 bytes
//   32  step_index            u32
//   36  provider_agent_pda    Pubkey     copied from the session
//   68  step_commitment       32 bytes   stored verbatim
//   100 step_cost             u64
//   108 proof_record_pda      optional Pubkey (0, or 1 and 32 bytes)
//   109 / 141 committed_slot  u64
//
// Decoders read the fields in order and ignore bytes after the last one; errors: "io error:
// unexpected end of file" and, for the presence byte of `proof_record_pda`, "tag for enum is not
// valid, found {}". Status and counters are taken as stored.

#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct A2ASession {
    core::Pubkey session_id{};
    core::Pubkey initiator_agent_pda{};
    core::Pubkey provider_agent_pda{};
    core::Pubkey linked_account{};
    uint64_t total_budget = 0;
    uint64_t spent_lamports = 0;
    uint32_t step_count = 0;
    uint8_t status = 0;
    uint64_t opened_slot = 0;
    core::Pubkey pipeline_ref{};
    uint64_t streamed_lamports = 0;
    bool operator==(const A2ASession&) const = default;
};

inline constexpr uint8_t A2A_SESSION_OPEN = 0;
inline constexpr uint8_t A2A_SESSION_SETTLED = 1;

struct A2AStepRecord {
    core::Pubkey session_id{};
    uint32_t step_index = 0;
    core::Pubkey provider_agent_pda{};
    core::Pubkey step_commitment{};
    uint64_t step_cost = 0;
    std::optional<core::Pubkey> proof_record_pda;
    uint64_t committed_slot = 0;
    bool operator==(const A2AStepRecord&) const = default;
};

inline constexpr size_t A2A_SESSION_SIZE = 197;
inline constexpr size_t A2A_STEP_RECORD_SIZE = 117;  // 149 with a proof record

core::Bytes encode_a2a_session(const A2ASession& s);
Result<A2ASession> decode_a2a_session(core::ByteView data);

core::Bytes encode_a2a_step_record(const A2AStepRecord& s);
Result<A2AStepRecord> decode_a2a_step_record(core::ByteView data);

}  // namespace vorn::state
