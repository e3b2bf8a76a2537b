#pragma once
// The on-disk form of one account version: a 105-byte header, the data, and zero padding up to
// the record's stride (a multiple of 8). Every record carries a checksum over its header (less
// the checksum field) and its data.
//
//   offset size field
//   0      8    lamports      u64 LE
//   8      8    data_len      u64 LE
//   16     32   owner
//   48     1    executable    0 or 1 (anything else makes the header invalid)
//   49     8    rent_epoch    u64 LE
//   57     32   pubkey
//   89     8    nonce         u64 LE
//   97     8    checksum      u64 LE, record_checksum of the record

#include <array>
#include <cstdint>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"

namespace vorn::core::ledger {

inline constexpr size_t RECORD_HEADER_SIZE = 105;
inline constexpr size_t kPubkeyOffset = 57;
inline constexpr size_t kChecksumOffset = 97;
inline constexpr uint64_t SEGMENT_INITIAL_SIZE = 1024 * 1024;
inline constexpr uint64_t SEGMENT_ROLL_SIZE = 10 * 1024 * 1024;

struct AccountHeader {
    uint64_t lamports = 0;
    uint64_t data_len = 0;
    Pubkey owner{};
    bool executable = false;
    uint64_t rent_epoch = 0;
    Pubkey pubkey{};
    uint64_t nonce = 0;
    uint64_t checksum = 0;
    bool operator==(const AccountHeader&) const = default;
};

using HeaderBytes = std::array<uint8_t, RECORD_HEADER_SIZE>;

HeaderBytes encode_account_header(const AccountHeader& h);
// Reads the first 105 bytes; fails with the codec's error on short input or an executable byte
// other than 0 or 1.
Result<AccountHeader> decode_account_header(ByteView bytes);

// The header of `account` stored under `key`, with checksum 0.
AccountHeader header_for(const Pubkey& key, const Account& account);
// The account a record holds: the header's fields and the data bytes.
Account account_from_record(const AccountHeader& h, ByteView data);

// 105 + data_len rounded up to a multiple of 8, i.e. (data_len & ~7) + 112. Saturates at
// UINT64_MAX for a length that cannot be stored.
uint64_t record_stride(uint64_t data_len);

// h = 0x123456789ABCDEF0; for every byte of the first 97 header bytes, then every data byte:
// h = rotl(h, 5) + byte (mod 2^64).
uint64_t record_checksum(ByteView header_first_97, ByteView data);

// Decodes one record read from a file (at least header + data bytes) whose header must name
// `expected`. Errors: "Slice too small for header", the header decoder's error,
// "Pubkey mismatch: expected {}, got {}" (decimal byte lists), "Slice too small for data",
// "Checksum mismatch".
Result<Account> parse_account_record(ByteView bytes, const Pubkey& expected);

// Writes one complete record (header with its checksum, data, zero padding) into `out`, which
// holds at least record_stride(account.data.size()) bytes.
void write_account_record(uint8_t* out, const Pubkey& key, const Account& account);

// "[1, 2, 3, ...]": every byte in decimal.
std::string decimal_byte_list(ByteView bytes);

}  // namespace vorn::core::ledger
