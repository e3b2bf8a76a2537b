#pragma once
// Records of the model provenance program, both owned by that program: `ModelProvenance`, where a
// registered model comes from, and `FinetuneStepRecord`, one fine-tuning step from a parent model to
// a child model. Both are written once and never changed.
//
// ModelProvenance (184 bytes):
//   0    model_hash       32 bytes   equals the model_hash of the model's ModelRegistration
//   32   provenance_ref   32 bytes   supplied by the registrant; stored, never read
//   64   base_model_hash  32 bytes   the model it was derived from; all zero for a base model
//   96   finetune_depth   u32        fine-tuning steps behind the model; above 0 for a derived model
//   100  rlhf_rounds      u32
//   104  alignment_hash   32 bytes
//   136  data_value       u64        supplied by the registrant, shown as "data" in the log
//   144  registrant_key   32 bytes   the registering account's key; stored, not checked
//   176  created_slot     u64
//
// FinetuneStepRecord (169 bytes; the slot sits at an unaligned offset):
//   0    model_hash         32 bytes   the derived (child) model
//   32   parent_model_hash  32 bytes
//   64   delta_hash         32 bytes
//   96   step_type          u8         not interpreted
//   97   step_ref           32 bytes   stored, never read
//   129  author_key         32 bytes   the submitting account's key
//   161  committed_slot     u64
//
// Decoders read the fields in order and ignore bytes after the last one; a record cut short fails
// with "io error: unexpected end of file".

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct ModelProvenance {
    core::Hash model_hash{};
    core::Hash provenance_ref{};
    core::Hash base_model_hash{};
    uint32_t finetune_depth = 0;
    uint32_t rlhf_rounds = 0;
    core::Hash alignment_hash{};
    uint64_t data_value = 0;
    core::Pubkey registrant_key{};
    uint64_t created_slot = 0;
    bool operator==(const ModelProvenance&) const = default;
};

struct FinetuneStepRecord {
    core::Hash model_hash{};
    core::Hash parent_model_hash{};
    core::Hash delta_hash{};
    uint8_t step_type = 0;
    core::Hash step_ref{};
    core::Pubkey author_key{};
    uint64_t committed_slot = 0;
    bool operator==(const FinetuneStepRecord&) const = default;
};

inline constexpr size_t MODEL_PROVENANCE_SIZE = 184;
inline constexpr size_t FINETUNE_STEP_SIZE = 169;

core::Bytes encode_model_provenance(const ModelProvenance& p);
Result<ModelProvenance> decode_model_provenance(core::ByteView data);

core::Bytes encode_finetune_step(const FinetuneStepRecord& s);
Result<FinetuneStepRecord> decode_finetune_step(core::ByteView data);

}  // namespace vorn::state
