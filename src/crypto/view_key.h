#pragma once
// The view-key proof that deployed programs can have checked: a Groth16 proof over BLS12-381 that
// its maker knows a hidden value w with x ≤ w < x + 2^32 for a public x (w = x + d, d < 2^32).
//
// Keys: made once per process, at the first use, from the operating system's random source, and
// kept in memory until the process ends; never written, exported or sent. A proof made with any
// other keys does not verify. Concurrent first callers wait for the one setup; afterwards the
// keys are only read, from any thread. The node holds no prover: `view_key_circuit` with the
// proving system's `prove` is what a prover (and our tests) use.

#include <cstdint>

#include "core/codec.h"
#include "crypto/groth16/constraint_system.h"
#include "crypto/groth16/keys.h"

namespace vorn::crypto {

// Encoded as the proof as a byte vector (u64 length, bytes), then `public_input` as u64.
struct ZkViewKeyProof {
    core::Bytes proof;  // 192 compressed bytes at the front; bytes after them are not read
    uint64_t public_input = 0;
    bool operator==(const ZkViewKeyProof&) const = default;
};

void encode(core::Writer& w, const ZkViewKeyProof& p);
Result<ZkViewKeyProof> decode_zk_view_key_proof(core::Reader& r);

// x public; w and d witnesses. The setup uses zeros (its values are ignored).
struct ViewKeyCircuit {
    uint64_t x = 0;
    uint64_t w = 0;
    uint64_t d = 0;
};

// Adds 1 public input, 34 witnesses and 34 constraints: w × One = x + d, the 32 bits of d.
Status view_key_circuit(const ViewKeyCircuit& values, groth16::ConstraintSystem& cs);

// The process's keys (the verifying key is `vk` inside), made at the first call.
const groth16::ProvingKey& view_key_proof_keys();
void force_view_key_proof_keys();
bool view_key_proof_keys_present();
uint64_t view_key_proof_setup_count();

// True when the proof verifies for `public_input`. An empty proof gives false without making the
// keys; every other failure (a proof that does not decode, a failed check) gives false too.
bool verify_view_key_proof(const ZkViewKeyProof& p);

}  // namespace vorn::crypto
