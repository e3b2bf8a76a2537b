// Block production on the node's leader slots: who produces, the Proof of History chain from the
// tip, the committed lists the block carries, the ZK-Burn proof and signature (checked by block
// validation against the parent), the new chain tip, the broadcast of the block followed by the
// node's own vote, and a tip ahead of the local clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "core/log.h"
#include "node/signing_record.h"
#include "node/slot_steps.h"
#include "node/slot_test_util.h"
#include "p2p/message.h"

namespace vorn::node {
namespace {

using consensus::test::transfer_tx;
using namespace test;
using namespace std::chrono_literals;

// SHA-256 applied `n` times, written out here rather than through the chain helper under test.
core::Hash sha256_times(core::Hash h, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) h = core::sha256(h);
    return h;
}

class BlockProduction : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ensure_zk_global_keys(); }

    // A node whose key is the only registered validator, so it leads every slot.
    NodeContext sole_leader(const core::Ed25519Keypair& me) {
        Chain chain;
        chain.add_validator(me.public_key);
        return node_over(chain);
    }

    void produce(const NodeContext& ctx, const core::Ed25519Keypair& me, uint64_t slot) {
        rt_.block_on(block_production_step(ctx, me, slot));
    }
    // The lists of a handled slot, as the scheduler hands them on after execution.
    void commit(const NodeContext& ctx, std::vector<consensus::CommittedAnchor> lists) {
        rt_.block_on(record_committed_lists(ctx, std::move(lists)));
    }
    // A tip that the node took (a block without transactions on the zero block).
    static void set_tip(const NodeContext& ctx, const core::Block& tip) {
        *ctx->chain_tip->try_write().value() = tip;
        ctx->chain->with([&](ChainRecord& c) { c.add_own_block(tip, std::nullopt); });
    }

    Runtime rt_{2};
};

TEST_F(BlockProduction, OnlyTheSlotsLeaderProduces) {
    const auto a = keypair(1), b = keypair(2), c = keypair(3);
    std::vector<core::Pubkey> sorted{a.public_key, b.public_key, c.public_key};
    std::sort(sorted.begin(), sorted.end());
    std::map<core::Pubkey, std::vector<uint64_t>> expected = {
        {sorted[0], {3, 6}}, {sorted[1], {1, 4, 7}}, {sorted[2], {2, 5}}};

    for (const auto& me : {a, b, c}) {
        Chain chain;
        for (const auto& v : {a, b, c}) chain.add_validator(v.public_key);
        const auto ctx = node_over(chain);
        std::vector<uint64_t> produced;
        for (uint64_t slot = 1; slot <= 7; ++slot) {
            // The block of the slot before is there: nobody waits for it.
            core::Block before = genesis_tip();
            before.slot = slot - 1;
            before.hash.fill(static_cast<uint8_t>(slot));
            if (slot > 1) set_tip(ctx, before);
            produce(ctx, me, slot);
            if (tip_of(ctx).slot == slot) produced.push_back(slot);
        }
        EXPECT_EQ(produced, expected[me.public_key]);
    }

    // No validator accounts: the leader is the zero key and nobody produces.
    Chain empty;
    const auto ctx = node_over(empty);
    for (uint64_t slot = 1; slot <= 3; ++slot) produce(ctx, a, slot);
    EXPECT_EQ(tip_of(ctx), genesis_tip());
}

TEST_F(BlockProduction, FirstBlockChainsFromTheZeroTipAndValidates) {
    const auto me = keypair(9);
    for (uint64_t slot : {1, 2, 6}) {
        SCOPED_TRACE(slot);
        const auto ctx = sole_leader(me);
        log::Capture capture;
        produce(ctx, me, slot);  // an empty commit list still makes a block
        const core::Block block = tip_of(ctx);
        EXPECT_EQ(block.slot, slot);
        EXPECT_EQ(block.parent_hash, core::Hash{});
        EXPECT_EQ(block.hash, sha256_times(core::Hash{}, 4 * slot));
        EXPECT_TRUE(block.transactions.empty());
        EXPECT_EQ(block.leader, me.public_key);
        ASSERT_TRUE(block.zk_burn_proof.has_value());
        EXPECT_EQ(block.zk_burn_proof->size(), core::kZkBurnProofSize);
        // Proof, Proof of History, leader and signature as a peer checks them.
        auto ledger = ctx->ledger->try_read();
        const auto valid = consensus::validate_block(block, genesis_tip(), **ledger);
        EXPECT_TRUE(valid) << (valid ? "" : valid.error().message);
        EXPECT_TRUE(capture.contains(log::Level::Info,
                                     "[Slot Scheduler] Local validator proposed & signed block for slot " +
                                         std::to_string(slot) + ". Broadcasting to network."));
    }
}

TEST_F(BlockProduction, ChainsFromTheCurrentTipAndCarriesTheCommittedLists) {
    const auto me = keypair(9);
    const auto ctx = sole_leader(me);
    core::Block tip = genesis_tip();
    tip.slot = 3;
    tip.hash.fill(0x42);
    set_tip(ctx, tip);

    // The committed lists go in whole and in order, whether or not execution accepted each one.
    const auto sender = keypair(20);
    auto two_sigs = transfer_tx(sender, keypair(21).public_key, 5, 0);
    two_sigs.signatures.push_back(core::Signature(64, 0x77));
    const std::vector<core::Transaction> first = {two_sigs, transfer_tx(sender, me.public_key, 1, 7)};
    const std::vector<core::Transaction> second = {transfer_tx(sender, me.public_key, 2, 8)};
    commit(ctx, {{2, first}, {4, {}}});
    commit(ctx, {{6, second}});
    produce(ctx, me, 5);

    const core::Block block = tip_of(ctx);
    EXPECT_EQ(block.slot, 5u);
    EXPECT_EQ(block.parent_hash, tip.hash);
    EXPECT_EQ(block.hash, sha256_times(tip.hash, 8));
    std::vector<core::Transaction> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(block.transactions, both);
    // The next block carries only what was committed since.
    produce(ctx, me, 6);
    EXPECT_TRUE(tip_of(ctx).transactions.empty());
    commit(ctx, {{8, {transfer_tx(sender, me.public_key, 3, 9)}}});
    produce(ctx, me, 7);
    EXPECT_EQ(tip_of(ctx).transactions.size(), 1u);
    EXPECT_EQ(tip_of(ctx).transactions[0].nonce, 9u);
    auto ledger = ctx->ledger->try_read();
    const auto valid = consensus::validate_block(block, tip, **ledger);
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().message);
}

// A block of an earlier slot that the node takes while its own block is being made (a late block of
// the slot before, arriving during the burn proof) becomes the parent: the new block follows it
// rather than leaving it off the chain.
TEST_F(BlockProduction, FollowsABlockTakenWhileItIsMade) {
    const auto me = keypair(9);
    core::Block late = genesis_tip();
    late.slot = 4;
    late.hash.fill(0x44);
    // The signing record's first write (the block's slot) is the first step after the tip was read:
    // the late block is taken there, as the inbound handler would take it on another thread.
    NodeContext ctx;
    bool taken = false;
    auto record = SigningRecord::open("/nonexistent-vorn-signing-record",
                                      [&](const std::filesystem::path&, core::ByteView) -> Status {
                                          if (!std::exchange(taken, true)) set_tip(ctx, late);
                                          return {};
                                      });
    ASSERT_TRUE(record) << record.error().message;
    Chain chain;
    chain.add_validator(me.public_key);
    ctx = node_over(chain, 1, std::move(*record));
    core::Block old_tip = genesis_tip();
    old_tip.slot = 2;
    old_tip.hash.fill(0x42);
    set_tip(ctx, old_tip);
    const auto sender = keypair(20);
    const std::vector<core::Transaction> list = {transfer_tx(sender, me.public_key, 1, 0)};
    commit(ctx, {{3, list}});

    produce(ctx, me, 5);
    const core::Block block = tip_of(ctx);
    EXPECT_EQ(block.slot, 5u);
    EXPECT_EQ(block.parent_hash, late.hash);
    EXPECT_EQ(block.hash, sha256_times(late.hash, 4));
    EXPECT_EQ(block.transactions, list);
    auto ledger = ctx->ledger->try_read();
    const auto valid = consensus::validate_block(block, late, **ledger);
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().message);
}

TEST_F(BlockProduction, ChallengeIsFixedAndBlindingIsFresh) {
    const auto me = keypair(9);
    const uint64_t slot = 4;
    const auto secret = consensus::zkb::zk_burn_secret(slot, me.public_key, me.seed);
    const auto challenge = consensus::zkb::zk_burn_challenge(secret, slot).to_bytes();

    std::vector<core::Bytes> proofs;
    for (int run = 0; run < 2; ++run) {
        const auto ctx = sole_leader(me);
        produce(ctx, me, slot);
        const auto proof = tip_of(ctx).zk_burn_proof;
        ASSERT_TRUE(proof.has_value());
        EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), proof->begin()));
        EXPECT_TRUE(consensus::zkb::verify_zk_burn_proof(*proof, slot));
        proofs.push_back(*proof);
    }
    EXPECT_FALSE(std::equal(proofs[0].begin() + 32, proofs[0].end(), proofs[1].begin() + 32));
}

TEST_F(BlockProduction, NoBlockFollowsATipAtOrAboveTheSlot) {
    const auto me = keypair(9);
    for (uint64_t tip_slot : {5, 9}) {
        SCOPED_TRACE(tip_slot);
        const auto ctx = sole_leader(me);
        core::Block tip = genesis_tip();
        tip.slot = tip_slot;
        tip.hash.fill(0x42);
        set_tip(ctx, tip);
        log::Capture capture;
        produce(ctx, me, 5);
        EXPECT_EQ(tip_of(ctx), tip);
        EXPECT_TRUE(capture.contains(log::Level::Warn, "[Slot Scheduler] Chain tip at slot " +
                                                           std::to_string(tip_slot) +
                                                           " is not below slot 5; no block produced"));
        EXPECT_FALSE(capture.contains("proposed & signed block"));
        // The next slot above the tip produces again.
        produce(ctx, me, tip_slot + 1);
        EXPECT_EQ(tip_of(ctx).parent_hash, tip.hash);
    }
}

// A block takes whole lists, as many as fit one peer frame; the rest goes into the next block, so a
// backlog drains block by block. A list larger than a frame alone goes into no block.
TEST_F(BlockProduction, ListsBeyondOneFrameGoIntoTheNextBlock) {
    const auto me = keypair(9);
    const auto ctx = sole_leader(me);
    auto big = [](uint64_t nonce) {
        core::Transaction tx = transfer_tx(keypair(1), keypair(2).public_key, 1, nonce);
        tx.instructions[0].data.resize(3 * 1024 * 1024);
        return tx;
    };
    log::Capture capture;
    commit(ctx, {{2, {big(0), big(1)}}, {4, {big(2)}}, {6, {big(3), big(4), big(5)}}, {8, {big(6), big(7)}}});
    EXPECT_TRUE(
        capture.contains(log::Level::Warn,
                         "[Slot Scheduler] The committed list of round 6 is larger than one block can "
                         "carry: no block carries it"));
    std::vector<std::vector<uint64_t>> carried;
    for (uint64_t slot = 4; slot <= 7; ++slot) {
        produce(ctx, me, slot);
        const core::Block block = tip_of(ctx);
        ASSERT_EQ(block.slot, slot);
        EXPECT_LE(p2p::encoded_size(p2p::NetworkMessage(block)), p2p::kMaxFrameLength);
        std::vector<uint64_t> nonces;
        for (const auto& tx : block.transactions) nonces.push_back(tx.nonce);
        carried.push_back(nonces);
    }
    EXPECT_EQ(carried, (std::vector<std::vector<uint64_t>>{{0, 1}, {2}, {6, 7}, {}}));
}

// The leader of a slot whose slot before is another validator's waits for that block, in a task of
// its own (the slot step returns at once), and builds on it; without it, it builds on the tip it
// holds once it has waited kPreviousBlockWait for each block missing since its tip.
TEST_F(BlockProduction, WaitsForThePreviousSlotsBlock) {
    const auto a = keypair(1), b = keypair(2);
    const auto first =
        std::min(a, b, [](const auto& x, const auto& y) { return x.public_key < y.public_key; });
    const auto second = first.public_key == a.public_key ? b : a;  // leads the odd slots
    Chain chain;
    chain.add_validator(a.public_key);
    chain.add_validator(b.public_key);
    const auto ctx = node_over(chain);
    // Waits, at most 20 s, until the tip is a block of `slot`; how long that took.
    auto tip_reaches = [&](uint64_t slot) {
        const auto started = std::chrono::steady_clock::now();
        while (tip_of(ctx).slot != slot && std::chrono::steady_clock::now() - started < 20s)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(tip_of(ctx).slot, slot);
        return std::chrono::steady_clock::now() - started;
    };

    produce(ctx, second, 3);
    std::this_thread::sleep_for(kPreviousBlockWait / 4);
    EXPECT_EQ(tip_of(ctx), genesis_tip()) << "made before the block of slot 2 or the end of the wait";
    core::Block previous = genesis_tip();
    previous.slot = 2;
    previous.hash.fill(0x22);
    set_tip(ctx, previous);
    tip_reaches(3);
    const core::Block third = tip_of(ctx);
    EXPECT_EQ(third.parent_hash, previous.hash);

    // The block of slot 4 never comes: the leader of slot 5 builds on slot 3 after its wait; with
    // the blocks of slots 6 and 8 missing too, the leader of slot 9 waits for three.
    log::Capture capture;
    produce(ctx, second, 5);
    EXPECT_GE(tip_reaches(5), kPreviousBlockWait - 50ms);
    EXPECT_EQ(tip_of(ctx).parent_hash, third.hash);
    produce(ctx, second, 9);
    EXPECT_GE(tip_reaches(9), 3 * kPreviousBlockWait - 50ms);
    EXPECT_TRUE(
        capture.contains(log::Level::Info,
                         "[Slot Scheduler] The block of slot 4 has not arrived within 800 ms: the block "
                         "of slot 5 follows the tip at slot 3"));
    EXPECT_TRUE(
        capture.contains(log::Level::Info,
                         "[Slot Scheduler] The block of slot 8 has not arrived within 2400 ms: the block "
                         "of slot 9 follows the tip at slot 5"));
}

TEST_F(BlockProduction, BroadcastsTheBlockThenTheOwnVote) {
    const auto me = keypair(9);
    const auto ctx = sole_leader(me);
    auto peer = FakePeer::attach(ctx, "127.0.0.1:9101", 1);
    produce(ctx, me, 2);
    const core::Block block = tip_of(ctx);

    auto first = peer.next(rt_);
    ASSERT_TRUE(first.has_value());
    ASSERT_NE(first->get<core::Block>(), nullptr);
    EXPECT_EQ(*first->get<core::Block>(), block);

    auto second = peer.next(rt_);
    ASSERT_TRUE(second.has_value());
    const auto* vote = second->get<p2p::GossipVote>();
    ASSERT_NE(vote, nullptr);
    EXPECT_EQ(vote->slot, 2u);
    EXPECT_EQ(vote->block_hash, block.hash);
    EXPECT_EQ(vote->voter, me.public_key);
    core::Bytes signed_bytes = consensus::test::u64_le(2);
    signed_bytes.insert(signed_bytes.end(), block.hash.begin(), block.hash.end());
    EXPECT_TRUE(core::ed25519_check(me.public_key, vote->signature, signed_bytes));

    // The node counts its own vote: as the only validator it finalizes the slot itself.
    uint64_t finalized = 0;
    for (int i = 0; i < 500 && finalized != 2; ++i) {
        if (auto f = ctx->finalized_slot->try_read()) finalized = **f;
        if (finalized != 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(finalized, 2u);
}

}  // namespace
}  // namespace vorn::node
