#include "consensus/mempool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vorn::consensus {

using core::Pubkey;
using core::Transaction;

std::vector<Pubkey> mempool_named_keys(const Transaction& tx) {
    // `accounts` holds u8 indexes, so a transaction names at most 256 distinct keys.
    std::vector<Pubkey> keys;
    for (const auto& ix : tx.instructions) {
        for (uint8_t index : ix.accounts) {
            if (index < tx.account_keys.size()) keys.push_back(tx.account_keys[index]);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

core::Hash transaction_signatures_digest(const Transaction& tx) {
    core::Writer w(8 + tx.signatures.size() * 72);
    w.count(tx.signatures.size());
    for (const auto& sig : tx.signatures) w.bytes(sig);
    return core::sha256(w.data());
}

DagMempool dag_mempool_new(MempoolLimits limits) {
    return DagMempool(limits);
}

Status dag_mempool_add(DagMempool& mempool, Transaction tx) {
    const uint64_t held = mempool.nodes_.size();
    if (held >= mempool.limits_.max_transactions) {
        return fail(fmt::format("DAG mempool is full: {} transactions pending (limit {})", held,
                                mempool.limits_.max_transactions));
    }
    const uint64_t size = core::encoded_size(tx);
    if (size > mempool.limits_.max_bytes || mempool.pending_bytes_ > mempool.limits_.max_bytes - size) {
        return fail(
            fmt::format("DAG mempool is full: {} bytes pending and {} more would pass the limit of {}",
                        mempool.pending_bytes_, size, mempool.limits_.max_bytes));
    }

    const uint64_t seq = held;  // the numbers held are exactly 0 .. held - 1
    std::vector<uint64_t> depends_on;
    for (const Pubkey& key : mempool_named_keys(tx)) {
        auto [it, inserted] = mempool.key_last_seq_.try_emplace(key, seq);
        if (!inserted) {
            depends_on.push_back(it->second);
            it->second = seq;
        }
    }
    std::sort(depends_on.begin(), depends_on.end());
    depends_on.erase(std::unique(depends_on.begin(), depends_on.end()), depends_on.end());
    // Appending keeps every `dependents` list ascending, since seq is the largest number held.
    for (uint64_t d : depends_on) mempool.nodes_[d].dependents.push_back(seq);

    mempool.nodes_.push_back(MempoolNode{std::move(tx), std::move(depends_on), {}});
    mempool.pending_bytes_ += size;
    return {};
}

uint64_t dag_mempool_len(const DagMempool& mempool) {
    return mempool.nodes_.size();
}

MempoolLayers drain_dag_mempool(DagMempool& mempool) {
    // Every dependency points to a smaller number, so a transaction's layer (the round of the
    // layered removal in which all its dependencies are gone) is one more than the deepest layer
    // among its dependencies, and one pass in ascending order computes it. Appending in that order
    // keeps each layer in ascending sequence order.
    auto& nodes = mempool.nodes_;
    std::vector<uint64_t> layer_of(nodes.size(), 0);
    size_t layer_count = 0;
    for (size_t s = 0; s < nodes.size(); ++s) {
        uint64_t layer = 0;
        for (uint64_t d : nodes[s].depends_on) {
            if (d >= s) VORN_FATAL("DAG mempool: a transaction depends on a later one");
            layer = std::max(layer, layer_of[d] + 1);
        }
        layer_of[s] = layer;
        layer_count = std::max<size_t>(layer_count, layer + 1);
    }

    MempoolLayers layers(layer_count);
    for (size_t s = 0; s < nodes.size(); ++s) layers[layer_of[s]].push_back(std::move(nodes[s].transaction));

    nodes.clear();
    mempool.key_last_seq_.clear();
    mempool.pending_bytes_ = 0;
    return layers;
}

std::vector<Transaction> mempool_batch(MempoolLayers layers) {
    size_t total = 0;
    for (const auto& layer : layers) total += layer.size();
    std::vector<Transaction> batch;
    batch.reserve(total);
    for (auto& layer : layers) {
        for (auto& tx : layer) batch.push_back(std::move(tx));
    }
    return batch;
}

}  // namespace vorn::consensus
