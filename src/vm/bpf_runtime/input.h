#pragma once
// The input image of a deployed program (`BpfInputBuffer`), placed at guest address 0x4_0000_0000.
//
// Layout, integers little-endian: u64 count of account entries; the entries, one per index byte of
// the instruction; u64 data length; the data; the 32-byte program id. The first occurrence of a key
// is a full entry:
//   0 marker 0xFF | 1 is_signer | 2 is_writable (1) | 3 executable | 4..8 zero | 8 key (32)
//   | 40 owner (32) | 72 lamports u64 | 80 data_len u64 | 88 data | zero bytes to a multiple of 8
//   of data_len | rent_epoch u64
// A later occurrence is one byte: the key's position among the distinct keys before it. An
// account is marked signer only by membership of its key in the signer set. At most 255 distinct
// keys, so that a position never equals the 0xFF marker.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "vm/account_state.h"
#include "vm/bpf_runtime/context.h"

namespace vorn::vm::bpf_runtime {

inline constexpr uint8_t kFullEntryMarker = 0xFF;
inline constexpr uint64_t kEntryHeaderSize = 88;
inline constexpr size_t kMaxDistinctAccounts = 255;

inline constexpr uint64_t data_padding(uint64_t data_len) {
    return (8 - data_len % 8) % 8;
}

Result<core::Bytes> serialize_bpf_input(const core::Pubkey& program_id,
                                        const core::CompiledInstruction& instruction,
                                        std::span<const core::Pubkey> keys, const AccountSource& state,
                                        const SignerSet& signer_set);

// One entry of an image as a walk over it found it.
struct ImageEntry {
    bool duplicate = false;
    uint8_t position = 0;  // duplicate: the distinct key it repeats
    size_t offset = 0;     // full entry: the marker's offset
    uint64_t data_len = 0;
    size_t rent_offset = 0;
    core::Pubkey key{};
};

// A bounds-checked walk over an image that a program may have changed. `error` is the first
// truncation or index text met; `entries` holds the entries read before it.
struct ImageWalk {
    uint64_t count = 0;
    std::vector<ImageEntry> entries;
    size_t distinct = 0;
    const char* error = nullptr;
};
ImageWalk walk_image(std::span<const uint8_t> image);

// Rewrites lamports, owner, rent epoch and (when its length is unchanged) data of every full entry
// whose key has an account, stopping quietly where the image stops making sense. Flags and keys
// are never rewritten.
void refresh_caller_input(std::span<uint8_t> image, const AccountSource& state);

uint64_t read_u64(const uint8_t* p);
void write_u64(uint8_t* p, uint64_t v);

}  // namespace vorn::vm::bpf_runtime
