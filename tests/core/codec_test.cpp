/*
 * Checks the binary format shared by Writer and Reader, and the exact text of the errors that
 * Reader returns. Writer appends values to one buffer without type tags, so a Reader over that
 * buffer has to ask for the same types in the same order. Damaged input is made either from raw
 * bytes or by writing a value that the reading call must refuse. Reads return results, so a
 * failure arrives as an error message and not as an exception.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::core {
namespace {

TEST(Codec, IntegersAreLittleEndianAndRoundTrip) {
    Writer w;
    w.u8(0xAB);
    w.u16(0x0102);
    w.u32(0x01020304);
    w.u64(0x0102030405060708ULL);
    // Two's complement: -2 is FE followed by seven FF bytes.
    w.i64(-2);
    // The IEEE 754 bits of 1.5 are 0x3FF8000000000000, so the bytes end in F8 3F.
    w.f64(1.5);
    w.boolean(true);
    const Bytes expected = {0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,
                            0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F, 0x01};
    EXPECT_EQ(w.data(), expected);
    Reader r(w.data());
    EXPECT_EQ(*r.u8(), 0xAB);
    EXPECT_EQ(*r.u16(), 0x0102);
    EXPECT_EQ(*r.u32(), 0x01020304u);
    EXPECT_EQ(*r.u64(), 0x0102030405060708ULL);
    EXPECT_EQ(*r.i64(), -2);
    EXPECT_EQ(*r.f64(), 1.5);
    EXPECT_EQ(*r.boolean(), true);
    EXPECT_TRUE(r.at_end());
    // Reading past the end is an ordinary error, even for a single byte.
    EXPECT_EQ(r.u8().error().message, "io error: unexpected end of file");
}

TEST(Codec, BoolOptionAndVariantErrors) {
    const Bytes two = {2};
    Reader a(two);
    EXPECT_EQ(a.boolean().error().message, "invalid u8 while decoding bool, expected 0 or 1, found 2");
    Reader b(two);
    EXPECT_EQ(b.option_tag().error().message, "tag for enum is not valid, found 2");
    const Bytes twelve = {12, 0, 0, 0};
    Reader c(twelve);
    // With 12 variants the valid indexes are 0 to 11, so 12 is the first one refused. The index is
    // read as four little-endian bytes.
    EXPECT_EQ(c.variant(12, "variant index 0 <= i < 12").error().message,
              "invalid value: integer `12`, expected variant index 0 <= i < 12");
}

TEST(Codec, HugeCountsFailWithoutAllocating) {
    Writer w;
    // Claims 2^60 elements with a single byte behind the count. Reserving memory from the count
    // before comparing it with the remaining input would fail here.
    w.u64(1ULL << 60);
    w.u8(1);
    {
        Reader r(w.data());
        EXPECT_EQ(r.bytes().error().message, "io error: unexpected end of file");
    }
    {
        Reader r(w.data());
        auto l = r.list<uint64_t>([](Reader& r) { return r.u64(); }, 8);
        EXPECT_EQ(l.error().message, "io error: unexpected end of file");
    }
    {
        Reader r(w.data());
        EXPECT_EQ(r.str().error().message, "io error: ");
    }
}

TEST(Codec, StringsAreValidatedAsUtf8) {
    struct Case {
        Bytes text;
        std::string error;  // empty: valid
    };
    // The reported length covers the lead byte and the continuation bytes that were still
    // acceptable: E2 82 41 gives 2. ED A0 gives 1, because A0 after ED would start a surrogate.
    // Input that ends inside a so far valid sequence is called incomplete instead.
    const Case cases[] = {
        {{'a', 'b'}, ""},
        {{0xC3, 0xA9}, ""},
        {{0xF0, 0x9F, 0x98, 0x80}, ""},
        {{'a', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xE0, 0x41}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xE2, 0x82, 0x41}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xF0, 0x9F, 0x98, 0x41}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'x', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
        {{0xF0}, "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        Writer w;
        // Raw bytes and strings share one length-prefixed layout, so bytes can carry invalid text
        // to the check in str.
        w.bytes(c.text);
        Reader r(w.data());
        auto s = r.str();
        if (c.error.empty()) {
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(Bytes(s->begin(), s->end()), c.text);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, "string is not valid utf8: " + c.error);
        }
    }
}

}  // namespace
}  // namespace vorn::core
