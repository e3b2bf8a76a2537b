// The bridge transfer proof verifier: a proof built to pass every check, then one change per case,
// each failing at its own step; the checks before the burn proof never reach it, the later ones do.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consensus/bridge.h"
#include "consensus/zkb/zk_burn.h"
#include "core/hash.h"
#include "crypto/bls/curve.h"
#include "zkb_keys.h"

namespace vorn::consensus {
namespace {

// Builds one transfer whose folded proof, hashes and Merkle path agree, changes a fresh one for
// each case and compares the verifier's verdict with the expected one. The path is valid_transfer,
// the case's change, then verify, which encodes the transfer and passes its own fields as the
// claimed values. bind keeps the derived values in step, so a change to a bound field without a
// later bind leaves a mismatch on purpose. A stub stands in for the burn check and counts its
// calls; the last test puts a real burn proof and its verifying key in that place.
const core::Bytes kBurnProof(224, 0x5A);

struct Transfer {
    FoldingProof folded;
    uint64_t slot = 7;
    uint64_t amount = 1'000;
    core::Pubkey receiver{};
    core::Hash lock_hash{};
    std::vector<core::Hash> siblings;
    core::Hash root{};
    // Bit i, from the lowest, places the running node against siblings[i]: 0 puts the node on the
    // left, 1 on the right.
    uint64_t leaf_index = 0;
    core::Bytes extra;  // bytes after the encoded proof
    size_t drop = 0;    // bytes cut from the end

    core::Bytes bytes() const {
        core::Writer w;
        encode(w, folded);
        core::Bytes out = w.take();
        out.insert(out.end(), extra.begin(), extra.end());
        // The cut comes after extra is appended, so it takes those bytes first. drop must not
        // exceed the total size, or the unsigned subtraction wraps.
        out.resize(out.size() - drop);
        return out;
    }
};

core::Hash filled(uint8_t b) {
    core::Hash h;
    h.fill(b);
    return h;
}

// Recomputes the lock hash, root and digests from the transfer's fields.
void bind(Transfer& t) {
    // The order matters: the root is built from the new lock hash and the state digest from the
    // new root. The proof digest depends on the burn proof bytes alone.
    t.lock_hash = bridge_lock_hash(t.slot, t.amount, t.receiver);
    t.root = bridge_merkle_root(t.lock_hash, t.siblings, t.leaf_index);
    t.folded.state_digest = bridge_state_digest(t.slot, t.root);
    t.folded.proof_digest = bridge_proof_digest(t.folded.burn_proof);
}

// Index 0b101 uses both sides within the three levels: the running node is on the right at levels
// 0 and 2 and on the left at level 1. The siblings differ from each other, so swapping two of them
// changes the root.
Transfer valid_transfer(size_t depth = 3, uint64_t leaf_index = 0b101) {
    Transfer t;
    t.receiver = filled(0x42);
    for (size_t i = 0; i < depth; ++i) t.siblings.push_back(filled(static_cast<uint8_t>(0x10 + i)));
    t.leaf_index = leaf_index;
    const auto point = crypto::bls::G1Affine::generator().compress();
    t.folded.commitment.assign(point.begin(), point.end());
    t.folded.burn_proof = kBurnProof;
    // Must not be zero here, since the transfer is at slot 7; zero steps pass at slot 0.
    t.folded.fold_steps = 3;
    // Mode 1 ties proof_digest to the burn proof bytes, so the digest cases have something to
    // break.
    t.folded.binding_mode = 1;
    bind(t);
    return t;
}

// Verifies with a burn check that accepts exactly kBurnProof at the transfer's slot and counts calls.
struct Outcome {
    bool valid = false;
    int burn_checks = 0;
};
Outcome verify(const Transfer& t) {
    Outcome o;
    BurnProofCheck check = [&](core::ByteView proof, uint64_t slot) {
        // Counted before the comparison, so a refused burn proof still shows as one call.
        ++o.burn_checks;
        return slot == t.slot && core::Bytes(proof.begin(), proof.end()) == kBurnProof;
    };
    o.valid = verify_bridge_transfer_proof_with(check, t.bytes(), t.slot, t.amount, t.receiver, t.lock_hash,
                                                t.siblings, t.root, t.leaf_index);
    return o;
}

TEST(BridgeProof, FoldingProofRoundTripsAndRefusesShortData) {
    const Transfer t = valid_transfer();
    const core::Bytes bytes = t.bytes();
    auto back = decode_folding_proof(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t.folded);
    // The sum is 376 bytes; each of the two byte vectors, 48 and 224 long, has an 8-byte count in
    // front.
    EXPECT_EQ(bytes.size(), 8 + 48 + 8 + 224 + 8 + 8 + 32 + 32 + 8);
    // The cuts are no data at all, an end inside the first 8-byte count, and one byte short of the
    // full 376.
    for (size_t cut : {size_t{0}, size_t{7}, bytes.size() - 1})
        EXPECT_FALSE(decode_folding_proof(core::ByteView(bytes.data(), cut))) << cut;
    // A vector count past the end fails as end of input instead of allocating.
    core::Writer w;
    w.u64(UINT64_MAX);
    EXPECT_FALSE(decode_folding_proof(w.take()));
}

TEST(BridgeProof, ChecksInOrder) {
    using Change = std::function<void(Transfer&)>;
    const core::Hash zero{};
    // The two size cases measure the encoding while extra is still empty: 376 bytes, so 3720 more
    // make exactly 4096.
    const struct {
        std::string name;
        Change change;
        bool valid;
        int burn_checks;
    } cases[] = {
        {"valid", [](Transfer&) {}, true, 1},
        {"extra bytes after the proof are ignored", [](Transfer& t) { t.extra = core::Bytes(100, 0xEE); },
         true, 1},
        {"exactly 4096 bytes",
         [](Transfer& t) { t.extra = core::Bytes(kMaxBridgeProofBytes - t.bytes().size(), 0); }, true, 1},
        {"4097 bytes",
         [](Transfer& t) { t.extra = core::Bytes(kMaxBridgeProofBytes + 1 - t.bytes().size(), 0); }, false,
         0},
        {"proof ends early", [](Transfer& t) { t.drop = 1; }, false, 0},
        {"commitment of 47 bytes", [](Transfer& t) { t.folded.commitment.resize(47); }, false, 0},
        {"commitment with bytes after the point", [](Transfer& t) { t.folded.commitment.resize(80, 9); },
         true, 1},
        {"identity commitment",
         [](Transfer& t) {
             t.folded.commitment.assign(48, 0);
             // 0xC0 sets the compressed and infinity flags over a zero x: a proper encoding of the
             // identity, which is refused all the same.
             t.folded.commitment[0] = 0xC0;
         },
         false, 0},
        {"commitment without the compressed flag", [](Transfer& t) { t.folded.commitment[0] &= 0x7F; }, false,
         0},
        {"commitment x not below p",
         [](Transfer& t) {
             t.folded.commitment.assign(48, 0xFF);
             // 0x9F keeps the compressed flag, clears the infinity and sign flags and sets the
             // five remaining bits, so x is 2^381 - 1, above the field prime.
             t.folded.commitment[0] = 0x9F;
         },
         false, 0},
        {"burn proof refused",
         [](Transfer& t) {
             t.folded.burn_proof[0] ^= 1;
             // Rebinding makes the digest match the altered bytes, which leaves the burn check as
             // the only reason to refuse.
             bind(t);
         },
         false, 1},
        {"zero proof digest", [&](Transfer& t) { t.folded.proof_digest = zero; }, false, 1},
        {"binding mode 0", [](Transfer& t) { t.folded.binding_mode = 0; }, false, 1},
        {"binding mode 1, digest of other bytes", [](Transfer& t) { t.folded.proof_digest = filled(3); },
         false, 1},
        {"binding mode 2 skips the digest binding",
         [](Transfer& t) {
             t.folded.binding_mode = 2;
             // The same digest fails in the mode 1 case above, so the mode alone makes the
             // difference.
             t.folded.proof_digest = filled(3);
         },
         true, 1},
        {"zero state digest", [&](Transfer& t) { t.folded.state_digest = zero; }, false, 1},
        {"fold steps 0 at slot 7", [](Transfer& t) { t.folded.fold_steps = 0; }, false, 1},
        {"fold steps 0 at slot 0",
         [](Transfer& t) {
             t.slot = 0;
             t.folded.fold_steps = 0;
             // The lock hash and the state digest both take in the slot, so both must be redone
             // after the move to slot 0.
             bind(t);
         },
         true, 1},
        {"40 siblings",
         [](Transfer& t) {
             t.siblings.resize(kMaxMerkleDepth, filled(0x77));
             // The root must be rebuilt over all 40 siblings, as the one from valid_transfer
             // covers three.
             bind(t);
         },
         true, 1},
        {"41 siblings",
         [](Transfer& t) {
             t.siblings.resize(kMaxMerkleDepth + 1, filled(0x77));
             // Bound just like the 40-sibling case, so the one extra sibling is all that separates
             // the two.
             bind(t);
         },
         false, 1},
        {"no siblings: the root is the lock hash",
         [](Transfer& t) {
             t.siblings.clear();
             bind(t);
             EXPECT_EQ(t.root, t.lock_hash);
         },
         true, 1},
        {"swapped siblings", [](Transfer& t) { std::swap(t.siblings[0], t.siblings[1]); }, false, 1},
        {"leaf index bit flipped below the depth", [](Transfer& t) { t.leaf_index ^= 2; }, false, 1},
        {"leaf index bits beyond the depth are ignored",
         [](Transfer& t) { t.leaf_index |= uint64_t{1} << 63; }, true, 1},
        {"root elsewhere", [](Transfer& t) { t.root[31] ^= 1; }, false, 1},
        {"state digest of another root",
         [](Transfer& t) { t.folded.state_digest = bridge_state_digest(t.slot, filled(9)); }, false, 1},
        {"lock hash of another amount", [](Transfer& t) { t.amount += 1; }, false, 1},
        {"lock hash of another receiver", [](Transfer& t) { t.receiver[0] ^= 1; }, false, 1},
    };
    for (const auto& c : cases) {
        Transfer t = valid_transfer();
        c.change(t);
        const Outcome o = verify(t);
        EXPECT_EQ(o.valid, c.valid) << c.name;
        EXPECT_EQ(o.burn_checks, c.burn_checks) << c.name;
    }
}

TEST(BridgeProof, MerklePathPutsTheRunningNodeByLeafIndexBits) {
    const core::Hash leaf = filled(1), a = filled(2), b = filled(3);
    // Restates the node hash independently of the code under test: SHA-256 over the left 32 bytes,
    // then the right 32.
    auto pair = [](const core::Hash& l, const core::Hash& r) {
        core::Bytes both(l.begin(), l.end());
        both.insert(both.end(), r.begin(), r.end());
        return core::sha256(both);
    };
    const std::vector<core::Hash> siblings{a, b};
    EXPECT_EQ(bridge_merkle_root(leaf, siblings, 0), pair(pair(leaf, a), b));
    EXPECT_EQ(bridge_merkle_root(leaf, siblings, 1), pair(pair(a, leaf), b));
    // Index 2 is binary 10: the leaf goes left of a at the first level, then that node goes right
    // of b.
    EXPECT_EQ(bridge_merkle_root(leaf, siblings, 2), pair(b, pair(leaf, a)));
    EXPECT_EQ(bridge_merkle_root(leaf, {}, 5), leaf);
}

TEST(BridgeProof, RealBurnProof) {
    const auto& keys = zkb::test::keys();
    const auto kp = core::ed25519_keypair_from_seed(zkb::test::bytes_from(9));
    Transfer t = valid_transfer();
    auto burn = zkb::create_zk_burn_proof(t.slot, kp.public_key, kp.seed, keys.proving_key);
    ASSERT_TRUE(burn);
    t.folded.burn_proof.assign(burn->begin(), burn->end());
    // The proof digest still covers the placeholder bytes until this call, and mode 1 would refuse
    // the real proof.
    bind(t);
    const BurnProofCheck check = [&](core::ByteView proof, uint64_t slot) {
        return zkb::verify_zk_burn_proof_with(keys.verifying_key, proof, slot);
    };
    auto run = [&](const Transfer& x) {
        return verify_bridge_transfer_proof_with(check, x.bytes(), x.slot, x.amount, x.receiver, x.lock_hash,
                                                 x.siblings, x.root, x.leaf_index);
    };
    EXPECT_TRUE(run(t));
    // The burn proof is for slot 7: claimed for slot 8 with every binding redone, it fails.
    Transfer other = t;
    other.slot = 8;
    bind(other);
    EXPECT_FALSE(run(other));
}

}  // namespace
}  // namespace vorn::consensus
