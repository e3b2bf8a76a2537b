/*
 * Checks that a gossiped item was signed by the key it names. `check_gossip` picks the check by
 * message kind; the checks written out here rebuild the signed bytes from the item's fields and
 * pass them to `core::verify_signature` with their own rejection texts. The handshake pair stands
 * outside that switch: `make_handshake` signs the same bytes that `verify_handshake` rebuilds. No
 * state is kept between calls, and the first failure is the result.
 */
#include "p2p/gossip_check.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/signatures.h"
#include "crypto/dkg.h"

namespace vorn::p2p {

core::Hash dag_vertex_id(const core::DagVertex& v) {
    return core::dag_vertex_id(v.round, v.author, v.parents, v.transactions);
}

Status verify_dag_vertex(const core::DagVertex& v) {
    // The signature below covers the id alone, so the id must first be shown to belong to the
    // contents; without this step a valid signature would say nothing about them.
    if (dag_vertex_id(v) != v.id) return fail("DagVertex id mismatch with contents");
    return core::verify_signature(
        v.author, v.signature, v.id,
        {"Invalid author public key", "Signature must be exactly 64 bytes",
         "DagVertex signature is non-canonical (malleable)", "DagVertex signature verification failed"});
}

Status verify_gossip_vote(const GossipVote& v) {
    // 8 bytes of slot and 32 of block hash make the 40 signed bytes. The voter is not among them;
    // it enters as the key the signature is checked with.
    core::Writer w(40);
    w.u64(v.slot);
    w.raw(v.block_hash);
    return core::verify_signature(
        v.voter, v.signature, w.data(),
        {"GossipVote: invalid voter pubkey", "GossipVote: signature must be 64 bytes",
         "GossipVote: non-canonical (malleable) signature", "GossipVote: Ed25519 verification failed"});
}

core::Bytes epoch_dkg_share_signed_bytes(const core::EpochDkgShare& e) {
    core::Writer w;
    w.u64(e.epoch);
    w.raw(e.dealer);
    w.raw(crypto::serialize_dkg_shares(e.shares));
    return w.take();
}

Status verify_epoch_dkg_share(const core::EpochDkgShare& e, const FeldmanCheck& feldman) {
    // The signature goes first, so a message not signed by its dealer is refused before any share
    // is evaluated.
    VORN_CHECK(core::verify_signature(
        e.dealer, e.signature, epoch_dkg_share_signed_bytes(e),
        {"DkgShare: invalid dealer pubkey", "DkgShare: signature must be 64 bytes",
         "DkgShare: non-canonical (malleable) signature", "DkgShare: Ed25519 verification failed"}));
    const auto& commitments = e.commitments.commitments;
    // Tested ahead of the loop, so the refusal does not depend on there being a share to visit.
    if (commitments.empty()) return fail("DkgShare: empty Feldman commitments");
    for (const auto& share : e.shares) {
        Result<bool> r =
            feldman ? feldman(share, commitments) : crypto::verify_feldman_share(share, commitments);
        // Two failures are kept apart: an error means the check could not be carried out, while
        // false below means it ran and the share does not fit. Either one rejects the whole
        // message, at the first such share.
        if (!r)
            return fail(fmt::format("DkgShare: Feldman VSS error for recipient {}: {}", share.recipient_idx,
                                    r.error().message));
        if (!*r)
            return fail(fmt::format("DkgShare: Feldman VSS mismatch for recipient {}", share.recipient_idx));
    }
    return {};
}

Status verify_handshake(const HandshakeIdent& h) {
    // The public key fills bytes 0 to 31 and the nonce bytes 32 to 63. `make_handshake` lays its
    // message out the same way; changing one without the other makes the node's own handshakes
    // fail.
    std::array<uint8_t, 64> message;
    std::copy(h.pubkey.begin(), h.pubkey.end(), message.begin());
    std::copy(h.nonce.begin(), h.nonce.end(), message.begin() + 32);
    return core::verify_signature(
        h.pubkey, h.signature, message,
        {"Handshake: invalid pubkey", "Handshake: signature must be 64 bytes",
         "Handshake: non-canonical (malleable) signature", "Handshake: Ed25519 verification failed"});
}

HandshakeIdent make_handshake(const core::Ed25519Keypair& key) {
    HandshakeIdent h;
    h.pubkey = key.public_key;
    // Drawn before the message is assembled, since the signature must cover the nonce that is
    // sent.
    core::random_bytes(h.nonce);
    std::array<uint8_t, 64> message;
    std::copy(h.pubkey.begin(), h.pubkey.end(), message.begin());
    std::copy(h.nonce.begin(), h.nonce.end(), message.begin() + 32);
    auto sig = core::ed25519_sign(key, message);
    h.signature.assign(sig.begin(), sig.end());
    return h;
}

Status check_gossip(const NetworkMessage& m, const FeldmanCheck& feldman) {
    switch (m.kind()) {
        case MessageKind::GossipTransaction:
            return core::verify_transaction_signatures(m.get<GossipTransaction>()->transaction);
        case MessageKind::DagVertex:
            return verify_dag_vertex(*m.get<core::DagVertex>());
        case MessageKind::StrategySignal:
            return core::verify_strategy_signal_signature(*m.get<core::StrategySignal>());
        case MessageKind::AgentMessage:
            return core::verify_agent_message_signature(*m.get<core::AgentMessage>());
        case MessageKind::EpochDkgShare:
            return verify_epoch_dkg_share(*m.get<core::EpochDkgShare>(), feldman);
        case MessageKind::GossipVote:
            return verify_gossip_vote(*m.get<GossipVote>());
        // A kind added later also ends up here, and so passes unchecked until it gets a case of
        // its own.
        default:
            return {};
    }
}

}  // namespace vorn::p2p
