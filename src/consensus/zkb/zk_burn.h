#pragma once
// The ZK-Burn proof attached to every block: a 32-byte challenge and a compressed Groth16 proof
// of the burn circuit, checked against the process-global key pair loaded from the trusted-setup
// file at start.

#include <array>
#include <filesystem>

#include "core/codec.h"
#include "core/records.h"
#include "crypto/groth16/keys.h"

namespace vorn::consensus::zkb {

using ZkBurnProof = std::array<uint8_t, core::kZkBurnProofSize>;

struct ZkKeys {
    crypto::groth16::ProvingKey proving_key;
    crypto::groth16::VerifyingKey verifying_key;
};

// The process-wide key pair; using it before init_global_keys stops the process.
const ZkKeys& zk_global_keys();
// Loads the key pair from the trusted-setup file, or generates and saves it when the file is missing.
Status init_global_keys(const std::filesystem::path& setup_path);

// True only for a valid proof of the burn circuit with public inputs [slot, challenge].
bool verify_zk_burn_proof(core::ByteView proof, uint64_t slot);

Result<ZkBurnProof> create_zk_burn_proof(uint64_t slot, const core::Pubkey& validator_pubkey,
                                         const std::array<uint8_t, 32>& validator_seed,
                                         const crypto::groth16::ProvingKey& proving_key);

}  // namespace vorn::consensus::zkb
