#pragma once
// Account snapshots: data_dir/snapshots/snap_<slot>.bin holding a u64 count and, per account, its
// key (32 bytes) and its Account fields in the binary encoding. No header, version or checksum.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"

namespace vorn::node {

inline constexpr uint64_t SNAPSHOT_INTERVAL_SLOTS = 1000;

using AccountEntry = std::pair<core::Pubkey, core::Account>;

core::Bytes encode_snapshot(const std::vector<AccountEntry>& accounts);
// Entries in file order; a key that occurs twice keeps its last entry. Trailing bytes are ignored.
// The declared count never sizes a reservation.
Result<std::vector<AccountEntry>> decode_snapshot(core::ByteView data);

// The slot in a snapshot file name "snap_<u64>.bin" (digits with one optional leading '+').
std::optional<uint64_t> snapshot_slot_from_name(std::string_view name);

struct SnapshotChoice {
    uint64_t slot;
    std::filesystem::path path;
};
// The snapshot with the largest slot in data_dir/snapshots (the first listed among equals).
std::optional<SnapshotChoice> find_newest_snapshot(const std::string& data_dir);

// Writes data_dir/snapshots/snap_<slot>.bin (temporary file, fsync, rename) and logs
// "[Snapshot] Wrote state snapshot at slot {} to {}". Failures are passed over silently.
void write_snapshot(const std::string& data_dir, uint64_t slot, const std::vector<AccountEntry>& accounts);

}  // namespace vorn::node
