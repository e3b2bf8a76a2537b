#include "core/checked_math.h"

#include <cmath>

namespace vorn::core {

std::optional<uint64_t> mul_div(uint64_t a, uint64_t b, uint64_t d) {
    if (d == 0) return std::nullopt;
    const u128 q = static_cast<u128>(a) * b / d;
    if (q > U64_MAX) return std::nullopt;
    return static_cast<uint64_t>(q);
}

uint64_t integer_sqrt(uint64_t n) {
    if (n == 0) return 0;
    // ceil(n / 2) without forming n + 1; the sums below are taken in 128 bits.
    uint64_t x = n;
    uint64_t y = n / 2 + (n & 1);
    while (y < x) {
        x = y;
        y = static_cast<uint64_t>((static_cast<u128>(x) + n / x) / 2);
    }
    return x;
}

std::optional<uint32_t> ilog2(uint64_t n) {
    if (n == 0) return std::nullopt;
    return static_cast<uint32_t>(63 - __builtin_clzll(n));
}

uint64_t capped_sqrt_of_product(uint64_t a, uint64_t b) {
    const double root = std::sqrt(static_cast<double>(static_cast<u128>(a) * b));
    // 2^64 as a double: every root at or above it is capped (the cast would be undefined there).
    constexpr double kTwo64 = 18446744073709551616.0;
    if (root >= kTwo64) return U64_MAX;
    return static_cast<uint64_t>(root);
}

}  // namespace vorn::core
