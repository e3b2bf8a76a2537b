/*
 * Runs one table of texts through parse_decimal at 64 and at 16 bits and compares the full result,
 * value or error, with the row's two expectations. The fixed wording of the three errors is
 * checked afterwards, apart from the parsing.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

TEST(Decimal, TableOfTexts) {
    using E = DecimalError;
    // The limit is on the value, not on the number of digits: "0065535" has seven digits and still
    // fits 16 bits, while 65536 is the first value that does not. A lone "+" counts as an invalid
    // digit; Empty is kept for a text with no characters.
    const struct {
        std::string_view text;
        std::expected<uint64_t, E> u64;
        std::expected<uint16_t, E> u16;
    } cases[] = {
        {"0", 0, 0},
        {"+7", 7, 7},
        {"0065535", 65535, 65535},
        {"65536", 65536, std::unexpected(E::TooLarge)},
        {"18446744073709551615", UINT64_MAX, std::unexpected(E::TooLarge)},
        {"18446744073709551616", std::unexpected(E::TooLarge), std::unexpected(E::TooLarge)},
        // Read from the left: the overflow comes before the letter.
        {"99999999999999999999x", std::unexpected(E::TooLarge), std::unexpected(E::TooLarge)},
        {"12x", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {"", std::unexpected(E::Empty), std::unexpected(E::Empty)},
        {"+", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {"++1", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {"-1", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {" 1", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {"1 ", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
        {"0x10", std::unexpected(E::InvalidDigit), std::unexpected(E::InvalidDigit)},
    };
    for (const auto& c : cases) {
        // Comparing whole expected objects also fails when one side holds a value and the other an
        // error.
        EXPECT_EQ(parse_decimal<uint64_t>(c.text), c.u64) << c.text;
        EXPECT_EQ(parse_decimal<uint16_t>(c.text), c.u16) << c.text;
    }
    EXPECT_EQ(decimal_error_text(E::Empty), "cannot parse integer from empty string");
    EXPECT_EQ(decimal_error_text(E::InvalidDigit), "invalid digit found in string");
    EXPECT_EQ(decimal_error_text(E::TooLarge), "number too large to fit in target type");
}

}  // namespace
}  // namespace vorn::core
