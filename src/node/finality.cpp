#include "node/finality.h"

#include <sodium.h>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "core/hex.h"
#include "core/log.h"
#include "p2p/net.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

std::array<uint8_t, 40> vote_signing_bytes(uint64_t slot, const core::Hash& block_hash) {
    std::array<uint8_t, 40> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(slot >> (8 * i));
    std::copy(block_hash.begin(), block_hash.end(), out.begin() + 8);
    return out;
}

}  // namespace

p2p::GossipVote make_gossip_vote(const core::Ed25519Keypair& identity, uint64_t slot,
                                 const core::Hash& block_hash) {
    p2p::GossipVote vote;
    vote.slot = slot;
    vote.block_hash = block_hash;
    vote.voter = identity.public_key;
    auto sig = core::ed25519_sign(identity, vote_signing_bytes(slot, block_hash));
    vote.signature.assign(sig.begin(), sig.end());
    return vote;
}

asio::awaitable<void> handle_gossip_vote(NodeContext ctx, p2p::GossipVote vote,
                                         std::optional<p2p::SocketAddress> from) {
    // A valid voter key and its signature over the slot and block hash.
    if (!core::ed25519_key_is_valid(vote.voter)) co_return;
    if (vote.signature.size() != 64 ||
        !core::ed25519_check(vote.voter, vote.signature, vote_signing_bytes(vote.slot, vote.block_hash))) {
        log::warn(log::target::node, "[Finality] Rejected vote for slot {} with invalid signature from {}",
                  vote.slot, core::key_prefix(vote.voter));
        co_return;
    }
    // A slot at or below the finalized slot can no longer change anything (checked before the
    // validator set is read: late votes for final slots are the common case).
    uint64_t finalized = 0;
    {
        auto f = co_await ctx->finalized_slot->read();
        finalized = *f;
    }
    if (vote.slot <= finalized || vote.slot - finalized > kVoteWindowSlots) co_return;
    // Only registered validators count.
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    if (!std::binary_search(validators.begin(), validators.end(), vote.voter)) co_return;
    const uint64_t n = std::max<uint64_t>(validators.size(), 1);

    // Record the voter.
    uint64_t votes = 0;
    bool new_voter = false;
    {
        auto map = co_await ctx->finality_votes->write();
        auto& voters = (*map)[vote.slot];
        new_voter = voters.insert(vote.voter).second;
        votes = voters.size();
    }

    // Two thirds of the validator set finalize the slot.
    if (votes * 3 >= n * 2) {
        bool advanced = false;
        {
            auto f = co_await ctx->finalized_slot->write();
            if (*f < vote.slot) {
                *f = vote.slot;
                advanced = true;
                log::info(log::target::node, "[Finality] Slot {} finalized ({}/{} votes)", vote.slot, votes,
                          n);
            }
        }
        if (advanced) {
            // Slots at or below the finalized slot are never counted again.
            auto map = co_await ctx->finality_votes->write();
            map->erase(map->begin(), map->upper_bound(vote.slot));
        }
    }

    // A voter new for this slot is passed on.
    if (!new_voter) co_return;
    p2p::NetworkMessage msg(std::move(vote));
    if (from)
        co_await p2p::p2p_relay(*ctx->p2p, std::move(msg), *from);
    else
        co_await p2p::p2p_broadcast(*ctx->p2p, std::move(msg));
}

asio::awaitable<void> cast_own_vote(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot,
                                    core::Hash block_hash) {
    // One vote per slot, recorded on disk before it is signed, also across restarts.
    const bool may_sign = co_await ctx->signing_record->advance(SignatureKind::Vote, slot);
    if (!may_sign) {
        sodium_memzero(identity.seed.data(), identity.seed.size());
        co_return;
    }
    auto vote = make_gossip_vote(identity, slot, block_hash);
    sodium_memzero(identity.seed.data(), identity.seed.size());
    co_await handle_gossip_vote(std::move(ctx), std::move(vote), std::nullopt);
}

}  // namespace vorn::node
