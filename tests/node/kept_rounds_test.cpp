// The kept rounds a node sends a peer that connects: the newest whole rounds within the byte bound,
// oldest first; put into the peer's queue only while it is at most half full, so the peer's other
// traffic always finds room; ended with the connection; sent only to a peer whose proven key is a
// validator of the node's ledger, one stream per key, no more streams than validators.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "consensus/dag_test_network.h"
#include "node/kept_rounds.h"
#include "node/slot_test_util.h"

namespace vorn::node {
namespace {

using namespace test;
using consensus::test::dag_test_transaction;
using consensus::test::dag_test_vertex;

const std::vector<core::Pubkey> kAuthors = {core::Pubkey{0xA1}, core::Pubkey{0xB2}, core::Pubkey{0xC3}};

// Rounds 1..rounds, three vertices each, each naming the round before; `txs` transactions a vertex.
std::vector<core::DagVertex> layered_rounds(uint64_t rounds, size_t txs) {
    std::vector<core::DagVertex> out;
    std::vector<core::Hash> previous;
    for (uint64_t r = 1; r <= rounds; ++r) {
        std::vector<core::Hash> current;
        for (size_t i = 0; i < kAuthors.size(); ++i) {
            std::vector<core::Transaction> list;
            for (size_t t = 0; t < txs; ++t) list.push_back(dag_test_transaction(1000 * r + 10 * i + t));
            out.push_back(dag_test_vertex(r, kAuthors[i], previous, std::move(list)));
            current.push_back(out.back().id);
        }
        previous = std::move(current);
    }
    return out;
}

size_t message_size(const core::DagVertex& v) {
    return p2p::encoded_size(p2p::NetworkMessage(v));
}

TEST(KeptRoundsPlan, TheNewestWholeRoundsThatFitOldestFirst) {
    consensus::DistributedDag dag = consensus::distributed_dag_new(3);
    EXPECT_TRUE(plan_kept_rounds(dag).empty());
    const auto vertices = layered_rounds(10, 2);
    for (const auto& v : vertices) consensus::test::dag_test_put(dag, v);
    std::map<uint64_t, size_t> round_bytes;  // rounds differ: round 1 names no parents
    size_t total = 0;
    for (const auto& v : vertices) {
        round_bytes[v.round] += message_size(v);
        total += message_size(v);
    }

    const auto all = plan_kept_rounds(dag);
    ASSERT_EQ(all.vertices.size(), vertices.size());
    EXPECT_EQ(all.first_round(), 1u);
    EXPECT_EQ(all.last_round(), 10u);
    EXPECT_EQ(all.bytes, total);
    for (size_t i = 1; i < all.vertices.size(); ++i)
        EXPECT_LE(all.vertices[i - 1].first, all.vertices[i].first) << "oldest first";

    // Room for four rounds and a half: the newest four, whole.
    const size_t four_rounds = round_bytes[7] + round_bytes[8] + round_bytes[9] + round_bytes[10];
    const auto four = plan_kept_rounds(dag, four_rounds + round_bytes[6] / 2);
    ASSERT_EQ(four.vertices.size(), 12u);
    EXPECT_EQ(four.first_round(), 7u);
    EXPECT_EQ(four.last_round(), 10u);
    EXPECT_EQ(four.bytes, four_rounds);
    EXPECT_TRUE(plan_kept_rounds(dag, round_bytes[10] - 1).empty());
}

TEST(KeptRoundsGate, OnlyValidatorKeysOneStreamEachWithinTheSetsSize) {
    const core::Pubkey a{0xA1}, b{0xB2}, c{0xC3}, stranger{0x5E};
    const std::vector<core::Pubkey> abc{a, b, c};  // sorted, as the ledger gives them
    struct Case {
        const char* what;
        core::Pubkey key;
        std::vector<core::Pubkey> validators;
        std::set<core::Pubkey> streaming;
        KeptRoundsGate expected;
    } const cases[] = {
        {"a validator, nothing running", b, abc, {}, KeptRoundsGate::Send},
        {"a validator beside others' streams", c, abc, {a, b}, KeptRoundsGate::Send},
        {"a key outside the set", stranger, abc, {}, KeptRoundsGate::NotValidator},
        {"a key outside the set, with room", stranger, abc, {a}, KeptRoundsGate::NotValidator},
        {"no validators at all", a, {}, {}, KeptRoundsGate::NotValidator},
        {"its own stream is running", a, abc, {a}, KeptRoundsGate::AlreadySending},
        // A validator that left the set after its stream began still counts against the bound.
        {"the set shrank under running streams", a, {a, b}, {b, c}, KeptRoundsGate::AtBound},
    };
    for (const auto& k : cases)
        EXPECT_EQ(kept_rounds_gate(k.key, k.validators, k.streaming), k.expected) << k.what;
}

class KeptRoundsStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_zk_global_keys();
        Chain chain;
        for (const auto& k : kAuthors) chain.add_validator(k);
        ctx_ = node_over(chain, 3);
        vertices_ = layered_rounds(100, 1);  // 300 vertices
        auto dag = ctx_->dag->try_write();
        for (const auto& v : vertices_) consensus::test::dag_test_put(**dag, v);
    }

    std::future<KeptRoundsSent> start(const p2p::SocketAddress& peer, std::shared_ptr<p2p::PeerLink> link) {
        return boost::asio::co_spawn(rt_.io(), send_kept_rounds(ctx_, peer, std::move(link)),
                                     boost::asio::use_future);
    }

    Runtime rt_{2};  // outlives the context, whose queues hold timers of its io_context
    NodeContext ctx_;
    std::vector<core::DagVertex> vertices_;
};

TEST_F(KeptRoundsStream, FillsAtMostHalfThePeersQueueAndSendsEveryVertexOldestFirst) {
    auto peer = FakePeer::attach(ctx_, "127.0.0.1:9201", 7);
    const auto addr = *p2p::SocketAddress::parse("127.0.0.1:9201");
    auto sent = start(addr, ctx_->p2p->peer_table->find(addr)->link);

    // Nothing is read: the stream stops at half the queue and stays there.
    const size_t half = p2p::kPeerQueueCapacity / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.receiver.size() < half && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(peer.receiver.size(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.receiver.size(), half);
    // The peer's other traffic still goes in at once, however many messages.
    const auto entry = ctx_->p2p->peer_table->find(addr);
    for (size_t i = 0; i < half; ++i) {
        p2p::PeerPayload other = p2p::encode_for_peers(p2p::NetworkMessage(p2p::GetPeers{}));
        ASSERT_EQ(entry->sender.try_send(other), p2p::SendStatus::Sent) << i;
    }

    std::vector<core::Hash> received;
    while (received.size() < vertices_.size()) {
        auto m = peer.next(rt_);
        ASSERT_TRUE(m.has_value()) << "after " << received.size() << " vertices";
        if (const auto* v = m->get<core::DagVertex>()) received.push_back(v->id);
    }
    std::vector<core::Hash> expected;
    for (const auto& [round, author] : plan_kept_rounds(**ctx_->dag->try_read()).vertices)
        expected.push_back((*ctx_->dag->try_read())->round(round)->at(author).id);
    EXPECT_EQ(received, expected);
    const KeptRoundsSent result = sent.get();
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.vertices, vertices_.size());
}

TEST_F(KeptRoundsStream, EndsWithTheConnection) {
    auto peer = FakePeer::attach(ctx_, "127.0.0.1:9202", 8);
    const auto addr = *p2p::SocketAddress::parse("127.0.0.1:9202");
    const auto link = ctx_->p2p->peer_table->find(addr)->link;
    auto sent = start(addr, link);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.receiver.size() < p2p::kPeerQueueCapacity / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A newer connection under the same address replaces the entry: this stream is not its own.
    auto newer = FakePeer::attach(ctx_, "127.0.0.1:9202", 9);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const KeptRoundsSent result = sent.get();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.vertices, p2p::kPeerQueueCapacity / 2);
    EXPECT_EQ(newer.receiver.size(), 0u);
}

// The server behind the peer layer's hook: a peer whose proven key is outside the validator set
// gets nothing at all; a validator gets the stream, a second connection with its key none while it
// runs; another validator gets one beside it.
TEST_F(KeptRoundsStream, TheServerStreamsToValidatorKeysOnly) {
    auto server = KeptRoundsServer::create();
    server->start(ctx_, rt_.io().get_executor());
    int port = 9210;
    std::vector<p2p::SocketAddress> connected;
    auto connect = [&](const core::Pubkey& key) {
        const std::string addr = fmt::format("127.0.0.1:{}", port);
        FakePeer peer = FakePeer::attach(ctx_, addr, static_cast<uint64_t>(port++));
        const auto entry = ctx_->p2p->peer_table->find(*p2p::SocketAddress::parse(addr));
        entry->link->set_peer_key(key);
        connected.push_back(*p2p::SocketAddress::parse(addr));
        server->hook()(*p2p::SocketAddress::parse(addr), entry->link);
        return peer;
    };
    auto wait = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };

    FakePeer stranger = connect(core::Pubkey{0x5E});
    ASSERT_TRUE(wait([&] { return server->declined() == 1; }));
    EXPECT_EQ(server->streaming(), 0u);
    EXPECT_EQ(stranger.receiver.size(), 0u);

    // Nothing reads the validator's queue: its stream stays running at half the queue.
    FakePeer validator = connect(kAuthors[0]);
    ASSERT_TRUE(wait([&] { return validator.receiver.size() == p2p::kPeerQueueCapacity / 2; }));
    EXPECT_EQ(server->streaming(), 1u);
    auto first = validator.next(rt_);
    ASSERT_TRUE(first.has_value());
    ASSERT_NE(first->get<core::DagVertex>(), nullptr);
    EXPECT_EQ(first->get<core::DagVertex>()->round, 1u);

    FakePeer again = connect(kAuthors[0]);
    ASSERT_TRUE(wait([&] { return server->declined() == 2; }));
    EXPECT_EQ(again.receiver.size(), 0u);

    FakePeer other = connect(kAuthors[1]);
    ASSERT_TRUE(wait([&] { return other.receiver.size() == p2p::kPeerQueueCapacity / 2; }));
    EXPECT_EQ(server->streaming(), 2u);
    EXPECT_EQ(server->declined(), 2u);
    EXPECT_EQ(stranger.receiver.size(), 0u);

    // The connections end: so do the streams, and their keys may have one again.
    for (const auto& addr : connected) ctx_->p2p->peer_table->remove(addr);
    EXPECT_TRUE(wait([&] { return server->streaming() == 0; }));
}

}  // namespace
}  // namespace vorn::node
