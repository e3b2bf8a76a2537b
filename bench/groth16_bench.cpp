// Groth16 on blst: verification against blst's bare three-pairing product (the floor of any
// verifier), proving and setup at 1,000 and 100,000 constraints on the proving pool
// (VORN_PROOF_THREADS, default all processors), and the MSM share of proving time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "crypto/bls/pairing.h"
#include "crypto/bls/parallel.h"
#include "crypto/groth16/groth16.h"

namespace {

using namespace vorn::crypto;
using bls::Fr;
using groth16::ConstraintSystem;
using groth16::LinearCombination;
using groth16::Variable;

// Two public inputs (a, b) and a chain of `n` multiplication constraints z_{i+1} = z_i · z_i + a.
// The last constraint ties the chain to b.
vorn::Status chain_circuit(ConstraintSystem& cs, size_t n, std::optional<Fr> a_val) {
    std::optional<Fr> acc = a_val;
    std::vector<Fr> values;
    if (a_val) {
        Fr z = *a_val;
        for (size_t i = 0; i + 1 < n; ++i) z = z.square() + *a_val;
        values.push_back(z);
    }
    const Variable a = VORN_TRY(cs.alloc_input(a_val));
    const Variable b = VORN_TRY(cs.alloc_input(a_val ? std::optional<Fr>(values[0]) : std::nullopt));
    Variable prev = a;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (acc) *acc = acc->square() + *a_val;
        const Variable next = VORN_TRY(cs.alloc_witness(acc));
        cs.enforce(prev, prev, LinearCombination(next) - LinearCombination(a));
        prev = next;
    }
    cs.enforce(prev, ConstraintSystem::one(), b);
    return {};
}

struct Fixture {
    groth16::ProvingKey pk;
    std::unique_ptr<ConstraintSystem> cs;
    std::vector<Fr> inputs;
};

Fixture& fixture(size_t n) {
    static std::map<size_t, Fixture> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    Fixture f;
    ConstraintSystem setup_cs(ConstraintSystem::Mode::Setup);
    (void)chain_circuit(setup_cs, n, std::nullopt);
    f.pk = *groth16::setup(setup_cs, groth16::SetupRandomness::random());
    f.cs = std::make_unique<ConstraintSystem>(ConstraintSystem::Mode::Prove);
    (void)chain_circuit(*f.cs, n, Fr::from_u64(3));
    f.inputs = {f.cs->inputs()[1], f.cs->inputs()[2]};
    return cache.emplace(n, std::move(f)).first->second;
}

// blst's bare product of three pairings: three Miller loops, two products, one final
// exponentiation and the comparison.
bool bare_three_pairings(const blst_p1_affine* p, const blst_p2_affine* q, const blst_fp12& expected) {
    blst_fp12 f, g;
    blst_miller_loop(&f, &q[0], &p[0]);
    blst_miller_loop(&g, &q[1], &p[1]);
    blst_fp12_mul(&f, &f, &g);
    blst_miller_loop(&g, &q[2], &p[2]);
    blst_fp12_mul(&f, &f, &g);
    blst_final_exp(&f, &f);
    return blst_fp12_is_equal(&f, &expected);
}

struct BareInputs {
    blst_p1_affine p[3];
    blst_p2_affine q[3];
    blst_fp12 expected;
};

BareInputs bare_inputs() {
    BareInputs in;
    for (int i = 0; i < 3; ++i) {
        in.p[i] = (bls::G1::generator() * Fr::random()).affine().raw();
        in.q[i] = (bls::G2::generator() * Fr::random()).affine().raw();
    }
    in.expected = bls::Gt().raw();
    return in;
}

double time_bare(const BareInputs& in, int rounds) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(bare_three_pairings(in.p, in.q, in.expected));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_Bare3PairingProduct(benchmark::State& state) {
    const BareInputs in = bare_inputs();
    for (auto _ : state) benchmark::DoNotOptimize(bare_three_pairings(in.p, in.q, in.expected));
}
BENCHMARK(BM_Bare3PairingProduct)->Unit(benchmark::kMicrosecond);

// Verification of a 2-public-input proof with a prepared key; the counter `ratio_to_bare` is the
// mean verification time over the bare product measured in the same run.
void BM_Groth16Verify(benchmark::State& state) {
    Fixture& f = fixture(1000);
    const auto proof = *groth16::prove(f.pk, *f.cs);
    const auto pvk = groth16::prepare_verifying_key(f.pk.vk);
    if (!*groth16::verify(pvk, proof, f.inputs)) state.SkipWithError("proof does not verify");
    const BareInputs in = bare_inputs();
    const double bare = time_bare(in, 200);
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(groth16::verify(pvk, proof, f.inputs));
        ++n;
    }
    const double per =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(n);
    const double bare_after = time_bare(in, 200);
    state.counters["bare_us"] = (bare + bare_after) / 2 * 1e6;
    state.counters["ratio_to_bare"] = per / ((bare + bare_after) / 2);
}
BENCHMARK(BM_Groth16Verify)->Unit(benchmark::kMicrosecond);

// The same with the key prepared at every call (one more pairing and two line precomputations).
void BM_Groth16VerifyPreparingKey(benchmark::State& state) {
    Fixture& f = fixture(1000);
    const auto proof = *groth16::prove(f.pk, *f.cs);
    for (auto _ : state) {
        const auto pvk = groth16::prepare_verifying_key(f.pk.vk);
        benchmark::DoNotOptimize(groth16::verify(pvk, proof, f.inputs));
    }
}
BENCHMARK(BM_Groth16VerifyPreparingKey)->Unit(benchmark::kMicrosecond);

void BM_Groth16Prove(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    double msm = 0, fft = 0, total = 0;
    for (auto _ : state) {
        groth16::ProverTimings t;
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(groth16::prove(f.pk, *f.cs, Fr::random(), Fr::random(), &t));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        msm += t.msm_seconds;
        fft += t.fft_seconds;
    }
    state.counters["msm_share"] = msm / total;
    state.counters["fft_share"] = fft / total;
    state.counters["threads"] = static_cast<double>(bls::proof_threads());
}
BENCHMARK(BM_Groth16Prove)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Groth16Setup(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    (void)chain_circuit(cs, n, std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(groth16::setup(cs, groth16::SetupRandomness::random()));
}
BENCHMARK(BM_Groth16Setup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// blst's Pippenger through our chunked wrapper, for the MSM figures beside the prover's.
void BM_G1Msm(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<Fr> k(n), sc(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = Fr::random();
        sc[i] = Fr::random();
    }
    const auto pts = bls::fixed_base_mul(bls::G1::generator(), k);
    for (auto _ : state) benchmark::DoNotOptimize(bls::msm(pts, sc));
}
BENCHMARK(BM_G1Msm)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
