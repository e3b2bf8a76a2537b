#pragma once
// The epoch threshold key from the dealers' DKG shares.
//
// Each `EpochDkgShare` that reaches the node (the peer-to-peer reader has already checked the
// dealer's signature and every share against the commitments) is kept per epoch and dealer; a
// dealer's later message for the same epoch replaces its earlier one. Only shares of registered
// validators for the current epoch (executed slot / SLOTS_PER_EPOCH) or the next one are kept, and
// epochs below the current one are dropped, so peers cannot grow the map without bound.
//
// Once two or more dealers are held for an epoch, every arrival derives the key anew: the dealers
// are walked in ascending key order (so every node gives each dealer the same x value), dealer i
// contributes the point (i + 1, y) where y is the first share addressed to this node's index (1 +
// its position in the sorted validator set, 1 when it is not a validator) read as a canonical
// scalar; the secret is the Lagrange interpolation at zero and the key its SHA-256. Dealers without
// a usable share still take their number. Shares are not relayed.
//
// Locks: `executed_slot` read, then `ledger` read (each released), then `dkg_shares` write
// (released), then `dkg_shares` read held while `epoch_key` write is taken.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/records.h"
#include "crypto/bls/fr.h"
#include "node/context.h"

namespace vorn::node {

// 1 + the position of `local` in the ascending validator list, or 1 when it is not listed.
uint32_t local_recipient_idx(std::span<const core::Pubkey> sorted_validators, const core::Pubkey& local);

// The point (x, y) of each dealer's encoded share list, in the given order: x = position + 1, y the
// first share for `recipient_idx` when its list decodes, that share has at least 32 bytes and its
// first 32 bytes (little-endian) are below r. Dealers without such a share give no point.
std::vector<std::pair<uint64_t, crypto::bls::Fr>> dkg_points(std::span<const core::Bytes* const> share_lists,
                                                             uint32_t recipient_idx);

boost::asio::awaitable<void> handle_epoch_dkg_share(NodeContext ctx, core::EpochDkgShare message,
                                                    core::Pubkey local_key);

}  // namespace vorn::node
