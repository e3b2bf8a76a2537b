// Ed25519 verification on one core, and the whole signature check of a one-signature transfer,
// each with its ratio to libsodium's bare verification measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/hash.h"
#include "core/records.h"
#include "core/signatures.h"

namespace {

using namespace vorn::core;

struct Fixture {
    Ed25519Keypair kp = ed25519_keypair_from_seed(std::array<uint8_t, 32>{7});
    Transaction tx;
    Bytes message;
    std::array<uint8_t, 64> sig{};

    Fixture() {
        Pubkey recipient;
        recipient.fill(0xb2);
        tx.account_keys = {kp.public_key, recipient, Pubkey{}};
        Writer data;
        data.u32(2);  // transfer
        data.u64(1'000'000);
        tx.instructions = {CompiledInstruction{2, {0, 1}, data.take()}};
        tx.nonce = 1;
        message = transaction_message_bytes(tx);
        sig = ed25519_sign(kp, message);
        tx.signatures = {Bytes(sig.begin(), sig.end())};
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Bare libsodium verifications per second, timed outside the benchmark loop as the reference.
double bare_rate() {
    static const double rate = [] {
        const auto& f = fixture();
        constexpr int n = 4000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(ed25519_check(f.kp.public_key, f.sig, f.message));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return n / took.count();
    }();
    return rate;
}

template <class F>
void run_with_ratio(benchmark::State& state, F&& body) {
    const double reference = bare_rate();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(state.iterations());
    state.counters["ratio_to_bare"] = (static_cast<double>(state.iterations()) / took.count()) / reference;
}

// libsodium's strict verification alone (the reference).
void BM_Ed25519VerifyBare(benchmark::State& state) {
    const auto& f = fixture();
    run_with_ratio(state,
                   [&] { benchmark::DoNotOptimize(ed25519_check(f.kp.public_key, f.sig, f.message)); });
}
BENCHMARK(BM_Ed25519VerifyBare);

// The key rule alone (canonical, not small order, on the curve): paid only when a check fails,
// to name the failing step.
void BM_Ed25519DecodeKey(benchmark::State& state) {
    const auto& f = fixture();
    run_with_ratio(state, [&] { benchmark::DoNotOptimize(ed25519_decode_key(f.kp.public_key)); });
}
BENCHMARK(BM_Ed25519DecodeKey);

// ed25519_verify: key check, then verification, with the error texts.
void BM_Ed25519Verify(benchmark::State& state) {
    const auto& f = fixture();
    run_with_ratio(state,
                   [&] { benchmark::DoNotOptimize(ed25519_verify(f.kp.public_key, f.sig, f.message)); });
}
BENCHMARK(BM_Ed25519Verify);

// verify_transaction_signatures on one-signature transfers, each seen for the first time (signed
// bytes built each time): the pool is larger than the set of remembered verified transactions, so
// every check verifies.
void BM_VerifyTransferSignatures(benchmark::State& state) {
    static const std::vector<Transaction> pool = [] {
        const auto& f = fixture();
        std::vector<Transaction> txs(150'000, f.tx);
        for (size_t i = 0; i < txs.size(); ++i) {
            txs[i].nonce = 1000 + i;
            const auto sig = ed25519_sign(f.kp, transaction_message_bytes(txs[i]));
            txs[i].signatures = {Bytes(sig.begin(), sig.end())};
        }
        return txs;
    }();
    static size_t next = 0;  // across the benchmark's runs too: no transaction is checked twice
    run_with_ratio(state, [&] {
        benchmark::DoNotOptimize(verify_transaction_signatures(pool[next]));
        next = (next + 1) % pool.size();
    });
}
BENCHMARK(BM_VerifyTransferSignatures);

// The same transfer again: recognised as verified a moment ago.
void BM_VerifyTransferSignaturesAgain(benchmark::State& state) {
    const auto& f = fixture();
    if (!verify_transaction_signatures(f.tx)) state.SkipWithError("fixture does not verify");
    run_with_ratio(state, [&] { benchmark::DoNotOptimize(verify_transaction_signatures(f.tx)); });
}
BENCHMARK(BM_VerifyTransferSignaturesAgain);

// The same transfer with a signature that fails the equation (the cost of a refused transaction).
void BM_VerifyTransferBadSignature(benchmark::State& state) {
    Transaction tx = fixture().tx;
    tx.signatures[0][0] ^= 1;
    if (verify_transaction_signatures(tx)) state.SkipWithError("tampered fixture verifies");
    run_with_ratio(state, [&] { benchmark::DoNotOptimize(verify_transaction_signatures(tx)); });
}
BENCHMARK(BM_VerifyTransferBadSignature);

}  // namespace
