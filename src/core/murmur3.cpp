/*
 * Hashes a byte view four bytes at a time, then folds in the up to three leftover bytes and the
 * length before a final scramble.
 */
#include "core/murmur3.h"

#include <bit>

namespace vorn::core {

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

uint32_t mix_block(uint32_t k) {
    k *= kC1;
    k = std::rotl(k, 15);
    return k * kC2;
}

uint32_t finalize(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

}  // namespace

uint32_t murmur3_32(ByteView data, uint32_t seed) {
    uint32_t h = seed;
    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; ++i) {
        const uint8_t* p = data.data() + 4 * i;
        // Built byte by byte, so alignment and host byte order do not matter: 01 02 03 04 gives
        // 0x04030201.
        uint32_t k = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        h ^= mix_block(k);
        h = std::rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const uint8_t* tail = data.data() + 4 * blocks;
    uint32_t k = 0;
    // Higher leftover bytes fall through to the lower ones, so the tail is mixed once, in case 1.
    switch (data.size() & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            h ^= mix_block(k);
            break;
        default:
            break;
    }
    // Keeps trailing zero bytes significant: a zero tail mixes to 0 and leaves h unchanged.
    h ^= static_cast<uint32_t>(data.size());
    return finalize(h);
}

}  // namespace vorn::core
