#include "p2p/gossip_check.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/signatures.h"
#include "crypto/dkg.h"

namespace vorn::p2p {
namespace {

using core::is_canonical_signature_s;
using core::signature_s;

Status key_check(const core::Pubkey& key) {
    return core::ed25519_decode_key(key);
}

// The caller has checked that the signature holds 64 bytes.
Status verify64(const core::Pubkey& key, const core::Signature& sig, core::ByteView message) {
    return core::ed25519_verify(key, std::span<const uint8_t, 64>(sig.data(), 64), message);
}

}  // namespace

core::Hash dag_vertex_id(const core::DagVertex& v) {
    return core::dag_vertex_id(v.round, v.author, v.parents, v.transactions);
}

Status verify_dag_vertex(const core::DagVertex& v) {
    if (dag_vertex_id(v) != v.id) return fail("DagVertex id mismatch with contents");
    if (auto k = key_check(v.author); !k)
        return fail(fmt::format("Invalid author public key: {}", k.error().message));
    if (v.signature.size() != 64) return fail("Signature must be exactly 64 bytes");
    if (!is_canonical_signature_s(signature_s(v.signature)))
        return fail("DagVertex signature is non-canonical (malleable)");
    if (auto s = verify64(v.author, v.signature, v.id); !s)
        return fail(fmt::format("DagVertex signature verification failed: {}", s.error().message));
    return {};
}

Status verify_gossip_vote(const GossipVote& v) {
    if (auto k = key_check(v.voter); !k)
        return fail(fmt::format("GossipVote: invalid voter pubkey: {}", k.error().message));
    if (v.signature.size() != 64) return fail("GossipVote: signature must be 64 bytes");
    if (!is_canonical_signature_s(signature_s(v.signature)))
        return fail("GossipVote: non-canonical (malleable) signature");
    core::Writer w(40);
    w.u64(v.slot);
    w.raw(v.block_hash);
    if (auto s = verify64(v.voter, v.signature, w.data()); !s)
        return fail(fmt::format("GossipVote: Ed25519 verification failed: {}", s.error().message));
    return {};
}

core::Bytes epoch_dkg_share_signed_bytes(const core::EpochDkgShare& e) {
    core::Writer w;
    w.u64(e.epoch);
    w.raw(e.dealer);
    w.raw(crypto::serialize_dkg_shares(e.shares));
    return w.take();
}

Status verify_epoch_dkg_share(const core::EpochDkgShare& e, const FeldmanCheck& feldman) {
    if (auto k = key_check(e.dealer); !k)
        return fail(fmt::format("DkgShare: invalid dealer pubkey: {}", k.error().message));
    if (e.signature.size() != 64) return fail("DkgShare: signature must be 64 bytes");
    if (!is_canonical_signature_s(signature_s(e.signature)))
        return fail("DkgShare: non-canonical (malleable) signature");
    if (auto s = verify64(e.dealer, e.signature, epoch_dkg_share_signed_bytes(e)); !s)
        return fail(fmt::format("DkgShare: Ed25519 verification failed: {}", s.error().message));
    const auto& commitments = e.commitments.commitments;
    if (commitments.empty()) return fail("DkgShare: empty Feldman commitments");
    for (const auto& share : e.shares) {
        Result<bool> r =
            feldman ? feldman(share, commitments) : crypto::verify_feldman_share(share, commitments);
        if (!r)
            return fail(fmt::format("DkgShare: Feldman VSS error for recipient {}: {}", share.recipient_idx,
                                    r.error().message));
        if (!*r)
            return fail(fmt::format("DkgShare: Feldman VSS mismatch for recipient {}", share.recipient_idx));
    }
    return {};
}

Status verify_handshake(const HandshakeIdent& h) {
    if (auto k = key_check(h.pubkey); !k)
        return fail(fmt::format("Handshake: invalid pubkey: {}", k.error().message));
    if (h.signature.size() != 64) return fail("Handshake: signature must be 64 bytes");
    if (!is_canonical_signature_s(signature_s(h.signature)))
        return fail("Handshake: non-canonical (malleable) signature");
    std::array<uint8_t, 64> message;
    std::copy(h.pubkey.begin(), h.pubkey.end(), message.begin());
    std::copy(h.nonce.begin(), h.nonce.end(), message.begin() + 32);
    if (auto s = verify64(h.pubkey, h.signature, message); !s)
        return fail(fmt::format("Handshake: Ed25519 verification failed: {}", s.error().message));
    return {};
}

HandshakeIdent make_handshake(const core::Ed25519Keypair& key) {
    HandshakeIdent h;
    h.pubkey = key.public_key;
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
        default:
            return {};
    }
}

}  // namespace vorn::p2p
