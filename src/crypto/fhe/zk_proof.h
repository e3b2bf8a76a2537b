#pragma once
// The range proof that accompanies an encrypted transfer amount: a Groth16 proof over BLS12-381
// that an LWE ciphertext (a, b) is well formed, that is, that its maker knows a binary secret key
// s, a noise e, a message m < 2^32 and a quotient k < 2^10 with
//     b − Σ a_i s_i − e = 2^10 m + 2^20 (k − 200)      (over the scalar field).
//
// Keys: made once per process, at the first use, from the operating system's random source, and
// kept in memory until the process ends; they are never written, exported or sent. A proof made
// with the keys of another process (or of an earlier run) does not verify. Concurrent first
// callers wait for the one setup; afterwards the keys are only read, from any thread.
// The node holds no prover: `lwe_range_proof_circuit` with the proving system's `prove` is what
// a prover (and our tests) use.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/records.h"
#include "crypto/groth16/constraint_system.h"
#include "crypto/groth16/groth16.h"
#include "crypto/groth16/keys.h"

namespace vorn::crypto::fhe {

// The values of one statement; every value is absent for the setup and present for a proof.
// A list shorter than 512 entries lacks the values past its end.
struct LweRangeProofCircuit {
    std::optional<std::vector<int64_t>> a;  // public: the 512 mask coefficients
    std::optional<int64_t> b;               // public: the body
    std::optional<std::vector<int64_t>> s;  // witness: the 512 secret-key coefficients, 0 or 1
    std::optional<int64_t> e;               // witness: the noise term (no range constraint)
    std::optional<uint64_t> m;              // witness: the message, below 2^32
    std::optional<uint64_t> k;              // witness: the multiple of the modulus, below 2^10
};

// Adds the circuit's 513 public inputs (a_0 … a_511, b), 1,069 witnesses and 1,069 constraints to
// `cs`. An i64 enters the field as its residue modulo r (a negative v becomes r − |v|). In
// proving mode an absent value fails with the missing-assignment error.
Status lwe_range_proof_circuit(const LweRangeProofCircuit& values, groth16::ConstraintSystem& cs);

// The process's keys (the verifying key is `vk` inside), made at the first call.
const groth16::ProvingKey& lwe_range_proof_keys();
void force_lwe_range_proof_keys();
// Whether the keys exist yet, and how many setups this process has run (0 or 1).
bool lwe_range_proof_keys_present();
uint64_t lwe_range_proof_setup_count();

// The setup values (secret field elements and generators) of the keys of the privacy circuits
// (range proof, view key, shielded pool), drawn straight from the kernel's random source. A
// failing source stops the process with "Error: {}" and the source's error.
groth16::SetupRandomness circuit_setup_randomness();

// Runs `setup` on a system synthesised in setup mode with values from
// `circuit_setup_randomness`, then wipes those values; stops the process with `failure_text`
// when the setup fails.
groth16::ProvingKey circuit_keys(const groth16::ConstraintSystem& cs, std::string_view failure_text);

// True when `proof` (192 compressed bytes at its front; bytes after them are not read) verifies
// for the ciphertext's first 512 coefficients and its body. Every failure gives false: a proof
// that does not decode, a ciphertext with fewer than 512 coefficients, a failed check.
bool verify_lwe_range_proof(const core::LweCiphertext& ct, core::ByteView proof);

}  // namespace vorn::crypto::fhe
