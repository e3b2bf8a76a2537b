#pragma once
// Types shared by the parts of the ledger store: the account map, the location of a stored record
// and the flat maps of the cold index and the last-modified slots.

#include <cstdint>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/ledger/key_map.h"
#include "core/records.h"

namespace vorn::core::ledger {

using AccountMap = std::unordered_map<Pubkey, Account, PubkeyHash>;
using KeySet = std::unordered_set<Pubkey, PubkeyHash>;
using SlotMap = KeyMap<uint64_t>;

// Where the newest stored record of an account lies. An entry whose offset and length are both 0
// is a legacy entry: it names only the segment that holds the account.
struct ColdLocation {
    uint32_t segment_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;  // the record's stride
    bool is_legacy() const { return offset == 0 && length == 0; }
    bool operator==(const ColdLocation&) const = default;
};
using ColdIndex = KeyMap<ColdLocation>;

// Keys by slot, ordered (the oldest slot first).
using IdleQueue = std::map<uint64_t, std::vector<Pubkey>>;

// Sealed segments by id (ordered, so the lowest id comes first).
using SegmentPaths = std::map<uint32_t, std::filesystem::path>;

// "vorndb_{id}.vec"
std::string segment_file_name(uint32_t id);
inline constexpr const char* kIndexFileName = "vorndb.idx";
inline constexpr const char* kIndexTempFileName = "vorndb.idx.tmp";

// Keys of the two accounts that are never evicted.
inline constexpr Pubkey repeated_key(uint8_t b) {
    Pubkey k{};
    for (auto& x : k) x = b;
    return k;
}
inline constexpr Pubkey FEE_STATE_ACCOUNT_ID = repeated_key(0x7E);
inline constexpr Pubkey BURNED_SUPPLY_ACCOUNT_ID = repeated_key(0x7F);

// Text of an operating-system error, and fsync of a directory (the core file helpers).
using core::os_error_text;
inline Status fsync_directory(const std::filesystem::path& dir) {
    return core::sync_directory(dir);
}

}  // namespace vorn::core::ledger
