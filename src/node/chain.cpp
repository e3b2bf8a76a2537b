/*
 * Tracks which committed lists each block's chain carries, by matching signature digests. Lists
 * enter through `add_lists` and stay in ascending round; blocks enter through `add_block` or
 * `add_own_block`, and `compare` settles a peer's block at once or again after later lists.
 * `through` reads the settled states back along the parents, and both `lists_after` and the
 * dropping of old bodies build on it. `blocks_` and `by_slot_` must hold the same blocks, and
 * `body_bytes_` must equal the bytes of the lists that still have a body.
 */
#include "node/chain.h"

#include <algorithm>

#include "consensus/mempool.h"
#include "core/hash.h"
#include "core/log.h"
#include "p2p/message.h"

namespace vorn::node {

namespace {

// SHA-256 over a run of signature digests.
core::Hash print_of(std::span<const core::Hash> digests) {
    // The order counts: the same digests in another order give another print, so a match also
    // proves the order of the transactions.
    core::Sha256 sha;
    for (const core::Hash& d : digests) sha.update(d);
    return sha.finish();
}

}  // namespace

size_t block_transaction_room() {
    // The room is measured by encoding a real message without transactions. The proof and
    // signature are filled to full length first; left empty, they would make the room too large.
    core::Block block;
    block.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 0);
    block.signature = core::Bytes(64, 0);
    const size_t fields = p2p::encoded_size(p2p::NetworkMessage(std::move(block)));
    return p2p::kMaxFrameLength - fields;
}

std::vector<core::Hash> signature_digests(std::span<const core::Transaction> transactions) {
    std::vector<core::Hash> out;
    out.reserve(transactions.size());
    for (const auto& tx : transactions) out.push_back(consensus::transaction_signatures_digest(tx));
    return out;
}

void log_block_lists(const BlockLists& check) {
    using R = BlockLists::Result;
    if (check.result == R::Differs && check.round != 0)
        log::error(log::target::node,
                   "[P2P] Block for slot {} carries transactions that differ from the lists this node "
                   "committed ({} in the block, parting at the list of round {})",
                   check.slot, check.transactions, check.round);
    if (check.result == R::Differs && check.round == 0)
        log::error(log::target::node,
                   "[P2P] Block for slot {} carries transactions that differ from the lists this node "
                   "committed ({} in the block, the first of them in none of those lists)",
                   check.slot, check.transactions);
    if (check.result == R::NotCommitted)
        log::warn(log::target::node,
                  "[P2P] Block for slot {} carries {} transactions that this node has not committed",
                  check.slot, check.transactions);
}

void log_block_validated(const BlockLists& check) {
    if (check.result == BlockLists::Result::Waits)
        log::info(log::target::node,
                  "[P2P] Gossiped block metadata validated successfully (its transactions are compared once "
                  "this node has committed them)");
    else
        log::info(
            log::target::node,
            "[P2P] Gossiped block metadata validated successfully (transactions already executed locally)");
    log_block_lists(check);
}

ChainRecord::ChainRecord(size_t block_room) : block_room_(block_room) {
    // This entry ends the search in `through` with round 0, so a block on it starts with the first
    // carriable list.
    Held zero;
    zero.state = State::Carries;
    const core::Block start = core::Block{};
    blocks_.emplace(start.hash, zero);
    by_slot_.emplace(start.slot, start.hash);
}

ChainRecord::ListsAdded ChainRecord::add_lists(std::vector<consensus::CommittedAnchor> lists) {
    ListsAdded added;
    size_t recorded = 0;
    for (auto& anchor : lists) {
        if (anchor.transactions.empty()) continue;
        // The DAG commits anchors in ascending round: a list at or below the newest one recorded
        // cannot follow it in a chain.
        if (!lists_.empty() && anchor.round <= lists_.back().round) continue;
        List l;
        l.round = anchor.round;
        l.transactions = anchor.transactions.size();
        // Digests, print and byte count must all be taken before the transactions are moved into
        // `body` below.
        const std::vector<core::Hash> digests = signature_digests(anchor.transactions);
        l.print = print_of(digests);
        l.first = digests.front();
        for (const auto& tx : anchor.transactions) l.bytes += core::encoded_size(tx);
        // A list that is too large is still recorded, so that `walk` and `lists_after` can step
        // over it by its size.
        if (!carriable(l)) added.too_large.push_back(l.round);
        body_bytes_ += l.bytes;
        l.body = std::make_shared<const std::vector<core::Transaction>>(std::move(anchor.transactions));
        lists_.push_back(std::move(l));
        ++recorded;
    }
    while (lists_.size() > kListsKept) {
        // A list whose body is already gone was subtracted then; taking it off twice would make
        // the unsigned total wrong.
        if (lists_.front().body) body_bytes_ -= lists_.front().bytes;
        lists_.pop_front();
    }
    // Bodies go oldest first until the total fits: 30, 20 and 25 MiB make 75, so the first goes
    // and 45 remain. Print, first digest and size stay, so comparisons still work, and a block
    // being built keeps the bodies it shares.
    for (auto it = lists_.begin(); body_bytes_ > kListBodyBytes && it != lists_.end(); ++it) {
        if (!it->body) continue;
        it->body.reset();
        body_bytes_ -= it->bytes;
    }
    if (recorded == 0) return added;
    // Parents before children: a block's comparison starts where its parent's chain ends.
    for (const auto& [slot, hash] : by_slot_) {
        Held& held = blocks_.at(hash);
        if (held.state != State::Waiting) continue;
        // The wait is counted in lists, not calls: a batch of three adds 3. The comparison comes
        // before the limit is tested, so a block completed by its 64th list still settles.
        held.lists_waited += recorded;
        BlockLists check = compare(hash, held);
        if (check.result == BlockLists::Result::Waits && held.lists_waited >= kWaitingLists) {
            held.state = State::Unknown;
            held.digests = {};
            check.result = BlockLists::Result::NotCommitted;
        }
        if (check.result != BlockLists::Result::Waits) added.compared.push_back(check);
    }
    return added;
}

std::optional<uint64_t> ChainRecord::slot_of(const core::Hash& hash) const {
    auto it = blocks_.find(hash);
    if (it == blocks_.end()) return std::nullopt;
    return it->second.slot;
}

// Follows parents through blocks without transactions until one has its own answer: if A carries
// up to round 8 and B and C above it are empty, C gives 8. A parent not held, or one still waiting
// or unknown, leaves the answer unknown.
std::optional<uint64_t> ChainRecord::through(const core::Hash& hash) const {
    core::Hash at = hash;
    // A chain of held blocks is at most as long as the blocks held.
    for (size_t steps = 0; steps <= blocks_.size(); ++steps) {
        auto it = blocks_.find(at);
        if (it == blocks_.end()) return std::nullopt;
        const Held& held = it->second;
        switch (held.state) {
            case State::Carries:
                return held.last_round;
            case State::NoTransactions:
                // A block naming itself as parent would otherwise be visited again and again until
                // the step bound.
                if (held.parent == at) return std::nullopt;
                at = held.parent;
                break;
            case State::Waiting:
            case State::Unknown:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// With lists of 2 and 3 transactions at rounds 4 and 6, five matching digests give Matches at 6.
// Four give Differs at 6, since only two are left for a list of three. With only round 4 recorded,
// five give Waits.
ChainRecord::Walk ChainRecord::walk(std::span<const core::Hash> digests, size_t from) const {
    size_t at = 0;
    uint64_t last = 0;
    for (size_t i = from; at < digests.size(); ++i) {
        while (i < lists_.size() && !carriable(lists_[i])) ++i;
        if (i == lists_.size()) return {BlockLists::Result::Waits, last};
        const List& l = lists_[i];
        // The length test must come first, as it keeps `subspan` within the digests; the
        // first-digest test then spares hashing a list that cannot match.
        if (l.transactions > digests.size() - at || digests[at] != l.first ||
            print_of(digests.subspan(at, l.transactions)) != l.print)
            return {BlockLists::Result::Differs, l.round};
        at += l.transactions;
        last = l.round;
    }
    return {BlockLists::Result::Matches, last};
}

// `held.digests` must not be empty, because its front is read below. While the result is Waits,
// `held` is left untouched and can be compared again.
BlockLists ChainRecord::compare(const core::Hash& hash, Held& held) {
    BlockLists check{held.slot, BlockLists::Result::Waits, held.digests.size(), 0};
    // Where the block should start: right after its parent's chain, when that is known.
    std::optional<Walk> after_parent;
    if (const auto start = held.parent == hash ? std::nullopt : through(held.parent)) {
        const auto from =
            std::find_if(lists_.begin(), lists_.end(), [&](const List& l) { return l.round > *start; });
        after_parent = walk(held.digests, static_cast<size_t>(from - lists_.begin()));
        if (after_parent->result == BlockLists::Result::Waits) return check;
    }
    // Where it does start: placed by its first transaction. Needed for a block whose parent's
    // coverage is not known, and for one that does not follow its parent's (reported), whose own
    // coverage is still worth knowing.
    std::optional<Walk> placed;
    // Only a block whose parent's coverage is unknown may go on waiting here; one that parted from
    // the lists after its parent is settled now, placed or not.
    bool may_wait = !after_parent;
    uint64_t parted = 0;
    if (!after_parent || after_parent->result == BlockLists::Result::Differs) {
        // The search goes on after a failed candidate, since more than one list may begin with the
        // same transaction.
        for (size_t i = 0; i < lists_.size() && !placed; ++i) {
            if (lists_[i].first != held.digests.front() || !carriable(lists_[i])) continue;
            const Walk w = walk(held.digests, i);
            if (w.result == BlockLists::Result::Matches) placed = w;
            if (w.result == BlockLists::Result::Differs) {
                may_wait = false;
                parted = w.round;
            }
        }
    } else {
        placed = after_parent;
    }
    if (!placed && may_wait) return check;
    // The report and the coverage can differ. If the parent ends at round 4 and the block skips
    // list 6 to carry list 8, the check says Differs at 6, while the block is held as carrying up
    // to 8.
    if (after_parent && after_parent->result == BlockLists::Result::Differs) {
        check.result = BlockLists::Result::Differs;
        check.round = after_parent->round;
    } else if (placed) {
        check.result = BlockLists::Result::Matches;
        check.round = placed->round;
    } else {
        check.result = BlockLists::Result::Differs;
        check.round = parted;
    }
    held.digests = {};
    if (placed) {
        held.state = State::Carries;
        held.last_round = placed->round;
    } else {
        held.state = State::Unknown;
    }
    return check;
}

ChainRecord::BlockAdded ChainRecord::add_block(const core::Block& block, std::vector<core::Hash> digests) {
    BlockAdded added;
    Held held;
    held.slot = block.slot;
    held.parent = block.parent_hash;
    added.check = BlockLists{block.slot, BlockLists::Result::NoTransactions, digests.size(), 0};
    if (!digests.empty()) {
        held.state = State::Waiting;
        held.digests = std::move(digests);
        // The block is not in `blocks_` yet, so its hash is passed along. Its parent should be
        // recorded before it, or its coverage counts as unknown in this comparison.
        added.check = compare(block.hash, held);
    }
    put(block.hash, std::move(held));
    added.given_up = forget_old_blocks();
    drop_carried_bodies(block.hash);
    return added;
}

ListsForBlock ChainRecord::lists_after(const core::Hash& tip) const {
    ListsForBlock out;
    out.through = through(tip);
    if (!out.through) return out;
    size_t used = 0;
    for (const List& l : lists_) {
        // `out.through` moves up with each list taken; as rounds ascend, this never hides a later
        // list.
        if (l.round <= *out.through || !carriable(l)) continue;
        if (!l.body) {
            out.dropped.push_back(l.round);
            continue;
        }
        // Stops instead of trying smaller lists, which would break the commit order: with room 100
        // and lists of 60, 50 and 30, only the 60 is taken. `used` never exceeds the room, so the
        // subtraction cannot wrap.
        if (l.bytes > block_room_ - used) break;
        used += l.bytes;
        out.transactions += l.transactions;
        out.lists.push_back(l.body);
        out.through = l.round;
    }
    return out;
}

void ChainRecord::add_own_block(const core::Block& block, std::optional<uint64_t> last_round) {
    Held held;
    held.slot = block.slot;
    held.parent = block.parent_hash;
    if (last_round) {
        held.state = State::Carries;
        held.last_round = *last_round;
    }
    put(block.hash, std::move(held));
    // The result can be ignored: an own block never waits, and `add_block` has already brought the
    // waiting blocks within their bound.
    forget_old_blocks();
    drop_carried_bodies(block.hash);
}

void ChainRecord::drop_carried_bodies(const core::Hash& hash) {
    const std::optional<uint64_t> carried_through = through(hash);
    if (!carried_through) return;
    const auto carried_end =
        std::find_if(lists_.begin(), lists_.end(), [&](const List& l) { return l.round > *carried_through; });
    const auto carried = static_cast<size_t>(carried_end - lists_.begin());
    // Also keeps `keep_from` from landing before the start of the deque. With 100 carried lists,
    // the oldest 36 lose their bodies.
    if (carried <= kCarriedListBodies) return;
    const auto keep_from = carried_end - static_cast<std::ptrdiff_t>(kCarriedListBodies);
    for (auto it = lists_.begin(); it != keep_from; ++it) {
        if (!it->body) continue;
        it->body.reset();
        body_bytes_ -= it->bytes;
    }
}

void ChainRecord::put(const core::Hash& hash, Held held) {
    // A block recorded again replaces its old entry in both maps. A leftover in `by_slot_` would
    // later name a hash that `blocks_` no longer has, and `blocks_.at` would throw.
    if (auto it = blocks_.find(hash); it != blocks_.end()) {
        auto [first, last] = by_slot_.equal_range(it->second.slot);
        for (auto at = first; at != last; ++at)
            if (at->second == hash) {
                by_slot_.erase(at);
                break;
            }
        blocks_.erase(it);
    }
    by_slot_.emplace(held.slot, hash);
    blocks_.emplace(hash, std::move(held));
}

size_t ChainRecord::waiting_blocks() const {
    return static_cast<size_t>(std::count_if(blocks_.begin(), blocks_.end(), [](const auto& entry) {
        return entry.second.state == State::Waiting;
    }));
}

std::vector<BlockLists> ChainRecord::forget_old_blocks() {
    // Waiting blocks beyond their bound give up, the oldest first; then the oldest blocks go.
    std::vector<BlockLists> given_up;
    size_t waiting = waiting_blocks();
    for (auto it = by_slot_.begin(); waiting > kWaitingBlocks && it != by_slot_.end(); ++it) {
        Held& held = blocks_.at(it->second);
        if (held.state != State::Waiting) continue;
        // The count is read before the digests are cleared below.
        given_up.push_back(BlockLists{held.slot, BlockLists::Result::NotCommitted, held.digests.size(), 0});
        held.state = State::Unknown;
        held.digests = {};
        --waiting;
    }
    while (blocks_.size() > kHeldBlocks) {
        auto oldest = by_slot_.begin();
        // `oldest` supplies the hash, so its own entry is erased last. Empty blocks that relied on
        // a forgotten ancestor no longer have a known coverage.
        blocks_.erase(oldest->second);
        by_slot_.erase(oldest);
    }
    return given_up;
}

}  // namespace vorn::node
