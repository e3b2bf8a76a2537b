/*
 * Builds the constraint system of the LWE range proof, makes its Groth16 keys inside the process
 * and verifies proofs against them. The keys come from synthesising the circuit without values,
 * drawing secret setup values from the kernel and wiping them after the setup. Verification feeds
 * the ciphertext in as public inputs, in the order in which the circuit allocates them, so the two
 * must change together. One key holder serves the whole process and is filled on first use.
 */
#include "crypto/fhe/zk_proof.h"
#include "crypto/process_keys.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "core/fs.h"
#include "crypto/fhe/processor.h"
#include "crypto/groth16/groth16.h"

namespace vorn::crypto::fhe {
namespace {

using bls::Fr;
using groth16::ConstraintSystem;
using groth16::LinearCombination;
using groth16::Variable;

// Shifts the quotient so that k is never negative: k from 0 to 1023 stands for the multiples -200
// to 823 of the modulus.
constexpr uint64_t kQuotientOffset = 209'715'200;  // 200 × 2^20
constexpr uint64_t kMessageScale = 1'024;          // 2^10
constexpr unsigned kMessageBits = 32;
constexpr unsigned kQuotientBits = 10;

// A missing list and an index past its end both give no value, which is how the setup runs the
// circuit without an assignment.
std::optional<int64_t> entry(const std::optional<std::vector<int64_t>>& list, size_t i) {
    if (!list || i >= list->size()) return std::nullopt;
    return (*list)[i];
}

std::optional<Fr> field(std::optional<int64_t> v) {
    if (!v) return std::nullopt;
    return Fr::from_i64(*v);
}

std::optional<Fr> field(std::optional<uint64_t> v) {
    if (!v) return std::nullopt;
    return Fr::from_u64(*v);
}

// Witnesses for bits 0 … n−1 of `value`, each held to 0 or 1, then (Σ 2^j bit_j) × One = target.
// A value of 2^n or more has no decomposition: the last constraint fails for it.
Status bit_decomposition(ConstraintSystem& cs, std::optional<uint64_t> value, unsigned n, Variable target) {
    LinearCombination sum;
    for (unsigned j = 0; j < n; ++j) {
        std::optional<Fr> bit;
        if (value) bit = Fr::from_u64((*value >> j) & 1);
        const Variable c = VORN_TRY(cs.alloc_witness(bit));
        // c · (c - 1) = 0 has only the roots 0 and 1.
        cs.enforce(c, LinearCombination(c) - ConstraintSystem::one(), LinearCombination());
        sum.add(Fr::from_u64(uint64_t{1} << j), c);
    }
    // With n at most 32 here the sum stays far below r and cannot wrap around, so 5 comes only
    // from bits 0 and 2.
    cs.enforce(sum, ConstraintSystem::one(), target);
    return {};
}

// Never destroyed: the keys stay readable by any thread until the process ends.
crypto::ProcessKeys& key_state() {
    static crypto::ProcessKeys* const keys = new crypto::ProcessKeys;
    return *keys;
}

groth16::ProvingKey generate_keys() {
    constexpr std::string_view kFailed = "Failed to generate LWE range proof setup keys";
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    if (!lwe_range_proof_circuit({}, cs)) VORN_FATAL(kFailed);
    return circuit_keys(cs, kFailed);
}

void fill_from_kernel(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from done until the buffer is full.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            VORN_FATAL(fmt::format("Error: {}", core::os_error_text(errno)));
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

groth16::SetupRandomness circuit_setup_randomness() {
    // 64 bytes per value, reduced modulo r: the bias from uniform is negligible (about 2^-257).
    std::array<uint8_t, 7 * 64> wide;
    fill_from_kernel(wide);
    // Slices 0 to 4 become scalars, 5 and 6 multiples of the generators. Each slice is used once,
    // so the seven values are independent.
    auto value = [&wide](size_t i) { return Fr::from_le_bytes_reduced(std::span(wide).subspan(64 * i, 64)); };
    groth16::SetupRandomness r;
    r.tau = value(0);
    r.alpha = value(1);
    r.beta = value(2);
    r.gamma = value(3);
    r.delta = value(4);
    r.g1 = bls::G1::generator() * value(5);
    r.g2 = bls::G2::generator() * value(6);
    // explicit_bzero is needed because the compiler may drop a plain memset on a buffer that is
    // not read again.
    explicit_bzero(wide.data(), wide.size());
    return r;
}

groth16::ProvingKey circuit_keys(const ConstraintSystem& cs, std::string_view failure_text) {
    groth16::SetupRandomness rnd = circuit_setup_randomness();
    auto pk = groth16::setup(cs, rnd);
    // Comes before the check of pk, so the values are wiped on the failing path too.
    explicit_bzero(static_cast<void*>(&rnd), sizeof rnd);  // the secrets must not outlive the setup
    if (!pk) VORN_FATAL(failure_text);
    return std::move(*pk);
}

Status lwe_range_proof_circuit(const LweRangeProofCircuit& v, ConstraintSystem& cs) {
    std::vector<Variable> a;
    a.reserve(LWE_N);
    // The order a_0 to a_511, then b, is the one verify_lwe_range_proof repeats.
    for (size_t i = 0; i < LWE_N; ++i) a.push_back(VORN_TRY(cs.alloc_input(field(entry(v.a, i)))));
    const Variable b = VORN_TRY(cs.alloc_input(field(v.b)));

    std::vector<Variable> s;
    s.reserve(LWE_N);
    for (size_t i = 0; i < LWE_N; ++i) {
        const Variable si = VORN_TRY(cs.alloc_witness(field(entry(v.s, i))));
        cs.enforce(si, LinearCombination(si) - ConstraintSystem::one(), LinearCombination());
        s.push_back(si);
    }

    const Variable e = VORN_TRY(cs.alloc_witness(field(v.e)));
    const Variable m = VORN_TRY(cs.alloc_witness(field(v.m)));
    const Variable k = VORN_TRY(cs.alloc_witness(field(v.k)));
    VORN_CHECK(bit_decomposition(cs, v.m, kMessageBits, m));
    VORN_CHECK(bit_decomposition(cs, v.k, kQuotientBits, k));

    // p_i = a_i · s_i. The product is taken in the field: for the values an honest prover has
    // (s_i of 0 or 1) it equals the 64-bit product, and it cannot overflow for any other.
    LinearCombination lhs = LinearCombination(b) + LinearCombination::constant(Fr::from_u64(kQuotientOffset));
    for (size_t i = 0; i < LWE_N; ++i) {
        const auto ai = entry(v.a, i);
        const auto si = entry(v.s, i);
        std::optional<Fr> product;
        // If either factor is absent the product is absent too, and alloc_witness decides whether
        // that is an error.
        if (ai && si) product = Fr::from_i64(*ai) * Fr::from_i64(*si);
        const Variable p = VORN_TRY(cs.alloc_witness(product));
        cs.enforce(a[i], s[i], p);
        lhs.add(-Fr::one(), p);
    }
    lhs.add(-Fr::one(), e);
    LinearCombination rhs;
    rhs.add(Fr::from_u64(kMessageScale), m);
    rhs.add(Fr::from_u64(static_cast<uint64_t>(LWE_MODULUS)), k);
    // Example with all s_i 0, b = 1027, e = 3, m = 1 and k = 200: the left side is 1027 +
    // 209715200 - 3 = 209716224, and the right side 1024 + 200 · 1048576 is the same.
    cs.enforce(lhs, ConstraintSystem::one(), rhs);
    return {};
}

const groth16::ProvingKey& lwe_range_proof_keys() {
    return key_state().get(generate_keys);
}

void force_lwe_range_proof_keys() {
    (void)lwe_range_proof_keys();
}

bool lwe_range_proof_keys_present() {
    return key_state().present();
}

uint64_t lwe_range_proof_setup_count() {
    return key_state().setups();
}

bool verify_lwe_range_proof(const core::LweCiphertext& ct, core::ByteView proof_bytes) {
    // Fetched before the proof is decoded, so the first call needs the keys even when the bytes
    // are malformed.
    const groth16::PreparedVerifyingKey& pvk = key_state().prepared(generate_keys);
    const auto proof = groth16::decode_proof(proof_bytes);
    if (!proof) return false;
    if (ct.a.size() < LWE_N) return false;
    std::vector<Fr> inputs;
    inputs.reserve(LWE_N + 1);
    // Coefficients enter without reduction modulo 2^20, so 5 and 5 + 2^20 count as different
    // inputs.
    for (size_t i = 0; i < LWE_N; ++i) inputs.push_back(Fr::from_i64(ct.a[i]));
    inputs.push_back(Fr::from_i64(ct.b));
    const auto ok = groth16::verify(pvk, *proof, inputs);
    return ok && *ok;
}

}  // namespace vorn::crypto::fhe
