#pragma once
// Integer arithmetic that never wraps silently.
//
// The `checked_*` functions return nothing when the exact result does not fit a u64; the
// `saturating_*` ones stop at 0 or at 2^64 - 1. Which of the two a balance, supply or counter
// uses is the calling rule's choice: a checked result that is empty is an error of the operation
// that computed it (an instruction error when transaction content can reach it), never a stop.
// `mul_div` and the square roots work on the exact 128-bit intermediate values, so no product of
// two u64 values is ever cut short on the way.

#include <cstdint>
#include <optional>

namespace vorn::core {

using u128 = unsigned __int128;

inline constexpr uint64_t U64_MAX = UINT64_MAX;

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline std::optional<uint64_t> checked_sub(uint64_t a, uint64_t b) {
    if (b > a) return std::nullopt;
    return a - b;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? U64_MAX : out;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) {
    return b > a ? 0 : a - b;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? U64_MAX : out;
}

// floor(a × b / d) over the exact 128-bit product; nothing when d is 0 or the quotient does not
// fit a u64. (2^64 - 1)^2 / (2^64 - 1) is exact.
std::optional<uint64_t> mul_div(uint64_t a, uint64_t b, uint64_t d);

// The largest r with r × r <= n (0 for 0), by Newton's iteration from x = n, y = ceil(n / 2):
// while y < x, x = y and y = (x + n / x) / 2. Exact for every u64: the largest gives 4294967295
// (n + 1 is never formed).
uint64_t integer_sqrt(uint64_t n);

// The index of the highest set bit (ilog2(1) = 0, ilog2(2^64 - 1) = 63); nothing for 0.
std::optional<uint32_t> ilog2(uint64_t n);

// floor(sqrt(a × b)) taken in double precision, as the pool formulas define it: the exact 128-bit
// product rounded to the nearest double, its square root, truncated toward zero and capped at
// 2^64 - 1. Not the exact integer root for large products (the double has 53 bits).
uint64_t capped_sqrt_of_product(uint64_t a, uint64_t b);

}  // namespace vorn::core
