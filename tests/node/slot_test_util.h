#pragma once
// A node for the slot-step tests: a NodeContext over a memory-only ledger whose accounts sum to the
// genesis supply, a peer-to-peer state without connections (peers are stand-in queues the test
// reads), the process-wide ZK-Burn keys from a fresh setup, and a runtime to drive the steps on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/peer_queue.h"
#include "consensus/block_test_util.h"
#include "consensus/zkb/zk_burn.h"
#include "node/context.h"
#include "node/runtime.h"
#include "p2p/state.h"

namespace vorn::node::test {

using consensus::test::Chain;
using consensus::test::keypair;

// The process-wide proving key, generated and saved once per test binary.
inline void ensure_zk_global_keys() {
    static const bool ready = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("vorn-node-zk-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const bool ok = consensus::zkb::init_global_keys(dir / "zk_trusted_setup.bin").has_value();
        std::filesystem::remove_all(dir);
        return ok;
    }();
    ASSERT_TRUE(ready);
}

// `record`: the node's signing record (none: one in memory only).
inline NodeContext node_over(Chain& chain, uint64_t dag_n = 1, std::shared_ptr<SigningRecord> record = {}) {
    chain.balance_supply();
    auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
    return make_node_context(NodeContextParts{std::move(chain.store), p2p.state, dag_n, std::move(record)});
}

// A peer's outbound queue in the peer table, read by the test instead of a writer task.
struct FakePeer {
    p2p::PeerReceiver receiver;

    static FakePeer attach(const NodeContext& ctx, const std::string& addr, uint64_t link_id) {
        auto q = p2p::make_peer_queue(*ctx->p2p->options);
        p2p::PeerEntry e;
        e.sender = std::move(q.sender);
        e.direction = p2p::ConnectionType::Outbound;
        e.link = std::make_shared<p2p::PeerLink>(link_id, nullptr);
        ctx->p2p->peer_table->insert(*p2p::SocketAddress::parse(addr), e);
        return FakePeer{std::move(q.receiver)};
    }

    // The next queued message, waiting at most 5 s.
    std::optional<p2p::NetworkMessage> next(Runtime& rt) {
        return vorn::test::decoded(rt.block_on(receiver.receive_for(std::chrono::seconds(5))));
    }
};

inline core::Block tip_of(const NodeContext& ctx) {
    // A task of the node may hold the tip's write lock for a moment (a block being made).
    for (;;) {
        if (auto tip = ctx->chain_tip->try_read()) return **tip;
        std::this_thread::yield();
    }
}

}  // namespace vorn::node::test
