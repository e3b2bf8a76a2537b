#pragma once
// Records of the service-level program, both owned by that program: `SlaCommitment`, kept in a
// commitment account whose lamports are the agent's insurance fund, and `SlaViolation`, written once
// per penalised task into its own violation account.
//
// SlaCommitment (141 bytes):
//   0    sla_id                 32 bytes   chosen by the agent; log lines name the commitment by it
//   32   agent                  Pubkey     the committing agent's account; gets the refund
//   64   client                 Pubkey     the counterparty that receives penalties and may terminate;
//                                          32 zero bytes for none
//   96   max_latency_slots      u64        a task completed more slots than this after its start is a
//                                          violation; never 0
//   104  min_uptime_bps         u32        at most 10000; stored, never read
//   108  penalty_per_violation  u64        lamports owed per violation; never 0
//   116  insurance_fund         u64        insured lamports still available for penalties
//   124  violation_count        u64        penalties paid so far
//   132  active                 bool       false once the fund cannot cover a penalty, or terminated
//   133  created_slot           u64        stored, never read
//
// SlaViolation (129 bytes):
//   0    sla_id           32 bytes   the commitment's sla_id
//   32   task_id          32 bytes   the penalised task
//   64   status           u8         always 0
//   65   task_start_slot  u64        the slot the task started in
//   73   completed_slot   u64        the slot the task's evidence record says it was completed in
//   81   penalty_paid     u64        lamports paid to the client
//   89   client           Pubkey     the account that received the penalty
//   121  recorded_slot    u64        slot of the report
//
// Decoders read the fields in order and ignore bytes after the last one; errors: "io error:
// unexpected end of file" and, for `active`, "invalid u8 while decoding bool, expected 0 or 1,
// found {}". Amounts and counters are taken as stored.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct SlaCommitment {
    core::Hash sla_id{};
    core::Pubkey agent{};
    core::Pubkey client{};
    uint64_t max_latency_slots = 0;
    uint32_t min_uptime_bps = 0;
    uint64_t penalty_per_violation = 0;
    uint64_t insurance_fund = 0;
    uint64_t violation_count = 0;
    bool active = false;
    uint64_t created_slot = 0;
    bool operator==(const SlaCommitment&) const = default;
};

struct SlaViolation {
    core::Hash sla_id{};
    core::Hash task_id{};
    uint8_t status = 0;
    uint64_t task_start_slot = 0;
    uint64_t completed_slot = 0;
    uint64_t penalty_paid = 0;
    core::Pubkey client{};
    uint64_t recorded_slot = 0;
    bool operator==(const SlaViolation&) const = default;
};

inline constexpr size_t SLA_COMMITMENT_SIZE = 141;
inline constexpr size_t SLA_VIOLATION_SIZE = 129;
inline constexpr uint32_t SLA_MAX_UPTIME_BPS = 10000;

core::Bytes encode_sla_commitment(const SlaCommitment& s);
Result<SlaCommitment> decode_sla_commitment(core::ByteView data);

core::Bytes encode_sla_violation(const SlaViolation& v);
Result<SlaViolation> decode_sla_violation(core::ByteView data);

}  // namespace vorn::state
