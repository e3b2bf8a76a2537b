#pragma once
// The model statement that zkML proofs and TEE attestations prove: the 96 bytes model_hash ‖
// claim_a ‖ claim_b.
//
// - A model proof is a Groth16 proof over BLS12-381 (compressed, 192 bytes) whose public inputs are
//   the three values, each read as a 256-bit little-endian integer reduced modulo r, checked against
//   the model's registered verifying key (compressed form, groth16/keys.h). The key is decoded,
//   subgroup-checked and prepared on every check: nothing is cached between instructions.
// - A TEE attestation is an Ed25519 signature by the TEE's key over SHA-256 of the 96 bytes.
//
// The texts of a failed check begin with the caller's prefix ("zkML verify", "VerifyAndSettle
// ZK_ML"). Where a decoder or the proving system fails, the text after the caller's wording is one
// of the fixed phrases below, never the engine's own message:
//   "{prefix}: invalid VK bytes: {kKeyTruncated | kBadPoint}"
//   "{prefix}: invalid proof bytes: {kProofTruncated | kBadPoint}"
//   "{prefix}: groth16 error: key has {n} input points, the statement needs 4"
//   "{prefix}: proof verification failed"

#include <string_view>
#include <vector>

#include "crypto/groth16/keys.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

inline constexpr size_t MODEL_STATEMENT_SIZE = 96;
// The shortest compressed verifying key (no input points): alpha, beta, gamma, delta and the count.
inline constexpr size_t MIN_COMPRESSED_KEY_SIZE = 48 + 3 * 96 + 8;
inline constexpr std::string_view kKeyTruncated = "key ends before its last point";
inline constexpr std::string_view kProofTruncated = "proof ends before its last point";
inline constexpr std::string_view kBadPoint = "point not on the curve or not in the prime-order subgroup";

// The bytes cut into consecutive 32-byte pieces (a shorter remainder is dropped), each read as a
// little-endian integer modulo r.
std::vector<crypto::bls::Fr> public_inputs_from_bytes(core::ByteView bytes);

// The compressed verifying key in `vk_bytes`, or kKeyTruncated / kBadPoint.
Result<crypto::groth16::VerifyingKey> decode_model_key(core::ByteView vk_bytes);

// Checks the Groth16 proof in `proof_bytes` for the 96-byte `statement` against the key; the texts
// above.
Status check_model_proof(core::ByteView vk_bytes, core::ByteView proof_bytes, core::ByteView statement,
                         std::string_view prefix);

// The texts of an attestation check, each followed by ": " and the Ed25519 facility's text.
struct AttestationTexts {
    std::string_view bad_key;        // "TEE verify: invalid TEE pubkey"
    std::string_view bad_signature;  // "TEE verify: ed25519 signature mismatch"
};

// Checks the signature (the first 64 bytes of `signature`, which holds at least 64) by `tee_pubkey` over
// SHA-256 of the 96-byte `statement`.
Status check_attestation(const core::Pubkey& tee_pubkey, core::ByteView signature, core::ByteView statement,
                         const AttestationTexts& texts);

}  // namespace vorn::vm::programs
