#pragma once
// Text forms of keys and byte strings.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vorn::core {

using Pubkey = std::array<uint8_t, 32>;

// Lower-case hexadecimal digits of the bytes, no prefix.
std::string to_hex(std::span<const uint8_t> bytes);
// "0x" and 64 lower-case hexadecimal digits.
std::string key_hex(const Pubkey& key);
// The bracketed list of the first four bytes: "[0a, 1b, 2c, 3d]".
std::string key_prefix(std::span<const uint8_t> key);
// The bracketed list of every byte: "[0a, 1b, ...]".
std::string byte_list(std::span<const uint8_t> bytes);

// The text form of a key: "0x" (removed as often as it repeats) then exactly 64 hexadecimal digits.
// Errors: "Hex key must be exactly 64 characters long", "Invalid character {} at position {}".
Result<Pubkey> parse_hex_key(std::string_view text);

}  // namespace vorn::core
