#pragma once
// A checked cursor over an instruction's data.
//
// Every read can fail, and a failed read returns the truncation text that the handler gave when it
// made the cursor ("MintVusd: ix.data too short"), so a handler reads its layout with VORN_TRY and
// never indexes past the data, whatever lengths and counts the data declare:
//
//     InstructionData d(ix.data, "RegisterAgent: ix.data too short");
//     VORN_CHECK(d.skip(1));                        // the tag
//     const uint64_t limit = VORN_TRY(d.u64());
//     const uint32_t n = VORN_TRY(d.u32());
//     auto ids = VORN_TRY(d.bytes(32 * uint64_t{n}));   // lengths are u64: 32 × u32 cannot wrap
//
// `require(n)` checks the whole length up front (the length check that conventionally follows the
// account-count check); reads start at byte 0, the tag, unless `skip` or `seek` moves the cursor.
// Integers are little-endian. The cursor borrows the data: it must not outlive them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::vm::programs {

class InstructionData {
  public:
    InstructionData(core::ByteView data, std::string truncated_text)
        : data_(data), truncated_(std::move(truncated_text)) {}

    // At least `total` bytes in all (counted from byte 0, the tag).
    Status require(uint64_t total) const;

    Result<uint8_t> u8();
    Result<uint16_t> u16();
    Result<uint32_t> u32();
    Result<uint64_t> u64();
    Result<int64_t> i64();
    // 32 raw bytes: a key, a hash or an id.
    Result<core::Pubkey> key();
    // The next `n` keys of 32 bytes; fails before it allocates when they are not all there.
    Result<std::vector<core::Pubkey>> keys(uint64_t n);
    // The next `n` bytes, borrowed.
    Result<core::ByteView> bytes(uint64_t n);
    // Everything after the cursor (possibly nothing); the cursor moves to the end.
    core::ByteView rest();
    Status skip(uint64_t n);
    // Moves the cursor to absolute offset `offset` (at most the data's length).
    Status seek(uint64_t offset);

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    size_t size() const { return data_.size(); }

  private:
    Result<core::ByteView> take(uint64_t n);
    template <class U>
    Result<U> le();

    core::ByteView data_;
    size_t pos_ = 0;
    std::string truncated_;
};

}  // namespace vorn::vm::programs
