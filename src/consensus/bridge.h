#pragma once
// The bridge transfer proof: a client that claims a transfer locked on another chain presents a
// `FoldingProof` with the transfer's parameters, and `verify_bridge_transfer_proof` answers yes or
// no. The check ties together a ZK-Burn proof for the target slot, a G1 commitment point, two
// SHA-256 bindings, a Merkle path from the transfer's lock hash to a root, and the lock hash, which
// must commit to slot, amount and receiver.
//
// Pure functions: nothing is stored and nothing is logged; several calls may run at once. The
// ZK-Burn check reads the process-global verifying key, which must be installed before the first
// call that reaches it.

#include <cstdint>
#include <functional>
#include <span>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"

namespace vorn::consensus {

// The encoded proof may have at most this many bytes.
inline constexpr size_t kMaxBridgeProofBytes = 4096;
// At most this many Merkle siblings.
inline constexpr size_t kMaxMerkleDepth = 40;

// Encoded as its fields in order: two byte vectors (u64 count + bytes), two u64, two 32-byte
// arrays and a u64. Bytes after the last field are ignored by the decoder.
struct FoldingProof {
    core::Bytes commitment;  // at least 48 bytes: a compressed G1 point other than the identity
    core::Bytes burn_proof;  // a ZK-Burn proof for the target slot
    uint64_t reserved = 0;   // not read
    uint64_t fold_steps = 0;
    core::Hash state_digest{};
    core::Hash proof_digest{};
    uint64_t binding_mode = 0;  // 0 refused; 1 binds `proof_digest` to `burn_proof`; others skip that
    bool operator==(const FoldingProof&) const = default;
};

void encode(core::Writer& w, const FoldingProof& p);
// The codec's end-of-input error when the data ends early.
Result<FoldingProof> decode_folding_proof(core::ByteView bytes);

// The burn proof check of step 4, injectable for tests: (burn proof bytes, target slot) -> valid.
using BurnProofCheck = std::function<bool(core::ByteView, uint64_t)>;

// The checks, in order; the first that fails answers false:
//   1. at most 4096 proof bytes; 2. the proof decodes; 3. `commitment` holds a compressed G1 point
//   (its first 48 bytes) that is not the identity; 4. the burn proof verifies for `target_slot`;
//   5. `proof_digest` is not all zero; 6. `binding_mode` is not 0, and when 1, `proof_digest` =
//   SHA-256(32 zero bytes ‖ burn_proof); 7. `state_digest` is not all zero; 8. `fold_steps` is
//   not 0 unless `target_slot` is 0; 9. at most 40 siblings; 10–11. the Merkle path from
//   `lock_hash` (bit i of `leaf_index` set: sibling on the left at level i) ends at `root`;
//   12. `state_digest` = SHA-256(target_slot LE ‖ root); 13. `lock_hash` = SHA-256(target_slot LE
//   ‖ amount LE ‖ receiver).
bool verify_bridge_transfer_proof_with(const BurnProofCheck& burn_check, core::ByteView proof,
                                       uint64_t target_slot, uint64_t amount, const core::Pubkey& receiver,
                                       const core::Hash& lock_hash, std::span<const core::Hash> siblings,
                                       const core::Hash& root, uint64_t leaf_index);

// The same with the ZK-Burn check under the process-global keys.
bool verify_bridge_transfer_proof(core::ByteView proof, uint64_t target_slot, uint64_t amount,
                                  const core::Pubkey& receiver, const core::Hash& lock_hash,
                                  std::span<const core::Hash> siblings, const core::Hash& root,
                                  uint64_t leaf_index);

// The root of the path from `leaf` through `siblings` (leaf level first) at `leaf_index`.
core::Hash bridge_merkle_root(const core::Hash& leaf, std::span<const core::Hash> siblings,
                              uint64_t leaf_index);
// SHA-256(target_slot LE ‖ amount LE ‖ receiver): the lock hash a transfer must carry.
core::Hash bridge_lock_hash(uint64_t target_slot, uint64_t amount, const core::Pubkey& receiver);
// SHA-256(target_slot LE ‖ root).
core::Hash bridge_state_digest(uint64_t target_slot, const core::Hash& root);
// SHA-256(32 zero bytes ‖ burn_proof).
core::Hash bridge_proof_digest(core::ByteView burn_proof);

}  // namespace vorn::consensus
