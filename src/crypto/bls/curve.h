#pragma once
// The groups G1 and G2 of BLS12-381 on blst, with our encodings.
//
// Base-field elements are 48 bytes big-endian. The first byte of every encoded point carries
// three flags in its top bits: 0x80 compressed, 0x40 point at infinity, 0x20 larger root of y.
// G2 coordinates c0 + c1·u are written c1 before c0; the flags sit in the first byte of c1.
//
// - Compressed (G1 48 bytes, G2 96): 0x80 must be set. When 0x40 is set the point is the identity
//   and no other bit or byte is examined. Otherwise x (flag bits cleared; for G2 c0 whole) must be
//   below p, x^3 + b must have a square root (0x20 picks the larger one: the greater canonical
//   integer, for Fq2 c1 first and c0 when c1 ties), and the point must lie in the subgroup of
//   order r. A missing 0x80 fails with the flags error, everything else with invalid data.
// - Uncompressed (G1 96 bytes, G2 192): 0x80 must be clear (else the flags error). 0x40 set: the
//   identity, nothing else examined. Otherwise x (flag bits cleared) and y must each be below p,
//   the point on its curve and in the subgroup. Written with 0x20 clear; the identity as 0x40 and
//   zero bytes.
// Too few bytes fail with invalid data; bytes after the point are not read. These rules agree
// with blst's own except for the lenient identity and the sort flag of the uncompressed form,
// which are handled here before blst sees the bytes.
//
// `G1Affine`/`G2Affine` are the stored form (keys, proofs); `G1`/`G2` the projective form for
// arithmetic. Every value is on its curve; decoded values are also in the prime-order subgroup.

#include <blst.h>

#include <array>
#include <span>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "crypto/bls/fr.h"

namespace vorn::crypto::bls {

class G1;
class G2;

class G1Affine {
  public:
    static constexpr size_t kCompressedSize = 48;
    static constexpr size_t kUncompressedSize = 96;

    G1Affine() = default;  // the identity
    explicit G1Affine(const blst_p1_affine& p) : p_(p) {}
    static G1Affine generator();

    bool is_identity() const;
    std::array<uint8_t, kCompressedSize> compress() const;
    std::array<uint8_t, kUncompressedSize> serialize() const;
    static Result<G1Affine> decode_compressed(core::ByteView bytes);
    static Result<G1Affine> decode_uncompressed(core::ByteView bytes);
    // The uncompressed rules without the subgroup check, for readers that check a whole list in
    // one pass afterwards (`in_subgroup`).
    static Result<G1Affine> decode_uncompressed_on_curve(core::ByteView bytes);
    bool in_subgroup() const;

    G1 projective() const;
    const blst_p1_affine& raw() const { return p_; }
    bool operator==(const G1Affine& o) const;

  private:
    blst_p1_affine p_{};
};

class G2Affine {
  public:
    static constexpr size_t kCompressedSize = 96;
    static constexpr size_t kUncompressedSize = 192;

    G2Affine() = default;  // the identity
    explicit G2Affine(const blst_p2_affine& p) : p_(p) {}
    static G2Affine generator();

    bool is_identity() const;
    std::array<uint8_t, kCompressedSize> compress() const;
    std::array<uint8_t, kUncompressedSize> serialize() const;
    static Result<G2Affine> decode_compressed(core::ByteView bytes);
    static Result<G2Affine> decode_uncompressed(core::ByteView bytes);
    static Result<G2Affine> decode_uncompressed_on_curve(core::ByteView bytes);
    bool in_subgroup() const;

    G2 projective() const;
    const blst_p2_affine& raw() const { return p_; }
    bool operator==(const G2Affine& o) const;

  private:
    blst_p2_affine p_{};
};

class G1 {
  public:
    G1() = default;  // the identity
    explicit G1(const blst_p1& p) : p_(p) {}
    static G1 generator();

    bool is_identity() const;
    G1Affine affine() const;
    G1 operator+(const G1& o) const;
    G1 operator-(const G1& o) const;
    G1 operator-() const;
    G1& operator+=(const G1& o) { return *this = *this + o; }
    G1 operator*(const Fr& k) const;
    G1 add_affine(const G1Affine& o) const;
    bool operator==(const G1& o) const;
    const blst_p1& raw() const { return p_; }

  private:
    blst_p1 p_{};
};

class G2 {
  public:
    G2() = default;  // the identity
    explicit G2(const blst_p2& p) : p_(p) {}
    static G2 generator();

    bool is_identity() const;
    G2Affine affine() const;
    G2 operator+(const G2& o) const;
    G2 operator-(const G2& o) const;
    G2 operator-() const;
    G2& operator+=(const G2& o) { return *this = *this + o; }
    G2 operator*(const Fr& k) const;
    G2 add_affine(const G2Affine& o) const;
    bool operator==(const G2& o) const;
    const blst_p2& raw() const { return p_; }

  private:
    blst_p2 p_{};
};

// The compressed decoders under the names the proof readers use.
inline Result<G1Affine> decode_compressed_g1(core::ByteView bytes) {
    return G1Affine::decode_compressed(bytes);
}
inline Result<G2Affine> decode_compressed_g2(core::ByteView bytes) {
    return G2Affine::decode_compressed(bytes);
}

// Σ scalars[i] · points[i] with blst's Pippenger method; large inputs are split into chunks that
// run on the proving pool. The spans must have equal lengths.
G1 msm(std::span<const G1Affine> points, std::span<const Fr> scalars);
G2 msm(std::span<const G2Affine> points, std::span<const Fr> scalars);

// Affine forms of many points with one inversion per chunk.
std::vector<G1Affine> to_affine(std::span<const G1> points);
std::vector<G2Affine> to_affine(std::span<const G2> points);

// Multiples k_i · base for many scalars of one fixed base, through a window table of the base
// (only additions per scalar); runs on the proving pool.
std::vector<G1Affine> fixed_base_mul(const G1& base, std::span<const Fr> scalars);
std::vector<G2Affine> fixed_base_mul(const G2& base, std::span<const Fr> scalars);

}  // namespace vorn::crypto::bls
