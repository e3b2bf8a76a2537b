#pragma once
// Finality votes: a validator's signed vote for the block of a slot, counted per slot; a slot whose
// distinct validator voters reach two thirds of the validator set becomes the finalized slot.
//
// Every validator that produces or accepts a block broadcasts its own vote for it and records that
// vote itself, so that a slot of a network with more than one validator can become final.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "node/context.h"
#include "p2p/message.h"

namespace vorn::node {

// Slots above the finalized slot that may collect votes: a vote further ahead is dropped, and the
// slots at or below the finalized slot are dropped from `finality_votes` as it advances. So the map
// holds at most kVoteWindowSlots slots of at most one key per registered validator (some 300 bytes
// a slot with three validators, 20 MB if finality stalls for the whole window; a few slots while
// it advances), whatever registered validators send.
inline constexpr uint64_t kVoteWindowSlots = uint64_t{1} << 16;

// The vote of `identity` for the block (`slot`, `block_hash`): Ed25519 over slot (8 bytes LE) ‖ hash.
p2p::GossipVote make_gossip_vote(const core::Ed25519Keypair& identity, uint64_t slot,
                                 const core::Hash& block_hash);

// Checks a vote (valid voter key, 64-byte signature over the 40 signed bytes, registered
// validator), records the voter for its slot, advances the finalized slot when the count reaches
// two thirds, and relays a voter new to the slot to every peer but `from`. A vote of the node
// itself is handled the same way with no sender (relayed to every peer when it is new).
boost::asio::awaitable<void> handle_gossip_vote(NodeContext ctx, p2p::GossipVote vote,
                                                std::optional<p2p::SocketAddress> from);

// Builds, records and broadcasts the node's own vote for a block it produced or accepted; no vote
// for a slot at or below one it voted for already (the signing record, advanced first).
boost::asio::awaitable<void> cast_own_vote(NodeContext ctx, core::Ed25519Keypair identity, uint64_t slot,
                                           core::Hash block_hash);

}  // namespace vorn::node
