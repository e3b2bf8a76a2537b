#pragma once
// Checks over a local network of real validators, shared by the multi-node end-to-end tests: the
// accounts on which two nodes differ, the highest slot a node's log shows committed, and a wait
// until every node commits.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/chain_client.h"
#include "e2e/local_network.h"

namespace vorn::e2e {

// The accounts on which node `i` differs from node 0 (full accounts, as the API shows them).
inline std::vector<std::string> differences(LocalNetwork& net, size_t i,
                                            const std::vector<core::Pubkey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        const AccountReply a = fetch_account(net.node(0).rpc_port, k);
        const AccountReply b = fetch_account(net.node(i).rpc_port, k);
        if (!a.answered || !b.answered || !(a == b))
            out.push_back(
                fmt::format("{}: node1 {}, node{} {}", core::key_prefix(k), describe(a), i + 1, describe(b)));
    }
    return out;
}

// The highest slot node i's log (latest run) shows committed.
inline uint64_t last_committed_slot(LocalNetwork& net, size_t i) {
    static const std::regex committed(R"(\[VornDb\] Slot (\d+) state successfully committed)");
    const std::string log = net.log(i);
    uint64_t last = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), committed); it != std::sregex_iterator();
         ++it)
        last = std::max<uint64_t>(last, std::stoull((*it)[1]));
    return last;
}

inline void wait_network_committing(LocalNetwork& net) {
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 180s)) << net.tails();
    ASSERT_TRUE(wait_until(180s, [&] {
        for (size_t i = 0; i < net.size(); ++i)
            if (last_committed_slot(net, i) < 3) return false;
        return true;
    })) << net.tails();
}

}  // namespace vorn::e2e
