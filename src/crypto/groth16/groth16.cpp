/*
 * Turns a constraint system into a proving key, a proving key plus values into a proof, and checks
 * proofs with a pairing equation. Setup evaluates the column polynomials at τ and multiplies two
 * generators by the results; the prover rebuilds the same rows and columns from the values and
 * combines them with the key's points. Both sides must agree on domain size, row order and column
 * order, which is why they share domain_for and the inputs-then-witnesses numbering. A verifying
 * key is prepared once and can then serve many verify calls.
 */
#include "crypto/groth16/groth16.h"

#include <chrono>

#include "crypto/bls/pairing.h"
#include "crypto/bls/parallel.h"
#include "crypto/groth16/domain.h"

namespace vorn::crypto::groth16 {

using bls::G1;
using bls::G2;

namespace {

// Inputs come first and witnesses follow: with 3 inputs, One included, witness 2 is column 5. The
// vector z in prove is laid out the same way.
size_t column(const ConstraintSystem& cs, Variable v) {
    return v.kind == Variable::Kind::Input ? v.index : cs.num_inputs() + v.index;
}

// Setup and prove both size the domain here, since the length of h_query and the points ω^k depend
// on it. 5 constraints and 2 inputs need 7 rows and get 8 points.
std::optional<Domain> domain_for(const ConstraintSystem& cs) {
    return Domain::for_size(cs.num_constraints() + cs.num_inputs());
}

// Copies the next n elements and moves pos past them, so successive calls cut a batch in the order
// it was filled. pos + n must not pass the end.
template <class T>
std::vector<T> take(const std::vector<T>& all, size_t& pos, size_t n) {
    std::vector<T> out(all.begin() + static_cast<std::ptrdiff_t>(pos),
                       all.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

SetupRandomness SetupRandomness::random() {
    SetupRandomness r;
    r.tau = Fr::random();
    r.alpha = Fr::random();
    r.beta = Fr::random();
    r.gamma = Fr::random();
    r.delta = Fr::random();
    r.g1 = G1::generator() * Fr::random();
    r.g2 = G2::generator() * Fr::random();
    return r;
}

Result<ProvingKey> setup(const ConstraintSystem& cs, const SetupRandomness& rnd) {
    const auto domain = domain_for(cs);
    if (!domain) return fail("constraint system too large for the evaluation domain");
    const auto gamma_inv = rnd.gamma.inverse();
    const auto delta_inv = rnd.delta.inverse();
    if (!gamma_inv || !delta_inv) return fail("setup randomness is degenerate (gamma or delta is zero)");
    const Fr z_tau = domain->vanishing_at(rnd.tau);
    // This has to come before lagrange_at, which divides by τ − ω^k. A zero here would also turn
    // every h_query point into the identity.
    if (z_tau.is_zero()) return fail("setup randomness is degenerate (tau lies in the evaluation domain)");
    if (rnd.g1.is_identity() || rnd.g2.is_identity())
        return fail("setup randomness is degenerate (identity generator)");

    const size_t n_in = cs.num_inputs();
    const size_t m = n_in + cs.num_witnesses();
    const size_t rows = cs.num_constraints();
    const std::vector<Fr> lag = domain->lagrange_at(rnd.tau);

    std::vector<Fr> u(m), v(m), w(m);
    // Sums each column at τ: u_i(τ) is the sum over rows k of A[k][i]·L_k(τ), and likewise for v
    // and w. Only the listed terms are visited, and += merges a variable that appears twice in a
    // combination.
    for (size_t k = 0; k < rows; ++k) {
        const Constraint& c = cs.constraints()[k];
        for (const auto& [var, coeff] : c.a.terms()) u[column(cs, var)] += coeff * lag[k];
        for (const auto& [var, coeff] : c.b.terms()) v[column(cs, var)] += coeff * lag[k];
        for (const auto& [var, coeff] : c.c.terms()) w[column(cs, var)] += coeff * lag[k];
    }
    // Input row i has the single entry 1 in column i of A, so it contributes just its own Lagrange
    // value. The index stays in range because the domain has at least rows + n_in points.
    for (size_t i = 0; i < n_in; ++i) u[i] += lag[rows + i];

    // All G1 scalars in one batch (one window table): a, b_g1, gamma_abc, l, h, α, β, δ.
    const size_t n = domain->size();
    std::vector<Fr> g1_scalars;
    // Three runs of m, then n − 1 powers for h and the three single scalars: 3m + n + 2.
    g1_scalars.reserve(3 * m + n + 2);
    g1_scalars.insert(g1_scalars.end(), u.begin(), u.end());
    g1_scalars.insert(g1_scalars.end(), v.begin(), v.end());
    for (size_t i = 0; i < m; ++i) {
        const Fr k = rnd.beta * u[i] + rnd.alpha * v[i] + w[i];
        g1_scalars.push_back(k * (i < n_in ? *gamma_inv : *delta_inv));
    }
    Fr h = z_tau * *delta_inv;
    // Gives n − 1 entries, j = 0 to n − 2, and none for a one-point domain.
    for (size_t j = 0; j + 1 < n; ++j) {
        g1_scalars.push_back(h);
        h *= rnd.tau;
    }
    g1_scalars.push_back(rnd.alpha);
    g1_scalars.push_back(rnd.beta);
    g1_scalars.push_back(rnd.delta);
    const std::vector<G1Affine> g1_points = bls::fixed_base_mul(rnd.g1, g1_scalars);

    std::vector<Fr> g2_scalars = v;
    g2_scalars.push_back(rnd.beta);
    g2_scalars.push_back(rnd.gamma);
    g2_scalars.push_back(rnd.delta);
    const std::vector<G2Affine> g2_points = bls::fixed_base_mul(rnd.g2, g2_scalars);

    ProvingKey pk;
    // The cuts must repeat the order in which the scalars were pushed; a change to one side needs
    // the same change on the other.
    size_t pos = 0;
    pk.a_query = take(g1_points, pos, m);
    pk.b_g1_query = take(g1_points, pos, m);
    pk.vk.gamma_abc_g1 = take(g1_points, pos, n_in);
    pk.l_query = take(g1_points, pos, m - n_in);
    pk.h_query = take(g1_points, pos, n - 1);
    pk.vk.alpha_g1 = g1_points[pos++];
    pk.beta_g1 = g1_points[pos++];
    pk.delta_g1 = g1_points[pos++];
    pos = 0;
    pk.b_g2_query = take(g2_points, pos, m);
    pk.vk.beta_g2 = g2_points[pos++];
    pk.vk.gamma_g2 = g2_points[pos++];
    pk.vk.delta_g2 = g2_points[pos++];
    return pk;
}

Result<Proof> prove(const ProvingKey& pk, const ConstraintSystem& cs, const Fr& r, const Fr& s,
                    ProverTimings* timings) {
    if (cs.mode() != ConstraintSystem::Mode::Prove)
        return fail("constraint system has no values (setup mode)");
    const auto domain = domain_for(cs);
    if (!domain) return fail("constraint system too large for the evaluation domain");
    const size_t n_in = cs.num_inputs();
    const size_t m = n_in + cs.num_witnesses();
    const size_t n = domain->size();
    const size_t rows = cs.num_constraints();
    // Only lengths are compared, so the caller must pair the key with the circuit it was made for.
    if (pk.a_query.size() != m || pk.b_g1_query.size() != m || pk.b_g2_query.size() != m ||
        pk.vk.gamma_abc_g1.size() != n_in || pk.l_query.size() != m - n_in || pk.h_query.size() != n - 1)
        return fail("proving key does not match the constraint system");

    auto t0 = Clock::now();
    // All three start at zero, which supplies the padding rows and the zero entries of b and c in
    // the input rows.
    std::vector<Fr> a(n), b(n), c(n);
    bls::parallel_for(rows, 1024, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
            const Constraint& con = cs.constraints()[k];
            a[k] = cs.eval(con.a);
            b[k] = cs.eval(con.b);
            c[k] = cs.eval(con.c);
        }
    });
    for (size_t i = 0; i < n_in; ++i) a[rows + i] = cs.inputs()[i];

    for (auto* vec : {&a, &b, &c}) {
        // The inverse transform interpolates the rows; the coset transform then evaluates off the
        // domain, because X^n − 1 is zero at each domain point and could not be divided out there.
        domain->ifft(*vec);
        domain->coset_fft(*vec);
    }
    // At g·ω^k the polynomial X^n − 1 equals g^n − 1 whatever k is, so one inverse serves the
    // whole coset.
    const Fr z_coset_inv = *domain->vanishing_at(Domain::coset_generator()).inverse();
    bls::parallel_for(n, 4096, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) a[k] = (a[k] * b[k] - c[k]) * z_coset_inv;
    });
    // From here a holds the coefficients of h, and dropping the last one brings it to the length
    // of h_query.
    domain->coset_ifft(a);
    a.resize(n - 1);  // the coefficient of X^(n−1) is zero for a satisfied system
    const double fft_seconds = seconds_since(t0);

    t0 = Clock::now();
    std::vector<Fr> z = cs.inputs();
    z.insert(z.end(), cs.witnesses().begin(), cs.witnesses().end());

    // The five sums are independent: run them side by side (each also splits into chunks).
    G1 a_msm, b1_msm, l_msm, h_msm;
    G2 b2_msm;
    // Each task writes its own result variable, so no locking is needed; the results are read
    // after the call returns.
    bls::parallel_for(5, 1, [&](size_t lo, size_t hi) {
        for (size_t task = lo; task < hi; ++task) {
            switch (task) {
                case 0:
                    b2_msm = bls::msm(pk.b_g2_query, z);
                    break;
                case 1:
                    a_msm = bls::msm(pk.a_query, z);
                    break;
                case 2:
                    b1_msm = bls::msm(pk.b_g1_query, z);
                    break;
                case 3:
                    // Witnesses only: the share of the public inputs is left out of C and added by
                    // the verifier through gamma_abc_g1.
                    l_msm = bls::msm(pk.l_query, cs.witnesses());
                    break;
                default:
                    h_msm = bls::msm(pk.h_query, a);
                    break;
            }
        }
    });
    const G1 delta1 = pk.delta_g1.projective();
    const G1 a_sum = pk.vk.alpha_g1.projective() + a_msm + delta1 * r;
    const G2 b_sum = pk.vk.beta_g2.projective() + b2_msm + pk.vk.delta_g2.projective() * s;
    const G1 b1_sum = pk.beta_g1.projective() + b1_msm + delta1 * s;
    // s·A and r·B_1 each bring in a term r·s·δ, and the proof needs it once, so one is subtracted.
    const G1 c_sum = l_msm + h_msm + a_sum * s + b1_sum * r - delta1 * (r * s);
    if (timings) {
        timings->fft_seconds = fft_seconds;
        timings->msm_seconds = seconds_since(t0);
    }
    return Proof{a_sum.affine(), b_sum.affine(), c_sum.affine()};
}

// Fresh r and s blind each proof, so two proofs from the same witness differ.
Result<Proof> prove(const ProvingKey& pk, const ConstraintSystem& cs) {
    return prove(pk, cs, Fr::random(), Fr::random());
}

PreparedVerifyingKey prepare_verifying_key(const VerifyingKey& vk) {
    PreparedVerifyingKey pvk;
    // Computed once per key, this leaves three Miller loops per proof. Negating γ and δ lets
    // verify compare one product with this value.
    pvk.alpha_g1_beta_g2 = bls::pairing(vk.alpha_g1, vk.beta_g2);
    pvk.gamma_g2_neg = bls::G2Prepared((-vk.gamma_g2.projective()).affine());
    pvk.delta_g2_neg = bls::G2Prepared((-vk.delta_g2.projective()).affine());
    pvk.gamma_abc_g1 = vk.gamma_abc_g1;
    return pvk;
}

Result<bool> verify(const PreparedVerifyingKey& pvk, const Proof& proof, std::span<const Fr> public_inputs) {
    if (pvk.gamma_abc_g1.size() != public_inputs.size() + 1)
        return fail("number of public inputs does not match the verifying key");
    // Public inputs are not secret: variable-time multiplication by the significant bits only.
    blst_p1 acc;
    // The coefficient of One is 1, so its point starts the sum unscaled.
    blst_p1_from_affine(&acc, &pvk.gamma_abc_g1[0].raw());
    for (size_t i = 0; i < public_inputs.size(); ++i) {
        const blst_scalar k = public_inputs[i].to_scalar();
        // Counts down to the highest set bit: 5 is binary 101 and gives 3. A zero input reaches 0
        // bits and is skipped, as it adds nothing.
        size_t bits = 256;
        while (bits > 0 && ((k.b[(bits - 1) / 8] >> ((bits - 1) % 8)) & 1) == 0) --bits;
        if (bits == 0) continue;
        blst_p1 base, term;
        blst_p1_from_affine(&base, &pvk.gamma_abc_g1[i + 1].raw());
        blst_p1_mult(&term, &base, k.b, bits);
        // The doubling-aware addition is needed because the running sum may equal the new term.
        blst_p1_add_or_double(&acc, &acc, &term);
    }
    const G1Affine g_ic = G1(acc).affine();

    // The three Miller loop results are multiplied first, so a single final exponentiation covers
    // them all.
    bls::Gt f = bls::miller_loop(proof.a, proof.b);
    f *= bls::miller_loop(g_ic, pvk.gamma_g2_neg);
    f *= bls::miller_loop(proof.c, pvk.delta_g2_neg);
    return bls::final_exponentiation(f) == pvk.alpha_g1_beta_g2;
}

}  // namespace vorn::crypto::groth16
