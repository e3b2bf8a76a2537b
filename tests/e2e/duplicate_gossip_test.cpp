// Three real validators given a burst of duplicate gossip: every transfer of the burst goes to every
// node several times over the peer wire, in the stem and the fluff phase, and the nodes relay it
// among themselves as well. Each node queues each transfer once ("[P2P Gossip] Queued transaction
// into DAG mempool" once per transfer), however many copies reach it, and every transfer is
// executed alike on all three. Every wait is bounded on a condition.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr size_t kTransfers = 40;
constexpr size_t kCopiesPerNode = 4;
constexpr uint64_t kAmount = 700;

TEST(DuplicateGossip, EachNodeKeepsOneMempoolCopy) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";

    std::vector<core::Ed25519Keypair> senders(kTransfers);
    std::vector<core::Pubkey> recipients(kTransfers);
    NetworkOptions options;
    options.faucet = core::ed25519_generate().public_key;
    for (size_t i = 0; i < kTransfers; ++i) {
        senders[i] = core::ed25519_generate();
        recipients[i] = core::ed25519_generate().public_key;
        options.accounts.emplace_back(senders[i].public_key, 1'000'000);
    }
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-dup-{}", ::getpid()), options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start_all();
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();
    const auto client_key = core::ed25519_generate();
    std::vector<std::unique_ptr<Observer>> peers;
    for (size_t i = 0; i < net.size(); ++i) {
        peers.push_back(std::make_unique<Observer>(net.node(i).p2p_port, client_key));
        ASSERT_TRUE(peers.back()->connected());
    }
    // The nodes relay to each other once every node holds the vertices of the other two.
    ASSERT_TRUE(wait_until(60s, [&] {
        for (auto& p : peers)
            if (p->with([](Seen& s) { return s.vertex_rounds.size(); }) < net.size()) return false;
        return true;
    })) << net.tails();

    // The burst: copy after copy of every transfer to every node, alternating the phases.
    for (size_t copy = 0; copy < kCopiesPerNode; ++copy)
        for (size_t i = 0; i < kTransfers; ++i) {
            const auto tx = system_transfer(senders[i], recipients[i], kAmount, 0);
            for (auto& p : peers) ASSERT_TRUE(p->send(p2p::GossipTransaction{tx, copy % 2 == 1}));
        }

    auto credited_everywhere = [&] {
        for (size_t n = 0; n < net.size(); ++n)
            for (const auto& r : recipients) {
                auto a = get_account(net.node(n).rpc_port, r);
                if (!a || a->lamports != kAmount) return false;
            }
        return true;
    };
    ASSERT_TRUE(wait_until(120s, credited_everywhere, 500ms)) << net.tails();

    for (size_t n = 0; n < net.size(); ++n) {
        const size_t queued = count_of(net.log(n), "[P2P Gossip] Queued transaction into DAG mempool.");
        std::cout << "[ duplicate-gossip ] node" << n + 1 << ": " << queued << " transfers queued of "
                  << kTransfers * kCopiesPerNode << " copies sent to it" << std::endl;
        EXPECT_EQ(queued, kTransfers) << "node" << n + 1;
    }
}

}  // namespace
}  // namespace vorn::e2e
