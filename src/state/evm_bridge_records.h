#pragma once
// Records of the EVM bridge program, all owned by that program: `EvmAgentBinding` (an EVM address
// bound to an agent account), `EvmJobRequest` (a paid job for a provider agent, its escrow held in
// the job account's lamports) and `RelayerState` (a relayer that submits jobs for EVM clients and
// stands behind them with the lamports of its relayer account).
//
// EvmAgentBinding (76 bytes):
//   0   evm_address      20 bytes   the EVM address that signed the binding
//   20  agent_pda        Pubkey     the agent account the address acts through
//   52  chain_id         u64        the chain id the binding signature names
//   60  nonce            u64        jobs accepted through SubmitEvmJob; each job's signature covers
//                                   the current value, which then grows by one
//   68  registered_slot  u64
//
// EvmJobRequest (174 bytes, 206 with a proof record):
//   0   job_id              32 bytes   chosen by the submitter; the task id a required proof names
//   32  evm_address         20 bytes   the EVM client
//   52  provider_agent_pda  Pubkey     the agent that does the job; its controlling key completes it
//   84  revenue_pool_pda    Pubkey     the revenue pool paid on completion
//   116 payment             u64        lamports escrowed in the job account
//   124 request_hash        32 bytes   stored, never read
//   156 status              u8         0 open, 1 open with a task proof required, 2 completed
//   157 created_slot        u64
//   165 completed_slot      u64        0 until completion
//   173 proof_record_pda    optional Pubkey (0, or 1 and 32 bytes): the proof a completion checked
//
// RelayerState (56 bytes):
//   0   relayer_key      Pubkey     the relayer's own account: it signs and pays its jobs
//   32  stake_lamports   u64        moved into the relayer account at registration
//   40  jobs_submitted   u64        only grows; each job needs more lamports in the relayer account
//   48  registered_slot  u64
//
// Decoders read the fields in order and ignore bytes after the last one; errors: "io error:
// unexpected end of file" and, for the presence byte of `proof_record_pda`, "tag for enum is not
// valid, found {}". Status and counters are taken as stored.

#include <array>
#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

using EvmAddress = std::array<uint8_t, 20>;

struct EvmAgentBinding {
    EvmAddress evm_address{};
    core::Pubkey agent_pda{};
    uint64_t chain_id = 0;
    uint64_t nonce = 0;
    uint64_t registered_slot = 0;
    bool operator==(const EvmAgentBinding&) const = default;
};

inline constexpr uint8_t EVM_JOB_OPEN = 0;
inline constexpr uint8_t EVM_JOB_OPEN_PROOF_REQUIRED = 1;
inline constexpr uint8_t EVM_JOB_COMPLETED = 2;

struct EvmJobRequest {
    core::Hash job_id{};
    EvmAddress evm_address{};
    core::Pubkey provider_agent_pda{};
    core::Pubkey revenue_pool_pda{};
    uint64_t payment = 0;
    core::Hash request_hash{};
    uint8_t status = EVM_JOB_OPEN;
    uint64_t created_slot = 0;
    uint64_t completed_slot = 0;
    std::optional<core::Pubkey> proof_record_pda;
    bool operator==(const EvmJobRequest&) const = default;
};

struct RelayerState {
    core::Pubkey relayer_key{};
    uint64_t stake_lamports = 0;
    uint64_t jobs_submitted = 0;
    uint64_t registered_slot = 0;
    bool operator==(const RelayerState&) const = default;
};

inline constexpr size_t EVM_AGENT_BINDING_SIZE = 76;
inline constexpr size_t EVM_JOB_REQUEST_SIZE = 174;  // plus 32 with a proof record
inline constexpr size_t RELAYER_STATE_SIZE = 56;

core::Bytes encode_evm_agent_binding(const EvmAgentBinding& b);
Result<EvmAgentBinding> decode_evm_agent_binding(core::ByteView data);

core::Bytes encode_evm_job_request(const EvmJobRequest& j);
Result<EvmJobRequest> decode_evm_job_request(core::ByteView data);

core::Bytes encode_relayer_state(const RelayerState& s);
Result<RelayerState> decode_relayer_state(core::ByteView data);

}  // namespace vorn::state
