#pragma once
// Records of the encrypted-balance (FHE) program's private tasks, kept in accounts it owns.
//
// PrivateTaskRequest (177 bytes), a client's paid task for an agent; the account's lamports hold
// the payment in escrow until the result is revealed:
//   0    task_id           32 bytes  the client's identifier of the task
//   32   client            32 bytes  the paying client
//   64   agent_pda         32 bytes  the agent's record (AgentAccountState) that must compute it
//   96   task_ref_a        32 bytes  stored as sent, not read
//   128  task_ref_b        32 bytes  stored as sent, not read
//   160  payment_lamports  u64       the escrowed payment, never 0
//   168  status            u8        0 pending, 1 completed (any byte decodes; readers compare)
//   169  submitted_slot    u64       slot of the submission
//
// PrivateTaskResult (136 bytes), the revealed result of a task:
//   0    task_id           32 bytes  as in the request
//   32   agent_pda         32 bytes  the request's agent_pda
//   64   result_ref_a      32 bytes  stored as sent
//   96   result_ref_b      32 bytes  stored as sent
//   128  completed_slot    u64       slot of the reveal
//
// The program owns its encrypted balances (an LWE ciphertext each, 8n + 20 bytes, possibly followed
// by bytes its Initialize kept) and these records alike, with no type tag. They are told apart by
// length: an account of the program whose data are exactly 177 bytes is a request and exactly 136
// bytes a result, since the program never writes a balance of either length. A reader that trusts
// one of these records (as evidence of a task, for instance) checks the owner, then the length
// (`is_private_task_request` / `is_private_task_result`), then decodes. Bytes after a record are
// ignored when decoding.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

inline constexpr size_t PRIVATE_TASK_REQUEST_SIZE = 177;
inline constexpr size_t PRIVATE_TASK_RESULT_SIZE = 136;
inline constexpr uint8_t PRIVATE_TASK_PENDING = 0;
inline constexpr uint8_t PRIVATE_TASK_COMPLETED = 1;

struct PrivateTaskRequest {
    core::Pubkey task_id{};
    core::Pubkey client{};
    core::Pubkey agent_pda{};
    core::Pubkey task_ref_a{};
    core::Pubkey task_ref_b{};
    uint64_t payment_lamports = 0;
    uint8_t status = PRIVATE_TASK_PENDING;
    uint64_t submitted_slot = 0;
    bool operator==(const PrivateTaskRequest&) const = default;
};

struct PrivateTaskResult {
    core::Pubkey task_id{};
    core::Pubkey agent_pda{};
    core::Pubkey result_ref_a{};
    core::Pubkey result_ref_b{};
    uint64_t completed_slot = 0;
    bool operator==(const PrivateTaskResult&) const = default;
};

// Whether the data of an account of the FHE program hold a request / a result (by length, above).
inline bool is_private_task_request(core::ByteView data) {
    return data.size() == PRIVATE_TASK_REQUEST_SIZE;
}
inline bool is_private_task_result(core::ByteView data) {
    return data.size() == PRIVATE_TASK_RESULT_SIZE;
}

core::Bytes encode_private_task_request(const PrivateTaskRequest& r);
// Error: "io error: unexpected end of file".
Result<PrivateTaskRequest> decode_private_task_request(core::ByteView data);

core::Bytes encode_private_task_result(const PrivateTaskResult& r);
// Error: "io error: unexpected end of file".
Result<PrivateTaskResult> decode_private_task_result(core::ByteView data);

}  // namespace vorn::state
