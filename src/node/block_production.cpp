// The last part of a handled slot: on the node's leader slots, the block of the slot, made the chain tip
// and sent to every peer, followed by the node's own finality vote for it.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "consensus/zkb/zk_burn.h"
#include "core/error.h"
#include "core/log.h"
#include "node/finality.h"
#include "node/slot_steps.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

// Clears the secret seed of a key pair copy when the copy goes out of use.
class SeedWipe {
  public:
    explicit SeedWipe(core::Ed25519Keypair& key) : key_(key) {}
    ~SeedWipe() { sodium_memzero(key_.seed.data(), key_.seed.size()); }
    SeedWipe(const SeedWipe&) = delete;
    SeedWipe& operator=(const SeedWipe&) = delete;

  private:
    core::Ed25519Keypair& key_;
};

// The block goes out first, then the node's vote for it. Arguments by value: the task outlives the
// slot step that spawns it.
asio::awaitable<void> broadcast_block_task(NodeContext ctx, core::Block block,
                                           core::Ed25519Keypair identity) {
    SeedWipe wipe(identity);
    const uint64_t slot = block.slot;
    const core::Hash hash = block.hash;
    p2p::NetworkMessage msg(std::move(block));
    co_await p2p::p2p_broadcast(*ctx->p2p, std::move(msg));
    co_await cast_own_vote(ctx, identity, slot, hash);
}

// The ZK-Burn proof of the slot under the process-global proving key, or none when proving fails.
std::optional<core::Bytes> burn_proof(uint64_t slot, const core::Ed25519Keypair& identity) {
    const auto& keys = consensus::zkb::zk_global_keys();  // stops the process when never loaded
    auto proof =
        consensus::zkb::create_zk_burn_proof(slot, identity.public_key, identity.seed, keys.proving_key);
    if (!proof) return std::nullopt;
    return core::Bytes(proof->begin(), proof->end());
}

// SHA-256 steps from the tip to the new block. The slot comes from our own clock (tick count / 4), so
// the product fits; the chain is as long as this node has gone without a block.
uint64_t poh_steps(uint64_t tip_slot, uint64_t slot) {
    uint64_t steps = 0;
    if (__builtin_mul_overflow(slot - tip_slot, consensus::POH_HASHES_PER_SLOT, &steps))
        VORN_FATAL("Proof of History step count overflows");
    return steps;
}

// The encoded size of the block's message once it carries its burn proof and signature.
size_t framed_size(core::Block& block) {
    block.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 0);
    block.signature = core::Bytes(64, 0);
    p2p::NetworkMessage message(std::move(block));
    const size_t size = p2p::encoded_size(message);
    block = std::move(*message.get<core::Block>());
    block.zk_burn_proof.reset();
    block.signature.clear();
    return size;
}

}  // namespace

asio::awaitable<void> block_production_step(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot,
                                            std::vector<core::Transaction> commit_list) {
    SeedWipe wipe(identity);
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    if (consensus::leader_for_slot(validators, slot) != identity.public_key) co_return;

    core::Block tip;
    {
        auto held = co_await ctx->chain_tip->read();
        tip = *held;
    }
    // A tip from a peer whose clock runs ahead of ours: no block can follow it at this slot.
    if (tip.slot >= slot) {
        log::warn(log::target::node,
                  "[Slot Scheduler] Chain tip at slot {} is not below slot {}; no block produced", tip.slot,
                  slot);
        co_return;
    }

    core::Block block;
    block.slot = slot;
    block.hash = consensus::poh_chain(tip.hash, poh_steps(tip.slot, slot));
    block.parent_hash = tip.hash;
    block.transactions = std::move(commit_list);
    // A block no peer could receive is not made: its broadcast would fail on every connection, and
    // this node alone would move to the next tip. Without it every node goes on as with a slot that
    // has no block.
    if (const size_t size = framed_size(block); size > p2p::kMaxFrameLength) {
        log::warn(log::target::node,
                  "[Slot Scheduler] Block for slot {} would take {} bytes, above the {}-byte peer frame; no "
                  "block produced",
                  slot, size, p2p::kMaxFrameLength);
        co_return;
    }

    // The slot is on disk before the block is proved and signed: never a second block for it.
    if (!co_await ctx->signing_record->advance(SignatureKind::Block, slot)) co_return;

    block.zk_burn_proof = burn_proof(slot, identity);
    block.leader = identity.public_key;
    consensus::sign_block(block, identity);

    {
        auto held = co_await ctx->chain_tip->write();
        *held = block;
    }
    log::info(
        log::target::node,
        "[Slot Scheduler] Local validator proposed & signed block for slot {}. Broadcasting to network.",
        slot);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, broadcast_block_task(ctx, std::move(block), identity), asio::detached);
}

}  // namespace vorn::node
