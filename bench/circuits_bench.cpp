// The three circuits of the privacy layer (range proof, view key, shielded pool): key setup
// (what the first use in a process pays), proving (synthesis plus the Groth16 prover, as a client
// would run it) and the node's check, which prepares the verifying key at every call. The
// `*VerifyPrepared` lines are the reference: the same check with a key prepared once.

#include <benchmark/benchmark.h>

#include <random>

#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"
#include "crypto/view_key.h"
#include "vm/programs/ids.h"
#include "vm/shielded.h"

namespace {

using namespace vorn;
using crypto::bls::Fr;
using crypto::groth16::ConstraintSystem;
namespace groth16 = crypto::groth16;
namespace fhe = crypto::fhe;

// ---- range proof --------------------------------------------------------------------------

fhe::LweRangeProofCircuit range_values() {
    // The fixed seed gives the same vectors on every run, so timings compare like with like.
    std::mt19937_64 rng(42);
    fhe::LweRangeProofCircuit v;
    v.a.emplace(fhe::LWE_N);
    v.s.emplace(fhe::LWE_N);
    int64_t b = 0;
    for (size_t i = 0; i < fhe::LWE_N; ++i) {
        (*v.a)[i] = static_cast<int64_t>(rng() % fhe::LWE_MODULUS);
        (*v.s)[i] = static_cast<int64_t>(rng() & 1);
        // Each s is 0 or 1, so b sums those entries of a whose s is 1. The sum is kept whole,
        // without reduction by LWE_MODULUS.
        b += (*v.a)[i] * (*v.s)[i];
    }
    v.e = 3;
    v.m = 123456;
    v.k = 200;
    // The value ties the witness together as the inner product of a and s, plus the error e, plus
    // the message m scaled by 1024. With e = 3 and m = 123456 the part added to the inner product
    // is 126,418,947. Changing e or m above means changing the literals here too.
    v.b = b + 3 + 123456 * 1024;
    return v;
}

// Synthesis in Prove mode fills the constraint system with the values of v, and the prover then
// works from that system and the process-wide keys. The result is dereferenced directly, so v has
// to be a complete witness.
groth16::Proof prove_range(const fhe::LweRangeProofCircuit& v) {
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    (void)fhe::lwe_range_proof_circuit(v, cs);
    return *groth16::prove(fhe::lwe_range_proof_keys(), cs);
}

// Setup needs only the shape of the circuit, so it is synthesised from an empty one without
// values. Each iteration draws new randomness and discards its keys, leaving the shared ones that
// the other benchmarks use alone.
void BM_RangeProofSetup(benchmark::State& st) {
    for (auto _ : st) {
        ConstraintSystem cs(ConstraintSystem::Mode::Setup);
        (void)fhe::lwe_range_proof_circuit({}, cs);
        benchmark::DoNotOptimize(groth16::setup(cs, groth16::SetupRandomness::random()));
    }
}
BENCHMARK(BM_RangeProofSetup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RangeProofProve(benchmark::State& st) {
    const auto v = range_values();
    // The shared keys are forced into being before the loop, otherwise the first proof would also
    // pay for setup.
    fhe::force_lwe_range_proof_keys();
    for (auto _ : st) benchmark::DoNotOptimize(prove_range(v));
}
BENCHMARK(BM_RangeProofProve)->Unit(benchmark::kMillisecond);

void BM_RangeProofVerify(benchmark::State& st) {
    const auto v = range_values();
    const auto enc = groth16::encode_proof(prove_range(v));
    const core::LweCiphertext ct{*v.a, *v.b, 0};
    // One check ahead of the loop makes sure the figure is for a proof that is accepted; after an
    // error the timed loop does not run.
    if (!fhe::verify_lwe_range_proof(ct, enc)) st.SkipWithError("proof does not verify");
    for (auto _ : st) benchmark::DoNotOptimize(fhe::verify_lwe_range_proof(ct, enc));
}
BENCHMARK(BM_RangeProofVerify)->Unit(benchmark::kMicrosecond);

void BM_RangeProofVerifyPrepared(benchmark::State& st) {
    const auto v = range_values();
    const auto proof = prove_range(v);
    const auto pvk = groth16::prepare_verifying_key(fhe::lwe_range_proof_keys().vk);
    std::vector<Fr> inputs;
    // The public inputs follow the circuit's order, the LWE_N entries of a and then b, LWE_N + 1
    // in all.
    for (int64_t a : *v.a) inputs.push_back(Fr::from_i64(a));
    inputs.push_back(Fr::from_i64(*v.b));
    for (auto _ : st) benchmark::DoNotOptimize(groth16::verify(pvk, proof, inputs));
}
BENCHMARK(BM_RangeProofVerifyPrepared)->Unit(benchmark::kMicrosecond);

// ---- view key -----------------------------------------------------------------------------

groth16::Proof prove_view(const crypto::ViewKeyCircuit& v) {
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    (void)crypto::view_key_circuit(v, cs);
    return *groth16::prove(crypto::view_key_proof_keys(), cs);
}

void BM_ViewKeySetup(benchmark::State& st) {
    for (auto _ : st) {
        ConstraintSystem cs(ConstraintSystem::Mode::Setup);
        (void)crypto::view_key_circuit({}, cs);
        benchmark::DoNotOptimize(groth16::setup(cs, groth16::SetupRandomness::random()));
    }
}
BENCHMARK(BM_ViewKeySetup)->Unit(benchmark::kMillisecond);

void BM_ViewKeyProve(benchmark::State& st) {
    crypto::force_view_key_proof_keys();
    // The three values fit together as 1000 + 777 = 1777; the first is the public one, which the
    // verifying benchmarks pass beside the proof.
    for (auto _ : st) benchmark::DoNotOptimize(prove_view({1000, 1777, 777}));
}
BENCHMARK(BM_ViewKeyProve)->Unit(benchmark::kMillisecond);

void BM_ViewKeyVerify(benchmark::State& st) {
    const auto enc = groth16::encode_proof(prove_view({1000, 1777, 777}));
    const crypto::ZkViewKeyProof p{core::Bytes(enc.begin(), enc.end()), 1000};
    if (!crypto::verify_view_key_proof(p)) st.SkipWithError("proof does not verify");
    for (auto _ : st) benchmark::DoNotOptimize(crypto::verify_view_key_proof(p));
}
BENCHMARK(BM_ViewKeyVerify)->Unit(benchmark::kMicrosecond);

void BM_ViewKeyVerifyPrepared(benchmark::State& st) {
    const auto proof = prove_view({1000, 1777, 777});
    const auto pvk = groth16::prepare_verifying_key(crypto::view_key_proof_keys().vk);
    // The only public input is the 1000 that the proof was made for; the other two values stay in
    // the witness.
    const std::vector<Fr> inputs = {Fr::from_u64(1000)};
    for (auto _ : st) benchmark::DoNotOptimize(groth16::verify(pvk, proof, inputs));
}
BENCHMARK(BM_ViewKeyVerifyPrepared)->Unit(benchmark::kMicrosecond);

// ---- shielded pool ------------------------------------------------------------------------

vm::ShieldedPoolCircuit note() {
    // Both hashes derive from the same secret s: the commitment is the hash of s + amount, the
    // nullifier the hash of s + 1. The amount of 5,000,000 is repeated as a literal where the
    // withdrawal is verified, so the two have to change together.
    const Fr s = Fr::from_u64(0x1234567890ABCDEF);
    const Fr a = Fr::from_u64(5'000'000);
    return {s, a, vm::shielded_hash(s + a), vm::shielded_hash(s + Fr::one()), vm::repeated_id(0xEC)};
}

groth16::Proof prove_note(const vm::ShieldedPoolCircuit& v) {
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    (void)vm::shielded_circuit(v, cs);
    return *groth16::prove(vm::shielded_pool_keys(), cs);
}

void BM_ShieldedSetup(benchmark::State& st) {
    for (auto _ : st) {
        ConstraintSystem cs(ConstraintSystem::Mode::Setup);
        (void)vm::shielded_circuit({}, cs);
        benchmark::DoNotOptimize(groth16::setup(cs, groth16::SetupRandomness::random()));
    }
}
BENCHMARK(BM_ShieldedSetup)->Unit(benchmark::kMillisecond);

void BM_ShieldedProve(benchmark::State& st) {
    const auto v = note();
    // As with the range proof, key setup is done before timing starts, so the loop measures
    // synthesis and proving alone.
    vm::force_shielded_pool_keys();
    for (auto _ : st) benchmark::DoNotOptimize(prove_note(v));
}
BENCHMARK(BM_ShieldedProve)->Unit(benchmark::kMillisecond);

void BM_ShieldedVerifyWithdraw(benchmark::State& st) {
    const auto v = note();
    const auto c = v.commitment->to_bytes(), n = v.nullifier->to_bytes();
    // The withdrawal proof is one byte string: the commitment, then the nullifier, then the
    // encoded Groth16 proof. The commitment and nullifier are also passed separately to the check,
    // along with the amount and recipient.
    core::Bytes bytes(c.begin(), c.end());
    bytes.insert(bytes.end(), n.begin(), n.end());
    const auto enc = groth16::encode_proof(prove_note(v));
    bytes.insert(bytes.end(), enc.begin(), enc.end());
    const core::Pubkey to = *v.recipient;
    if (!vm::verify_withdraw_proof(bytes, c, n, 5'000'000, to)) st.SkipWithError("proof does not verify");
    for (auto _ : st) benchmark::DoNotOptimize(vm::verify_withdraw_proof(bytes, c, n, 5'000'000, to));
}
BENCHMARK(BM_ShieldedVerifyWithdraw)->Unit(benchmark::kMicrosecond);

void BM_ShieldedVerifyPrepared(benchmark::State& st) {
    const auto v = note();
    const auto proof = prove_note(v);
    const auto pvk = groth16::prepare_verifying_key(vm::shielded_pool_keys().vk);
    // The recipient enters the circuit as two field elements, low part first, so the note has five
    // public inputs: commitment, nullifier, amount and these two. Their order must match the one
    // the proof was made with.
    const auto [to_low, to_high] = vm::recipient_inputs(*v.recipient);
    const std::vector<Fr> inputs = {*v.commitment, *v.nullifier, *v.amount, to_low, to_high};
    for (auto _ : st) benchmark::DoNotOptimize(groth16::verify(pvk, proof, inputs));
}
BENCHMARK(BM_ShieldedVerifyPrepared)->Unit(benchmark::kMicrosecond);

}  // namespace
