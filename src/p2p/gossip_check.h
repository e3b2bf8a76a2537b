#pragma once
// Checks of gossiped items before they reach the node. They prove authorship only (signatures,
// well-formed keys, a vertex id that matches its content, threshold shares against their
// commitments); they never look at the ledger or remember what was seen. Pure; no locks.

#include "core/error.h"
#include "core/hash.h"
#include "core/records.h"
#include "p2p/dkg_check.h"
#include "p2p/message.h"

namespace vorn::p2p {

// SHA-256 over round, author, the parent ids and the first signature of every transaction that has one.
core::Hash dag_vertex_id(const core::DagVertex& v);

Status verify_dag_vertex(const core::DagVertex& v);
Status verify_gossip_vote(const GossipVote& v);
// The dealer's signed bytes: epoch, dealer, then the shares in their binary encoding.
core::Bytes epoch_dkg_share_signed_bytes(const core::EpochDkgShare& e);
// `feldman` empty: crypto::verify_feldman_share.
Status verify_epoch_dkg_share(const core::EpochDkgShare& e, const FeldmanCheck& feldman);
// The rejection texts of a `HandshakeIdent` ("Handshake: ...").
Status verify_handshake(const HandshakeIdent& h);
// A freshly signed `HandshakeIdent` of `key` with a random nonce.
HandshakeIdent make_handshake(const core::Ed25519Keypair& key);

// The check of an application message by its variant; `Block` passes unchecked (the node
// validates blocks), maintenance variants are not checked here.
Status check_gossip(const NetworkMessage& m, const FeldmanCheck& feldman);

}  // namespace vorn::p2p
