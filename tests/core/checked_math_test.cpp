#include "core/checked_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn::core {
namespace {

constexpr uint64_t kMax = U64_MAX;

TEST(CheckedMath, AddSubMulAtTheirBoundaries) {
    struct Case {
        uint64_t a, b;
        std::optional<uint64_t> add, sub, mul;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {kMax, 0, kMax, kMax, 0},
        {kMax, 1, std::nullopt, kMax - 1, kMax},
        {kMax - 1, 1, kMax, kMax - 2, kMax - 1},
        {1, 2, 3, std::nullopt, 2},
        {1ULL << 32, 1ULL << 32, 1ULL << 33, 0, std::nullopt},
        {(1ULL << 32) - 1, (1ULL << 32) + 1, 1ULL << 33, std::nullopt, kMax},
        {kMax, kMax, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.add);
        EXPECT_EQ(checked_sub(c.a, c.b), c.sub);
        EXPECT_EQ(checked_mul(c.a, c.b), c.mul);
        EXPECT_EQ(saturating_add(c.a, c.b), c.add.value_or(kMax));
        EXPECT_EQ(saturating_sub(c.a, c.b), c.sub.value_or(0));
        EXPECT_EQ(saturating_mul(c.a, c.b), c.mul.value_or(kMax));
    }
}

TEST(CheckedMath, MulDivUsesTheWhole128BitProduct) {
    struct Case {
        uint64_t a, b, d;
        std::optional<uint64_t> q;
    };
    const Case cases[] = {
        {kMax, kMax, kMax, kMax},                    // (2^64 - 1)^2 = 2^128 - 2^65 + 1
        {kMax, kMax, kMax - 1, std::nullopt},        // just above 2^64 - 1
        {kMax, kMax - 1, kMax, kMax - 1},            // the product divided back
        {kMax, 2, 4, kMax / 2},                      // 2^65 - 2 in the middle
        {1ULL << 63, 4, 2, std::nullopt},            // 2^64 exactly
        {1ULL << 63, 4, 5, 7378697629483820646ULL},  // floor(2^65 / 5) fits
        {7, 3, 2, 10},                               // floor
        {0, kMax, 1, 0},
        {5, 5, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " * " << c.b << " / " << c.d);
        EXPECT_EQ(mul_div(c.a, c.b, c.d), c.q);
    }
}

TEST(CheckedMath, IntegerSqrtIsExactEverywhere) {
    struct Case {
        uint64_t n, root;
    };
    const Case cases[] = {
        // clang-format off
        {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {24, 4}, {25, 5},
        // clang-format on
        {kMax, 4294967295ULL},
        {kMax - 1, 4294967295ULL},
        {4294967296ULL * 4294967295ULL, 4294967295ULL},      // (2^32 - 1)^2 + 2^32 - 1
        {4294967295ULL * 4294967295ULL, 4294967295ULL},      // a square
        {4294967295ULL * 4294967295ULL - 1, 4294967294ULL},  // just below it
    };
    for (const auto& c : cases) EXPECT_EQ(integer_sqrt(c.n), c.root) << c.n;
    // The defining property around every square root of a spread of values.
    for (uint64_t n = 1; n != 0 && n < kMax / 3; n = n * 3 + 1) {
        const u128 r = integer_sqrt(n);
        EXPECT_LE(r * r, n) << n;
        EXPECT_GT((r + 1) * (r + 1), n) << n;
    }
}

TEST(CheckedMath, Ilog2IsTheHighestSetBit) {
    EXPECT_EQ(ilog2(0), std::nullopt);
    EXPECT_EQ(ilog2(1), 0u);
    EXPECT_EQ(ilog2(2), 1u);
    EXPECT_EQ(ilog2(3), 1u);
    EXPECT_EQ(ilog2(255), 7u);
    EXPECT_EQ(ilog2(256), 8u);
    EXPECT_EQ(ilog2(kMax), 63u);
    EXPECT_EQ(ilog2(1ULL << 63), 63u);
}

TEST(CheckedMath, CappedSqrtOfProductInDoublePrecision) {
    EXPECT_EQ(capped_sqrt_of_product(0, kMax), 0u);
    EXPECT_EQ(capped_sqrt_of_product(4, 9), 6u);
    EXPECT_EQ(capped_sqrt_of_product(2, 1), 1u);  // 1.414... truncated
    EXPECT_EQ(capped_sqrt_of_product(1000000, 1000000), 1000000u);
    // (2^64 - 1)^2 rounds to 2^128 as a double, whose root 2^64 is capped.
    EXPECT_EQ(capped_sqrt_of_product(kMax, kMax), kMax);
    // 2^126: root 2^63 exactly.
    EXPECT_EQ(capped_sqrt_of_product(1ULL << 63, 1ULL << 63), 1ULL << 63);
    // Beyond 53 bits the double form can differ from the exact root: r^2 - 1 for r = 3037000502
    // rounds up past r^2, so the double form gives r where the exact root is r - 1.
    const uint64_t r = 3037000502ULL;
    EXPECT_EQ(capped_sqrt_of_product(r - 1, r + 1), r);
    EXPECT_EQ(integer_sqrt((r - 1) * (r + 1)), r - 1);
}

}  // namespace
}  // namespace vorn::core
