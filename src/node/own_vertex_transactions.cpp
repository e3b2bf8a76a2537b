/*
 * Keeps transactions in a map by digest and the order they were put in a queue. put adds to both,
 * while ran erases from the map and leaves queue entries that later calls drop. Slots must not
 * decrease from one put to the next, because due stops at the first queue entry that is too young.
 */
#include "node/own_vertex_transactions.h"

namespace vorn::node {

void OwnVertexTransactions::put(uint64_t slot, const std::vector<core::Transaction>& txs,
                                const std::vector<core::Hash>& digests) {
    for (size_t i = 0; i < txs.size(); ++i) {
        auto it = held_.find(digests[i]);
        if (it != held_.end()) {
            // This makes the earlier queue entry stale: a transaction put at slot 10 and again at
            // 13 is skipped at slot 18 and due at 21.
            it->second.slot = slot;
        } else {
            if (held_.size() >= capacity_) forget_oldest();
            held_.emplace(digests[i], Held{txs[i], slot});
        }
        order_.emplace_back(digests[i], slot);
    }
}

void OwnVertexTransactions::ran(const std::vector<core::Hash>& digests) {
    for (const auto& d : digests) held_.erase(d);
    // The order's entries of transactions no longer held go as they reach its front.
    while (!order_.empty() && !held_.contains(order_.front().first)) order_.pop_front();
}

std::vector<core::Transaction> OwnVertexTransactions::due(uint64_t slot) {
    std::vector<core::Transaction> out;
    while (!order_.empty() && order_.front().second + kRequeueAfterSlots <= slot) {
        const auto [digest, put_at] = order_.front();
        order_.pop_front();
        auto it = held_.find(digest);
        if (it == held_.end() || it->second.slot != put_at) continue;  // ran, or put again since
        out.push_back(std::move(it->second.transaction));
        held_.erase(it);
    }
    return out;
}

std::vector<core::Transaction> OwnVertexTransactions::held_transactions() const {
    std::vector<core::Transaction> out;
    out.reserve(held_.size());
    for (const auto& [digest, held] : held_) out.push_back(held.transaction);
    return out;
}

void OwnVertexTransactions::forget_oldest() {
    while (!order_.empty()) {
        const auto [digest, put_at] = order_.front();
        order_.pop_front();
        auto it = held_.find(digest);
        // Dropping a stale entry frees no room, so the loop goes on until a held transaction is
        // erased.
        if (it != held_.end() && it->second.slot == put_at) {
            held_.erase(it);
            return;
        }
    }
}

}  // namespace vorn::node
