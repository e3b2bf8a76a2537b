#pragma once
// Records of the zkML and TEE verification program, all owned by that program:
// `ModelRegistration` (a model's Groth16 verifying key), `TeeRegistration` (a TEE identity bound to
// an agent) and `TaskProofRecord` (one verified and settled task, read by other programs as evidence
// that the task was completed).
//
// ModelRegistration (80 + n bytes for a verifying key of n bytes):
//   0       model_hash       32 bytes   the model's identifier
//   32      registrant       32 bytes   key of the registering account; stored, not checked
//   64      vk_bytes         u64 count n, then the compressed verifying key as registered
//   72 + n  registered_slot  u64
//
// TeeRegistration (136 bytes):
//   0    agent            32 bytes   the agent account the TEE speaks for
//   32   tee_pubkey       32 bytes   the TEE's Ed25519 key: the trust root of its attestations
//   64   mrenclave        32 bytes   the enclave measurement
//   96   tee_ref          32 bytes   stored, never read
//   128  registered_slot  u64
//
// TaskProofRecord (177 bytes; the last two u64 fields sit at unaligned offsets):
//   0    task_id           32 bytes
//   32   agent             32 bytes   the agent credited with the task
//   64   task_ref          32 bytes   stored, never read by this program
//   96   claim_a           32 bytes   the second value the proof or attestation covers
//   128  claim_b           32 bytes   the third
//   160  proof_scheme      u8         0 = ZK_ML (Groth16 proof), 1 = TEE (attestation)
//   161  settled_slot      u64        the slot the task was verified and settled in
//   169  settled_lamports  u64        lamports paid into the revenue pool for it
//
// Decoders read the fields in order and ignore bytes after the last one; a record cut short fails
// with "io error: unexpected end of file".

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct ModelRegistration {
    core::Hash model_hash{};
    core::Pubkey registrant{};
    core::Bytes vk_bytes;
    uint64_t registered_slot = 0;
    bool operator==(const ModelRegistration&) const = default;
};

struct TeeRegistration {
    core::Pubkey agent{};
    core::Pubkey tee_pubkey{};
    core::Hash mrenclave{};
    core::Hash tee_ref{};
    uint64_t registered_slot = 0;
    bool operator==(const TeeRegistration&) const = default;
};

inline constexpr uint8_t PROOF_SCHEME_ZK_ML = 0;
inline constexpr uint8_t PROOF_SCHEME_TEE = 1;

struct TaskProofRecord {
    core::Hash task_id{};
    core::Pubkey agent{};
    core::Hash task_ref{};
    core::Hash claim_a{};
    core::Hash claim_b{};
    uint8_t proof_scheme = PROOF_SCHEME_ZK_ML;
    uint64_t settled_slot = 0;
    uint64_t settled_lamports = 0;
    bool operator==(const TaskProofRecord&) const = default;
};

inline constexpr size_t MODEL_REGISTRATION_FIXED_SIZE = 80;  // plus the key's length
inline constexpr size_t TEE_REGISTRATION_SIZE = 136;
inline constexpr size_t TASK_PROOF_RECORD_SIZE = 177;

core::Bytes encode_model_registration(const ModelRegistration& r);
Result<ModelRegistration> decode_model_registration(core::ByteView data);

core::Bytes encode_tee_registration(const TeeRegistration& r);
Result<TeeRegistration> decode_tee_registration(core::ByteView data);

core::Bytes encode_task_proof_record(const TaskProofRecord& r);
Result<TaskProofRecord> decode_task_proof_record(core::ByteView data);

}  // namespace vorn::state
