/*
 * Hashes account keys with a seed drawn once per process, and builds segment file names.
 */
#include "core/ledger/types.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

namespace vorn::core::ledger {
namespace {

uint64_t process_seed() {
    static const uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
    }();
    return seed;
}

}  // namespace

size_t PubkeyHash::operator()(const Pubkey& key) const noexcept {
    static const uint64_t seed = process_seed();
    uint64_t h = seed;
    for (size_t i = 0; i < 32; i += 8) {
        uint64_t w;
        std::memcpy(&w, key.data() + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        // A product's low bits depend only on the low bits of its factors; this shift feeds higher
        // bits down into them.
        h ^= h >> 29;
    }
    return static_cast<size_t>(h);
}

std::string segment_file_name(uint32_t id) {
    return fmt::format("vorndb_{}.vec", id);
}

}  // namespace vorn::core::ledger
