#pragma once
// Groth16 over BLS12-381: circuit-specific setup from caller-supplied randomness, the prover and
// the verifier.
//
// Reduction of a constraint system to a QAP (our conventions; keys depend on them):
// - Variables z_0 … z_(m−1): z_0 = One, z_1 … z_l the public inputs in allocation order, then the
//   witnesses in allocation order.
// - Rows: row k < N is constraint k (A_k · z)(B_k · z) = C_k · z, in the order of `enforce`; then
//   one input row per public variable including One, row N + i: A = z_i, B = 0, C = 0 (they make
//   the input polynomials independent, which soundness needs). Remaining rows are zero.
// - Domain: the smallest radix-2 domain of n ≥ N + l + 1 points (see domain.h); row k is the
//   point ω^k. u_i, v_i, w_i interpolate column i of A, B, C over the rows.
// - h = ((Σ z_i u_i)(Σ z_i v_i) − Σ z_i w_i) / (X^n − 1) has degree at most n − 2; the prover
//   computes it on the coset 7·⟨ω⟩. h_query has n − 1 points: τ^j (τ^n − 1)/δ · G1, j = 0 … n−2.
// - a_query, b_g1_query, b_g2_query: u_i(τ)·G1, v_i(τ)·G1, v_i(τ)·G2 for all m variables;
//   gamma_abc_g1: (β u_i + α v_i + w_i)(τ)/γ · G1 for i ≤ l; l_query the same over δ for the
//   witnesses. G1, G2 are the generators of the setup randomness.
// Proof: A = α + Σ z_i u_i(τ) + rδ (G1), B = β + Σ z_i v_i(τ) + sδ (G2),
// C = Σ_wit z_i l_i + Σ h_j h_query_j + sA + rB_1 − rsδ (G1). The check is
// e(A, B) · e(Σ x_i gamma_abc_i, −γ) · e(C, −δ) = e(α, β) with x_0 = 1.
//
// Large MSMs and FFTs run on the proving pool (bls/parallel.h). All functions are re-entrant.

#include <span>

#include "core/error.h"
#include "crypto/bls/curve.h"
#include "crypto/groth16/constraint_system.h"
#include "crypto/groth16/keys.h"

namespace vorn::crypto::groth16 {

// The secrets of one setup. The generators default to the standard ones.
struct SetupRandomness {
    Fr tau, alpha, beta, gamma, delta;
    bls::G1 g1 = bls::G1::generator();
    bls::G2 g2 = bls::G2::generator();
    // Secrets and generators (random multiples of the standard ones) from the OS source.
    static SetupRandomness random();
};

// Setup for a system built in setup mode (values ignored). Fails for a system too large for the
// domain or for degenerate randomness (γ or δ zero, τ a root of unity of the domain).
Result<ProvingKey> setup(const ConstraintSystem& cs, const SetupRandomness& rnd);

// Time spent in the prover's stages, for benchmarks.
struct ProverTimings {
    double fft_seconds = 0;
    double msm_seconds = 0;
};

// A proof for a system built in proving mode. The values are not checked against the
// constraints: an unsatisfied system yields a proof that does not verify.
Result<Proof> prove(const ProvingKey& pk, const ConstraintSystem& cs, const Fr& r, const Fr& s,
                    ProverTimings* timings = nullptr);
// With r and s from the OS source.
Result<Proof> prove(const ProvingKey& pk, const ConstraintSystem& cs);

// e(α, β) and the line coefficients of −γ and −δ.
PreparedVerifyingKey prepare_verifying_key(const VerifyingKey& vk);

// True when the proof verifies for the public inputs (One excluded). A count of inputs that does
// not match the key is an error.
Result<bool> verify(const PreparedVerifyingKey& pvk, const Proof& proof, std::span<const Fr> public_inputs);

}  // namespace vorn::crypto::groth16
