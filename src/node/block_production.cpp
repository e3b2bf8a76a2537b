// The last part of a handled slot: the slot's committed lists recorded in the node's chain record,
// then, on the node's leader slots, the block of the slot, made the chain tip and sent to every
// peer, followed by the node's own finality vote for it.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "consensus/zkb/zk_burn.h"
#include "core/error.h"
#include "core/log.h"
#include "node/chain.h"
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

// The committed lists for a block on `tip`, logged where the record cannot give them all.
ListsForBlock lists_for_block(const NodeContext& ctx, const core::Hash& tip, uint64_t slot) {
    ListsForBlock lists = ctx->chain->with([&](const ChainRecord& c) { return c.lists_after(tip); });
    if (!lists.through)
        log::info(log::target::node,
                  "[Slot Scheduler] The lists the chain tip's blocks carry are not known here: the block "
                  "of slot {} carries none",
                  slot);
    for (const uint64_t round : lists.dropped)
        log::warn(log::target::node,
                  "[Slot Scheduler] The committed list of round {} is no longer held: no block of this "
                  "node carries it",
                  round);
    return lists;
}

// Whether the block of the slot before is still to come from another validator, which leads that
// slot: the tip lies below it.
asio::awaitable<bool> previous_block_awaited(const NodeContext& ctx,
                                             const std::vector<core::Pubkey>& validators,
                                             const core::Pubkey& self, uint64_t slot) {
    if (slot < 2 || consensus::leader_for_slot(validators, slot - 1) == self) co_return false;
    auto tip = co_await ctx->chain_tip->read();
    co_return tip->slot + 1 < slot;
}

// Waits for the block of the slot before: kPreviousBlockWait for each block missing between the tip
// and this slot, at most kPreviousBlocksAwaited of them, so that leaders who each wait for the one
// before them give up one after the other.
asio::awaitable<void> await_previous_block(const NodeContext& ctx, uint64_t slot) {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds waited{};
    for (;;) {
        uint64_t tip_slot = 0;
        {
            auto tip = co_await ctx->chain_tip->read();
            tip_slot = tip->slot;
        }
        if (tip_slot + 1 >= slot) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) {
            waited = kPreviousBlockWait * std::min<uint64_t>(slot - 1 - tip_slot, kPreviousBlocksAwaited);
            deadline = now + waited;
        }
        if (now >= *deadline) {
            log::info(
                log::target::node,
                "[Slot Scheduler] The block of slot {} has not arrived within {} ms: the block of slot {} "
                "follows the tip at slot {}",
                slot - 1, waited.count(), slot, tip_slot);
            co_return;
        }
        asio::steady_timer timer(ex, kPreviousBlockPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> produce_block(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot);

// The block of a slot whose previous block is awaited, made once it has arrived or the wait is over.
// Arguments by value: the task outlives the slot step that spawns it.
asio::awaitable<void> produce_block_after_previous(NodeContext ctx, core::Ed25519Keypair identity,
                                                   uint64_t slot) {
    SeedWipe wipe(identity);
    co_await await_previous_block(ctx, slot);
    co_await produce_block(ctx, identity, slot);
}

}  // namespace

asio::awaitable<void> record_committed_lists(NodeContext ctx,
                                             std::vector<consensus::CommittedAnchor> committed) {
    if (committed.empty()) co_return;
    const ChainRecord::ListsAdded added =
        ctx->chain->with([&](ChainRecord& c) { return c.add_lists(std::move(committed)); });
    for (const uint64_t round : added.too_large)
        log::warn(log::target::node,
                  "[Slot Scheduler] The committed list of round {} is larger than one block can carry: no "
                  "block carries it",
                  round);
    for (const BlockLists& check : added.compared) log_block_lists(check);
}

asio::awaitable<void> block_production_step(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot) {
    SeedWipe wipe(identity);
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    if (consensus::leader_for_slot(validators, slot) != identity.public_key) co_return;
    // Waiting for the block before never holds up the node's next slots (its vertices, commits and
    // execution): the block is made by a task of its own.
    if (co_await previous_block_awaited(ctx, validators, identity.public_key, slot)) {
        asio::co_spawn(co_await asio::this_coro::executor, produce_block_after_previous(ctx, identity, slot),
                       asio::detached);
        co_return;
    }
    co_await produce_block(ctx, identity, slot);
}

namespace {

// The unsigned block of `slot` on the block `tip` of slot `tip_slot`: its Proof of History link
// and the committed lists the tip's chain does not carry yet. `last_round`: the round of the last
// list it carries, none when it carries no transaction.
core::Block block_on(const NodeContext& ctx, uint64_t tip_slot, const core::Hash& tip, uint64_t slot,
                     std::optional<uint64_t>& last_round) {
    core::Block block;
    block.slot = slot;
    block.hash = consensus::poh_chain(tip, poh_steps(tip_slot, slot));
    block.parent_hash = tip;
    ListsForBlock lists = lists_for_block(ctx, tip, slot);
    block.transactions.reserve(lists.transactions);
    for (const auto& list : lists.lists)
        block.transactions.insert(block.transactions.end(), list->begin(), list->end());
    lists.lists.clear();
    // The lists were chosen to fit one peer frame; a block no peer could receive is never made.
    if (const size_t size = framed_size(block); size > p2p::kMaxFrameLength)
        VORN_FATAL("a block's committed lists outgrew the peer frame");
    last_round = block.transactions.empty() ? std::nullopt : lists.through;
    return block;
}

// The block of the slot on the tip as it stands once its burn proof is made. The proof takes long
// and depends on the slot and the key alone, so it comes first; the block is then built and signed
// under the tip's write lock, on whatever block is the tip by then: a block of an earlier slot that
// arrived while the proof was made (the previous leader's, late) is followed rather than passed over.
asio::awaitable<void> produce_block(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot) {
    SeedWipe wipe(identity);
    {
        auto held = co_await ctx->chain_tip->read();
        // A tip from a peer whose clock runs ahead of ours: no block can follow it at this slot.
        if (held->slot >= slot) {
            log::warn(log::target::node,
                      "[Slot Scheduler] Chain tip at slot {} is not below slot {}; no block produced",
                      held->slot, slot);
            co_return;
        }
    }

    // The slot is on disk before the block is proved and signed: never a second block for it.
    if (!co_await ctx->signing_record->advance(SignatureKind::Block, slot)) co_return;
    std::optional<core::Bytes> proof = burn_proof(slot, identity);

    core::Block block;
    {
        auto held = co_await ctx->chain_tip->write();
        // A peer's block of this slot or a later one was taken meanwhile: ours would not advance
        // the chain.
        if (held->slot >= slot) {
            log::warn(
                log::target::node,
                "[Slot Scheduler] Chain tip moved to slot {} while the block of slot {} was made; it is "
                "not sent",
                held->slot, slot);
            co_return;
        }
        std::optional<uint64_t> last_round;
        block = block_on(ctx, held->slot, held->hash, slot, last_round);
        block.zk_burn_proof = std::move(proof);
        block.leader = identity.public_key;
        consensus::sign_block(block, identity);
        *held = block;
        ctx->chain->with([&](ChainRecord& c) { c.add_own_block(block, last_round); });
    }
    log::info(
        log::target::node,
        "[Slot Scheduler] Local validator proposed & signed block for slot {}. Broadcasting to network.",
        slot);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, broadcast_block_task(ctx, std::move(block), identity), asio::detached);
}

}  // namespace

}  // namespace vorn::node
