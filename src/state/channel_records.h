#pragma once
// The record of the accounting-channel program: `AccountingChannel`, the data of a channel account.
// Fixed size; bytes after the record are ignored when decoding.
//
// AccountingChannel (177 bytes):
//   0    channel_id   32 bytes  chosen by the opener; log lines name the channel by it
//   32   party_a      32 bytes
//   64   party_b      32 bytes  never equal to party_a
//   96   channel_ref  32 bytes  supplied by the opener, stored, never read
//   128  margin_a     u64       lamports locked by party A
//   136  margin_b     u64       lamports locked by party B
//   144  net          i64       running balance: > 0 A owes B, < 0 B owes A; within [-margin_b, margin_a]
//   152  last_seq     u64       sequence number of the last committed entry; 0 at opening
//   160  expiry_slot  u64       last slot that accepts entries; forced settlement only after it
//   168  status       u8        0 open, 1 settled (taken as stored)
//   169  opened_slot  u64

#include <array>
#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

inline constexpr size_t ACCOUNTING_CHANNEL_SIZE = 177;
inline constexpr uint8_t CHANNEL_OPEN = 0;
inline constexpr uint8_t CHANNEL_SETTLED = 1;

struct AccountingChannel {
    std::array<uint8_t, 32> channel_id{};
    core::Pubkey party_a{};
    core::Pubkey party_b{};
    std::array<uint8_t, 32> channel_ref{};
    uint64_t margin_a = 0;
    uint64_t margin_b = 0;
    int64_t net = 0;
    uint64_t last_seq = 0;
    uint64_t expiry_slot = 0;
    uint8_t status = CHANNEL_OPEN;
    uint64_t opened_slot = 0;
    bool operator==(const AccountingChannel&) const = default;
};

core::Bytes encode_accounting_channel(const AccountingChannel& c);
// Errors: "io error: unexpected end of file".
Result<AccountingChannel> decode_accounting_channel(core::ByteView data);

}  // namespace vorn::state
