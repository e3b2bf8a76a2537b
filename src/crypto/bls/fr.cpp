/*
 * Does arithmetic in the BLS12-381 scalar field through blst. Values are held in Montgomery form,
 * reduced below r, which lets zero tests and equality work on raw limbs. Integers and bytes are
 * converted on the way in, and to_scalar converts back on the way out.
 */
#include "crypto/bls/fr.h"

#include <cstring>
#include <vector>

#include "core/hash.h"

namespace vorn::crypto::bls {

Fr Fr::from_u64(uint64_t v) {
    const uint64_t limbs[4] = {v, 0, 0, 0};
    Fr f;
    blst_fr_from_uint64(&f.v_, limbs);
    return f;
}

Fr Fr::from_i64(int64_t v) {
    if (v >= 0) return from_u64(static_cast<uint64_t>(v));
    // |v| as unsigned, valid for INT64_MIN as well.
    const uint64_t mag = ~static_cast<uint64_t>(v) + 1;
    return -from_u64(mag);
}

Result<Fr> Fr::decode(core::ByteView bytes) {
    if (bytes.size() < 32) return fail(std::string(core::kEofError));
    blst_scalar s;
    blst_scalar_from_lendian(&s, bytes.data());
    // Values of r or more are refused rather than reduced, so an element has one accepted
    // encoding.
    if (!blst_scalar_fr_check(&s)) return fail(std::string(kInvalidData));
    Fr f;
    blst_fr_from_scalar(&f.v_, &s);
    return f;
}

Fr Fr::from_le_bytes_reduced(core::ByteView bytes) {
    blst_scalar s{};
    // Input of another length is reduced modulo r; empty input skips the call and yields zero.
    if (!bytes.empty()) blst_scalar_from_le_bytes(&s, bytes.data(), bytes.size());
    Fr f;
    blst_fr_from_scalar(&f.v_, &s);
    return f;
}

Fr Fr::random() {
    // 512 bits reduced modulo r: the bias is below 2^-250.
    std::array<uint8_t, 64> wide{};
    core::random_bytes(wide);
    Fr f = from_le_bytes_reduced(wide);
    std::memset(wide.data(), 0, wide.size());
    return f;
}

std::array<uint8_t, 32> Fr::to_bytes() const {
    blst_scalar s = to_scalar();
    std::array<uint8_t, 32> out{};
    blst_lendian_from_scalar(out.data(), &s);
    return out;
}

blst_scalar Fr::to_scalar() const {
    blst_scalar s;
    blst_scalar_from_fr(&s, &v_);
    return s;
}

Fr Fr::operator+(const Fr& o) const {
    Fr r;
    blst_fr_add(&r.v_, &v_, &o.v_);
    return r;
}

Fr Fr::operator-(const Fr& o) const {
    Fr r;
    blst_fr_sub(&r.v_, &v_, &o.v_);
    return r;
}

Fr Fr::operator*(const Fr& o) const {
    Fr r;
    blst_fr_mul(&r.v_, &v_, &o.v_);
    return r;
}

Fr Fr::operator-() const {
    Fr r;
    blst_fr_cneg(&r.v_, &v_, true);
    return r;
}

Fr Fr::square() const {
    Fr r;
    blst_fr_sqr(&r.v_, &v_);
    return r;
}

std::optional<Fr> Fr::inverse() const {
    // Zero has no inverse, so callers must handle the empty result.
    if (is_zero()) return std::nullopt;
    Fr r;
    blst_fr_eucl_inverse(&r.v_, &v_);
    return r;
}

Fr Fr::pow(uint64_t e) const {
    return pow(std::array<uint64_t, 4>{e, 0, 0, 0});
}

Fr Fr::pow(const std::array<uint64_t, 4>& e) const {
    // Square-and-multiply from the top bit down: for e = 5 (binary 101), acc goes through x, x^2,
    // x^4 and x^5. An exponent of 0 gives 1, even for a zero base.
    Fr acc = one();
    for (int limb = 3; limb >= 0; --limb) {
        for (int bit = 63; bit >= 0; --bit) {
            acc = acc.square();
            if ((e[static_cast<size_t>(limb)] >> bit) & 1) acc = acc * *this;
        }
    }
    return acc;
}

bool Fr::is_zero() const {
    for (uint64_t l : v_.l)
        if (l != 0) return false;
    return true;
}

bool Fr::operator==(const Fr& o) const {
    return std::memcmp(&v_, &o.v_, sizeof(v_)) == 0;
}

void batch_invert(std::span<Fr> values) {
    std::vector<Fr> prefix(values.size());
    Fr acc = Fr::one();
    for (size_t i = 0; i < values.size(); ++i) {
        // prefix[i] is the product of the non-zero values before i; zeros are skipped here and
        // stay zero.
        prefix[i] = acc;
        if (!values[i].is_zero()) acc *= values[i];
    }
    Fr inv = *acc.inverse();  // acc is a product of non-zero elements
    for (size_t i = values.size(); i-- > 0;) {
        if (values[i].is_zero()) continue;
        // Taken before values[i] is overwritten. For {a, b}, inv starts as 1/(ab): at b, next is
        // 1/a and the slot becomes a/(ab) = 1/b.
        Fr next = inv * values[i];
        values[i] = inv * prefix[i];
        inv = next;
    }
}

}  // namespace vorn::crypto::bls
