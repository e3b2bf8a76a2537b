#pragma once
// Records of the agent onboarding program: an agent's manifest (what it offers, at what fee) and the
// capability records that index one tag of a manifest each. Both are kept in accounts owned by the
// onboarding program.
//
// `AgentManifest` (157 + 4t bytes for t capability tags):
//   0        agent_pda         32 bytes  the agent account the manifest describes
//   32       bootstrap_hash_a  32 bytes  first hash given at Bootstrap, never changed
//   64       bootstrap_hash_b  32 bytes  second hash given at Bootstrap, never changed
//   96       capability_tags   u64 count, then u32 each (order kept, duplicates allowed)
//   104 + 4t fee               u64       the agent's fee, copied into capability records
//   112 + 4t manifest_hash     32 bytes  replaced by every UpdateManifest
//   144 + 4t version           u32       1 after Bootstrap, +1 per UpdateManifest
//   148 + 4t created_slot      u64       slot of the Bootstrap
//   156 + 4t reserved_flag     bool      false when written; nothing reads or changes it
//
// `CapabilityRecord` (84 bytes):
//   0   cap_tag       u32       the indexed tag
//   4   agent_pda     32 bytes  the agent offering it
//   36  manifest_pda  32 bytes  the manifest the tag was found in
//   68  fee           u64       the manifest's fee at indexing time
//   76  indexed_slot  u64       slot of the IndexCapability
//
// Decoders read the fields in order and ignore bytes after the record; a record that ends early
// fails with "io error: unexpected end of file", a bool byte other than 0 or 1 with
// "invalid u8 while decoding bool, expected 0 or 1, found {}". The tag count is not compared with
// the remaining bytes in advance (a short list fails as end of data).

#include <cstdint>
#include <vector>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct AgentManifest {
    core::Pubkey agent_pda{};
    core::Hash bootstrap_hash_a{};
    core::Hash bootstrap_hash_b{};
    std::vector<uint32_t> capability_tags;
    uint64_t fee = 0;
    core::Hash manifest_hash{};
    uint32_t version = 0;
    uint64_t created_slot = 0;
    bool reserved_flag = false;
    bool operator==(const AgentManifest&) const = default;
};

core::Bytes encode_agent_manifest(const AgentManifest& m);
Result<AgentManifest> decode_agent_manifest(core::ByteView data);

struct CapabilityRecord {
    uint32_t cap_tag = 0;
    core::Pubkey agent_pda{};
    core::Pubkey manifest_pda{};
    uint64_t fee = 0;
    uint64_t indexed_slot = 0;
    bool operator==(const CapabilityRecord&) const = default;
};

inline constexpr size_t CAPABILITY_RECORD_SIZE = 84;

core::Bytes encode_capability_record(const CapabilityRecord& c);
Result<CapabilityRecord> decode_capability_record(core::ByteView data);

}  // namespace vorn::state
