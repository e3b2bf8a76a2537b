/*
 * Moves polynomials between coefficients and values on a power-of-two set of roots of unity or its
 * coset, and evaluates the Lagrange basis at a point. for_size picks the size and the constructor
 * derives the root and the inverses; after that a domain is constant. The four public transforms
 * all go through transform, differing in the root they pass and in the scaling before or after it.
 */
#include "crypto/groth16/domain.h"

#include <utility>

#include "crypto/bls/parallel.h"

namespace vorn::crypto::groth16 {

namespace {

// (r − 1) / 2^32 as little-endian 64-bit limbs.
constexpr std::array<uint64_t, 4> kOddPart = {0xfffe5bfeffffffffULL, 0x09a1d80553bda402ULL,
                                              0x299d7d483339d808ULL, 0x0000000073eda753ULL};

// a[i] ·= c^i for every i.
void scale_by_powers(std::span<Fr> a, const Fr& c) {
    // Each block computes its own starting power c^lo, so blocks do not depend on each other. The
    // block count rounds up: 10000 elements give 3 blocks, the last covering 8192 to 9999.
    const size_t chunk = 4096;
    bls::parallel_for((a.size() + chunk - 1) / chunk, 1, [&](size_t b, size_t e) {
        for (size_t blk = b; blk < e; ++blk) {
            size_t lo = blk * chunk, hi = std::min(a.size(), lo + chunk);
            Fr p = c.pow(lo);
            for (size_t i = lo; i < hi; ++i) {
                a[i] *= p;
                p *= c;
            }
        }
    });
}

}  // namespace

Fr Domain::two_adic_root() {
    static const Fr root = Fr::from_u64(7).pow(kOddPart);
    return root;
}

std::optional<Domain> Domain::for_size(size_t min_size) {
    unsigned log_n = 0;
    // Sizes 0 and 1 both give the one-point domain; 5 steps through 1, 2, 4 to 8, so log_n is 3.
    while ((size_t{1} << log_n) < min_size) {
        if (++log_n > kMaxLog) return std::nullopt;
    }
    return Domain(log_n);
}

Domain::Domain(unsigned log_n) : n_(size_t{1} << log_n), log_n_(log_n) {
    omega_ = two_adic_root();
    // Each squaring halves the order of the root, so 32 − log_n of them leave order 2^log_n; for
    // log_n = 3 that is 29 squarings.
    for (unsigned i = log_n; i < kMaxLog; ++i) omega_ = omega_.square();
    omega_inv_ = *omega_.inverse();
    n_inv_ = *Fr::from_u64(n_).inverse();
}

void Domain::transform(std::span<Fr> a, const Fr& root) const {
    const size_t n = n_;
    if (a.size() != n) VORN_FATAL("fft: input length differs from the domain size");
    // Bit-reversal permutation.
    for (size_t i = 1, j = 0; i < n; ++i) {
        // j follows i with its bits reversed: adding one at the top bit clears leading ones and
        // sets the next zero. For n = 8 it runs 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j
        // keeps a pair from being swapped back.
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Twiddles for the last stage: root^k, k < n/2; stage with half-length h uses every (n/2h)-th.
    std::vector<Fr> tw(n / 2);
    const size_t chunk = 4096;
    bls::parallel_for((tw.size() + chunk - 1) / chunk, 1, [&](size_t b, size_t e) {
        for (size_t blk = b; blk < e; ++blk) {
            size_t lo = blk * chunk, hi = std::min(tw.size(), lo + chunk);
            Fr p = root.pow(lo);
            for (size_t k = lo; k < hi; ++k) {
                tw[k] = p;
                p *= root;
            }
        }
    });
    for (size_t half = 1; half < n; half <<= 1) {
        // For n = 8 and half = 2 there are 2 groups, and the stride of 2 picks tw[0] and tw[2].
        const size_t stride = n / (2 * half);
        const size_t groups = n / (2 * half);
        auto butterfly = [&](size_t start, size_t k) {
            Fr& x = a[start + k];
            Fr& y = a[start + k + half];
            Fr t = y * tw[k * stride];
            // y must be written before x, because it needs the old x.
            y = x - t;
            x = x + t;
        };
        // Work is split along the longer dimension: early stages have many short groups, late ones
        // a few long groups. Each pair (g, k) touches its own two elements, so ranges can run at
        // the same time in either split.
        if (groups >= half) {
            bls::parallel_for(groups, std::max<size_t>(1, 2048 / half), [&](size_t b, size_t e) {
                for (size_t g = b; g < e; ++g)
                    for (size_t k = 0; k < half; ++k) butterfly(g * 2 * half, k);
            });
        } else {
            bls::parallel_for(half, 2048, [&](size_t b, size_t e) {
                for (size_t g = 0; g < groups; ++g)
                    for (size_t k = b; k < e; ++k) butterfly(g * 2 * half, k);
            });
        }
    }
}

void Domain::fft(std::span<Fr> a) const {
    transform(a, omega_);
}

void Domain::ifft(std::span<Fr> a) const {
    transform(a, omega_inv_);
    // Running forward and inverse roots in turn multiplies each element by n; this division
    // removes it.
    bls::parallel_for(a.size(), 4096, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) a[i] *= n_inv_;
    });
}

void Domain::coset_fft(std::span<Fr> a) const {
    // Scaling coefficient i by g^i turns p(X) into p(g·X), so the plain transform then yields
    // values at g·ω^k. The inverse below undoes the two steps in reverse order.
    scale_by_powers(a, coset_generator());
    fft(a);
}

void Domain::coset_ifft(std::span<Fr> a) const {
    ifft(a);
    scale_by_powers(a, *coset_generator().inverse());
}

std::vector<Fr> Domain::lagrange_at(const Fr& tau) const {
    // L_k(τ) = Z(τ)/n · ω^k / (τ − ω^k).
    std::vector<Fr> out(n_);
    std::vector<Fr> wk(n_);
    Fr p = Fr::one();
    for (size_t k = 0; k < n_; ++k) {
        wk[k] = p;
        out[k] = tau - p;
        p *= omega_;
    }
    // One inversion pass serves all the denominators τ − ω^k. They are nonzero only for τ outside
    // the domain, which setup checks before it calls this.
    bls::batch_invert(out);
    const Fr factor = vanishing_at(tau) * n_inv_;
    for (size_t k = 0; k < n_; ++k) out[k] = out[k] * wk[k] * factor;
    return out;
}

}  // namespace vorn::crypto::groth16
