/*
 * Checks the tests that a gossip message must pass by its own content: well-formed key, signature
 * length, canonical signature, and a signature that matches the signed bytes. Each test takes a
 * correctly signed sample, spoils one thing and compares the exact error text, so the texts and
 * the order in which faults are reported are both fixed here. Where a spoiled field is itself
 * covered by an id or signature, that is rebuilt so that only the intended check can fail. The
 * last test goes through `check_gossip`, which picks the check by message type.
 */
#include "p2p/gossip_check.h"

#include <gtest/gtest.h>

#include "p2p/samples.h"

namespace vorn::p2p {
namespace {

using namespace testing;

const std::string kBadPoint = "signature error: Cannot decompress Edwards point";
const std::string kBadSig = "signature error: Verification equation was not satisfied";

// Encodes y = 1 in little-endian form. The tests use it as the bad key, and the errors they expect
// for it carry the `kBadPoint` text.
core::Pubkey small_order_key() {
    core::Pubkey k{};
    k[0] = 1;  // the identity point
    return k;
}

// S = L (not canonical) in place of a signature's second half.
void set_s_to_order(core::Signature& sig) {
    // A canonical S is strictly below the group order L, so L itself is the smallest value to
    // refuse. The copy fills bytes 32 to 63, which means `sig` must already hold 64 bytes.
    const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    std::copy(std::begin(L), std::end(L), sig.begin() + 32);
}

TEST(GossipCheck, HandshakeRejectionsInOrder) {
    auto key = test_key(1);
    struct Case {
        const char* name;
        std::function<void(HandshakeIdent&)> spoil;
        std::string error;
    } cases[] = {
        {"valid", [](HandshakeIdent&) {}, ""},
        {"bad key wins over short signature",
         [](HandshakeIdent& h) {
             h.pubkey = small_order_key();
             h.signature.resize(63);
         },
         "Handshake: invalid pubkey: " + kBadPoint},
        {"63-byte signature", [](HandshakeIdent& h) { h.signature.resize(63); },
         "Handshake: signature must be 64 bytes"},
        {"high S", [](HandshakeIdent& h) { set_s_to_order(h.signature); },
         "Handshake: non-canonical (malleable) signature"},
        {"wrong signature", [](HandshakeIdent& h) { h.nonce[0] ^= 1; },
         "Handshake: Ed25519 verification failed: " + kBadSig},
    };
    // An empty error text marks the case that must pass. Each case starts from a fresh handshake.
    // The nonce is changed after signing, so that signature is well formed but no longer matches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeIdent h = make_handshake(key);
        c.spoil(h);
        auto r = verify_handshake(h);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(GossipCheck, DagVertex) {
    auto key = test_key(2);
    auto v = signed_vertex(key);
    EXPECT_TRUE(verify_dag_vertex(v));
    // The id must cover the first signature of every signed transaction; an unsigned one adds nothing.
    auto without_sig = v;
    without_sig.transactions[0].signatures.clear();
    auto id_without = dag_vertex_id(without_sig);
    // The forged vertex carries a valid signature over its own id. Only recomputing the id from
    // the contents reveals that the id leaves out a transaction signature.
    auto forged = v;
    forged.id = id_without;
    forged.signature = to_sig(core::ed25519_sign(key, forged.id));
    EXPECT_EQ(verify_dag_vertex(forged).error().message, "DagVertex id mismatch with contents");
    auto extra_unsigned = v;
    extra_unsigned.transactions.push_back(core::Transaction{});
    EXPECT_EQ(dag_vertex_id(extra_unsigned), v.id);

    auto bad_author = v;
    bad_author.author = small_order_key();
    // The id is computed again after the author changes, or the id mismatch would be a second
    // fault.
    bad_author.id = dag_vertex_id(bad_author);
    EXPECT_EQ(verify_dag_vertex(bad_author).error().message, "Invalid author public key: " + kBadPoint);
    auto short_sig = v;
    short_sig.signature.pop_back();
    EXPECT_EQ(verify_dag_vertex(short_sig).error().message, "Signature must be exactly 64 bytes");
    auto high_s = v;
    set_s_to_order(high_s.signature);
    EXPECT_EQ(verify_dag_vertex(high_s).error().message, "DagVertex signature is non-canonical (malleable)");
    auto other_signer = v;
    // The signature is canonical and covers the right id, but comes from another key, so only the
    // final verification can refuse it.
    other_signer.signature = to_sig(core::ed25519_sign(test_key(9), v.id));
    EXPECT_EQ(verify_dag_vertex(other_signer).error().message,
              "DagVertex signature verification failed: " + kBadSig);
}

TEST(GossipCheck, GossipVote) {
    auto key = test_key(3);
    EXPECT_TRUE(verify_gossip_vote(signed_vote(key, 10)));
    // The slot is part of the signed bytes: a vote signed for slot 10 cannot be passed off as one
    // for slot 11.
    auto other_slot = signed_vote(key, 10);
    other_slot.slot = 11;
    EXPECT_EQ(verify_gossip_vote(other_slot).error().message,
              "GossipVote: Ed25519 verification failed: " + kBadSig);
    auto bad_voter = signed_vote(key, 10);
    bad_voter.voter = small_order_key();
    EXPECT_EQ(verify_gossip_vote(bad_voter).error().message,
              "GossipVote: invalid voter pubkey: " + kBadPoint);
    auto short_sig = signed_vote(key, 10);
    short_sig.signature.resize(10);
    EXPECT_EQ(verify_gossip_vote(short_sig).error().message, "GossipVote: signature must be 64 bytes");
    auto high_s = signed_vote(key, 10);
    set_s_to_order(high_s.signature);
    EXPECT_EQ(verify_gossip_vote(high_s).error().message, "GossipVote: non-canonical (malleable) signature");
}

TEST(GossipCheck, EpochDkgShare) {
    auto key = test_key(4);
    // A stand-in share check: shares whose first byte is 1 do not match; recipient 0 is an error.
    FeldmanCheck feldman = [](const core::DkgShare& s, const std::vector<core::Bytes>&) -> Result<bool> {
        if (s.recipient_idx == 0)
            return fail("recipient_idx must be >= 1 (index 0 is the secret constant term)");
        return s.share[0] != 1;
    };
    // The sample's two numbers are the count of shares and the count of commitments. No shares
    // passes, but no commitments is refused.
    EXPECT_TRUE(verify_epoch_dkg_share(signed_dkg_share(key, 1, 2), feldman));
    EXPECT_TRUE(verify_epoch_dkg_share(signed_dkg_share(key, 0, 1), feldman));  // no shares: passes
    EXPECT_EQ(verify_epoch_dkg_share(signed_dkg_share(key, 2, 0), feldman).error().message,
              "DkgShare: empty Feldman commitments");
    // The second share (recipient 2, share byte 1) does not match; the first passes.
    EXPECT_EQ(verify_epoch_dkg_share(signed_dkg_share(key, 3, 2), feldman).error().message,
              "DkgShare: Feldman VSS mismatch for recipient 2");
    auto zero = signed_dkg_share(key, 1, 1);
    zero.shares[0].recipient_idx = 0;
    // The shares are covered by the signature, so the message is signed again and the recipient
    // index remains the only fault.
    zero.signature = to_sig(core::ed25519_sign(key, epoch_dkg_share_signed_bytes(zero)));
    EXPECT_EQ(verify_epoch_dkg_share(zero, feldman).error().message,
              "DkgShare: Feldman VSS error for recipient 0: recipient_idx must be >= 1 (index 0 is the "
              "secret constant term)");
    // Without a stand-in the real check runs; these commitments are no curve points.
    EXPECT_TRUE(verify_epoch_dkg_share(signed_dkg_share(key, 1, 1), nullptr)
                    .error()
                    .message.starts_with("DkgShare: Feldman VSS error for recipient 1: "));
    // Here the epoch is changed without signing again, so the signature no longer matches although
    // the share passes.
    auto tampered = signed_dkg_share(key, 1, 1);
    tampered.epoch = 4;
    EXPECT_EQ(verify_epoch_dkg_share(tampered, feldman).error().message,
              "DkgShare: Ed25519 verification failed: " + kBadSig);
    auto bad_dealer = signed_dkg_share(key, 1, 1);
    bad_dealer.dealer = small_order_key();
    EXPECT_EQ(verify_epoch_dkg_share(bad_dealer, feldman).error().message,
              "DkgShare: invalid dealer pubkey: " + kBadPoint);
    auto short_sig = signed_dkg_share(key, 1, 1);
    short_sig.signature.clear();
    EXPECT_EQ(verify_epoch_dkg_share(short_sig, feldman).error().message,
              "DkgShare: signature must be 64 bytes");
}

// Each type is shown to reach its own check, by a valid message that passes or by an error text
// particular to that check.
TEST(GossipCheck, EachApplicationVariantGetsItsCheck) {
    auto key = test_key(6);
    EXPECT_TRUE(check_gossip(GossipTransaction{signed_transaction(key, 1), false}, nullptr));
    EXPECT_EQ(check_gossip(GossipTransaction{core::Transaction{}, true}, nullptr).error().message,
              "Missing signatures");
    EXPECT_TRUE(check_gossip(signed_vertex(key), nullptr));
    EXPECT_TRUE(check_gossip(signed_vote(key, 3), nullptr));
    // With 63 bytes the signature is refused for its length, so the other fields need not be
    // realistic.
    core::StrategySignal s{"a", "b", "c", "d", 0.5, 5, key.public_key, core::Bytes(63, 1)};
    EXPECT_EQ(check_gossip(s, nullptr).error().message, "Signature must be exactly 64 bytes");
    // The length of 64 is right this time, so the refusal comes from the rule about the
    // signature's content.
    core::AgentMessage m{"id", key.public_key, core::Pubkey{}, "t", {9}, core::Bytes(64, 0)};
    EXPECT_EQ(check_gossip(m, nullptr).error().message,
              "All-zero signatures are only permitted in test mode");
    core::Block unsigned_block;  // the node validates blocks
    EXPECT_TRUE(check_gossip(unsigned_block, nullptr));
}

}  // namespace
}  // namespace vorn::p2p
