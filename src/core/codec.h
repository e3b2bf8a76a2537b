#pragma once
// The binary encoding shared by the index file, segment records, snapshots, peer messages and
// program records: fixed-width little-endian integers, f64 as its IEEE bytes, bool as 0 or 1,
// strings, byte vectors and lists as a u64 count then the items, fixed arrays raw, an optional
// value as a 0/1 byte then the value, an enum as a u32 variant index then its fields.
//
// `Writer` appends to a growing buffer and cannot fail; a counting writer (`Writer::counter()`)
// keeps no bytes and only counts them, so one encoder gives both a record's bytes and its exact
// size. `Reader` reads from a borrowed span; every read checks the bytes that remain first, and no
// declared count ever reserves more memory than the remaining bytes could hold, so hostile counts
// cost nothing. Trailing bytes are left to the caller (`remaining()`).

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorn::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr std::string_view kEofError = "io error: unexpected end of file";

class Writer {
  public:
    Writer() = default;
    explicit Writer(size_t reserve) { buf_.reserve(reserve); }
    // A writer that keeps nothing: `size()` is the number of bytes the same calls would write, and
    // `data()` stays empty.
    static Writer counter() {
        Writer w;
        w.counting_ = true;
        return w;
    }

    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v) { put_le(v); }
    void u32(uint32_t v) { put_le(v); }
    void u64(uint64_t v) { put_le(v); }
    void i32(int32_t v) { put_le(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void count(size_t n) { u64(static_cast<uint64_t>(n)); }
    // Raw bytes without a count (fixed arrays).
    void raw(ByteView v) { put(v.data(), v.size()); }
    template <size_t N>
    void raw(const std::array<uint8_t, N>& v) {
        raw(ByteView(v));
    }
    // Byte vector: u64 count then the bytes.
    void bytes(ByteView v) {
        count(v.size());
        raw(v);
    }
    void str(std::string_view s) {
        count(s.size());
        put(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    template <class T, class F>
    void list(const std::vector<T>& items, F&& each) {
        count(items.size());
        for (const auto& it : items) each(*this, it);
    }

    size_t size() const { return counting_ ? counted_ : buf_.size(); }
    const Bytes& data() const { return buf_; }
    Bytes take() { return std::move(buf_); }

  private:
    void put(const uint8_t* p, size_t n) {
        if (counting_)
            counted_ += n;
        else
            buf_.insert(buf_.end(), p, p + n);
    }
    template <class U>
    void put_le(U v) {
        uint8_t le[sizeof(U)];
        for (size_t i = 0; i < sizeof(U); ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
        put(le, sizeof le);
    }
    Bytes buf_;
    bool counting_ = false;
    size_t counted_ = 0;
};

class Reader {
  public:
    explicit Reader(ByteView data) : data_(data) {}

    Result<uint8_t> u8();
    Result<uint16_t> u16();
    Result<uint32_t> u32();
    Result<uint64_t> u64();
    Result<int32_t> i32();
    Result<int64_t> i64();
    Result<double> f64();
    // "invalid u8 while decoding bool, expected 0 or 1, found {}"
    Result<bool> boolean();
    // Presence byte of an optional value: "tag for enum is not valid, found {}"
    Result<bool> option_tag();
    // Enum variant index below `n`; otherwise "invalid value: integer `{i}`, expected {expected}".
    Result<uint32_t> variant(uint32_t n, std::string_view expected);
    // A u64 count of items that each take at least `min_item_size` bytes; a count the remaining
    // bytes cannot hold fails as end of input.
    Result<uint64_t> count(size_t min_item_size = 1);
    Result<Bytes> bytes();
    Result<std::string> str();
    Status raw(std::span<uint8_t> out);
    template <size_t N>
    Result<std::array<uint8_t, N>> array() {
        std::array<uint8_t, N> out{};
        VORN_CHECK(raw(out));
        return out;
    }
    // A list: u64 count, then `each(reader)` per item; memory is reserved for at most as many
    // items as the remaining bytes could hold.
    template <class T, class F>
    Result<std::vector<T>> list(F&& each, size_t min_item_size = 1) {
        uint64_t n = VORN_TRY(u64());
        std::vector<T> out;
        size_t cap = remaining() / (min_item_size ? min_item_size : 1);
        out.reserve(static_cast<size_t>(n < cap ? n : cap));
        for (uint64_t i = 0; i < n; ++i) {
            auto item = each(*this);
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    }

    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ == data_.size(); }

  private:
    template <class U>
    Result<U> get_le() {
        if (remaining() < sizeof(U)) return fail(std::string(kEofError));
        U v = 0;
        for (size_t i = 0; i < sizeof(U); ++i)
            v |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
        pos_ += sizeof(U);
        return v;
    }
    ByteView data_;
    size_t pos_ = 0;
};

// UTF-8 validation with the error description of the decoders: empty when valid, otherwise
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error(std::string_view s);

}  // namespace vorn::core
