/*
 * Checks and combines shares of a secret polynomial over the BLS12-381 scalar field. A share is
 * tested against public commitments in G1, distinct points are interpolated back to the constant
 * term, and that scalar is hashed into a key.
 */
#include "crypto/dkg.h"

#include <fmt/format.h>
#include <unordered_set>

#include "core/hash.h"
#include "crypto/bls/curve.h"

namespace vorn::crypto {

using bls::Fr;
using bls::G1;
using bls::G1Affine;

Result<bool> verify_feldman_share(const core::DkgShare& share, const std::vector<core::Bytes>& commitments) {
    if (share.recipient_idx == 0)
        return fail("recipient_idx must be >= 1 (index 0 is the secret constant term)");
    if (commitments.empty()) return fail("Commitments must not be empty (threshold must be >= 1)");
    const Fr s = VORN_TRY(Fr::decode(share.share));
    const G1 left = G1::generator() * s;

    const Fr x = Fr::from_u64(share.recipient_idx);
    // power runs through x^0, x^1, x^2, so for recipient 2 three commitments are weighted 1, 2 and
    // 4.
    Fr power = Fr::one();
    G1 right;
    for (const core::Bytes& c : commitments) {
        const G1Affine point = VORN_TRY(G1Affine::decode_compressed(c));
        right += point.projective() * power;
        power *= x;
    }
    return left == right;
}

// Each y is weighted by the product of xj / (xj - xi) over the other points. For x values 1 and 2
// the weights are 2 and -1, giving 2·y1 - y2. An empty list yields zero.
Result<Fr> lagrange_interpolate_at_zero(std::span<const std::pair<uint64_t, Fr>> points) {
    std::unordered_set<uint64_t> seen;
    seen.reserve(points.size());
    for (const auto& [x, y] : points) {
        if (!seen.insert(x).second)
            return fail(fmt::format(
                "Duplicate share index {} — Lagrange interpolation requires distinct x-coordinates", x));
    }
    Fr sum;
    for (size_t i = 0; i < points.size(); ++i) {
        const Fr xi = Fr::from_u64(points[i].first);
        Fr num = Fr::one();
        Fr den = Fr::one();
        for (size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            const Fr xj = Fr::from_u64(points[j].first);
            num *= xj;
            den *= xj - xi;
        }
        // Distinct 64-bit indices stay distinct modulo r, so the duplicate check above keeps den
        // non-zero.
        const auto inv = den.inverse();
        if (!inv) return fail("Division by zero in Lagrange interpolation (duplicate share indices?)");
        sum += points[i].second * num * *inv;
    }
    return sum;
}

Result<std::array<uint8_t, 32>> fr_to_aes_key(const Fr& secret) {
    const auto bytes = secret.to_bytes();
    return core::sha256(bytes);
}

core::Bytes serialize_dkg_shares(const std::vector<core::DkgShare>& shares) {
    // 8 bytes of count, then 16 of fixed fields per share: one 32-byte share makes 56.
    size_t size = 8;
    for (const auto& s : shares) size += 16 + s.share.size();
    core::Writer w(size);
    w.list(shares, [](core::Writer& w, const core::DkgShare& s) { core::encode(w, s); });
    return w.take();
}

}  // namespace vorn::crypto
