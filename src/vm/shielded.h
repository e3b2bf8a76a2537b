#pragma once
// The shielded pool's withdraw proof: a Groth16 proof over BLS12-381 that the withdrawer knows a
// secret s with
//     commitment = H(s + a)   and   nullifier = H(s + 1),
// for the public amount a < 2^64, where H(v) = y_4 with y_0 = v^5 and y_c = (y_(c−1) + c)^5 for
// c = 1, 2, 3, 4. The recipient is a public input as well, so a proof pays exactly its amount to
// exactly its recipient: a withdrawal resubmitted with another amount or recipient does not verify.
//
// Keys: made once per process, at the first use, from the operating system's random source, and
// kept in memory until the process ends; never written, exported or sent. A proof made with any
// other keys does not verify. Concurrent first callers wait for the one setup; afterwards the
// keys are only read, from any thread. The node holds no prover: `shielded_circuit` with the
// proving system's `prove` is what a prover (and our tests) use.

#include <array>
#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/records.h"
#include "crypto/groth16/constraint_system.h"
#include "crypto/groth16/keys.h"

namespace vorn::vm {

using crypto::bls::Fr;

// Every value is absent for the setup and present for a proof.
struct ShieldedPoolCircuit {
    std::optional<Fr> secret;               // witness
    std::optional<Fr> amount;               // public input 3; only its low 64 bits are decomposed
    std::optional<Fr> commitment;           // public input 1
    std::optional<Fr> nullifier;            // public input 2
    std::optional<core::Pubkey> recipient;  // public inputs 4 and 5 (`recipient_inputs`)
};

// The recipient key as two public inputs: its bytes 0..16 and 16..32, each a little-endian integer
// below 2^128 (so every key has its own pair; a whole key reduced modulo r would not).
std::array<Fr, 2> recipient_inputs(const core::Pubkey& recipient);

// H as a plain function (what a prover computes for its public inputs).
Fr shielded_hash(const Fr& v);

// The four rounds of H after y_0: from the variable holding y_0 (with its value, when proving) to
// the variable holding y_4. Adds 12 witnesses and 12 constraints.
Result<crypto::groth16::Variable> shielded_hash_gadget(crypto::groth16::Variable y0,
                                                       std::optional<Fr> y0_value,
                                                       crypto::groth16::ConstraintSystem& cs);

// Adds 5 public inputs (commitment, nullifier, amount, the recipient's two halves), 95 witnesses
// and 97 constraints. The recipient enters no constraint of its own: the setup binds every public
// input to the proof. In proving mode an absent value fails with the missing-assignment error.
Status shielded_circuit(const ShieldedPoolCircuit& values, crypto::groth16::ConstraintSystem& cs);

// The process's keys (the verifying key is `vk` inside), made at the first call.
const crypto::groth16::ProvingKey& shielded_pool_keys();
void force_shielded_pool_keys();
bool shielded_pool_keys_present();
uint64_t shielded_pool_setup_count();

// Withdraw proof bytes: a copy of the commitment (32), a copy of the nullifier (32), then the
// 192-byte compressed proof; bytes after it are not read. True when the copies equal the given
// values byte for byte, the commitment and the nullifier are canonical field elements (below r as
// little-endian integers: a value written as itself plus r would otherwise be a second nullifier
// for the same note), and the proof verifies for the commitment, the nullifier, the amount and
// the recipient. Every failure gives false; bytes that fail before the proof is decoded leave the
// keys unmade.
bool verify_withdraw_proof(core::ByteView proof, const std::array<uint8_t, 32>& commitment,
                           const std::array<uint8_t, 32>& nullifier, uint64_t amount,
                           const core::Pubkey& recipient);

}  // namespace vorn::vm
