// Homomorphic operations on 512-coefficient LWE ciphertexts.
#include <benchmark/benchmark.h>

#include "crypto/fhe/processor.h"

namespace {

using namespace vorn::crypto::fhe;

// Builds a repeatable ciphertext from arithmetic on the seed, not by encryption. With a positive
// seed every coefficient is a non-negative residue: for seed 1, a[1] is 7919 + 104729 = 112648
// before reduction.
LweCiphertext sample(int64_t seed) {
    LweCiphertext c;
    c.a.resize(LWE_N);
    for (size_t i = 0; i < LWE_N; ++i)
        c.a[i] = static_cast<int64_t>((seed * 7919 + static_cast<int64_t>(i) * 104729) % LWE_MODULUS);
    c.b = seed % LWE_MODULUS;
    return c;
}

// One synthetic ciphertext per coefficient index, with seeds starting at 3 so that none repeats
// the operands' seeds 1 and 2.
std::vector<LweCiphertext> key() {
    std::vector<LweCiphertext> k;
    for (size_t i = 0; i < LWE_N; ++i) k.push_back(sample(static_cast<int64_t>(i) + 3));
    return k;
}

void BM_LweAdd(benchmark::State& st) {
    auto x = sample(1), y = sample(2);
    for (auto _ : st) benchmark::DoNotOptimize(lwe_add(x, y));
}
void BM_LweScalarMul(benchmark::State& st) {
    // The negative scalar takes nonzero coefficients below zero before any reduction.
    auto x = sample(1);
    for (auto _ : st) benchmark::DoNotOptimize(lwe_scalar_mul(x, -12345));
}
void BM_LweMul(benchmark::State& st) {
    auto x = sample(1), y = sample(2);
    // Built before the loop, so filling 512 x 512 key coefficients stays out of the timing.
    FheEvaluationKey k{key()};
    for (auto _ : st) benchmark::DoNotOptimize(lwe_mul(x, y, k));
}
void BM_LweBootstrap(benchmark::State& st) {
    auto x = sample(1);
    FheBootstrappingKey k{key()};
    // Only time is measured; the result is never decrypted or compared.
    for (auto _ : st) benchmark::DoNotOptimize(lwe_bootstrap(x, k));
}
void BM_LweReencrypt(benchmark::State& st) {
    auto x = sample(1);
    ReEncryptionKey k{key()};
    for (auto _ : st) benchmark::DoNotOptimize(lwe_reencrypt(x, k));
}

BENCHMARK(BM_LweAdd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LweScalarMul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LweMul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LweBootstrap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LweReencrypt)->Unit(benchmark::kMicrosecond);

}  // namespace
