/*
 * Pins down which blocks validate_block accepts, the exact text of each refusal and what it logs
 * when a block opens a new epoch. The tests register validators in a memory-only ledger, build a
 * correct block with make_block, then spoil it and compare the resulting text, which also fixes
 * the order of the checks. A block changed in a signed field must be signed again before a check
 * behind the signature can be reached. The proof checker comes in through BlockOptions, so a test
 * can accept any proof, refuse every proof or run the real verifier. Further tests call the hash
 * chain, the signing bytes and the DKG deal directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "block_test_util.h"
#include "consensus/block.h"
#include "consensus/zkb/zk_burn.h"
#include "core/log.h"
#include "core/signatures.h"
#include "crypto/bls/fr.h"
#include "crypto/dkg.h"

namespace vorn::consensus {
namespace {

using namespace test;

// The signature library's own reasons, appended to the block-level prefix in the expected texts,
// so these tests follow a change of that wording.
constexpr std::string_view kBadPoint = core::kBadPointError;
constexpr std::string_view kBadEquation = core::kBadEquationError;

// Three validators A < B < C; the chain's tip is at slot 100.
struct ThreeValidators : ::testing::Test {
    Chain chain;
    std::vector<core::Ed25519Keypair> keys;  // sorted by public key
    // Not const, because a test that needs another starting slot replaces it; validate() reads it
    // at each call.
    core::Block parent = genesis_block(100);

    void SetUp() override {
        keys = {keypair(1), keypair(2), keypair(3)};
        // The leader of a slot is picked by position in key order, so leader_of() holds only while
        // `keys` is sorted the same way.
        std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.public_key < b.public_key; });
        for (auto& k : keys) chain.add_validator(k.public_key);
        chain.balance_supply();
    }
    // Slot modulo validator count: 101 % 3 = 2 gives the last key, 102 % 3 = 0 the first.
    const core::Ed25519Keypair& leader_of(uint64_t slot) const { return keys[slot % 3]; }
    Status validate(const core::Block& b, const BlockOptions& o = test_options()) const {
        return validate_block(b, parent, chain.store, o);
    }
    // Folds success into "ok", so one string comparison covers both outcomes and a mismatch prints
    // the actual refusal.
    std::string error_of(const core::Block& b, const BlockOptions& o = test_options()) const {
        auto r = validate(b, o);
        return r ? "ok" : r.error().message;
    }
};

TEST_F(ThreeValidators, ChecksInOrderWithTheirTexts) {
    const uint64_t slot = 101;
    const auto& leader = leader_of(slot);
    const auto& other = leader_of(slot + 1);
    // Takes the block by value and signs it after the change, so the signature check passes and
    // the check behind it decides.
    auto resign = [&](core::Block b, const core::Ed25519Keypair& k) {
        sign_block(b, k);
        return b;
    };
    core::Pubkey bad_key{};
    bad_key.fill(0xFF);  // y >= p: not a canonical point encoding

    struct Case {
        const char* name;
        std::function<core::Block(core::Block)> mutate;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"valid", [](core::Block b) { return b; }, "ok"},
        {"parent hash and slot both wrong",
         [&](core::Block b) {
             // Both fields are wrong and the text names the hash, so the parent hash is compared
             // before the slot.
             b.parent_hash[0] ^= 1;
             b.slot = parent.slot;
             return b;
         },
         "Block validation failed: parent block hash mismatch"},
        {"parent's own slot",
         [&](core::Block b) {
             // The signature no longer matches either, since the slot is among the signed bytes;
             // the slot text shows that this check runs before any signature check.
             b.slot = parent.slot;
             return b;
         },
         "Block validation failed: slot must be strictly increasing"},
        {"slot below the parent's",
         [&](core::Block b) {
             b.slot = 3;
             return b;
         },
         "Block validation failed: slot must be strictly increasing"},
        {"empty signature",
         [](core::Block b) {
             b.signature.clear();
             return b;
         },
         "Block signature is missing"},
        {"64 zero bytes",
         [](core::Block b) {
             b.signature.assign(64, 0);
             return b;
         },
         "All-zero block signature only allowed in test mode"},
        {"63 zero bytes",
         [](core::Block b) {
             // One byte short of the case above: the all-zero text belongs to a full 64-byte
             // signature, and any other non-empty length gets the length text.
             b.signature.assign(63, 0);
             return b;
         },
         "Block signature must be exactly 64 bytes"},
        {"63 non-zero bytes",
         [](core::Block b) {
             b.signature.resize(63);
             return b;
         },
         "Block signature must be exactly 64 bytes"},
        {"invalid leader key with 63 bytes",
         [&](core::Block b) {
             // Two faults at once: the leader key is decoded before the signature's length is
             // looked at, so the key's error wins.
             b.signature.resize(63);
             b.leader = bad_key;
             return b;
         },
         "Invalid leader public key: " + std::string(kBadPoint)},
        {"65 bytes",
         [](core::Block b) {
             b.signature.push_back(1);
             return b;
         },
         "Block signature must be exactly 64 bytes"},
        {"S not below the group order",
         [](core::Block b) {
             // Bytes 32 to 63 hold S in little-endian order; all 0xFF is far above the group order
             // of about 2^252, and it is refused before the signature equation is tried.
             std::fill(b.signature.begin() + 32, b.signature.end(), 0xFF);
             return b;
         },
         "Block signature is non-canonical (malleable)"},
        {"signature of other bytes",
         [](core::Block b) {
             // This breaks the Proof of History as well, but without a new signature the block
             // already stops at the signature.
             b.hash[5] ^= 1;
             return b;
         },
         "Block signature verification failed: " + std::string(kBadEquation)},
        {"signed by a key that does not lead the slot",
         [&](core::Block b) {
             // `other` leads slot 102, not 101. Naming it as leader and signing with its key keeps
             // the signature valid, so only the leader check can refuse.
             b.leader = other.public_key;
             return resign(b, other);
         },
         "Block validation failed: leader pubkey mismatch"},
        {"Proof of History three steps",
         [&](core::Block b) {
             // One slot after the parent takes four steps, so a chain of three ends on a different
             // hash.
             b.hash = poh_chain(parent.hash, 3);
             return resign(b, leader);
         },
         "Block validation failed: Proof of History sequential hash check failed"},
        {"no proof",
         [&](core::Block b) {
             // The proof is part of the signed bytes, so removing it calls for a new signature;
             // otherwise the signature error would hide this one.
             b.zk_burn_proof.reset();
             return resign(b, leader);
         },
         "Block validation failed: missing ZK-Burn hashrate proof"},
        {"proof changed after signing",
         [](core::Block b) {
             (*b.zk_burn_proof)[0] ^= 1;
             // Left without a new signature on purpose: test_options() accepts any proof, so only
             // the signature can notice the flipped bit.
             return b;
         },
         "Block signature verification failed: " + std::string(kBadEquation)},
    };
    // Built once; each `mutate` receives its own copy, so no case sees the changes of another.
    const core::Block good = make_block(parent, slot, leader);
    for (const auto& c : cases) EXPECT_EQ(error_of(c.mutate(good)), c.text) << c.name;
}

TEST_F(ThreeValidators, ProofCheckIsInjectedAndGetsTheProofAndSlot) {
    auto block = make_block(parent, 104, leader_of(104));
    core::Bytes seen_proof;
    uint64_t seen_slot = 0;
    // Records what it was given and then refuses, so the test sees both the arguments passed and
    // the effect of a false result.
    BlockOptions refuse{[&](core::ByteView p, uint64_t s) {
        seen_proof.assign(p.begin(), p.end());
        seen_slot = s;
        return false;
    }};
    EXPECT_EQ(error_of(block, refuse), "Block validation failed: invalid ZK-Burn hashrate proof");
    EXPECT_EQ(seen_proof, *block.zk_burn_proof);
    EXPECT_EQ(seen_slot, 104u);
    // The same block passes with the accepting checker, so the refusal above came from the
    // injected function alone.
    EXPECT_EQ(error_of(block), "ok");
    // The process's own verifier refuses a blob whose challenge is not a canonical scalar.
    block.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 0xFF);
    sign_block(block, leader_of(104));
    EXPECT_EQ(error_of(block, BlockOptions{}), "Block validation failed: invalid ZK-Burn hashrate proof");
}

TEST_F(ThreeValidators, RealProofOfTheLeaderForItsSlot) {
    // Static storage lets the capture-less lambda below use the keys, and a repeated run of the
    // test reuses the setup.
    static const zkb::ZkKeys keys = zkb::generate_zk_burn_setup();
    const BlockOptions real{[](core::ByteView p, uint64_t s) {
        return zkb::verify_zk_burn_proof_with(keys.verifying_key, p, s);
    }};
    const auto& leader = leader_of(104);
    auto proof = zkb::create_zk_burn_proof(104, leader.public_key, leader.seed, keys.proving_key);
    ASSERT_TRUE(proof);
    auto block = make_block(parent, 104, leader);
    block.zk_burn_proof = core::Bytes(proof->begin(), proof->end());
    sign_block(block, leader);
    EXPECT_EQ(error_of(block, real), "ok");
    // The same proof does not serve another slot.
    auto later = make_block(parent, 107, leader);
    // 104 % 3 and 107 % 3 are both 2, so the same key leads both slots and the leader check
    // passes; only the slot handed to the verifier differs.
    later.zk_burn_proof = block.zk_burn_proof;
    sign_block(later, leader);
    EXPECT_EQ(error_of(later, real), "Block validation failed: invalid ZK-Burn hashrate proof");
}

TEST_F(ThreeValidators, LeaderOfSlotSevenIsTheMiddleKey) {
    parent = genesis_block(6);
    for (size_t i = 0; i < 3; ++i) {
        // Every candidate signs its own otherwise correct block, so nothing but the leader rule
        // separates them: 7 % 3 = 1.
        auto block = make_block(parent, 7, keys[i]);
        EXPECT_EQ(error_of(block), i == 1 ? "ok" : "Block validation failed: leader pubkey mismatch") << i;
    }
}

TEST(BlockValidation, WithoutValidatorsOnlyTheZeroKeyLeads) {
    Chain chain;
    chain.balance_supply();
    const auto parent = genesis_block(0);
    // A real key is refused by the leader check; the zero key itself is not a usable Ed25519 key.
    EXPECT_EQ(validate_block(make_block(parent, 1, keypair(1)), parent, chain.store, test_options())
                  .error()
                  .message,
              "Block validation failed: leader pubkey mismatch");
    auto zero_leader = make_block(parent, 1, keypair(1));
    // Set after signing, which does not matter here: the key fails to decode before the signature
    // is verified against it.
    zero_leader.leader = core::Pubkey{};
    EXPECT_EQ(validate_block(zero_leader, parent, chain.store, test_options()).error().message,
              "Invalid leader public key: " + std::string(kBadPoint));
}

TEST(BlockValidation, ValidatorRegisteredOnlyInPendingWritesCounts) {
    Chain chain;
    // Must come before add_validator: balance_supply flushes pending writes, and called later it
    // would flush the registration this test wants to keep pending. The validator holds no
    // lamports, so the supply stays balanced.
    chain.balance_supply();
    const auto k = keypair(9);
    chain.add_validator(k.public_key);  // not flushed
    const auto parent = genesis_block(0);
    EXPECT_TRUE(validate_block(make_block(parent, 1, k), parent, chain.store, test_options()));
}

TEST(ProofOfHistory, FourStepsPerSlot) {
    core::Hash h{};
    h.fill(0x42);
    core::Hash manual = h;
    std::vector<core::Hash> chain_of_steps;
    // Entry i is the hash after i + 1 steps, so index 3 stands for one slot (4 steps) and index 7
    // for two (8 steps).
    for (int i = 0; i < 8; ++i) chain_of_steps.push_back(manual = core::sha256(manual));
    EXPECT_EQ(*poh_hash_for_slot(h, 10, 11), chain_of_steps[3]);
    EXPECT_EQ(*poh_hash_for_slot(h, 10, 12), chain_of_steps[7]);
    // No gap means no steps: the starting hash comes back unchanged.
    EXPECT_EQ(*poh_hash_for_slot(h, 10, 10), h);
    // The limit itself is still allowed; one slot more is refused, as the enormous-gap test shows.
    EXPECT_EQ(*poh_step_count(0, MAX_POH_SLOT_GAP), 4 * MAX_POH_SLOT_GAP);
}

TEST_F(ThreeValidators, TwoSlotsAfterTheParentNeedEightSteps) {
    auto block = make_block(parent, 102, leader_of(102));
    EXPECT_EQ(block.hash, poh_chain(parent.hash, 8));
    EXPECT_EQ(error_of(block), "ok");
    // Four steps would be right for slot 101. Signing again lets the block get as far as the Proof
    // of History check.
    block.hash = poh_chain(parent.hash, 4);
    sign_block(block, leader_of(102));
    EXPECT_EQ(error_of(block), "Block validation failed: Proof of History sequential hash check failed");
}

TEST_F(ThreeValidators, EnormousSlotGapIsRefusedWithoutHashing) {
    // The first entry is the smallest refused gap, 1048577 slots; the others are so large that
    // computing their hash chain would never finish.
    const std::vector<uint64_t> slots = {parent.slot + MAX_POH_SLOT_GAP + 1, uint64_t{1} << 62, UINT64_MAX};
    for (uint64_t slot : slots) {
        // Assembled by hand because make_block would dereference the hash chain's result, which is
        // an error for such gaps. The hash can stay unset, as the gap is refused before any
        // comparison.
        core::Block b;
        b.slot = slot;
        b.parent_hash = parent.hash;
        b.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 1);
        b.leader = leader_of(slot).public_key;
        // Signed by the slot's real leader, so the signature and leader checks pass and the gap is
        // what gets reported.
        sign_block(b, leader_of(slot));
        EXPECT_EQ(error_of(b),
                  fmt::format("Block validation failed: slot gap of {} slots exceeds the Proof of "
                              "History limit of 1048576",
                              slot - parent.slot))
            << slot;
    }
    EXPECT_FALSE(poh_step_count(0, UINT64_MAX));
    // A slot before its parent's gets an error of its own instead of an unsigned difference that
    // wraps around. In validate_block the "strictly increasing" check answers first.
    EXPECT_EQ(poh_step_count(5, 4).error().message,
              "Block validation failed: slot 4 lies before its parent's slot 5");
}

TEST(BlockSigningBytes, LayoutWithAndWithoutProof) {
    core::Block b;
    // Eight different bytes, so the expected bytes below show that the slot is written least
    // significant byte first.
    b.slot = 0x0102030405060708;
    b.hash.fill(0xAA);
    b.parent_hash.fill(0xBB);
    b.leader.fill(0xCC);
    core::Transaction two_sigs;
    two_sigs.signatures = {core::Bytes(64, 1), core::Bytes(64, 2)};
    core::Transaction one_short;
    // A signature of three bytes shows that signatures are appended as they are, neither padded
    // nor cut to 64 bytes.
    one_short.signatures = {core::Bytes(3, 3)};
    b.transactions = {two_sigs, one_short};

    core::Bytes expected = {8, 7, 6, 5, 4, 3, 2, 1};
    expected.insert(expected.end(), 32, 0xAA);
    expected.insert(expected.end(), 32, 0xBB);
    expected.insert(expected.end(), 32, 0xCC);
    core::Bytes sigs(64, 1);
    sigs.insert(sigs.end(), 64, 2);
    sigs.insert(sigs.end(), 3, 3);

    // Without a proof the signatures follow the leader key directly: 8 + 3 * 32 + 131 = 235 bytes,
    // with nothing to mark the absence.
    auto without = expected;
    without.insert(without.end(), sigs.begin(), sigs.end());
    EXPECT_EQ(block_signing_bytes(b), without);

    b.zk_burn_proof = core::Bytes{9, 9};
    auto with = expected;
    // The proof goes between the leader key and the transaction signatures, not at the end.
    with.insert(with.end(), {9, 9});
    with.insert(with.end(), sigs.begin(), sigs.end());
    EXPECT_EQ(block_signing_bytes(b), with);

    const auto kp = keypair(4);
    sign_block(b, kp);
    ASSERT_EQ(b.signature.size(), 64u);
    // Checks against the bytes assembled by hand, so sign_block is tied to this layout and not
    // just to block_signing_bytes.
    EXPECT_TRUE(core::ed25519_check(kp.public_key, b.signature, with));
}

// Validators built around a leader whose key's first byte falls in a chosen zone; the block opens
// a new epoch at the first slot from 10 on at which that leader leads.
struct EpochCase {
    // Their number also sets the validator count, which is one more because the leader is added.
    std::vector<uint8_t> other_first_bytes;  // first key bytes of the other validators
    uint8_t leader_zone;
    // Each is a format string with one placeholder, which run_epoch_case fills with the epoch.
    std::vector<std::string> warnings;  // expected WARN lines, in order
    size_t dkg_validators;
};

// Validates one epoch-opening block and compares all consensus log lines, so an extra line fails
// as well as a missing one. The ASSERT inside leaves only this helper; the caller goes on to the
// next case.
void run_epoch_case(const EpochCase& c) {
    Chain chain;
    // Only the leader signs, so only it needs a real key pair; the other validators can be made-up
    // keys with a chosen first byte.
    const auto leader = keypair_where([&](uint8_t b) { return b % 4 == c.leader_zone; });
    std::vector<core::Pubkey> all{leader.public_key};
    for (size_t i = 0; i < c.other_first_bytes.size(); ++i) {
        core::Pubkey k{};
        // The fill byte differs per validator, so two with the same first byte would still be
        // separate accounts.
        k.fill(static_cast<uint8_t>(0x30 + i));
        k[0] = c.other_first_bytes[i];
        all.push_back(k);
    }
    for (auto& k : all) chain.add_validator(k);
    chain.balance_supply();
    std::sort(all.begin(), all.end());
    // The leader's place in sorted order is the remainder its slot must have. With at most five
    // validators the search from 10 ends by slot 14, still in epoch 1.
    const size_t idx = std::find(all.begin(), all.end(), leader.public_key) - all.begin();
    uint64_t slot = 10;
    while (slot % all.size() != idx) ++slot;
    // The last slot of the epoch before: for slot 12 this is 12 / 10 * 10 - 1 = 9.
    const auto parent = genesis_block(slot / 10 * 10 - 1);

    log::Capture capture;
    ASSERT_TRUE(validate_block(make_block(parent, slot, leader), parent, chain.store, test_options()));
    std::vector<std::string> warnings, infos;
    for (const auto& r : capture.records()) {
        if (r.target != log::target::consensus) continue;
        (r.level == log::Level::Warn ? warnings : infos).push_back(r.message);
    }
    const uint64_t epoch = slot / 10;
    std::vector<std::string> expected_warnings;
    // fmt checks literal format strings at compile time; these are known only at run time and need
    // fmt::runtime.
    for (const auto& w : c.warnings) expected_warnings.push_back(fmt::format(fmt::runtime(w), epoch));
    EXPECT_EQ(warnings, expected_warnings);
    EXPECT_EQ(infos,
              (std::vector<std::string>{
                  fmt::format("[Consensus] Slot {} triggers epoch {} transition. Running DKG key rotation...",
                              slot, epoch),
                  fmt::format("[Consensus] DKG key rotation verified for epoch {} with {} validators.", epoch,
                              c.dkg_validators)}));
}

TEST(EpochBoundary, ZoneAdvisoryAndSelfCheck) {
    const std::string only =
        "[Consensus] Advisory: epoch {} has validators in only 1/4 geographic zones. Consider "
        "recruiting validators from more diverse regions. (Note: zone classification via "
        "pubkey[0]%4 is informational only.)";
    const std::string zone_a =
        "[Consensus] Advisory: epoch {} zone Zone_A_CIS holds 40% of validators. High "
        "concentration reduces geographic fault tolerance.";
    const std::string all_a =
        "[Consensus] Advisory: epoch {} zone Zone_A_CIS holds 100% of validators. High "
        "concentration reduces geographic fault tolerance.";
    const std::string half_c =
        "[Consensus] Advisory: epoch {} zone Zone_C_Offshore holds 50% of validators. High "
        "concentration reduces geographic fault tolerance.";
    const std::string half_d =
        "[Consensus] Advisory: epoch {} zone Zone_D_Standard holds 50% of validators. High "
        "concentration reduces geographic fault tolerance.";
    const std::string two_zones =
        "[Consensus] Advisory: epoch {} has validators in only 2/4 geographic zones. "
        "Consider recruiting validators from more diverse regions. (Note: zone "
        "classification via pubkey[0]%4 is informational only.)";
    // The zone-count line comes first, then one line per crowded zone in zone order. A share of
    // 40% is reported and 20% is not; two validators at 50% each stay silent, while four split the
    // same way do not.
    const std::vector<EpochCase> cases = {
        // Three validators starting 0x00, 0x04, 0x08 (all zone A).
        {{0x04, 0x08}, 0, {only, all_a}, 3},
        // Five validators, two in zone A (40%), the other three alone (20% each).
        {{0x00, 0x01, 0x02, 0x03}, 0, {zone_a}, 5},
        // Four validators split between zones C and D.
        {{0x02, 0x03, 0x07}, 2, {two_zones, half_c, half_d}, 4},
        // Two validators: no advisory, the self-check runs with m = 2.
        {{0x01}, 0, {}, 2},
        // One validator: the self-check runs with m = 1.
        {{}, 3, {}, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // run_epoch_case does not name its case, so the index is attached to any failure inside
        // it.
        SCOPED_TRACE(i);
        run_epoch_case(cases[i]);
    }
}

TEST(EpochBoundary, LoggedOnlyWhenTheEpochAdvances) {
    Chain chain;
    const auto k = keypair(7);
    chain.add_validator(k.public_key);
    chain.balance_supply();
    struct Case {
        uint64_t parent_slot, slot;
        std::optional<uint64_t> epoch;
    };
    // The epoch is slot / 10. Going from 5 to 25 jumps from epoch 0 to 2 and logs a single
    // transition, for 2; 10 to 19 stays within epoch 1. One validator leads every slot, so any
    // pair works.
    const Case cases[] = {{9, 10, 1}, {10, 19, std::nullopt}, {5, 25, 2}, {0, 9, std::nullopt}, {19, 20, 2}};
    for (const auto& c : cases) {
        const auto parent = genesis_block(c.parent_slot);
        log::Capture capture;
        ASSERT_TRUE(validate_block(make_block(parent, c.slot, k), parent, chain.store, test_options()));
        std::vector<std::string> lines;
        for (const auto& r : capture.records())
            if (r.target == log::target::consensus) lines.push_back(r.message);
        if (!c.epoch) {
            EXPECT_TRUE(lines.empty()) << c.parent_slot << " -> " << c.slot;
            continue;
        }
        EXPECT_EQ(
            lines,
            (std::vector<std::string>{
                fmt::format("[Consensus] Slot {} triggers epoch {} transition. Running DKG key rotation...",
                            c.slot, *c.epoch),
                fmt::format("[Consensus] DKG key rotation verified for epoch {} with 1 validators.",
                            *c.epoch)}));
    }
}

TEST(EpochBoundary, FailureLogsNothing) {
    Chain chain;
    const auto k = keypair(7);
    chain.add_validator(k.public_key);
    chain.balance_supply();
    const auto parent = genesis_block(9);
    log::Capture capture;
    // Slot 10 after 9 would open epoch 1, but the refused proof stops validation before anything
    // about the transition is logged.
    BlockOptions refuse{[](core::ByteView, uint64_t) { return false; }};
    EXPECT_FALSE(validate_block(make_block(parent, 10, k), parent, chain.store, refuse));
    EXPECT_TRUE(capture.records().empty());
}

TEST(DkgSelfCheck, DealShapesAndRefusals) {
    struct Case {
        size_t m, t;
    };
    // `t` is the threshold expected for `m` validators, m / 2 + 1 in each case: 4 gives 3, 3 gives
    // 2. The polynomial has one commitment per coefficient, hence t of them.
    for (auto [m, t] : {Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{1, 1}}) {
        const auto deal = make_dkg_deal(m);
        ASSERT_EQ(deal.commitments.commitments.size(), t) << m;
        ASSERT_EQ(deal.shares.size(), m);
        for (size_t i = 0; i < m; ++i) {
            EXPECT_EQ(deal.shares[i].dealer_idx, 0u);
            // Recipients count from 1, because the polynomial's value at 0 is the secret itself.
            EXPECT_EQ(deal.shares[i].recipient_idx, i + 1);
            EXPECT_EQ(deal.shares[i].share.size(), 32u);
        }
        for (const auto& c : deal.commitments.commitments) EXPECT_EQ(c.size(), 48u);
        EXPECT_TRUE(verify_dkg_deal(deal, 10));
    }
    // Shares of degree t - 1 interpolate the secret, whose commitment is C(0): any t shares agree.
    auto deal = make_dkg_deal(3);
    auto tampered = deal;
    // Adding one in the field keeps the share a valid scalar, so it decodes and only the
    // comparison with the commitments can fail. Using the second share shows that checking goes
    // past the first.
    auto s = crypto::bls::Fr::decode(tampered.shares[1].share).value() + crypto::bls::Fr::one();
    auto bytes = s.to_bytes();
    tampered.shares[1].share.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(verify_dkg_deal(tampered, 30).error().message,
              "Block validation failed: DKG share verification failed for slot 30");
    // An error of the Feldman check comes back unchanged.
    auto broken = deal;
    broken.commitments.commitments[1][0] &= 0x7F;  // compression flag cleared
    // Asking the Feldman check directly gives the expected error, so the test does not depend on
    // its wording.
    auto direct = crypto::verify_feldman_share(broken.shares[0], broken.commitments.commitments);
    ASSERT_FALSE(direct);
    EXPECT_EQ(verify_dkg_deal(broken, 30).error(), direct.error());
    auto unreduced = deal;
    // 32 bytes of 0xFF exceed the scalar field's modulus, so the share fails to decode, and that
    // error arrives without the block validation prefix.
    unreduced.shares[0].share.assign(32, 0xFF);
    EXPECT_EQ(verify_dkg_deal(unreduced, 30).error().message, std::string(crypto::bls::kInvalidData));
}

}  // namespace
}  // namespace vorn::consensus
