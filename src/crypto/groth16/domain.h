#pragma once
// A radix-2 evaluation domain of the scalar field: the n-th roots of unity 1, ω, …, ω^(n−1) for a
// power of two n ≤ 2^32 (the two-adicity of r − 1), ω = g^((r−1)/n) with g = 7, a generator of
// the multiplicative group. The coset g·⟨ω⟩ never meets the domain. Transforms are in place,
// iterative Cooley–Tukey, with the butterflies of large stages on the proving pool.

#include <optional>
#include <span>
#include <vector>

#include "crypto/bls/fr.h"

namespace vorn::crypto::groth16 {

using bls::Fr;

class Domain {
  public:
    static constexpr unsigned kMaxLog = 32;

    // The smallest domain with at least `min_size` points; none beyond 2^32.
    static std::optional<Domain> for_size(size_t min_size);

    size_t size() const { return n_; }
    unsigned log_size() const { return log_n_; }
    const Fr& omega() const { return omega_; }
    static Fr coset_generator() { return Fr::from_u64(7); }
    // The primitive 2^32-th root of unity 7^((r−1)/2^32).
    static Fr two_adic_root();

    // Coefficients → values at ω^k (k = 0 … n−1), and back.
    void fft(std::span<Fr> a) const;
    void ifft(std::span<Fr> a) const;
    // Coefficients → values at g·ω^k, and back.
    void coset_fft(std::span<Fr> a) const;
    void coset_ifft(std::span<Fr> a) const;

    // Z(x) = x^n − 1, the polynomial vanishing on the domain.
    Fr vanishing_at(const Fr& x) const { return x.pow(n_) - Fr::one(); }
    // L_k(τ) for every k: the Lagrange basis of the domain at a point τ outside it.
    std::vector<Fr> lagrange_at(const Fr& tau) const;

  private:
    Domain(unsigned log_n);
    void transform(std::span<Fr> a, const Fr& root) const;

    size_t n_;
    unsigned log_n_;
    Fr omega_, omega_inv_, n_inv_;
};

}  // namespace vorn::crypto::groth16
