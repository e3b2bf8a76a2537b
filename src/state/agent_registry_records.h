#pragma once
// Records of the agent registry program: `AgentAccountState`, the record of an agent account. Many
// programs read it to decide whether a signer speaks for an agent (its controlling key).
//
// Encoding (97 + 32n bytes for n allowed programs):
//   0   owner             32 bytes   the human owner
//   32  agent_key         32 bytes   the agent's own key
//   64  daily_limit       u64        lamports the agent may move through system transfers per day window
//   72  spent_today       u64        lamports moved in the current window
//   80  day_start         u64        unix time at which the current window began
//   88  allowed_programs  u64 count, then 32 bytes each
//   96 + 32n self_sovereign bool   true: agent_key controls the agent, false: owner does
// Bytes after the record are ignored when decoding; the count is not compared with the remaining
// bytes in advance (a short list fails as end of data).

#include <cstdint>
#include <vector>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct AgentAccountState {
    core::Pubkey owner{};
    core::Pubkey agent_key{};
    uint64_t daily_limit = 0;
    uint64_t spent_today = 0;
    uint64_t day_start = 0;
    std::vector<core::Pubkey> allowed_programs;
    bool self_sovereign = false;
    bool operator==(const AgentAccountState&) const = default;
};

core::Bytes encode_agent_account_state(const AgentAccountState& s);
// Errors: "io error: unexpected end of file", and the bool error
// "invalid u8 while decoding bool, expected 0 or 1, found {}" for `self_sovereign`.
Result<AgentAccountState> decode_agent_account_state(core::ByteView data);

// The key that controls the agent: `agent_key` when self-sovereign, else `owner`.
inline const core::Pubkey& controlling_key(const AgentAccountState& s) {
    return s.self_sovereign ? s.agent_key : s.owner;
}

}  // namespace vorn::state
