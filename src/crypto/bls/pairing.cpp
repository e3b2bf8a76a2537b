/*
 * Computes pairings in two steps: a Miller loop gives a raw Fq12 value, which can be meaningfully
 * compared only after the final exponentiation. Miller values may be multiplied first, so a
 * product of pairings shares one exponentiation.
 */
#include "crypto/bls/pairing.h"

namespace vorn::crypto::bls {

namespace {
// blst_precompute_lines writes 68 entries, so a smaller table would be overrun.
constexpr size_t kLineCount = 68;
}

Gt Gt::operator*(const Gt& o) const {
    blst_fp12 out;
    blst_fp12_mul(&out, &v_, &o.v_);
    return Gt(out);
}

// The identity leaves lines_ null, which is_identity() tests before miller_loop hands the table to
// blst.
G2Prepared::G2Prepared(const G2Affine& q) {
    if (q.is_identity()) return;
    std::shared_ptr<blst_fp6[]> lines(new blst_fp6[kLineCount]);
    blst_precompute_lines(lines.get(), &q.raw());
    lines_ = std::move(lines);
}

Gt miller_loop(const G1Affine& p, const G2Affine& q) {
    if (p.is_identity() || q.is_identity()) return Gt::one();
    blst_fp12 out;
    blst_miller_loop(&out, &q.raw(), &p.raw());
    return Gt(out);
}

Gt miller_loop(const G1Affine& p, const G2Prepared& q) {
    if (p.is_identity() || q.is_identity()) return Gt::one();
    blst_fp12 out;
    blst_miller_loop_lines(&out, q.lines(), &p.raw());
    return Gt(out);
}

Gt final_exponentiation(const Gt& f) {
    blst_fp12 out;
    blst_final_exp(&out, &f.raw());
    return Gt(out);
}

Gt pairing(const G1Affine& p, const G2Affine& q) {
    return final_exponentiation(miller_loop(p, q));
}

bool pairing_product_is_one(std::span<const std::pair<G1Affine, G2Affine>> pairs) {
    Gt f;
    for (const auto& [p, q] : pairs) f *= miller_loop(p, q);
    return final_exponentiation(f).is_one();
}

}  // namespace vorn::crypto::bls
