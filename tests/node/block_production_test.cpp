// Block production on the node's leader slots: who produces, the Proof of History chain from the
// tip, the ZK-Burn proof and signature (checked by block validation against the parent), the new
// chain tip, the broadcast of the block followed by the node's own vote, and a tip ahead of the
// local clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "consensus/block.h"
#include "core/log.h"
#include "node/slot_steps.h"
#include "node/slot_test_util.h"
#include "vm/programs/ids.h"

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

    void produce(const NodeContext& ctx, const core::Ed25519Keypair& me, uint64_t slot,
                 std::vector<core::Transaction> commit_list = {}) {
        rt_.block_on(block_production_step(ctx, me, slot, std::move(commit_list)));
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

TEST_F(BlockProduction, ChainsFromTheCurrentTipAndCarriesTheCommitList) {
    const auto me = keypair(9);
    const auto ctx = sole_leader(me);
    core::Block tip = genesis_tip();
    tip.slot = 3;
    tip.hash.fill(0x42);
    *ctx->chain_tip->try_write().value() = tip;

    // The commit list goes in whole and in order, whether or not execution accepted each one.
    const auto sender = keypair(20);
    auto two_sigs = transfer_tx(sender, keypair(21).public_key, 5, 0);
    two_sigs.signatures.push_back(core::Signature(64, 0x77));
    const std::vector<core::Transaction> commit_list = {two_sigs, transfer_tx(sender, me.public_key, 1, 7)};
    produce(ctx, me, 5, commit_list);

    const core::Block block = tip_of(ctx);
    EXPECT_EQ(block.slot, 5u);
    EXPECT_EQ(block.parent_hash, tip.hash);
    EXPECT_EQ(block.hash, sha256_times(tip.hash, 8));
    EXPECT_EQ(block.transactions, commit_list);
    auto ledger = ctx->ledger->try_read();
    const auto valid = consensus::validate_block(block, tip, **ledger);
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
        *ctx->chain_tip->try_write().value() = tip;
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

// A commit list whose block would not fit one peer frame makes no block: the tip, the fee state and
// the signing record stay as they were, so this node goes on like the nodes that never see one. A
// list that fits makes its block at the next leader slot.
TEST_F(BlockProduction, NoBlockThatNoPeerCouldReceive) {
    const auto me = keypair(9);
    const auto ctx = sole_leader(me);
    core::Transaction big = transfer_tx(keypair(1), keypair(2).public_key, 1, 0);
    big.instructions[0].data.resize(3 * 1024 * 1024);
    const auto fees_before = ctx->ledger->try_read().value()->vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
    log::Capture capture;
    produce(ctx, me, 4, {big, big, big});
    EXPECT_EQ(tip_of(ctx), genesis_tip());
    EXPECT_TRUE(capture.contains(log::Level::Warn, "[Slot Scheduler] Block for slot 4 would take "));
    EXPECT_TRUE(capture.contains("above the 8388608-byte peer frame; no block produced"));
    EXPECT_EQ(ctx->ledger->try_read().value()->vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID), fees_before);
    produce(ctx, me, 5, {big, big});
    EXPECT_EQ(tip_of(ctx).slot, 5u);
    EXPECT_EQ(tip_of(ctx).transactions.size(), 2u);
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
