#pragma once
// The scalar field of BLS12-381 (prime order r), on blst's Montgomery representation.
//
// An `Fr` always holds a reduced value. Its byte form is 32 bytes little-endian of the canonical
// value. `decode` is the strict reader (fewer than 32 bytes: end of input; a value of r or more:
// invalid data; bytes after the 32nd are not read); `from_le_bytes_reduced` takes any byte string
// as a little-endian integer modulo r.

#include <blst.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec.h"
#include "core/error.h"

namespace vorn::crypto::bls {

// Decoding errors of the pairing facility.
inline constexpr std::string_view kInvalidData = "the input buffer contained invalid data";
inline constexpr std::string_view kUnexpectedFlags = "the call expects empty flags";

class Fr {
  public:
    Fr() = default;  // zero

    static Fr zero() { return Fr(); }
    static Fr one() { return from_u64(1); }
    static Fr from_u64(uint64_t v);
    // The residue of v modulo r: a negative v becomes r - |v|.
    static Fr from_i64(int64_t v);
    static Result<Fr> decode(core::ByteView bytes);
    static Fr from_le_bytes_reduced(core::ByteView bytes);
    // Uniform over the field, from the operating system's random source.
    static Fr random();
    static Fr from_raw(const blst_fr& v) {
        Fr f;
        f.v_ = v;
        return f;
    }

    std::array<uint8_t, 32> to_bytes() const;
    blst_scalar to_scalar() const;
    const blst_fr& raw() const { return v_; }

    Fr operator+(const Fr& o) const;
    Fr operator-(const Fr& o) const;
    Fr operator*(const Fr& o) const;
    Fr operator-() const;
    Fr& operator+=(const Fr& o) { return *this = *this + o; }
    Fr& operator-=(const Fr& o) { return *this = *this - o; }
    Fr& operator*=(const Fr& o) { return *this = *this * o; }
    Fr square() const;
    // None for zero.
    std::optional<Fr> inverse() const;
    Fr pow(uint64_t e) const;
    // Exponent as four little-endian 64-bit limbs.
    Fr pow(const std::array<uint64_t, 4>& e) const;

    bool is_zero() const;
    bool operator==(const Fr& o) const;

  private:
    blst_fr v_{};
};

// Inverts every non-zero element in place with one field inversion (zeros stay zero).
void batch_invert(std::span<Fr> values);

}  // namespace vorn::crypto::bls
