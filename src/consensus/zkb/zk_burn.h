#pragma once
// The ZK-Burn proof attached to every block: a 32-byte challenge and a compressed Groth16 proof
// of the burn circuit, checked against the process-global key pair loaded from the trusted-setup
// file at start.
//
// The statement: the producer knows a secret w with
//   c0 = (w + slot)^3,  c_k = (c_(k-1) + k)^3 for k = 1..4,  c4 = challenge   (all in Fr).
// Variables in creation order: witness w0 = secret, public x1 = slot, public x2 = challenge, then
// two witnesses for the first cube and two per iteration (11 witnesses, 11 constraints). The
// constant One is public input 0, so a verifier's input list is [slot, challenge].
//
// Proof layout, 224 bytes: the challenge (32 bytes little-endian, below r), then A (G1, 48), B
// (G2, 96) and C (G1, 48), compressed. Bytes after the 224th are not read.

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>

#include "core/codec.h"
#include "core/records.h"
#include "crypto/bls/fr.h"
#include "crypto/groth16/constraint_system.h"
#include "crypto/groth16/keys.h"

namespace vorn::consensus::zkb {

using crypto::bls::Fr;
using ZkBurnProof = std::array<uint8_t, core::kZkBurnProofSize>;

struct ZkKeys {
    crypto::groth16::ProvingKey proving_key;
    crypto::groth16::VerifyingKey verifying_key;
};

// ---- The circuit ---------------------------------------------------------------------------

// All three values are present when proving and absent for the setup.
struct ZkBurnCircuit {
    std::optional<Fr> secret;
    std::optional<Fr> slot;
    std::optional<Fr> challenge;
};

// Creates the variables and the 11 constraints. In proving mode an absent value fails with the
// library's assignment-missing error (before any constraint when `secret` is absent).
Status zk_burn_circuit_generate_constraints(ZkBurnCircuit circuit, crypto::groth16::ConstraintSystem& cs);

// (secret + slot)^2 and (secret + slot)^3, or assignment-missing when either value is absent.
Result<Fr> zk_burn_square_witness(const std::optional<Fr>& secret, const std::optional<Fr>& slot);
Result<Fr> zk_burn_cube_witness(const std::optional<Fr>& secret, const std::optional<Fr>& slot);

// The first 8 bytes (little-endian) of SHA-256(slot LE 8 bytes ‖ public key ‖ secret seed).
uint64_t zk_burn_secret(uint64_t slot, const core::Pubkey& validator_pubkey,
                        const std::array<uint8_t, 32>& validator_seed);
// The end of the cubing chain that starts at secret + slot.
Fr zk_burn_challenge(uint64_t secret, uint64_t slot);

// A uniform scalar from the operating system's random source: 32 random bytes with the top bit
// cleared, drawn again while the value is not below r. A failing source stops the process.
Fr draw_scalar();

// The 224-byte proof for `slot`, with fresh blinding scalars (r then s).
Result<ZkBurnProof> create_zk_burn_proof(uint64_t slot, const core::Pubkey& validator_pubkey,
                                         const std::array<uint8_t, 32>& validator_seed,
                                         const crypto::groth16::ProvingKey& proving_key);

// A fresh key pair from the operating system's random source; the verifying key is a copy of the
// proving key's own. Stops the process if the library refuses (it cannot for this circuit).
ZkKeys generate_zk_burn_setup();

// ---- Verification --------------------------------------------------------------------------

// True only for a valid proof with public inputs [slot, challenge] under `vk`. Every malformed,
// truncated or non-canonical input is false; a key whose input list does not hold exactly 3
// points makes every proof false.
bool verify_zk_burn_proof_with(const crypto::groth16::VerifyingKey& vk, core::ByteView proof, uint64_t slot);
// The same under the process-global keys (prepared once when they are installed). Stops the
// process when the keys are not initialised yet and the challenge is canonical.
bool verify_zk_burn_proof(core::ByteView proof, uint64_t slot);

// ---- Process-global keys -------------------------------------------------------------------

// A write-once cell for a key pair: empty until the first successful `install`, then fixed for
// its lifetime. Readers take no lock and see either nothing or the complete pair.
class ZkKeyCell {
  public:
    struct Entry {
        ZkKeys keys;
        crypto::groth16::PreparedVerifyingKey prepared;
    };
    ZkKeyCell() = default;
    ~ZkKeyCell();
    ZkKeyCell(const ZkKeyCell&) = delete;
    ZkKeyCell& operator=(const ZkKeyCell&) = delete;

    // Null while empty.
    const Entry* get() const { return entry_.load(std::memory_order_acquire); }
    // Stores the pair unless the cell is already filled (then the held pair stays).
    void install(ZkKeys keys);

  private:
    std::atomic<const Entry*> entry_{nullptr};
};

// Loads the cell from the trusted-setup file, or generates a pair and saves it when the file is
// missing; when the cell is already filled it only rewrites a missing file from memory. Logs
// "[ZK Setup] ..." lines under `vorn_consensus::zkb`. Errors of reading or saving are returned
// unchanged and leave an empty cell empty.
Status init_keys(ZkKeyCell& cell, const std::filesystem::path& setup_path);

// The process-wide cell and its key pair; using the pair before init_global_keys stops the process.
const ZkKeyCell& zk_global_key_cell();
const ZkKeys& zk_global_keys();
Status init_global_keys(const std::filesystem::path& setup_path);

}  // namespace vorn::consensus::zkb
