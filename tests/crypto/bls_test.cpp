/*
 * Checks the BLS12-381 scalar field, point encodings, multi-scalar multiplication, pairings and
 * the FFT domain against fixed encodings, algebraic identities or a plainer computation of the
 * same value. Scalars multiply the two generators into points, and those points feed the encoders,
 * the sums and the pairings; the domain test works on scalars alone, as polynomial coefficients.
 * Many inputs are random and change between runs, so an expectation has to hold for arbitrary
 * scalars, leaving aside coincidences of negligible probability. The tests share only constants
 * and small helpers, so they can run in any order.
 */
#include "crypto/bls/curve.h"
#include "crypto/bls/fr.h"
#include "crypto/bls/pairing.h"
#include "crypto/groth16/domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::crypto::bls {
namespace {

// Reads two digits per byte. A last unpaired digit is dropped, and std::stoi throws on a pair that
// does not start with a number, so a mistyped constant may show up as an exception or as a short
// result.
core::Bytes unhex(std::string_view s) {
    core::Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies a fixed-size encoding into core::Bytes so that it can be compared with what unhex
// returns.
template <size_t N>
core::Bytes vec(const std::array<uint8_t, N>& a) {
    return core::Bytes(a.begin(), a.end());
}

// Coordinates are big-endian and the top three bits of the first byte are flags: 0x80 compressed,
// 0x40 identity, 0x20 sort. The field prime starts with 0x1a, so a coordinate leaves those bits
// free. Here 0x97 is 0x80 over the x byte 0x17 seen in the uncompressed form below.
const std::string kG1Compressed =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
const std::string kG1Uncompressed =
    "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"
    "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1";
// A G2 coordinate is a pair of 48-byte field elements with c1 written before c0, so c0 of x starts
// at byte 48.
const std::string kG2Compressed =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";
const std::string kG2Uncompressed =
    "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"
    "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"
    "0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801";
// The base field modulus p, big-endian like the coordinates, used to build encodings that are
// exactly one past the largest legal value.
const std::string kP =
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
// r, little-endian.
const std::string kRle = "01000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed73";

// The first x (as 48 big-endian bytes) for which blst's uncompression gives `want`.
core::Bytes find_x(BLST_ERROR want, bool want_outside_subgroup) {
    // Stopping below 255 keeps the 8-bit counter from wrapping, which would make the search
    // endless.
    for (uint8_t x = 1; x < 255; ++x) {
        core::Bytes b(48, 0);
        b[47] = x;
        // Only the compressed flag is set; without it the bytes would be refused for their flags
        // and the curve equation would not be what decides.
        b[0] = 0x80;
        blst_p1_affine p;
        BLST_ERROR e = blst_p1_uncompress(&p, b.data());
        if (e != want) continue;
        // blst_p1_uncompress checks the curve equation but not the subgroup, so membership is
        // tested separately. With want_outside_subgroup true, a point that is in G1 is skipped;
        // with it false, a point that is not in G1 is skipped.
        if (want == BLST_SUCCESS && want_outside_subgroup == blst_p1_affine_in_g1(&p)) continue;
        return b;
    }
    // ADD_FAILURE does not stop the test, so the caller goes on with an empty encoding after the
    // failure is recorded.
    ADD_FAILURE() << "no such x";
    return {};
}

TEST(Fr, DecodingStrictAndReducing) {
    const core::Bytes r = unhex(kRle);
    core::Bytes r_minus_1 = r;
    // The lowest byte of r is 01 and comes first, so clearing it subtracts one without a borrow
    // and gives the largest canonical scalar.
    r_minus_1[0] = 0;
    // Strict decoding refuses r itself, while the reducing reader further down maps the same bytes
    // to zero.
    EXPECT_EQ(Fr::decode(r).error().message, kInvalidData);
    EXPECT_EQ(Fr::decode(core::Bytes(31, 0)).error().message, core::kEofError);
    ASSERT_TRUE(Fr::decode(r_minus_1));
    EXPECT_EQ(*Fr::decode(r_minus_1), -Fr::one());
    EXPECT_TRUE(Fr::from_le_bytes_reduced(r).is_zero());
    // A longer input is read from its first 32 bytes.
    core::Bytes longer = r_minus_1;
    longer.push_back(0xff);
    EXPECT_EQ(*Fr::decode(longer), -Fr::one());
    // 0x0102 is stored low byte first as 02 01, followed by 30 zero bytes to fill the 32.
    EXPECT_EQ(vec(Fr::from_u64(0x0102).to_bytes()), unhex("0201" + std::string(60, '0')));
    EXPECT_EQ(Fr::from_i64(-1), -Fr::one());
    // The magnitude of INT64_MIN is 2^63, which does not fit in int64_t; negating before widening
    // would overflow, so the minimum is checked on its own.
    EXPECT_EQ(Fr::from_i64(INT64_MIN), -Fr::from_u64(1ULL << 63));
}

TEST(Fr, Arithmetic) {
    const Fr a = Fr::random(), b = Fr::random();
    EXPECT_EQ((a + b) - b, a);
    EXPECT_EQ(a * *a.inverse(), Fr::one());
    EXPECT_FALSE(Fr::zero().inverse());
    EXPECT_EQ(a.pow(5), a * a * a * a * a);
    EXPECT_EQ(a.pow(0), Fr::one());
    std::vector<Fr> vals = {a, Fr::zero(), b};
    // Inverts in place. The zero between two invertible values must stay zero and must not spoil
    // its neighbours, as it would if it entered a shared product.
    batch_invert(vals);
    EXPECT_EQ(vals[0], *a.inverse());
    EXPECT_TRUE(vals[1].is_zero());
    EXPECT_EQ(vals[2], *b.inverse());
    // Fermat: a^(r-1) = 1.
    EXPECT_EQ(
        a.pow({0xffffffff00000000ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL}),
        Fr::one());
}

TEST(Points, GeneratorEncodings) {
    EXPECT_EQ(vec(G1Affine::generator().compress()), unhex(kG1Compressed));
    EXPECT_EQ(vec(G1Affine::generator().serialize()), unhex(kG1Uncompressed));
    EXPECT_EQ(vec(G2Affine::generator().compress()), unhex(kG2Compressed));
    EXPECT_EQ(vec(G2Affine::generator().serialize()), unhex(kG2Uncompressed));
    EXPECT_EQ(*G1Affine::decode_compressed(unhex(kG1Compressed)), G1Affine::generator());
    EXPECT_EQ(*G1Affine::decode_uncompressed(unhex(kG1Uncompressed)), G1Affine::generator());
    EXPECT_EQ(*G2Affine::decode_compressed(unhex(kG2Compressed)), G2Affine::generator());
    EXPECT_EQ(*G2Affine::decode_uncompressed(unhex(kG2Uncompressed)), G2Affine::generator());
    // The identity.
    core::Bytes inf48(48, 0), inf96(96, 0);
    inf48[0] = 0xc0;
    inf96[0] = 0x40;
    // A default-constructed point is the identity. Its compressed form carries 0x80 and 0x40,
    // hence 0xc0, and its uncompressed form only 0x40, with all other bytes zero.
    EXPECT_EQ(vec(G1Affine().compress()), inf48);
    EXPECT_EQ(vec(G1Affine().serialize()), inf96);
}

TEST(Points, RandomRoundTrips) {
    for (int i = 0; i < 4; ++i) {
        const G1Affine p = (G1::generator() * Fr::random()).affine();
        const G2Affine q = (G2::generator() * Fr::random()).affine();
        EXPECT_EQ(*G1Affine::decode_compressed(p.compress()), p);
        EXPECT_EQ(*G1Affine::decode_uncompressed(p.serialize()), p);
        EXPECT_EQ(*G2Affine::decode_compressed(q.compress()), q);
        EXPECT_EQ(*G2Affine::decode_uncompressed(q.serialize()), q);
        // The sort flag picks the other root: the negated point.
        auto flipped = p.compress();
        flipped[0] ^= 0x20;
        EXPECT_EQ(*G1Affine::decode_compressed(flipped), (-p.projective()).affine());
        // The uncompressed form ignores a set sort flag.
        auto sorted = p.serialize();
        sorted[0] |= 0x20;
        EXPECT_EQ(*G1Affine::decode_uncompressed(sorted), p);
    }
    for (const G1Affine& id : {G1Affine()}) {
        EXPECT_TRUE(G1Affine::decode_compressed(id.compress())->is_identity());
        EXPECT_TRUE(G1Affine::decode_uncompressed(id.serialize())->is_identity());
    }
    EXPECT_TRUE(G2Affine::decode_compressed(G2Affine().compress())->is_identity());
    EXPECT_TRUE(G2Affine::decode_uncompressed(G2Affine().serialize())->is_identity());
}

// Each refused input breaks one rule and keeps the others intact where it can, so that the
// expected error names the rule under test.
TEST(Points, RefusedAndLenientEncodings) {
    core::Bytes no_flag = unhex(kG1Compressed);
    no_flag[0] &= 0x7f;
    core::Bytes x_is_p = unhex(kP);
    // The first byte of p is 0x1a, so adding the flag gives 0x9a and leaves the value p unchanged.
    x_is_p[0] |= 0x80;
    core::Bytes uncompressed_flag = unhex(kG1Uncompressed);
    uncompressed_flag[0] |= 0x80;
    core::Bytes y_is_p = unhex(kG1Uncompressed);
    std::copy_n(unhex(kP).begin(), 48, y_is_p.begin() + 48);
    core::Bytes off_curve_uncompressed = unhex(kG1Uncompressed);
    // For a given x only y and p - y satisfy the equation, and flipping the lowest bit of y gives
    // neither.
    off_curve_uncompressed[95] ^= 1;
    core::Bytes g2_c0_flag = unhex(kG2Compressed);
    // The byte goes from 0x02 to 0x22, which exceeds the leading 0x1a of p.
    g2_c0_flag[48] |= 0x20;  // c0 is taken whole: now above p
    core::Bytes g2_no_flag = unhex(kG2Compressed);
    g2_no_flag[0] &= 0x7f;
    core::Bytes short_g1 = unhex(kG1Compressed);
    short_g1.pop_back();

    struct Case {
        const char* name;
        core::Bytes bytes;
        int kind;  // 0 compressed G1, 1 uncompressed G1, 2 compressed G2
        std::string_view error;
    };
    // The short inputs have a first byte with acceptable flags (0x97, 0x00 and 0x80), so it is
    // their length that yields kInvalidData, not kUnexpectedFlags.
    const std::vector<Case> cases = {
        {"0x80 clear in the compressed form", no_flag, 0, kUnexpectedFlags},
        {"x = p", x_is_p, 0, kInvalidData},
        {"x without square root", find_x(BLST_POINT_NOT_ON_CURVE, false), 0, kInvalidData},
        {"on the curve, outside the subgroup", find_x(BLST_SUCCESS, true), 0, kInvalidData},
        {"too few bytes", short_g1, 0, kInvalidData},
        {"0x80 set in the uncompressed form", uncompressed_flag, 1, kUnexpectedFlags},
        {"uncompressed y = p", y_is_p, 1, kInvalidData},
        {"uncompressed off the curve", off_curve_uncompressed, 1, kInvalidData},
        {"uncompressed too few bytes", core::Bytes(95, 0), 1, kInvalidData},
        {"G2 c0 with a flag bit", g2_c0_flag, 2, kInvalidData},
        {"G2 0x80 clear", g2_no_flag, 2, kUnexpectedFlags},
        {"G2 too few bytes", core::Bytes(95, 0x80), 2, kInvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        if (c.kind == 0) got = G1Affine::decode_compressed(c.bytes).error().message;
        if (c.kind == 1) got = G1Affine::decode_uncompressed(c.bytes).error().message;
        if (c.kind == 2) got = G2Affine::decode_compressed(c.bytes).error().message;
        EXPECT_EQ(got, c.error);
    }

    // 0x40 alone decides: the identity whatever follows.
    core::Bytes garbage(192, 0xa5);
    garbage[0] = 0xc0 | 0x25;
    EXPECT_TRUE(G1Affine::decode_compressed(garbage)->is_identity());
    EXPECT_TRUE(G2Affine::decode_compressed(garbage)->is_identity());
    garbage[0] = 0x40 | 0x3f;
    EXPECT_TRUE(G1Affine::decode_uncompressed(garbage)->is_identity());
    EXPECT_TRUE(G2Affine::decode_uncompressed(garbage)->is_identity());
    // Bytes after the point are not read.
    core::Bytes longer = unhex(kG1Compressed);
    longer.push_back(0xff);
    EXPECT_EQ(*G1Affine::decode_compressed(longer), G1Affine::generator());
}

TEST(Points, MultiScalarMultiplication) {
    // Enough points for several parallel chunks, with identities and zero scalars mixed in.
    const size_t n = 2500;
    std::vector<G1> proj(n);
    std::vector<Fr> scalars(n);
    const G1 base = G1::generator() * Fr::random();
    // acc equals (i + 1) * base on entry to step i, so the discrete logarithm of each point is
    // known and the whole sum can be checked with one multiplication.
    G1 acc = base;
    for (size_t i = 0; i < n; ++i) {
        proj[i] = (i % 97 == 5) ? G1() : acc;
        acc = acc + base;
        scalars[i] = (i % 89 == 3) ? Fr::zero() : Fr::from_u64(i * 7919 + 1);
    }
    const std::vector<G1Affine> pts = to_affine(proj);
    Fr expected_k;
    // Identity points add nothing, so their scalars are left out of the expected factor; zero
    // scalars drop out by themselves.
    for (size_t i = 0; i < n; ++i)
        if (!proj[i].is_identity()) expected_k += scalars[i] * Fr::from_u64(i + 1);
    EXPECT_EQ(msm(pts, scalars), base * expected_k);
    EXPECT_EQ(msm(std::span(pts).first(1), std::span(scalars).first(1)), base * scalars[0]);
    EXPECT_TRUE(msm(std::span<const G1Affine>(), std::span<const Fr>()).is_identity());

    std::vector<G2Affine> q = {G2Affine::generator(), G2Affine(),
                               (G2::generator() * Fr::from_u64(3)).affine()};
    std::vector<Fr> k = {Fr::from_u64(2), Fr::from_u64(9), Fr::from_u64(5)};
    // 2 * 1 + 5 * 3 = 17; the 9 falls on the identity and has no effect.
    EXPECT_EQ(msm(q, k), G2::generator() * Fr::from_u64(17));

    // Zero must give the identity, and -1 is r - 1, the largest scalar, which exercises the top of
    // the scalar range.
    const std::vector<Fr> fixed = {Fr::zero(), Fr::one(), -Fr::one(), Fr::random()};
    const auto g1s = fixed_base_mul(base, fixed);
    const auto g2s = fixed_base_mul(G2::generator(), fixed);
    for (size_t i = 0; i < fixed.size(); ++i) {
        EXPECT_EQ(g1s[i], (base * fixed[i]).affine());
        EXPECT_EQ(g2s[i], (G2::generator() * fixed[i]).affine());
    }
}

TEST(Pairing, BilinearityAndProducts) {
    const Fr a = Fr::random(), b = Fr::random();
    const G1Affine p = G1Affine::generator();
    const G2Affine q = G2Affine::generator();
    const G1Affine ap = (G1::generator() * a).affine();
    const G2Affine bq = (G2::generator() * b).affine();
    const G1Affine abp = (G1::generator() * (a * b)).affine();
    // Both sides equal e(P, Q)^(ab): the scalars can move between the arguments without changing
    // the result.
    EXPECT_EQ(pairing(ap, bq), pairing(abp, q));
    EXPECT_FALSE(pairing(ap, bq) == pairing(ap, q));
    EXPECT_FALSE(pairing(p, q).is_one());

    const G2Affine neg_q = (-G2::generator()).affine();
    const std::vector<std::pair<G1Affine, G2Affine>> cancel = {{p, neg_q}, {p, q}};
    EXPECT_TRUE(pairing_product_is_one(cancel));
    // The product is e(P, Q)^2, which cannot be one because the group has odd prime order.
    const std::vector<std::pair<G1Affine, G2Affine>> no_cancel = {{p, q}, {p, q}};
    EXPECT_FALSE(pairing_product_is_one(no_cancel));

    const std::vector<std::pair<G1Affine, G2Affine>> three = {{ap, bq}, {p, q}, {abp, neg_q}};
    // A default Gt is one, so it can start the product. Miller loop values are compared only after
    // final exponentiation; that map is multiplicative, so a single one over the product equals
    // the product of the separate pairings.
    Gt product;
    for (const auto& [x, y] : three) product *= miller_loop(x, y);
    EXPECT_EQ(final_exponentiation(product), pairing(ap, bq) * pairing(p, q) * pairing(abp, neg_q));
    // Prepared lines give the same Miller loop; the identity contributes one.
    EXPECT_EQ(final_exponentiation(miller_loop(ap, G2Prepared(bq))), pairing(ap, bq));
    EXPECT_TRUE(pairing(G1Affine(), q).is_one());
    EXPECT_TRUE(pairing(p, G2Affine()).is_one());
    EXPECT_TRUE(final_exponentiation(miller_loop(p, G2Prepared(G2Affine()))).is_one());
}

TEST(Domain, RootsAndTransforms) {
    using groth16::Domain;
    const Fr root = Domain::two_adic_root();
    Fr x = root;
    // Squaring 31 times raises the root to 2^31. Getting -1 there, and not 1, rules out every
    // smaller power-of-two order.
    for (int i = 0; i < 31; ++i) x = x.square();
    EXPECT_EQ(x, -Fr::one());  // order exactly 2^32
    // This size would need a domain of 2^33 points, more than the roots of unity in this field
    // allow.
    EXPECT_FALSE(Domain::for_size((size_t{1} << 32) + 1));

    // Sizes are rounded up to a power of two, here from 13 to 16.
    const auto d = *Domain::for_size(13);
    ASSERT_EQ(d.size(), 16u);
    std::vector<Fr> coeffs(16);
    for (auto& c : coeffs) c = Fr::random();
    std::vector<Fr> evals = coeffs;
    d.fft(evals);
    Fr w = Fr::one();
    for (size_t k = 0; k < 16; ++k) {
        Fr naive;
        // Horner's rule from the highest coefficient down. The test-then-decrement form lets the
        // unsigned index reach 0 and stop without wrapping.
        for (size_t j = 16; j-- > 0;) naive = naive * w + coeffs[j];
        // Output k is the value at omega^k, in natural order; a bit-reversed result would fail
        // here.
        EXPECT_EQ(evals[k], naive) << k;
        w *= d.omega();
    }
    d.ifft(evals);
    EXPECT_EQ(evals, coeffs);
    std::vector<Fr> coset = coeffs;
    d.coset_fft(coset);
    Fr naive;
    for (size_t j = 16; j-- > 0;) naive = naive * Domain::coset_generator() + coeffs[j];
    // The coset transform evaluates at the generator times omega^k, so its entry 0 is the value at
    // the generator itself.
    EXPECT_EQ(coset[0], naive);
    d.coset_ifft(coset);
    EXPECT_EQ(coset, coeffs);

    // Lagrange basis at τ: Σ L_k(τ) · f(ω^k) = f(τ).
    const Fr tau = Fr::random();
    const auto lag = d.lagrange_at(tau);
    std::vector<Fr> vals = coeffs;
    d.fft(vals);
    Fr at_tau, direct;
    for (size_t k = 0; k < 16; ++k) at_tau += lag[k] * vals[k];
    for (size_t j = 16; j-- > 0;) direct = direct * tau + coeffs[j];
    EXPECT_EQ(at_tau, direct);
}

}  // namespace
}  // namespace vorn::crypto::bls
