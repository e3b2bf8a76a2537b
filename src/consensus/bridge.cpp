/*
 * Tests a bridge claim by linking its parts with hashes. The slot, amount and receiver hash to the
 * lock hash, the lock hash is the leaf that leads to the root, and slot and root hash to the state
 * digest inside the decoded proof. Altering one of these values alone therefore breaks a link and
 * the answer is false. The root is an input that is only compared, so choosing which root to
 * accept is up to the caller.
 */
#include "consensus/bridge.h"

#include <algorithm>

#include "consensus/zkb/zk_burn.h"
#include "core/hash.h"
#include "crypto/bls/curve.h"

namespace vorn::consensus {
namespace {

constexpr size_t kCommitmentPointSize = 48;

bool all_zero(const core::Hash& h) {
    return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
}

// Fixes the byte order of hashed integers independently of the host: 4096 becomes 0, 16 and six
// zeros.
std::array<uint8_t, 8> le_bytes(uint64_t v) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// A compressed G1 point that decodes (flags, x below p, on the curve, in the subgroup) and is not
// the identity.
bool commitment_point_ok(const core::Bytes& commitment) {
    // Must precede the view and the read of its first byte. A longer commitment is accepted, with
    // only its first 48 bytes examined.
    if (commitment.size() < kCommitmentPointSize) return false;
    const core::ByteView point(commitment.data(), kCommitmentPointSize);
    // This bit marks the point at infinity in the compressed encoding, so the identity is turned
    // away before the costlier decoding.
    if (point[0] & 0x40) return false;
    auto decoded = crypto::bls::decode_compressed_g1(point);
    return decoded && !decoded->is_identity();
}

}  // namespace

// The fields carry no tags, so this order must match decode_folding_proof exactly. Swapping two of
// the integers on one side would still decode, but into the wrong fields.
void encode(core::Writer& w, const FoldingProof& p) {
    w.bytes(p.commitment);
    w.bytes(p.burn_proof);
    w.u64(p.reserved);
    w.u64(p.fold_steps);
    w.raw(p.state_digest);
    w.raw(p.proof_digest);
    w.u64(p.binding_mode);
}

Result<FoldingProof> decode_folding_proof(core::ByteView bytes) {
    core::Reader r(bytes);
    FoldingProof p;
    p.commitment = VORN_TRY(r.bytes());
    p.burn_proof = VORN_TRY(r.bytes());
    p.reserved = VORN_TRY(r.u64());
    p.fold_steps = VORN_TRY(r.u64());
    p.state_digest = VORN_TRY(r.array<32>());
    p.proof_digest = VORN_TRY(r.array<32>());
    p.binding_mode = VORN_TRY(r.u64());
    return p;
}

core::Hash bridge_merkle_root(const core::Hash& leaf, std::span<const core::Hash> siblings,
                              uint64_t leaf_index) {
    core::Hash node = leaf;
    for (size_t i = 0; i < siblings.size(); ++i) {
        // Index 5 is binary 101: the sibling is on the left at levels 0 and 2 and on the right at
        // level 1. Shifting a 64-bit value by 64 or more is undefined, so levels beyond 63 count
        // as a zero bit.
        const bool left_sibling = i < 64 && ((leaf_index >> i) & 1) != 0;
        core::Sha256 h;
        if (left_sibling)
            h.update(siblings[i]).update(node);
        else
            h.update(node).update(siblings[i]);
        node = h.finish();
    }
    return node;
}

core::Hash bridge_lock_hash(uint64_t target_slot, uint64_t amount, const core::Pubkey& receiver) {
    core::Sha256 h;
    // Every part has a fixed width (8, 8 and 32 bytes), so two different transfers cannot run
    // together into the same input.
    h.update(le_bytes(target_slot)).update(le_bytes(amount)).update(receiver);
    return h.finish();
}

core::Hash bridge_state_digest(uint64_t target_slot, const core::Hash& root) {
    core::Sha256 h;
    h.update(le_bytes(target_slot)).update(root);
    return h.finish();
}

core::Hash bridge_proof_digest(core::ByteView burn_proof) {
    const core::Hash zeros{};
    core::Sha256 h;
    h.update(zeros).update(burn_proof);
    return h.finish();
}

bool verify_bridge_transfer_proof_with(const BurnProofCheck& burn_check, core::ByteView proof,
                                       uint64_t target_slot, uint64_t amount, const core::Pubkey& receiver,
                                       const core::Hash& lock_hash, std::span<const core::Hash> siblings,
                                       const core::Hash& root, uint64_t leaf_index) {
    // Checked before decoding, which bounds the parsing and copying an oversized input could
    // cause.
    if (proof.size() > kMaxBridgeProofBytes) return false;
    auto folded = decode_folding_proof(proof);
    if (!folded) return false;
    if (!commitment_point_ok(folded->commitment)) return false;
    // An empty burn_check would throw here instead of answering false, so the caller must supply a
    // callable.
    if (!burn_check(folded->burn_proof, target_slot)) return false;
    if (all_zero(folded->proof_digest)) return false;
    if (folded->binding_mode == 0) return false;
    if (folded->binding_mode == 1 && bridge_proof_digest(folded->burn_proof) != folded->proof_digest)
        return false;
    if (all_zero(folded->state_digest)) return false;
    if (target_slot != 0 && folded->fold_steps == 0) return false;
    // Limits the path before hashing it, to at most 40 rounds.
    if (siblings.size() > kMaxMerkleDepth) return false;
    if (bridge_merkle_root(lock_hash, siblings, leaf_index) != root) return false;
    if (folded->state_digest != bridge_state_digest(target_slot, root)) return false;
    // Until this line lock_hash is just the caller's value. Recomputing it ties the Merkle leaf to
    // this slot, amount and receiver, so a path for one transfer cannot support another.
    return bridge_lock_hash(target_slot, amount, receiver) == lock_hash;
}

bool verify_bridge_transfer_proof(core::ByteView proof, uint64_t target_slot, uint64_t amount,
                                  const core::Pubkey& receiver, const core::Hash& lock_hash,
                                  std::span<const core::Hash> siblings, const core::Hash& root,
                                  uint64_t leaf_index) {
    // Built once on the first call; C++ makes this initialisation thread-safe, so concurrent
    // callers can share it.
    static const BurnProofCheck global_check = [](core::ByteView burn, uint64_t slot) {
        return zkb::verify_zk_burn_proof(burn, slot);
    };
    return verify_bridge_transfer_proof_with(global_check, proof, target_slot, amount, receiver, lock_hash,
                                             siblings, root, leaf_index);
}

}  // namespace vorn::consensus
