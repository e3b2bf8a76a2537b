#pragma once
// Murmur3, x86 32-bit variant: the 32-bit hash by which eBPF programs name host functions.

#include <cstdint>
#include <string_view>

#include "core/codec.h"

namespace vorn::core {

uint32_t murmur3_32(ByteView data, uint32_t seed);

inline uint32_t murmur3_32(std::string_view text, uint32_t seed) {
    return murmur3_32(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), seed);
}

}  // namespace vorn::core
