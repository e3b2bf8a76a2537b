/*
 * Reads an instruction's data front to back, with the bounds test for integers, raw bytes and
 * skips held in take, which moves the cursor only when it succeeds. A failed read therefore leaves
 * the position as it was.
 */
#include "vm/programs/instruction_data.h"

namespace vorn::vm::programs {

Status InstructionData::require(uint64_t total) const {
    if (total > data_.size()) return fail(truncated_);
    return {};
}

Result<core::ByteView> InstructionData::take(uint64_t n) {
    // Compares with what is left instead of adding n to pos_, a sum that could wrap for a huge n.
    if (n > remaining()) return fail(truncated_);
    core::ByteView out = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
}

template <class U>
Result<U> InstructionData::le() {
    const core::ByteView b = VORN_TRY(take(sizeof(U)));
    U v = 0;
    // The first byte is the lowest: 0x2C then 0x01 read as u16 give 0x2C | 0x0100, which is 300.
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
    return v;
}

Result<uint8_t> InstructionData::u8() {
    return le<uint8_t>();
}
Result<uint16_t> InstructionData::u16() {
    return le<uint16_t>();
}
Result<uint32_t> InstructionData::u32() {
    return le<uint32_t>();
}
Result<uint64_t> InstructionData::u64() {
    return le<uint64_t>();
}
Result<int64_t> InstructionData::i64() {
    return static_cast<int64_t>(VORN_TRY(le<uint64_t>()));
}

Result<core::Pubkey> InstructionData::key() {
    const core::ByteView b = VORN_TRY(take(32));
    core::Pubkey k;
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

Result<std::vector<core::Pubkey>> InstructionData::keys(uint64_t n) {
    // Divides rather than computing n * 32, which could wrap. With 70 bytes left, 2 keys fit and n
    // = 3 fails.
    if (n > remaining() / 32) return fail(truncated_);
    std::vector<core::Pubkey> out(static_cast<size_t>(n));
    for (auto& k : out) k = VORN_TRY(key());
    return out;
}

Result<core::ByteView> InstructionData::bytes(uint64_t n) {
    return take(n);
}

core::ByteView InstructionData::rest() {
    core::ByteView out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
}

Status InstructionData::skip(uint64_t n) {
    VORN_CHECK(take(n));
    return {};
}

Status InstructionData::seek(uint64_t offset) {
    if (offset > data_.size()) return fail(truncated_);
    pos_ = static_cast<size_t>(offset);
    return {};
}

}  // namespace vorn::vm::programs
