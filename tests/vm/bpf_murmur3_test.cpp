/*
 * Compares murmur3_32 with a table of known results for given texts and seeds.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/murmur3.h"

namespace {

// Published vectors of the x86 32-bit variant, including every tail length.
TEST(Murmur3, KnownVectors) {
    struct Case {
        std::string text;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514e28b7},
        {"", 0xffffffff, 0x81f16f39},
        {"a", 0, 0x3c2569b2},
        {"ab", 0, 0x9bbfd75f},
        {"abc", 0, 0xb3dd93fa},
        {"abcd", 0, 0x43ed676a},
        {"hello", 0, 0x248bfa47},
        {"Hello, world!", 1234, 0xfaf6cdb3},
        {"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong case. The
    // quotes keep the empty text visible.
    for (const auto& c : cases)
        EXPECT_EQ(vorn::core::murmur3_32(c.text, c.seed), c.hash) << '"' << c.text << '"';
}

}  // namespace
