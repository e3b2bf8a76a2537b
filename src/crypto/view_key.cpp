/*
 * Builds the constraints that tie a hidden w to a public x within a 32-bit distance, and checks
 * Groth16 proofs of them. Key setup runs the same circuit function a prover does, so its
 * allocations and constraints must stay the same for both. The key accessor and the verifier share
 * one holder, and whichever comes first runs the setup; the presence and count queries never start
 * it.
 */
#include "crypto/view_key.h"
#include "crypto/process_keys.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"

namespace vorn::crypto {
namespace {

using bls::Fr;
using groth16::ConstraintSystem;
using groth16::LinearCombination;
using groth16::Variable;

constexpr unsigned kDistanceBits = 32;

// Never destroyed: the keys stay readable by any thread until the process ends.
crypto::ProcessKeys& key_state() {
    static crypto::ProcessKeys* const keys = new crypto::ProcessKeys;
    return *keys;
}

groth16::ProvingKey generate_keys() {
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    if (!view_key_circuit(ViewKeyCircuit{}, cs)) VORN_FATAL("Groth16 setup failed");
    return crypto::fhe::circuit_keys(cs, "Groth16 setup failed");
}

}  // namespace

void encode(core::Writer& w, const ZkViewKeyProof& p) {
    w.bytes(p.proof);
    w.u64(p.public_input);
}

Result<ZkViewKeyProof> decode_zk_view_key_proof(core::Reader& r) {
    ZkViewKeyProof p;
    // Reads the fields in the order `encode` writes them; a failed read returns its error at once.
    p.proof = VORN_TRY(r.bytes());
    p.public_input = VORN_TRY(r.u64());
    return p;
}

Status view_key_circuit(const ViewKeyCircuit& v, ConstraintSystem& cs) {
    const Variable x = VORN_TRY(cs.alloc_input(Fr::from_u64(v.x)));
    const Variable w = VORN_TRY(cs.alloc_witness(Fr::from_u64(v.w)));
    const Variable d = VORN_TRY(cs.alloc_witness(Fr::from_u64(v.d)));
    cs.enforce(w, ConstraintSystem::one(), LinearCombination(x) + LinearCombination(d));
    LinearCombination sum;
    for (unsigned j = 0; j < kDistanceBits; ++j) {
        // Bits of `v.d` above the 32nd are dropped here, so for d = 2^32 + 5 the sum is 5 and the
        // last constraint fails.
        const Variable c = VORN_TRY(cs.alloc_witness(Fr::from_u64((v.d >> j) & 1)));
        // c × (c − 1) = 0 admits only 0 and 1; without it any field element could pass as a bit
        // and d would have no bound.
        cs.enforce(c, LinearCombination(c) - ConstraintSystem::one(), LinearCombination());
        sum.add(Fr::from_u64(uint64_t{1} << j), c);
    }
    cs.enforce(sum, ConstraintSystem::one(), d);
    return {};
}

const groth16::ProvingKey& view_key_proof_keys() {
    return key_state().get(generate_keys);
}

void force_view_key_proof_keys() {
    (void)view_key_proof_keys();
}

bool view_key_proof_keys_present() {
    return key_state().present();
}

uint64_t view_key_proof_setup_count() {
    return key_state().setups();
}

bool verify_view_key_proof(const ZkViewKeyProof& p) {
    if (p.proof.empty()) return false;
    // The first non-empty proof waits for the setup, even if its bytes then fail to decode.
    const groth16::PreparedVerifyingKey& pvk = key_state().prepared(generate_keys);
    const auto proof = groth16::decode_proof(p.proof);
    if (!proof) return false;
    const Fr input = Fr::from_u64(p.public_input);
    const auto ok = groth16::verify(pvk, *proof, std::span<const Fr>(&input, 1));
    return ok && *ok;
}

}  // namespace vorn::crypto
