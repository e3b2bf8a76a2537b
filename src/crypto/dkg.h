#pragma once
// Threshold-key helpers of the per-epoch key generation: the Feldman check of one dealer's share,
// Lagrange interpolation of the secret at zero, the epoch key derived from it, and the encoding of
// a share list (the dealer's signed bytes). All are pure functions.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"
#include "crypto/bls/fr.h"

namespace vorn::crypto {

// Whether share · G = Σ_j C_j · x^j with x = recipient_idx, G the generator of G1 and C_j the
// decoded commitments. Errors (in this order): recipient_idx 0, an empty commitment list, an
// undecodable share scalar (strict decoding of its first 32 bytes), the first undecodable
// commitment (compressed G1, first 48 bytes). A mismatch is `false`, not an error.
Result<bool> verify_feldman_share(const core::DkgShare& share, const std::vector<core::Bytes>& commitments);

// f(0) of the lowest-degree polynomial through the points (x, y). Duplicate x values are
// reported before any arithmetic.
Result<bls::Fr> lagrange_interpolate_at_zero(std::span<const std::pair<uint64_t, bls::Fr>> points);

// The epoch key: SHA-256 of the scalar's canonical 32 bytes little-endian.
Result<std::array<uint8_t, 32>> fr_to_aes_key(const bls::Fr& secret);

// u64 count, then per share u32 dealer_idx, u32 recipient_idx, u64 length and the share bytes.
core::Bytes serialize_dkg_shares(const std::vector<core::DkgShare>& shares);

}  // namespace vorn::crypto
