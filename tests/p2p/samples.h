/*
 * Builds deterministic messages from fixed fill bytes and keys derived from one-byte seeds, so two
 * runs give the same input. The signing builders share one order: fill every field, derive the
 * bytes to sign from the filled object, then store the signature. Blocks build on the transaction
 * helper, and the list at the end combines all the builders into one value per message type.
 */
#pragma once
// Sample messages and signing helpers shared by the peer-to-peer tests and benchmarks.

#include <array>
#include <cstdint>
#include <vector>

#include "core/hash.h"
#include "core/records.h"
#include "p2p/gossip_check.h"
#include "p2p/message.h"

namespace vorn::p2p::testing {

// The seed is 32 copies of n, and Ed25519 derives keys deterministically from a seed, so the same
// n gives the same key pair in every test and different values give different signers.
inline core::Ed25519Keypair test_key(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    return core::ed25519_keypair_from_seed(seed);
}

inline core::Signature to_sig(const std::array<uint8_t, 64>& s) {
    return core::Signature(s.begin(), s.end());
}

// A transfer-like transaction signed by `key` (one signature, two keys, one instruction).
inline core::Transaction signed_transaction(const core::Ed25519Keypair& key, uint64_t nonce) {
    core::Transaction tx;
    tx.account_keys = {key.public_key, core::Pubkey{}};
    tx.account_keys[1].fill(7);
    tx.instructions.push_back({1, {0, 1}, {2, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}});
    tx.nonce = nonce;
    // Signing comes last because the message bytes are taken from tx itself: keys, instruction and
    // nonce must already be in place, and signatures is still empty at this point.
    tx.signatures = {to_sig(core::ed25519_sign(key, core::transaction_message_bytes(tx)))};
    return tx;
}

// The hashes, leader and block signature are fill bytes, not computed from the contents; only the
// transactions are really signed. Their nonces run from 0 to transactions - 1, which keeps them
// distinct under one key. With proof_bytes at 0 the proof field keeps its default.
inline core::Block sample_block(uint64_t slot, size_t transactions = 1, size_t proof_bytes = 0) {
    core::Block b;
    b.slot = slot;
    b.hash.fill(1);
    b.parent_hash.fill(2);
    auto key = test_key(3);
    for (size_t i = 0; i < transactions; ++i) b.transactions.push_back(signed_transaction(key, i));
    if (proof_bytes) b.zk_burn_proof = core::Bytes(proof_bytes, 0x5A);
    b.signature = core::Bytes(64, 9);
    b.leader.fill(4);
    return b;
}

inline core::DagVertex signed_vertex(const core::Ed25519Keypair& key) {
    core::DagVertex v;
    v.round = 7;
    v.author = key.public_key;
    v.transactions = {signed_transaction(key, 1), core::Transaction{}};
    v.parents = {core::Hash{}, core::Hash{}};
    v.parents[1].fill(0xAB);
    // The id is derived from the filled vertex and the signature covers the id, so a change to the
    // round, author, transactions or parents belongs above this line.
    v.id = dag_vertex_id(v);
    v.signature = to_sig(core::ed25519_sign(key, v.id));
    return v;
}

inline GossipVote signed_vote(const core::Ed25519Keypair& key, uint64_t slot) {
    GossipVote v;
    v.slot = slot;
    v.block_hash.fill(0x42);
    v.voter = key.public_key;
    // The signed bytes are the slot followed by the block hash; the voter key is not among them.
    core::Writer w;
    w.u64(slot);
    w.raw(v.block_hash);
    v.signature = to_sig(core::ed25519_sign(key, w.data()));
    return v;
}

inline core::EpochDkgShare signed_dkg_share(const core::Ed25519Keypair& key, size_t shares,
                                            size_t commitments) {
    core::EpochDkgShare e;
    e.epoch = 3;
    e.dealer = key.public_key;
    for (size_t i = 0; i < commitments; ++i) e.commitments.commitments.push_back(core::Bytes(48, uint8_t(i)));
    // Share indices start at 1 while the fill byte starts at 0, so two shares carry indices 1 and
    // 2 with contents of 0 and 1.
    for (size_t i = 0; i < shares; ++i) e.shares.push_back({1, uint32_t(i + 1), core::Bytes(32, uint8_t(i))});
    e.signature = to_sig(core::ed25519_sign(key, epoch_dkg_share_signed_bytes(e)));
    return e;
}

// One message of every variant, in variant order.
inline std::vector<NetworkMessage> one_of_each() {
    auto key = test_key(5);
    core::StrategySignal signal{"sig-1", "strat",    "BTC/USD",      "buy",
                                0.75,    1700000000, key.public_key, core::Bytes(64, 1)};
    core::AgentMessage agent{"m-1", key.public_key, core::Pubkey{}, "hello", {1, 2, 3}, core::Bytes(64, 2)};
    HandshakeIdent hs = make_handshake(key);
    Peers peers;
    peers.peers.push_back({SocketAddress::v4({10, 0, 0, 7}, 8001), {1.5, -2.0, 0.25, 0.5}});
    std::array<uint8_t, 16> v6{};
    v6[15] = 1;
    peers.peers.push_back({SocketAddress::v6(v6, 9000), {}});
    return {
        GossipTransaction{signed_transaction(key, 9), true},
        sample_block(11, 2, core::kZkBurnProofSize),
        signed_vertex(key),
        Ping{1234, {1, 2, 3, 0.5}, 8001},
        Pong{1234, {4, 5, 6, 0.25}, 8002},
        signal,
        agent,
        signed_dkg_share(key, 2, 2),
        hs,
        signed_vote(key, 77),
        GetPeers{},
        peers,
    };
}

}  // namespace vorn::p2p::testing
