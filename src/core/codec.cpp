/*
 * Decodes the little-endian encoding from the reader's borrowed span and checks text as UTF-8.
 * Integer reads test the remaining bytes before touching the span, and a short one leaves the
 * position where it was. Composite reads are built on these and hand on the first error, so a
 * failure in a later step leaves the position past the parts already consumed.
 */
#include "core/codec.h"

#include <fmt/format.h>
#include <bit>

namespace vorn::core {

// Keeps the exact bit pattern, so -0.0 and NaN payloads survive a round trip; 1.0 becomes six zero
// bytes, then F0 3F.
void Writer::f64(double v) {
    u64(std::bit_cast<uint64_t>(v));
}

Result<uint8_t> Reader::u8() {
    if (remaining() < 1) return fail(std::string(kEofError));
    return data_[pos_++];
}
Result<uint16_t> Reader::u16() {
    return get_le<uint16_t>();
}
Result<uint32_t> Reader::u32() {
    return get_le<uint32_t>();
}
Result<uint64_t> Reader::u64() {
    return get_le<uint64_t>();
}
Result<int32_t> Reader::i32() {
    auto v = VORN_TRY(get_le<uint32_t>());
    // The two's complement pattern is reinterpreted: FF FF FF FF reads as -1.
    return static_cast<int32_t>(v);
}
Result<int64_t> Reader::i64() {
    auto v = VORN_TRY(get_le<uint64_t>());
    return static_cast<int64_t>(v);
}
Result<double> Reader::f64() {
    auto v = VORN_TRY(get_le<uint64_t>());
    return std::bit_cast<double>(v);
}

Result<bool> Reader::boolean() {
    auto b = VORN_TRY(u8());
    // Other values are refused rather than taken as true, so each bool has a single encoding.
    if (b > 1) return fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
    return b == 1;
}

Result<bool> Reader::option_tag() {
    auto b = VORN_TRY(u8());
    if (b > 1) return fail(fmt::format("tag for enum is not valid, found {}", b));
    return b == 1;
}

Result<uint32_t> Reader::variant(uint32_t n, std::string_view expected) {
    auto v = VORN_TRY(u32());
    if (v >= n) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return v;
}

Result<uint64_t> Reader::count(size_t min_item_size) {
    auto n = VORN_TRY(u64());
    size_t per = min_item_size ? min_item_size : 1;
    // Dividing the remaining bytes avoids the overflow that n * per could hit. With 20 bytes left
    // and 8-byte items, 20 / 8 = 2, so a count of 3 fails.
    if (n > remaining() / per) return fail(std::string(kEofError));
    return n;
}

Result<Bytes> Reader::bytes() {
    auto n = VORN_TRY(count(1));
    // count(1) has already bounded n by the remaining bytes, so both iterators stay inside the
    // span.
    Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

Result<std::string> Reader::str() {
    auto n = VORN_TRY(u64());
    // A string is read whole: a short source fails with an empty cause.
    if (n > remaining()) return fail("io error: ");
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<size_t>(n));
    pos_ += n;
    // Runs after the position has moved, so invalid text still counts as consumed.
    auto bad = utf8_error(out);
    if (!bad.empty()) return fail("string is not valid utf8: " + bad);
    return out;
}

Status Reader::raw(std::span<uint8_t> out) {
    if (remaining() < out.size()) return fail(std::string(kEofError));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
}

std::string utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    // i is captured by reference and moves only past complete sequences, so both messages give the
    // index where the bad sequence starts.
    auto invalid = [&](size_t len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t first = p[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF; they get
        // width 0, as do stray continuation bytes.
        size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                       : first >= 0xE0 && first <= 0xEF ? 3
                       : first >= 0xF0 && first <= 0xF4 ? 4
                                                        : 0;
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        uint8_t second = p[i + 1];
        bool ok2;
        if (width == 2) {
            ok2 = cont(second);
        } else if (width == 3) {
            // E0 needs A0 or more to exclude overlong forms; ED stops at 9F to exclude the
            // surrogates U+D800 to U+DFFF.
            ok2 = first == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                  : first == 0xED ? (second >= 0x80 && second <= 0x9F)
                                  : cont(second);
        } else {
            // F0 needs 90 or more, again against overlong forms, and F4 stops at 8F, which ends
            // the range at U+10FFFF.
            ok2 = first == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                  : first == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                  : cont(second);
        }
        if (!ok2) return invalid(1);
        if (width >= 3) {
            // Input ending in E2 82 is incomplete, while E2 82 41 is an invalid sequence of 2
            // bytes.
            if (i + 2 >= n) return incomplete();
            if (!cont(p[i + 2])) return invalid(2);
        }
        if (width == 4) {
            if (i + 3 >= n) return incomplete();
            if (!cont(p[i + 3])) return invalid(3);
        }
        i += width;
    }
    return {};
}

}  // namespace vorn::core
