#pragma once
// EVM signatures: recovery of the signer's 20-byte EVM address from a 65-byte secp256k1 signature
// over a 32-byte digest, on libsecp256k1's recovery module.
//
// A signature is r (32 bytes, big-endian) ‖ s (32 bytes, big-endian) ‖ v (one byte). The digest is
// taken as the signed hash itself: no message prefix, no further hashing. The two-bit recovery id
// (bit 0: the nonce point's y is odd; bit 1: its x is r + n) comes from v:
//   v below 27        v mod 4
//   v 27 to 34        (v - 27) mod 4        (27 and 28 are the usual values)
//   v 35 and above    (v - 35) mod 2        (the chain-id form: 35 + 2·chain_id + parity)
// r and s must lie in 1 … n - 1 (n the group order). An s above n / 2 is replaced by n - s with
// bit 0 flipped, so a signature and its high-s twin recover the same key.
//
// The address is the last 20 bytes of the Keccak-256 hash of the 64-byte public key x ‖ y.
// Every failure (r or s out of range, no point for r, no key recoverable) is the one error
// "signature error". Pure and thread-safe.

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/hash.h"

namespace vorn::crypto {

using EvmAddress = std::array<uint8_t, 20>;
inline constexpr size_t EVM_SIGNATURE_SIZE = 65;

// The recovery id that `v` stands for (before the high-s flip).
uint8_t evm_recovery_id(uint8_t v);

// The address of an uncompressed public key given as x ‖ y (32 big-endian bytes each).
EvmAddress evm_address(std::span<const uint8_t, 64> public_key);

// The address that signed `digest` with `signature`, or "signature error".
Result<EvmAddress> evm_ecrecover(std::span<const uint8_t, EVM_SIGNATURE_SIZE> signature,
                                 const core::Hash32& digest);

}  // namespace vorn::crypto
