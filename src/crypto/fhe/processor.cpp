/*
 * Adds, scales, multiplies and re-keys LWE ciphertexts with coefficients modulo 2^20.
 * lwe_scalar_mul and lwe_add are the building blocks: lwe_mul, lwe_bootstrap and lwe_reencrypt
 * accumulate scaled key entries through them, one per dimension. Incoming coefficients may be any
 * int64_t, so arithmetic on them is overflow checked before reduction, and the first error ends
 * the operation.
 */
#include "crypto/fhe/processor.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::crypto::fhe {
namespace {

constexpr uint64_t kMaxNoise = UINT32_MAX;

// Yields 0 to 2^20 - 1 for negative input too, since the modulus is a power of two: -1 becomes
// 1048575.
int64_t mask(int64_t v) {
    return v & (LWE_MODULUS - 1);
}
// Keeps the sign of v, unlike mask(): -1048577 becomes -1.
int64_t signed_rem(int64_t v) {
    return v % LWE_MODULUS;
}  // C++ % truncates toward zero

Result<int64_t> mul(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return fail("LWE arithmetic overflow");
    return out;
}
Result<int64_t> add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return fail("LWE arithmetic overflow");
    return out;
}
Result<int64_t> sub(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return fail("LWE arithmetic overflow");
    return out;
}
Error noise_overflow() {
    return Error("LWE noise counter overflow");
}
Error missing(std::string_view what, size_t i) {
    return Error(fmt::format("LWE {} {} is missing", what, i));
}

// The shared body of bootstrapping and re-encryption: (0, ..., 0, x.b) − Σ x.a[i] × key[i].
Result<LweCiphertext> key_switch(const LweCiphertext& x, const std::vector<LweCiphertext>& key,
                                 bool key_checked_first) {
    LweCiphertext acc{std::vector<int64_t>(LWE_N, 0), 0, 0};
    for (size_t i = 0; i < LWE_N; ++i) {
        // For re-encryption a short key is reported before a short ciphertext. Bootstrapping has
        // already checked its key's size, so key[i] is in range either way.
        if (key_checked_first && i >= key.size()) return std::unexpected(missing("key entry", i));
        if (i >= x.a.size()) return std::unexpected(missing("coefficient", i));
        auto t = VORN_TRY(lwe_scalar_mul(key[i], x.a[i]));
        acc = VORN_TRY(lwe_add(acc, t));
    }
    LweCiphertext out;
    out.a.resize(LWE_N);
    // acc.a[j] is already reduced, so the negation cannot overflow; 3 becomes 1048573.
    for (size_t j = 0; j < LWE_N; ++j) out.a[j] = mask(-acc.a[j]);
    out.b = mask(VORN_TRY(sub(x.b, acc.b)));
    // The counter restarts at 0, but a noise overflow while accumulating has already failed the
    // call.
    out.noise = 0;
    return out;
}

}  // namespace

core::Bytes encode_lwe_ciphertext(const LweCiphertext& c) {
    core::Writer w(8 * c.a.size() + 20);
    core::encode(w, c);
    return w.take();
}

Result<std::vector<LweCiphertext>> decode_lwe_ciphertext_seq(core::Reader& r) {
    uint64_t m = VORN_TRY(r.u64());
    std::vector<LweCiphertext> out;
    // An encoded ciphertext takes at least 20 bytes, so with 100 bytes left at most 5 slots are
    // reserved, however large m is.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(m, r.remaining() / 20)));
    for (uint64_t i = 0; i < m; ++i) out.push_back(VORN_TRY(decode_lwe_ciphertext(r)));
    return out;
}

core::Bytes encode_lwe_ciphertext_seq(const std::vector<LweCiphertext>& seq) {
    core::Writer w;
    w.list(seq, [](core::Writer& w, const LweCiphertext& c) { core::encode(w, c); });
    return w.take();
}

Result<LweCiphertext> lwe_scalar_mul(const LweCiphertext& x, int64_t k) {
    LweCiphertext out{std::vector<int64_t>(LWE_N, 0), 0, 0};
    // Coefficients missing from x stay 0 in the result, and those past 512 are ignored.
    const size_t n = std::min(x.a.size(), LWE_N);
    for (size_t i = 0; i < n; ++i) out.a[i] = mask(VORN_TRY(mul(x.a[i], k)));
    out.b = mask(VORN_TRY(mul(x.b, k)));
    // Unsigned negation gives the magnitude even for INT64_MIN, which has no positive int64_t
    // counterpart. Noise 5 and k = -3 make 8.
    const uint64_t magnitude = k < 0 ? uint64_t{0} - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
    const uint64_t noise = uint64_t{x.noise} + (magnitude & 0xFFFFFFFFu);
    if (noise > kMaxNoise) return std::unexpected(noise_overflow());
    out.noise = static_cast<uint32_t>(noise);
    return out;
}

Result<LweCiphertext> lwe_add(const LweCiphertext& x, const LweCiphertext& y) {
    LweCiphertext out{std::vector<int64_t>(LWE_N, 0), 0, 0};
    const size_t n = std::min({x.a.size(), y.a.size(), LWE_N});
    for (size_t i = 0; i < n; ++i) out.a[i] = signed_rem(VORN_TRY(add(x.a[i], y.a[i])));
    out.b = signed_rem(VORN_TRY(add(x.b, y.b)));
    const uint64_t sum = uint64_t{x.noise} + y.noise;
    // The limit itself is refused to leave room for the extra 1 added below: noise 3 and 4 make 8.
    if (sum >= kMaxNoise) return std::unexpected(noise_overflow());
    out.noise = static_cast<uint32_t>(sum + 1);
    return out;
}

Result<LweCiphertext> lwe_mul(const LweCiphertext& x, const LweCiphertext& y, const FheEvaluationKey& key) {
    if (key.rlk_bits.size() != LWE_N) return fail("FheEvaluationKey must have exactly LWE_N rlk_bits");
    LweCiphertext acc{std::vector<int64_t>(LWE_N, 0), 0, 0};
    for (size_t i = 0; i < LWE_N; ++i) {
        if (i >= x.a.size()) return std::unexpected(missing("coefficient", i));
        auto t1 = VORN_TRY(lwe_scalar_mul(y, x.a[i]));
        if (i >= y.a.size()) return std::unexpected(missing("coefficient", i));
        auto t2 = VORN_TRY(lwe_scalar_mul(x, y.a[i]));
        auto s = VORN_TRY(lwe_add(t1, t2));
        // Only the body of s is used, x.a[i]·y.b + y.a[i]·x.b reduced, as the factor for the i-th
        // key entry.
        auto u = VORN_TRY(lwe_scalar_mul(key.rlk_bits[i], s.b));
        acc = VORN_TRY(lwe_add(acc, u));
    }
    LweCiphertext out;
    // Both terms lie below 2^20, so the plain addition cannot overflow.
    out.b = mask(mask(VORN_TRY(mul(x.b, y.b))) + acc.b);
    const uint64_t sum = uint64_t{x.noise} + y.noise;
    // The result's noise is that of the operands plus 512, not acc.noise: 10 and 20 make 542.
    if (sum > kMaxNoise - LWE_N) return std::unexpected(noise_overflow());
    out.noise = static_cast<uint32_t>(sum + LWE_N);
    out.a = std::move(acc.a);
    return out;
}

Result<LweCiphertext> lwe_bootstrap(const LweCiphertext& x, const FheBootstrappingKey& key) {
    if (key.bsk_bits.size() != LWE_N) return fail("FheBootstrappingKey must have exactly LWE_N bsk_bits");
    return key_switch(x, key.bsk_bits, false);
}

Result<LweCiphertext> lwe_reencrypt(const LweCiphertext& x, const ReEncryptionKey& key) {
    return key_switch(x, key.rk_bits, true);
}

}  // namespace vorn::crypto::fhe
