/*
 * Builds the withdraw circuit, holds the process's Groth16 keys for it and verifies withdraw
 * proofs. The circuit code serves both setup and proving: key generation runs it with no values, a
 * prover with all of them, and optional values pass through the same steps either way.
 * Verification rebuilds the public inputs from the withdrawal itself, so their order there must
 * match the order in which the circuit allocates them. The plain hash and its gadget share their
 * round constants and must change together.
 */
#include "vm/shielded.h"
#include "crypto/process_keys.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"

namespace vorn::vm {
namespace {

namespace groth16 = crypto::groth16;
using groth16::ConstraintSystem;
using groth16::LinearCombination;
using groth16::Variable;

constexpr std::array<uint64_t, 4> kRoundConstants = {1, 2, 3, 4};
constexpr unsigned kAmountBits = 64;
constexpr size_t kPrefixSize = 64;

// Lets one circuit body serve both modes: an absent value stays absent, and f is not called.
std::optional<Fr> map(const std::optional<Fr>& v, Fr (*f)(const Fr&)) {
    if (!v) return std::nullopt;
    return f(*v);
}

// Two squarings and one product: 2 gives 4, then 16, then 16 * 2 = 32.
Fr pow5(const Fr& v) {
    return v.square().square() * v;
}

// Takes the first 8 little-endian bytes and drops the rest, so 2^64 + 5 gives 5.
uint64_t low_u64(const Fr& v) {
    const auto bytes = v.to_bytes();
    uint64_t out = 0;
    for (size_t i = 0; i < 8; ++i) out |= uint64_t{bytes[i]} << (8 * i);
    return out;
}

// Witnesses v^2, v^4, v^5 for the combination `base` (value `value`), with their three
// constraints; returns the variable holding v^5.
Result<Variable> fifth_power(ConstraintSystem& cs, const LinearCombination& base, std::optional<Fr> value) {
    const Variable p2 = VORN_TRY(cs.alloc_witness(map(value, [](const Fr& v) { return v.square(); })));
    const Variable p4 =
        VORN_TRY(cs.alloc_witness(map(value, [](const Fr& v) { return v.square().square(); })));
    const Variable p5 = VORN_TRY(cs.alloc_witness(map(value, pow5)));
    cs.enforce(base, base, p2);
    cs.enforce(p2, p2, p4);
    cs.enforce(p4, base, p5);
    return p5;
}

// Never destroyed: the keys stay readable by any thread until the process ends.
crypto::ProcessKeys& key_state() {
    static crypto::ProcessKeys* const keys = new crypto::ProcessKeys;
    return *keys;
}

// Runs the circuit with every value absent, since setup needs only its shape. Failure is fatal
// because there is no key to return.
groth16::ProvingKey generate_keys() {
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    if (!shielded_circuit(ShieldedPoolCircuit{}, cs)) VORN_FATAL("ShieldedPoolCircuit Groth16 setup failed");
    return crypto::fhe::circuit_keys(cs, "ShieldedPoolCircuit Groth16 setup failed");
}

}  // namespace

Fr shielded_hash(const Fr& v) {
    Fr y = pow5(v);
    for (uint64_t c : kRoundConstants) y = pow5(y + Fr::from_u64(c));
    return y;
}

Result<Variable> shielded_hash_gadget(Variable y0, std::optional<Fr> y0_value, ConstraintSystem& cs) {
    Variable y = y0;
    std::optional<Fr> value = y0_value;
    for (uint64_t c : kRoundConstants) {
        const Fr constant = Fr::from_u64(c);
        const LinearCombination base = LinearCombination(y) + LinearCombination::constant(constant);
        std::optional<Fr> shifted;
        if (value) shifted = *value + constant;
        // Uses the shifted value of this round, so value may move on to the round's output only
        // afterwards.
        y = VORN_TRY(fifth_power(cs, base, shifted));
        if (value) value = pow5(*shifted);
    }
    return y;
}

std::array<Fr, 2> recipient_inputs(const core::Pubkey& recipient) {
    const core::ByteView key(recipient);
    return {Fr::from_le_bytes_reduced(key.first(16)), Fr::from_le_bytes_reduced(key.subspan(16))};
}

// The 95 witnesses are 1 secret, 64 bits and twice 3 + 12 for the two hashes. The 97 constraints
// are 64 for the bits, 1 for their sum and twice 15 + 1, the last tying each hash to its public
// input.
Status shielded_circuit(const ShieldedPoolCircuit& v, ConstraintSystem& cs) {
    const Variable commitment = VORN_TRY(cs.alloc_input(v.commitment));
    const Variable nullifier = VORN_TRY(cs.alloc_input(v.nullifier));
    const Variable a = VORN_TRY(cs.alloc_input(v.amount));
    std::optional<std::array<Fr, 2>> recipient;
    if (v.recipient) recipient = recipient_inputs(*v.recipient);
    for (size_t half = 0; half < 2; ++half)
        (void)VORN_TRY(cs.alloc_input(recipient ? std::optional<Fr>((*recipient)[half]) : std::nullopt));
    const Variable s = VORN_TRY(cs.alloc_witness(v.secret));

    // Only the low 64 bits of the amount are decomposed: an amount of 2^64 or more has no
    // decomposition and fails the sum constraint.
    LinearCombination sum;
    for (unsigned j = 0; j < kAmountBits; ++j) {
        std::optional<Fr> bit;
        if (v.amount) bit = Fr::from_u64((low_u64(*v.amount) >> j) & 1);
        const Variable b = VORN_TRY(cs.alloc_witness(bit));
        // b * (b - 1) = 0 holds only for 0 and 1. Without it a witness could be any field element
        // and the sum would limit nothing.
        cs.enforce(b, LinearCombination(b) - ConstraintSystem::one(), LinearCombination());
        sum.add(Fr::from_u64(uint64_t{1} << j), b);
    }
    // For 5, bits 0 and 2 give 1 + 4 = 5. For 2^64 + 5 the bits still sum to 5, which differs from
    // the amount.
    cs.enforce(sum, ConstraintSystem::one(), a);

    std::optional<Fr> note;
    if (v.secret && v.amount) note = *v.secret + *v.amount;
    const Variable e5 = VORN_TRY(fifth_power(cs, LinearCombination(s) + LinearCombination(a), note));
    const Variable h1 = VORN_TRY(shielded_hash_gadget(e5, map(note, pow5), cs));
    cs.enforce(h1, ConstraintSystem::one(), commitment);

    std::optional<Fr> spend;
    if (v.secret) spend = *v.secret + Fr::one();
    const Variable t5 = VORN_TRY(fifth_power(cs, LinearCombination(s) + ConstraintSystem::one(), spend));
    const Variable h2 = VORN_TRY(shielded_hash_gadget(t5, map(spend, pow5), cs));
    cs.enforce(h2, ConstraintSystem::one(), nullifier);
    return {};
}

const groth16::ProvingKey& shielded_pool_keys() {
    return key_state().get(generate_keys);
}

void force_shielded_pool_keys() {
    (void)shielded_pool_keys();
}

bool shielded_pool_keys_present() {
    return key_state().present();
}

uint64_t shielded_pool_setup_count() {
    return key_state().setups();
}

// Cheap byte comparisons and decoding come first, so malformed input returns before the keys are
// needed.
bool verify_withdraw_proof(core::ByteView bytes, const std::array<uint8_t, 32>& commitment,
                           const std::array<uint8_t, 32>& nullifier, uint64_t amount,
                           const core::Pubkey& recipient) {
    if (bytes.size() < kPrefixSize) return false;
    if (!std::equal(commitment.begin(), commitment.end(), bytes.begin())) return false;
    if (!std::equal(nullifier.begin(), nullifier.end(), bytes.begin() + 32)) return false;
    const auto c = Fr::decode(commitment);
    const auto n = Fr::decode(nullifier);
    if (!c || !n) return false;
    const auto proof = groth16::decode_proof(bytes.subspan(kPrefixSize));
    if (!proof) return false;
    const auto [recipient_low, recipient_high] = recipient_inputs(recipient);
    // Same order as the alloc_input calls in shielded_circuit; swapping two entries would make
    // valid proofs fail.
    const std::array<Fr, 5> inputs = {*c, *n, Fr::from_u64(amount), recipient_low, recipient_high};
    const auto ok = groth16::verify(key_state().prepared(generate_keys), *proof, inputs);
    // verify can fail as well as answer no; both become false.
    return ok && *ok;
}

}  // namespace vorn::vm
