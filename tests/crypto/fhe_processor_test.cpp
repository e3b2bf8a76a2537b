/*
 * Checks the arithmetic, key switching and byte format of LWE ciphertexts on values that can be
 * worked out by hand. The helpers fill vectors and keys with one repeated value, so a sum over 512
 * key entries becomes a single product. Operations return a ciphertext or an error, and the cases
 * sit on both sides of the limits for 64-bit overflow, 32-bit noise and key length.
 */
#include "crypto/fhe/processor.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::crypto::fhe {
namespace {

constexpr int64_t M = LWE_MODULUS;

LweCiphertext ct(std::vector<int64_t> a, int64_t b, uint32_t noise = 0) {
    return LweCiphertext{std::move(a), b, noise};
}
LweCiphertext full(int64_t v, int64_t b = 0, uint32_t noise = 0) {
    return ct(std::vector<int64_t>(LWE_N, v), b, noise);
}
std::vector<LweCiphertext> key_of(size_t n, int64_t v) {
    return std::vector<LweCiphertext>(n, full(v, v));
}

TEST(LweScalarMul, ShapeMaskingAndNoise) {
    // The noise grows by the low 32 bits of |scalar|, here 7 + 1 = 8. The product −5 is masked
    // into [0, M), and the three coefficients are padded with zeros to LWE_N.
    auto r = lwe_scalar_mul(ct({5, 1, 2}, 0, 7), -1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->a.size(), LWE_N);
    EXPECT_EQ(r->a[0], M - 5);
    EXPECT_EQ(r->a[3], 0);
    EXPECT_EQ(r->b, 0);
    EXPECT_EQ(r->noise, 8u);
    EXPECT_EQ(lwe_scalar_mul(ct(std::vector<int64_t>(600, 1), 0), 2)->a.size(), LWE_N);

    const int64_t kMin = std::numeric_limits<int64_t>::min();
    auto ok = lwe_scalar_mul(ct({0, 1}, 1, 9), kMin);  // 1 × MIN fits; |MIN| has low 32 bits 0
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->noise, 9u);
    EXPECT_FALSE(lwe_scalar_mul(ct({2}, 0), kMin));
    EXPECT_FALSE(lwe_scalar_mul(ct({}, 2), kMin));
    EXPECT_FALSE(lwe_scalar_mul(ct({}, 0, UINT32_MAX), 1));
}

TEST(LweAdd, SignedRemainderShortInputsAndNoise) {
    // Unlike the masking in lwe_scalar_mul, the remainder keeps its sign: 1 + M + 5 gives 6, but 1
    // − (M + 5) = −M − 4 gives −4.
    auto r = lwe_add(full(1), ct({-5, M + 5, -(M + 5)}, -5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->a[0], -4);
    EXPECT_EQ(r->a[1], 6);
    EXPECT_EQ(r->a[2], -4);
    EXPECT_EQ(r->a[3], 0);  // past the shorter input
    EXPECT_EQ(r->b, -5);
    EXPECT_EQ(lwe_add(ct({}, 0, UINT32_MAX - 1), ct({}, 0, 0))->noise, UINT32_MAX);
    EXPECT_FALSE(lwe_add(ct({}, 0, UINT32_MAX), ct({}, 0, 0)));
    EXPECT_FALSE(lwe_add(ct({std::numeric_limits<int64_t>::max()}, 0), ct({1}, 0)));
}

TEST(LweMul, KeyLengthNoiseAndOverflow) {
    FheEvaluationKey k511{key_of(511, 1)}, k512{key_of(512, 1)}, k513{key_of(513, 1)};
    EXPECT_EQ(lwe_mul(full(1), full(1), k511).error().message,
              "FheEvaluationKey must have exactly LWE_N rlk_bits");
    EXPECT_EQ(lwe_mul(full(1), full(1), k513).error().message,
              "FheEvaluationKey must have exactly LWE_N rlk_bits");
    // The noise is the sum of both inputs plus 512: 4294966000 + 783 + 512 is exactly UINT32_MAX,
    // so one more unit fails. Zero coefficients leave only 3 × 5 in the body.
    auto ok = lwe_mul(full(0, 3, 4294966000u), full(0, 5, 783u), k512);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->noise, UINT32_MAX);
    EXPECT_EQ(ok->b, 15);
    EXPECT_FALSE(lwe_mul(full(0, 3, 4294966001u), full(0, 5, 783u), k512));
    EXPECT_FALSE(lwe_mul(ct({1}, 0), full(1), k512));  // missing coefficient
    // A coefficient product overflows although only the body products reach the result.
    auto big = full(0);
    big.a[7] = int64_t{1} << 62;
    EXPECT_FALSE(lwe_mul(big, full(4), k512));

    // Modular identity: a = Σ s_i × rlk[i].a, b = x.b × y.b + Σ s_i × rlk[i].b.
    auto x = full(2, 3), y = full(5, 7);
    auto r = lwe_mul(x, y, FheEvaluationKey{key_of(512, 1)});
    ASSERT_TRUE(r);
    // Here s_i = y.b × x.a[i] + x.b × y.a[i] = 14 + 15 = 29, so a[0] is 512 × 29 = 14848 and b is
    // 21 + 14848 = 14869.
    const int64_t s = (7 * 2 + 3 * 5) % M;
    EXPECT_EQ(r->a[0], (512 * s) % M);
    EXPECT_EQ(r->b, (21 + 512 * s) % M);
}

TEST(LweBootstrap, KeysAndResults) {
    EXPECT_EQ(lwe_bootstrap(full(0), FheBootstrappingKey{key_of(513, 1)}).error().message,
              "FheBootstrappingKey must have exactly LWE_N bsk_bits");
    // With zero coefficients no key entry contributes: −3 is only brought into [0, M), and the
    // noise of 99 restarts at 0.
    auto zero = lwe_bootstrap(full(0, -3, 99), FheBootstrappingKey{key_of(512, 1)});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->a, std::vector<int64_t>(LWE_N, 0));
    EXPECT_EQ(zero->b, M - 3);
    EXPECT_EQ(zero->noise, 0u);
    auto one = lwe_bootstrap(full(1, 10), FheBootstrappingKey{key_of(512, 1)});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->a[0], M - 512);
    EXPECT_EQ(one->b, 10 - 512 + M);

    // Re-encryption needs at least 512 entries rather than exactly 512. The 513th adds nothing, as
    // the result equals the 512-entry bootstrap.
    EXPECT_FALSE(lwe_reencrypt(full(1), ReEncryptionKey{key_of(511, 1)}));
    auto re = lwe_reencrypt(full(1, 10), ReEncryptionKey{key_of(513, 1)});
    ASSERT_TRUE(re);
    EXPECT_EQ(*re, *one);
    // Short key entries count as zeros past their end.
    auto shortkey = key_of(512, 1);
    shortkey[0] = ct({}, 0);
    EXPECT_TRUE(lwe_bootstrap(full(1), FheBootstrappingKey{shortkey}));
}

TEST(LweCodec, SizesAndBounds) {
    auto enc = encode_lwe_ciphertext(full(3, -1, 2));
    // An 8-byte count, 512 × 8 bytes of coefficients, an 8-byte body and 4 bytes of noise.
    ASSERT_EQ(enc.size(), 4116u);
    enc.push_back(0xAA);
    core::Reader r(enc);
    auto d = decode_lwe_ciphertext(r);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, full(3, -1, 2));
    EXPECT_EQ(r.remaining(), 1u);

    core::Bytes b19(19, 0);
    core::Reader r19(b19);
    EXPECT_EQ(decode_lwe_ciphertext(r19).error().message, "io error: unexpected end of file");
    core::Writer w;
    // The 20 bytes that follow cannot hold 2^60 entries, whether the count is read as coefficients
    // or, by the sequence decoder, as ciphertexts.
    w.u64(1ULL << 60);
    w.raw(core::Bytes(20, 0));
    core::Reader rh(w.data());
    EXPECT_EQ(decode_lwe_ciphertext(rh).error().message, "io error: unexpected end of file");
    core::Reader rs(w.data());
    EXPECT_EQ(decode_lwe_ciphertext_seq(rs).error().message, "io error: unexpected end of file");

    auto seq = encode_lwe_ciphertext_seq(key_of(3, 2));
    core::Reader rq(seq);
    auto ks = decode_lwe_ciphertext_seq(rq);
    ASSERT_TRUE(ks);
    EXPECT_EQ(ks->size(), 3u);
}

}  // namespace
}  // namespace vorn::crypto::fhe
