/*
 * Parses unsigned decimal text from left to right in one pass, stopping at the first character
 * that breaks a rule, and maps each error to its fixed text.
 */
#include "core/decimal.h"

namespace vorn::core {

std::string_view decimal_error_text(DecimalError e) {
    switch (e) {
        case DecimalError::Empty:
            return "cannot parse integer from empty string";
        case DecimalError::InvalidDigit:
            return "invalid digit found in string";
        case DecimalError::TooLarge:
            return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

std::expected<uint64_t, DecimalError> parse_decimal(std::string_view text, uint64_t max) {
    if (text.empty()) return std::unexpected(DecimalError::Empty);
    if (text.starts_with('+')) text.remove_prefix(1);
    // A lone '+' lands here, so it is reported differently from empty text.
    if (text.empty()) return std::unexpected(DecimalError::InvalidDigit);
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying. With max 255 and v = 25, digit 5 passes since 250 / 10 = 25,
        // but digit 6 fails since 249 / 10 = 24.
        if (v > (max - digit) / 10) return std::unexpected(DecimalError::TooLarge);
        v = v * 10 + digit;
    }
    return v;
}

}  // namespace vorn::core
