#pragma once
// Unsigned decimal numbers from text: file names, ports, settings and command-line values.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace vorn::core {

enum class DecimalError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view decimal_error_text(DecimalError e);

// Decimal digits with an optional leading '+', read from the left: the first character that is not
// a digit fails as InvalidDigit, the first digit that takes the value past `max` as TooLarge (so
// "99999999999999999999x" is TooLarge for 64 bits). Leading zeros are allowed; "+" alone is
// InvalidDigit.
std::expected<uint64_t, DecimalError> parse_decimal(std::string_view text, uint64_t max);

template <std::unsigned_integral T>
std::expected<T, DecimalError> parse_decimal(std::string_view text) {
    auto v = parse_decimal(text, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<T>(*v);
}

}  // namespace vorn::core
