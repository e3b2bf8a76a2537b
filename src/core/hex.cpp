/*
 * Turns byte strings and 32-byte keys into lower-case hexadecimal text and reads such a key back
 * from text. The writers build on one another: key_hex puts its prefix before to_hex, and
 * key_prefix hands a shortened view to byte_list. The reader checks the whole text before it
 * converts a digit, and its error shows a bad character through quoted_char.
 */
#include "core/hex.h"

#include <fmt/format.h>

namespace vorn::core {
namespace {

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte shown as a quoted character (the character whose code point is the byte), with the
// escapes of a debug rendering for quotes, backslashes and non-printable characters.
std::string quoted_char(uint8_t b) {
    switch (b) {
        case '\t':
            return "'\\t'";
        case '\r':
            return "'\\r'";
        case '\n':
            return "'\\n'";
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        case 0:
            return "'\\0'";
        default:
            break;
    }
    // Controls, the no-break space and the soft hyphen are not printable.
    if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) return fmt::format("'\\u{{{:x}}}'", b);
    std::string out = "'";
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        // Bytes from 0xA1 up are written as two-byte UTF-8: 0xE9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string key_hex(const Pubkey& key) {
    return "0x" + to_hex(key);
}

std::string byte_list(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", bytes[i]);
    }
    out += "]";
    return out;
}

std::string key_prefix(std::span<const uint8_t> key) {
    // subspan must not be asked for more than the key holds, so a shorter key is listed whole.
    return byte_list(key.subspan(0, key.size() < 4 ? key.size() : 4));
}

Result<Pubkey> parse_hex_key(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    // Length and positions are taken after the prefixes are gone, so position 0 is the first
    // digit.
    if (text.size() != 64) return fail("Hex key must be exactly 64 characters long");
    Pubkey key{};
    // hex_digit gives -1 for a bad character, which must be ruled out before the digits are
    // combined below.
    for (size_t i = 0; i < 64; ++i) {
        if (hex_digit(static_cast<uint8_t>(text[i])) < 0)
            return fail(fmt::format("Invalid character {} at position {}",
                                    quoted_char(static_cast<uint8_t>(text[i])), i));
    }
    // The first digit of a pair is the high half: af gives 10 << 4 | 15, which is 175.
    for (size_t i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(hex_digit(static_cast<uint8_t>(text[2 * i])) << 4 |
                                      hex_digit(static_cast<uint8_t>(text[2 * i + 1])));
    return key;
}

}  // namespace vorn::core
