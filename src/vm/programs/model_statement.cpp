/*
 * Judges zkML proofs and TEE attestations over a model statement and returns a success or one
 * readable failure. check_model_proof decodes the key, then the proof, then cuts the statement
 * into field elements and hands all three to the Groth16 verifier; the first stage that fails
 * decides the text. check_attestation hashes the statement and checks an Ed25519 signature over
 * the digest. Neither touches account state.
 */
#include "vm/programs/model_statement.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/signatures.h"
#include "crypto/groth16/groth16.h"

namespace vorn::vm::programs {

using crypto::bls::Fr;
namespace groth16 = crypto::groth16;

std::vector<Fr> public_inputs_from_bytes(core::ByteView bytes) {
    std::vector<Fr> out;
    out.reserve(bytes.size() / 32);
    // The bound admits whole pieces only: 96 bytes give pieces at 0, 32 and 64, and 100 bytes give
    // the same three.
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
        out.push_back(Fr::from_le_bytes_reduced(bytes.subspan(at, 32)));
    return out;
}

Result<groth16::VerifyingKey> decode_model_key(core::ByteView vk_bytes) {
    core::Reader r(vk_bytes);
    auto vk = groth16::decode_verifying_key_compressed(r);
    // Only the reader's end-of-input message maps to kKeyTruncated; every other decoder error
    // becomes kBadPoint.
    if (!vk) return fail(std::string(vk.error().message == core::kEofError ? kKeyTruncated : kBadPoint));
    return vk;
}

Status check_model_proof(core::ByteView vk_bytes, core::ByteView proof_bytes, core::ByteView statement,
                         std::string_view prefix) {
    auto vk = decode_model_key(vk_bytes);
    if (!vk) return fail(fmt::format("{}: invalid VK bytes: {}", prefix, vk.error().message));
    // The length is tested before decoding, so a decode_proof error below can be reported as a bad
    // point.
    if (proof_bytes.size() < groth16::Proof::kSize)
        return fail(fmt::format("{}: invalid proof bytes: {}", prefix, kProofTruncated));
    auto proof = groth16::decode_proof(proof_bytes);
    if (!proof) return fail(fmt::format("{}: invalid proof bytes: {}", prefix, kBadPoint));
    const auto pvk = groth16::prepare_verifying_key(*vk);
    const auto inputs = public_inputs_from_bytes(statement);
    // A Groth16 key holds one constant point plus one per public input, so three inputs need four
    // points.
    if (pvk.gamma_abc_g1.size() != inputs.size() + 1)
        return fail(fmt::format("{}: groth16 error: key has {} input points, the statement needs {}", prefix,
                                pvk.gamma_abc_g1.size(), inputs.size() + 1));
    auto verified = groth16::verify(pvk, *proof, inputs);
    // The outer result says whether verification could run, the inner bool whether the proof
    // holds. A count mismatch has already returned above, so an outer error here counts as a
    // broken invariant and not as bad user input.
    if (!verified) VORN_FATAL("Groth16 verification refused inputs whose count was checked");
    if (!*verified) return fail(fmt::format("{}: proof verification failed", prefix));
    return {};
}

Status check_attestation(const core::Pubkey& tee_pubkey, core::ByteView signature, core::ByteView statement,
                         const AttestationTexts& texts) {
    // Callers must check the length first: a shorter signature is fatal here, since first<64>()
    // below needs 64 bytes.
    if (signature.size() < 64) VORN_FATAL("attestation check without a whole signature");
    const auto digest = core::sha256(statement);
    // The key is decoded on its own first so that a malformed key gets its own text instead of the
    // signature mismatch text.
    if (auto key = core::ed25519_decode_key(tee_pubkey); !key)
        return fail(fmt::format("{}: {}", texts.bad_key, key.error().message));
    if (auto sig = core::ed25519_verify(tee_pubkey, signature.first<64>(), digest); !sig)
        return fail(fmt::format("{}: {}", texts.bad_signature, sig.error().message));
    return {};
}

}  // namespace vorn::vm::programs
