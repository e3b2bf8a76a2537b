#pragma once
// The pairing e: G1 × G2 → GT of BLS12-381 on blst's Miller loop and final exponentiation.
// A pair with the identity on either side contributes the neutral element (blst's loop is not
// defined for it, so such pairs are skipped here).

#include <blst.h>

#include <memory>
#include <span>
#include <utility>

#include "crypto/bls/curve.h"

namespace vorn::crypto::bls {

// An element of the target group (or, before the final exponentiation, of Fq12).
class Gt {
  public:
    Gt() : v_(*blst_fp12_one()) {}
    explicit Gt(const blst_fp12& v) : v_(v) {}
    static Gt one() { return Gt(); }

    Gt operator*(const Gt& o) const;
    Gt& operator*=(const Gt& o) { return *this = *this * o; }
    bool is_one() const { return blst_fp12_is_one(&v_); }
    bool operator==(const Gt& o) const { return blst_fp12_is_equal(&v_, &o.v_); }
    const blst_fp12& raw() const { return v_; }

  private:
    blst_fp12 v_;
};

// A G2 point with its Miller-loop line coefficients computed once.
class G2Prepared {
  public:
    G2Prepared() = default;  // the identity
    explicit G2Prepared(const G2Affine& q);
    bool is_identity() const { return lines_ == nullptr; }
    const blst_fp6* lines() const { return lines_.get(); }

  private:
    std::shared_ptr<const blst_fp6[]> lines_;
};

Gt miller_loop(const G1Affine& p, const G2Affine& q);
Gt miller_loop(const G1Affine& p, const G2Prepared& q);
Gt final_exponentiation(const Gt& f);
Gt pairing(const G1Affine& p, const G2Affine& q);

// Whether Π e(p_i, q_i) = 1: one Miller loop per pair, one final exponentiation.
bool pairing_product_is_one(std::span<const std::pair<G1Affine, G2Affine>> pairs);

}  // namespace vorn::crypto::bls
