/*
 * Checks parse_hex_key against several spellings of one key and against refused texts with their
 * exact messages, then checks the functions that turn bytes back into text. The accepted spellings
 * all stand for the bytes of counting_key, and the refused ones are mostly padded with digits to
 * reach a chosen length.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include "core/codec.h"

namespace vorn::core {
namespace {

constexpr std::string_view kLower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kUpper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr std::string_view kMixed = "000102030405060708090a0B0c0D0e0F101112131415161718191A1b1C1d1E1f";

Pubkey counting_key() {
    Pubkey k;
    // Each byte equals its index, so a swapped or shifted byte cannot go unnoticed.
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

// 'a' is a valid hex digit, so the padding itself is never the reason for a refusal; only the
// length or the character a case adds can be.
std::string digits(size_t n) {
    return std::string(n, 'a');
}

TEST(HexKey, ParsesEveryAcceptedForm) {
    const std::string accepted[] = {
        std::string(kLower),        std::string(kUpper),          std::string(kMixed),
        "0x" + std::string(kLower), "0x0x" + std::string(kMixed), "0x0x0x" + std::string(kUpper),
    };
    for (const auto& text : accepted) {
        auto key = parse_hex_key(text);
        // The streamed error() is evaluated only when the assertion fails, so it is not read from
        // a key that parsed.
        ASSERT_TRUE(key.has_value()) << text << ": " << key.error().message;
        EXPECT_EQ(*key, counting_key()) << text;
    }
    EXPECT_EQ(key_hex(counting_key()), "0x" + std::string(kLower));
    EXPECT_EQ(*parse_hex_key(key_hex(counting_key())), counting_key());
}

TEST(HexKey, RefusesWithTheExactText) {
    const std::string length = "Hex key must be exactly 64 characters long";
    std::string g_at_5 = digits(64);
    g_at_5[5] = 'g';
    struct Case {
        std::string text;
        std::string error;
    };
    // Length is tested before characters: "0X" with 64 digits makes 66 bytes and gives the length
    // error, while with 62 digits it makes 64 and the 'X' is reported. Length and position count
    // bytes after the prefixes are removed. A bad byte is shown as the code point of the same
    // number, so 0xe2 appears as U+00E2, and control characters appear escaped.
    const Case cases[] = {
        {"", length},
        {"0x", length},
        {"0x0x", length},
        {digits(63), length},
        {digits(65), length},
        {"0x" + digits(63), length},
        {"0X" + digits(64), length},  // only the lower-case prefix is removed
        {"0X" + digits(62), "Invalid character 'X' at position 1"},
        {"0x0x" + digits(62), length},  // both prefixes go, 62 digits remain
        {g_at_5, "Invalid character 'g' at position 5"},
        {"0x" + g_at_5, "Invalid character 'g' at position 5"},  // the prefix does not count
        {digits(63) + "G", "Invalid character 'G' at position 63"},
        {"x" + digits(63), "Invalid character 'x' at position 0"},
        {"ab\xc3\xa9" + digits(60),
         "Invalid character '\xc3\x83' at position 2"},  // byte 0xc3 shown as U+00C3
        {"\xe2\x82\xac" + digits(61), "Invalid character '\xc3\xa2' at position 0"},
        {"\xc3\xa9" + digits(63), length},  // 65 bytes, though 64 characters
        {"a\tb" + digits(61), "Invalid character '\\t' at position 1"},
        {"'" + digits(63), "Invalid character '\\'' at position 0"},
        {"\"" + digits(63), "Invalid character '\"' at position 0"},
        {std::string(1, '\x01') + digits(63), "Invalid character '\\u{1}' at position 0"},
        {std::string(1, '\0') + digits(63), "Invalid character '\\0' at position 0"},
        {"\x85" + digits(63), "Invalid character '\\u{85}' at position 0"},
        {"\xa0" + digits(63), "Invalid character '\\u{a0}' at position 0"},
        {" " + digits(63), "Invalid character ' ' at position 0"},
    };
    for (const auto& c : cases) {
        auto key = parse_hex_key(c.text);
        // Stops the test here if the text parsed, since error() may be read only when there is no
        // value.
        ASSERT_FALSE(key.has_value()) << c.text;
        EXPECT_EQ(key.error().message, c.error) << c.text;
    }
}

TEST(HexKey, TextForms) {
    const Bytes bytes = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
    EXPECT_EQ(key_prefix(bytes), "[0a, 1b, 2c, 3d]");
    // The prefix shows at most four bytes; a shorter input is shown whole.
    EXPECT_EQ(key_prefix(ByteView(bytes).first(2)), "[0a, 1b]");
    EXPECT_EQ(byte_list(bytes), "[0a, 1b, 2c, 3d, 4e]");
    EXPECT_EQ(byte_list({}), "[]");
    EXPECT_EQ(to_hex(bytes), "0a1b2c3d4e");
}

}  // namespace
}  // namespace vorn::core
