/*
 * Turns dealers' share lists into the node's epoch key. `handle_epoch_dkg_share` filters a message
 * by epoch and dealer, stores its encoded list under a write lock, then reads all lists of that
 * epoch back and passes them to `dkg_points`. The resulting points go through interpolation and
 * key derivation, and `epoch_key` is written last. Every earlier exit leaves the previous key in
 * place; failed interpolation or derivation is also logged, while a refused message or too few
 * points end silently.
 */
#include "node/epoch_key.h"

#include <algorithm>

#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "core/log.h"
#include "crypto/dkg.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

// Bytes of a share read as a scalar: a longer share is cut to this prefix, a shorter one gives no
// point.
constexpr size_t kShareBytes = 32;
// Smallest encoded share: dealer and recipient index, then the share's length.
constexpr size_t kMinEncodedShare = 16;

// The share addressed to `recipient_idx` in one encoded list: the first one with that index, none
// when the list does not decode to its end. Nothing but the match is kept.
std::optional<core::Bytes> share_for(const core::Bytes& encoded, uint32_t recipient_idx) {
    core::Reader r(encoded);
    auto count = r.count(kMinEncodedShare);
    if (!count) return std::nullopt;
    std::optional<core::Bytes> found;
    for (uint64_t i = 0; i < *count; ++i) {
        auto share = core::decode_dkg_share(r);
        if (!share) return std::nullopt;
        // The loop goes on after a match, because a share further on that does not decode must
        // still discard the whole list.
        if (!found && share->recipient_idx == recipient_idx) found = std::move(share->share);
    }
    return found;
}

}  // namespace

uint32_t local_recipient_idx(std::span<const core::Pubkey> sorted_validators, const core::Pubkey& local) {
    // `lower_bound` needs the ascending order and returns the first key not below `local`, so the
    // equality test is what tells a hit from a gap. The middle one of three keys gives 1 + 1 = 2.
    auto it = std::lower_bound(sorted_validators.begin(), sorted_validators.end(), local);
    if (it == sorted_validators.end() || *it != local) return 1;
    return static_cast<uint32_t>(it - sorted_validators.begin()) + 1;
}

std::vector<std::pair<uint64_t, crypto::bls::Fr>> dkg_points(std::span<const core::Bytes* const> share_lists,
                                                             uint32_t recipient_idx) {
    std::vector<std::pair<uint64_t, crypto::bls::Fr>> points;
    for (size_t i = 0; i < share_lists.size(); ++i) {
        auto share = share_for(*share_lists[i], recipient_idx);
        // The length test must come before the view below, which takes 32 bytes without looking at
        // the size.
        if (!share || share->size() < kShareBytes) continue;
        auto y = crypto::bls::Fr::decode(core::ByteView(share->data(), kShareBytes));
        if (!y) continue;  // not below r
        // x comes from the list's position, not from the number of points so far: if the second of
        // three lists is unusable, the points have x = 1 and x = 3.
        points.emplace_back(static_cast<uint64_t>(i) + 1, *y);
    }
    return points;
}

asio::awaitable<void> handle_epoch_dkg_share(NodeContext ctx, core::EpochDkgShare message,
                                             core::Pubkey local_key) {
    core::Bytes encoded = crypto::serialize_dkg_shares(message.shares);

    uint64_t current_epoch = 0;
    {
        auto executed = co_await ctx->executed_slot->read();
        current_epoch = *executed / consensus::SLOTS_PER_EPOCH;
    }
    // The first test keeps the unsigned subtraction from wrapping. With current epoch 7, messages
    // for 7 and 8 pass, 6 and 9 are dropped.
    if (message.epoch < current_epoch || message.epoch - current_epoch > 1) co_return;
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    if (!std::binary_search(validators.begin(), validators.end(), message.dealer)) co_return;

    size_t dealers = 0;
    {
        auto shares = co_await ctx->dkg_shares->write();
        // `message.epoch` is at least `current_epoch` here, so this never removes the epoch about
        // to be written.
        shares->erase(shares->begin(), shares->lower_bound(current_epoch));
        auto& epoch = (*shares)[message.epoch];
        epoch.insert_or_assign(message.dealer, std::move(encoded));
        // Counts distinct dealers: one dealer sending twice still counts as 1 and starts no
        // derivation.
        dealers = epoch.size();
    }
    if (dealers < 2) co_return;

    // This lock stays held to the end of the function: `lists` points into the map's values, which
    // a writer could replace or erase.
    auto shares = co_await ctx->dkg_shares->read();
    auto epoch = shares->find(message.epoch);
    if (epoch == shares->end()) co_return;  // dropped meanwhile by a share of a later epoch
    std::vector<const core::Bytes*> lists;
    lists.reserve(epoch->second.size());
    for (const auto& [dealer, list] : epoch->second) lists.push_back(&list);
    const auto points = dkg_points(lists, local_recipient_idx(validators, local_key));
    // Checked again because a stored list need not give a point: two dealers held can still mean
    // one point or none.
    if (points.size() < 2) co_return;

    auto secret = crypto::lagrange_interpolate_at_zero(points);
    if (!secret) {
        log::error(log::target::node, "[DKG] Lagrange reconstruction failed: {}", secret.error().message);
        co_return;
    }
    auto key = crypto::fr_to_aes_key(*secret);
    if (!key) {
        log::error(log::target::node, "[DKG] fr_to_aes_key failed: {}", key.error().message);
        co_return;
    }
    auto epoch_key = co_await ctx->epoch_key->write();
    *epoch_key = *key;
    log::info(log::target::node,
              "[DKG] Epoch {} threshold key reconstructed via Lagrange interpolation from {} shares",
              message.epoch, points.size());
}

}  // namespace vorn::node
