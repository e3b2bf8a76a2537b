#pragma once
// Test-side helpers: byte literals written as hexadecimal text (spaces ignored), error texts.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/codec.h"

namespace vorn::core::testing {

inline Bytes from_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test literal");
    };
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int d = digit(c);
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in test literal");
    return out;
}

// `count` copies of a hex byte, e.g. rep("a1", 32) for a key of 32 bytes of 0xa1.
inline std::string rep(std::string_view byte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += byte;
    return out + " ";
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
    std::array<uint8_t, N> out;
    out.fill(b);
    return out;
}

// The error text of a Result or Status, empty on success (so a failed check never reads an error
// that is not there).
template <class R>
std::string error_text(const R& r) {
    return r ? std::string() : r.error().message;
}

}  // namespace vorn::core::testing
