#pragma once
// Records of the token program: `TokenMint` (one per kind of token) and `TokenAccount` (one per
// holding). Both have fixed sizes; bytes after the record are ignored when decoding.
//
// TokenMint (162 bytes):
//   0    mint              32 bytes  the token's identifier; the key of the mint account
//   32   mint_authority    32 bytes  may mint, and may burn from any token account of the mint
//   64   freeze_authority  32 bytes  may freeze and thaw; 32 zero bytes: none
//   96   supply            u64       saturates at 2^64 - 1 when minting, stops at 0 when burning
//   104  decimals          u8        0 to 18, for display only
//   105  descriptor        32 bytes  stored, never read
//   137  symbol            16 bytes  UTF-8 text padded with zero bytes
//   153  is_initialized    bool
//   154  registered_slot   u64
//
// TokenAccount (121 bytes):
//   0    mint              32 bytes  `mint` of the token held
//   32   owner             32 bytes  may transfer, burn and approve
//   64   amount            u64       the balance (the CPI token transfer reads these bytes too)
//   72   delegate          32 bytes  may transfer up to `delegated_amount`; zero when none
//   104  delegated_amount  u64
//   112  frozen            bool
//   113  created_slot      u64

#include <array>
#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

inline constexpr size_t TOKEN_MINT_SIZE = 162;
inline constexpr size_t TOKEN_ACCOUNT_SIZE = 121;

struct TokenMint {
    core::Pubkey mint{};
    core::Pubkey mint_authority{};
    core::Pubkey freeze_authority{};
    uint64_t supply = 0;
    uint8_t decimals = 0;
    std::array<uint8_t, 32> descriptor{};
    std::array<uint8_t, 16> symbol{};
    bool is_initialized = false;
    uint64_t registered_slot = 0;
    bool operator==(const TokenMint&) const = default;
};

struct TokenAccount {
    core::Pubkey mint{};
    core::Pubkey owner{};
    uint64_t amount = 0;
    core::Pubkey delegate{};
    uint64_t delegated_amount = 0;
    bool frozen = false;
    uint64_t created_slot = 0;
    bool operator==(const TokenAccount&) const = default;
};

core::Bytes encode_token_mint(const TokenMint& m);
// Errors: "io error: unexpected end of file"; the bool error for `is_initialized`.
Result<TokenMint> decode_token_mint(core::ByteView data);

core::Bytes encode_token_account(const TokenAccount& a);
// Errors: "io error: unexpected end of file"; the bool error for `frozen`.
Result<TokenAccount> decode_token_account(core::ByteView data);

}  // namespace vorn::state
