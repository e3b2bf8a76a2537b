// The ZK-Burn proof: proving and verifying one block's proof (against blst's bare three-pairing
// product, the floor of any verifier), loading the keys from an existing trusted-setup file, and
// one Phase-2 ceremony contribution (read, re-randomise, save, transcript).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "consensus/zkb/ceremony.h"
#include "consensus/zkb/trusted_setup.h"
#include "consensus/zkb/zk_burn.h"
#include "crypto/bls/pairing.h"

namespace {

namespace zkb = vorn::consensus::zkb;
namespace bls = vorn::crypto::bls;

const zkb::ZkKeys& keys() {
    static const zkb::ZkKeys k = zkb::generate_zk_burn_setup();
    return k;
}

std::array<uint8_t, 32> filled(uint8_t v) {
    std::array<uint8_t, 32> out;
    out.fill(v);
    return out;
}

const zkb::ZkBurnProof& proof() {
    static const zkb::ZkBurnProof p =
        *zkb::create_zk_burn_proof(1000, filled(1), filled(2), keys().proving_key);
    return p;
}

std::filesystem::path scratch(const char* name) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-zkb-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

void BM_ZkBurnProve(benchmark::State& state) {
    for (auto _ : state) {
        auto p = zkb::create_zk_burn_proof(1000, filled(1), filled(2), keys().proving_key);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ZkBurnProve)->Unit(benchmark::kMicrosecond);

// Under the global keys: the prepared verifying key is cached when the keys are installed.
void BM_ZkBurnVerifyGlobal(benchmark::State& state) {
    const auto path = scratch("global.bin");
    if (!zkb::save_trusted_setup(path, keys().proving_key, keys().verifying_key) ||
        !zkb::init_global_keys(path) || zkb::zk_global_keys().proving_key != keys().proving_key) {
        state.SkipWithError("global keys");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(zkb::verify_zk_burn_proof(proof(), 1000));
}
BENCHMARK(BM_ZkBurnVerifyGlobal)->Unit(benchmark::kMicrosecond);

// With an explicit key, prepared on every call (one more pairing).
void BM_ZkBurnVerifyUnprepared(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(zkb::verify_zk_burn_proof_with(keys().verifying_key, proof(), 1000));
}
BENCHMARK(BM_ZkBurnVerifyUnprepared)->Unit(benchmark::kMicrosecond);

// The floor: blst's product of three pairings with one final exponentiation.
void BM_BarePairingProduct3(benchmark::State& state) {
    const auto& vk = keys().verifying_key;
    const std::array<std::pair<bls::G1Affine, bls::G2Affine>, 3> pairs = {
        std::pair{vk.alpha_g1, vk.beta_g2}, std::pair{vk.gamma_abc_g1[0], vk.gamma_g2},
        std::pair{vk.gamma_abc_g1[1], vk.delta_g2}};
    for (auto _ : state) benchmark::DoNotOptimize(bls::pairing_product_is_one(pairs));
}
BENCHMARK(BM_BarePairingProduct3)->Unit(benchmark::kMicrosecond);

// Loading an existing file into an empty cell: read, decode, subgroup checks, prepare.
void BM_InitKeysExistingFile(benchmark::State& state) {
    const auto path = scratch("existing.bin");
    if (!zkb::save_trusted_setup(path, keys().proving_key, keys().verifying_key)) {
        state.SkipWithError("save");
        return;
    }
    for (auto _ : state) {
        zkb::ZkKeyCell cell;
        if (!zkb::init_keys(cell, path)) state.SkipWithError("init");
        benchmark::DoNotOptimize(cell.get());
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_InitKeysExistingFile)->Unit(benchmark::kMicrosecond);

// One contribution on an existing setup with a one-record transcript (both fsynced on write).
void BM_CeremonyContribution(benchmark::State& state) {
    const auto path = scratch("ceremony.bin");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(zkb::transcript_path(path));
        bool ok = static_cast<bool>(zkb::save_trusted_setup(path, keys().proving_key, keys().verifying_key));
        state.ResumeTiming();
        ok = ok && zkb::mpc_contribute(path, "bench");
        if (!ok) state.SkipWithError("contribute");
    }
}
BENCHMARK(BM_CeremonyContribution)->Unit(benchmark::kMillisecond);

struct Cleanup {
    ~Cleanup() {
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    ("vorn-zkb-bench-" + std::to_string(::getpid())));
    }
} cleanup;

}  // namespace
