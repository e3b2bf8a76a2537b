#pragma once
// A network of validators running the DAG as their nodes do, without a node: at each slot it handles,
// a validator takes in the peer vertices that have reached it, builds its own vertex where
// `dag_next_vertex` places it (one transaction each, told apart by its nonce) and runs the commit
// rule. Peer vertices arrive up to three slots late and validators skip slots, both drawn from the
// seed; a validator that goes down builds, receives and commits nothing from then on (what was sent to
// it meanwhile is lost).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "consensus/distributed_dag.h"

namespace vorn::consensus::test {

inline core::Transaction dag_test_transaction(uint64_t tag) {
    core::Transaction t;
    t.nonce = tag;
    core::Signature sig(64, 0);
    for (size_t i = 0; i < 8; ++i) sig[i] = static_cast<uint8_t>(tag >> (8 * i));
    t.signatures.push_back(sig);
    return t;
}

inline core::DagVertex dag_test_vertex(uint64_t round, const core::Pubkey& author,
                                       std::vector<core::Hash> parents,
                                       std::vector<core::Transaction> txs = {}) {
    core::DagVertex v;
    v.round = round;
    v.author = author;
    v.parents = std::move(parents);
    v.transactions = std::move(txs);
    v.id = dag_vertex_id(v.round, v.author, v.parents, v.transactions);
    v.signature = core::Signature(64, static_cast<uint8_t>(round));
    return v;
}

// Stores a vertex that must be stored.
inline void dag_test_put(DistributedDag& dag, const core::DagVertex& v) {
    auto result = dag_insert_vertex(
        dag, v, [](const core::Pubkey&) { return true; }, v.round);
    EXPECT_TRUE(result.has_value() && !result->has_value()) << "round " << v.round;
}

// Every vertex a DAG holds, oldest round first (within a round by author): what a peer's catch-up
// stream carries.
inline std::vector<core::DagVertex> dag_test_kept_vertices(const DistributedDag& dag) {
    std::vector<core::DagVertex> out;
    for (const auto& [r, round] : dag.rounds())
        for (const auto& [author, v] : round) out.push_back(v);
    return out;
}

struct DagTestNetwork {
    std::vector<core::Pubkey> authors;
    std::vector<DistributedDag> dags;
    std::vector<std::vector<CommittedAnchor>> sequences;  // per validator, in commit order
};

struct DagTestDowntime {
    size_t validator = 0;
    uint64_t from_slot = 0;  // down from this slot on
};

// Runs `rounds` slots of building (then 12 more in which only the rule runs) among three validators.
inline DagTestNetwork run_dag_test_network(uint64_t seed, uint64_t rounds, DagLimits limits = {},
                                           std::optional<DagTestDowntime> down = std::nullopt) {
    DagTestNetwork net;
    for (uint8_t b : {0xA1, 0xB2, 0xC3}) {
        core::Pubkey k{};
        k.fill(b);
        net.authors.push_back(k);
    }
    struct Arrival {
        uint64_t slot;
        size_t to;
        core::DagVertex vertex;
    };
    std::mt19937_64 rng(seed);
    std::vector<Arrival> in_flight;
    for (size_t i = 0; i < 3; ++i) net.dags.push_back(distributed_dag_new(3, limits));
    net.sequences.resize(3);
    const uint64_t last_slot = rounds + 12;
    for (uint64_t slot = 1; slot <= last_slot; ++slot) {
        for (size_t i = 0; i < 3; ++i) {
            const bool is_down = down && down->validator == i && slot >= down->from_slot;
            if (is_down) {
                std::erase_if(in_flight, [&](const Arrival& a) { return a.to == i && a.slot <= slot; });
                continue;
            }
            if (slot <= rounds && rng() % 100 < 10) continue;  // this validator skips the slot
            for (auto it = in_flight.begin(); it != in_flight.end();) {
                if (it->to != i || it->slot > slot) {
                    ++it;
                    continue;
                }
                if (it->vertex.round >= net.dags[i].lowest_kept_round())
                    dag_test_put(net.dags[i], it->vertex);
                it = in_flight.erase(it);
            }
            const auto place = dag_next_vertex(net.dags[i], slot, net.authors[i]);
            if (slot <= rounds && place) {
                const core::DagVertex v = dag_test_vertex(place->round, net.authors[i], place->parents,
                                                          {dag_test_transaction(10 * slot + i)});
                dag_test_put(net.dags[i], v);
                static constexpr uint64_t kDelays[] = {0, 0, 1, 1, 1, 2, 3};
                for (size_t j = 0; j < 3; ++j)
                    if (j != i) in_flight.push_back({slot + kDelays[rng() % std::size(kDelays)], j, v});
            }
            for (auto& anchor : bullshark_commit_through(net.dags[i], slot, net.authors))
                net.sequences[i].push_back(std::move(anchor));
        }
    }
    return net;
}

}  // namespace vorn::consensus::test
