/*
 * Checks Feldman share verification, recovery of the secret by interpolation at zero, the key
 * hashed from a scalar, and the byte layout of serialized shares. Random coefficients are
 * committed to as compressed G1 points and evaluated at participant indices to make shares; the
 * verifier sees only shares and commitments, while interpolation works on the evaluations
 * directly. Failures come in two kinds that callers must tell apart: a well-formed share that does
 * not match gives false, and malformed input gives an error.
 */
#include "crypto/dkg.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "crypto/bls/curve.h"

namespace vorn::crypto {
namespace {

using bls::Fr;
using bls::G1;

core::Bytes bytes_of(const Fr& f) {
    const auto b = f.to_bytes();
    return core::Bytes(b.begin(), b.end());
}

core::Bytes commit(const Fr& a) {
    const auto c = (G1::generator() * a).affine().compress();
    return core::Bytes(c.begin(), c.end());
}

// Horner's rule with the constant term, the secret, at index 0. For three coefficients and x = 2
// it computes (a2 * 2 + a1) * 2 + a0; an empty list gives zero.
Fr eval(const std::vector<Fr>& coeffs, uint64_t x) {
    Fr acc;
    for (size_t j = coeffs.size(); j-- > 0;) acc = acc * Fr::from_u64(x) + coeffs[j];
    return acc;
}

// The scalar field order r, little-endian. It contains zero bytes, so its length must be given
// explicitly: reading it as a C string would stop after the first byte.
const char* kR =
    "\x01\x00\x00\x00\xff\xff\xff\xff\xfe\x5b\xfe\xff\x02\xa4\xbd\x53\x05\xd8\xa1\x09\x08\xd8\x39\x33\x48\x7d"
    "\x9d\x29\x53\xa7\xed\x73";

TEST(Feldman, SharesOfAPolynomialVerify) {
    const std::vector<Fr> coeffs = {Fr::random(), Fr::random(), Fr::random()};
    std::vector<core::Bytes> commitments;
    for (const Fr& a : coeffs) commitments.push_back(commit(a));
    // Indices start at 1 because the value at 0 is the secret itself. Five shares against a
    // threshold of three show that more than the minimum also verify.
    for (uint32_t idx = 1; idx <= 5; ++idx) {
        core::DkgShare share{9, idx, bytes_of(eval(coeffs, idx))};
        EXPECT_TRUE(*verify_feldman_share(share, commitments)) << idx;
        // Adding one keeps the share a canonical scalar, so the mismatch is reported as false and
        // not as a decoding error.
        share.share = bytes_of(eval(coeffs, idx) + Fr::one());
        EXPECT_FALSE(*verify_feldman_share(share, commitments)) << idx;
    }
    // Any three shares give the secret back.
    const std::vector<std::pair<uint64_t, Fr>> pts = {
        {2, eval(coeffs, 2)}, {5, eval(coeffs, 5)}, {4, eval(coeffs, 4)}};
    EXPECT_EQ(*lagrange_interpolate_at_zero(pts), coeffs[0]);
}

TEST(Feldman, EdgeCases) {
    const Fr a0 = Fr::random();
    core::Bytes r_bytes(kR, kR + 32);
    core::Bytes identity(48, 0);
    identity[0] = 0xc0;
    core::Bytes identity_garbage(48, 0x5a);
    // 0xdf keeps the compressed and identity flags and fills the remaining value bits; the bytes
    // after it are noise too, yet it must still decode as the identity.
    identity_garbage[0] = 0xc0 | 0x1f;
    core::Bytes no_flag = commit(a0);
    no_flag[0] &= 0x7f;
    core::Bytes long_share = bytes_of(a0);
    long_share.push_back(0xee);

    struct Case {
        const char* name;
        uint32_t idx;
        core::Bytes share;
        std::vector<core::Bytes> commitments;
        std::optional<bool> result;  // none: error
        std::string error;
    };
    // With one commitment the polynomial is constant, so the same share fits index 77 or 3. Index
    // 0 with an empty list breaks two rules and fixes which error wins. The unflagged commitment
    // comes second, after a good one, to show that later entries are decoded too, and the 47 bytes
    // of 0xc0 have valid flags, so only their length is at fault.
    const std::vector<Case> cases = {
        {"single commitment, any index", 77, bytes_of(a0), {commit(a0)}, true, ""},
        {"33-byte share read from its first 32", 3, long_share, {commit(a0)}, true, ""},
        {"mismatch is false", 3, bytes_of(a0 + Fr::one()), {commit(a0)}, false, ""},
        {"zero share against identity commitments",
         4,
         core::Bytes(32, 0),
         {identity, identity_garbage},
         true,
         ""},
        {"share equal to r", 1, r_bytes, {commit(a0)}, std::nullopt, std::string(bls::kInvalidData)},
        {"share of 31 bytes",
         1,
         core::Bytes(31, 0),
         {commit(a0)},
         std::nullopt,
         std::string(core::kEofError)},
        {"index 0 before the empty list",
         0,
         bytes_of(a0),
         {},
         std::nullopt,
         "recipient_idx must be >= 1 (index 0 is the secret constant term)"},
        {"empty list",
         1,
         bytes_of(a0),
         {},
         std::nullopt,
         "Commitments must not be empty (threshold must be >= 1)"},
        {"commitment without the compressed flag",
         1,
         bytes_of(a0),
         {commit(a0), no_flag},
         std::nullopt,
         std::string(bls::kUnexpectedFlags)},
        {"commitment of 47 bytes",
         1,
         bytes_of(a0),
         {core::Bytes(47, 0xc0)},
         std::nullopt,
         std::string(bls::kInvalidData)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = verify_feldman_share(core::DkgShare{1, c.idx, c.share}, c.commitments);
        if (c.result) {
            // ASSERT stops before the result is dereferenced when verification returned an error.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.result);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(Lagrange, EdgeCases) {
    const Fr y1 = Fr::random(), y2 = Fr::random();
    const std::vector<std::pair<uint64_t, Fr>> two = {{1, y1}, {2, y2}};
    // At zero the weights for x = 1 and x = 2 are (0 - 2) / (1 - 2) = 2 and (0 - 1) / (2 - 1) =
    // -1, giving 2 * y1 - y2.
    EXPECT_EQ(*lagrange_interpolate_at_zero(two), y1 + y1 - y2);
    const std::vector<std::pair<uint64_t, Fr>> one = {{9, y2}};
    EXPECT_EQ(*lagrange_interpolate_at_zero(one), y2);
    // The repeated index 3 is not adjacent and carries different values, so it must be found by
    // index alone. Interpolating would otherwise divide by 3 - 3 = 0.
    const std::vector<std::pair<uint64_t, Fr>> dup = {{3, y1}, {5, y2}, {3, y2}};
    EXPECT_EQ(lagrange_interpolate_at_zero(dup).error().message,
              "Duplicate share index 3 — Lagrange interpolation requires distinct x-coordinates");
    // x = 0 is an ordinary point: its basis polynomial at zero is one, the others vanish.
    const std::vector<std::pair<uint64_t, Fr>> with_zero = {{0, y1}, {UINT64_MAX, y2}};
    EXPECT_EQ(*lagrange_interpolate_at_zero(with_zero), y1);
}

TEST(EpochKey, HashOfCanonicalBytes) {
    const auto zero = *fr_to_aes_key(Fr::zero());
    EXPECT_EQ(zero, core::sha256(core::Bytes(32, 0)));
    // The digest is written out so that the key is pinned to fixed bytes, independently of
    // core::sha256.
    const core::Hash32 known = {0x66, 0x68, 0x7a, 0xad, 0xf8, 0x62, 0xbd, 0x77, 0x6c, 0x8f, 0xc1,
                                0x8b, 0x8e, 0x9f, 0x8e, 0x20, 0x08, 0x97, 0x14, 0x85, 0x6e, 0xe2,
                                0x33, 0xb3, 0x90, 0x2a, 0x59, 0x1d, 0x0d, 0x5f, 0x29, 0x25};
    EXPECT_EQ(zero, known);
    const Fr x = Fr::random();
    EXPECT_EQ(*fr_to_aes_key(x), core::sha256(bytes_of(x)));
}

TEST(DkgShares, Serialization) {
    // An empty list is still written as its 64-bit count of zero.
    EXPECT_EQ(serialize_dkg_shares({}), core::Bytes(8, 0));
    const std::vector<core::DkgShare> shares = {{0x01020304, 7, core::Bytes(32, 0xab)}, {1, 2, {}}};
    const core::Bytes one = serialize_dkg_shares({shares[0]});
    // 8 bytes of count, 4 and 4 for the two integers, 8 for the share length and 32 for the share
    // make 56.
    EXPECT_EQ(one.size(), 56u);
    const core::Bytes both = serialize_dkg_shares(shares);
    // Integers are little-endian, so 0x01020304 appears as 4, 3, 2, 1. The count is written once
    // at the front, not before each share.
    core::Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 7, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), 32, 0xab);
    // The second share has no bytes, so its record ends with a zero length and takes 16 bytes.
    const core::Bytes tail = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(both, expected);
}

}  // namespace
}  // namespace vorn::crypto
