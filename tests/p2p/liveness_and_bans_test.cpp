// Peers that hold the node's connections without earning them: silent peers are disconnected
// once a Ping has gone unanswered for the ping time-out, and a peer whose score fell below 50 is
// refused (its address and port, and its key) until its ban ends. Real loopback connections; the
// ping passes are run by the test at times of a clock it sets.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/log.h"
#include "p2p/discovery.h"
#include "p2p/discovery_harness.h"
#include "p2p/net_harness.h"
#include "p2p/samples.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using log::Level;

void handshake(RawPeer& p, uint8_t seed) {
    p.send(make_handshake(test_key(seed)));
}

// The next message of `kind` from the node, passing over others; nothing after `timeout`.
std::optional<NetworkMessage> next_of(RawPeer& p, MessageKind kind, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto m = p.recv(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!m) return std::nullopt;
        if (m->kind() == kind) return m;
    }
    return std::nullopt;
}

TEST(PeerLiveness, SilentPeersAreDroppedAndANinthIsAdmittedAndAnswered) {
    Runtime rt;
    auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
    DiscoveryConfig config;
    config.clock.monotonic_ms = [now] { return now->load(); };
    auto discovery = std::make_shared<Discovery>(std::move(config));
    P2pOptions options;
    options.hooks = discovery->hooks();
    Node node(rt, std::move(options));
    auto pass = [&] { rt.run(discovery->ping_pass(*node.state)); };
    log::Capture cap;

    // Eight peers that handshake and then say nothing fill the inbound slots.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (uint8_t i = 0; i < kMaxInboundPeers; ++i) {
        silent.push_back(std::make_unique<RawPeer>(node.port()));
        ASSERT_TRUE(silent.back()->recv());
        handshake(*silent.back(), static_cast<uint8_t>(50 + i));
    }
    ASSERT_TRUE(eventually([&] { return node.state->peer_table->count(ConnectionType::Inbound) == 8; }));
    pass();
    for (auto& p : silent) ASSERT_TRUE(next_of(*p, MessageKind::Ping));
    RawPeer refused(node.port());
    EXPECT_TRUE(refused.wait_closed());

    // Just short of the time-out nobody goes; at it, every one of them.
    now->fetch_add(kPingTimeout.count() - 1);
    pass();
    for (auto& p : silent) EXPECT_TRUE(next_of(*p, MessageKind::Ping)) << "pinged again, still connected";
    now->fetch_add(1);
    pass();
    for (auto& p : silent) {
        EXPECT_TRUE(p->wait_closed());
        EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("P2P peer {} answered no Ping within 30000 ms — "
                                                          "disconnecting",
                                                          p->address())));
    }
    ASSERT_TRUE(eventually([&] { return node.state->peer_table->size() == 0; }));

    // A ninth peer is admitted and its Ping is answered at once.
    RawPeer ninth(node.port());
    ASSERT_TRUE(ninth.recv());
    handshake(ninth, 70);
    ninth.send(Ping{123, {}, 9000});
    auto pong = next_of(ninth, MessageKind::Pong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->get<Pong>()->timestamp_ms, 123u);

    // Answering the node's Pings, it stays however long it is connected.
    auto unanswered = [&] {
        auto e = node.state->peer_table->find(ninth.address());
        return e ? e->link->unanswered_since() : std::nullopt;
    };
    for (int round = 0; round < 3; ++round) {
        pass();
        auto ping = next_of(ninth, MessageKind::Ping);
        ASSERT_TRUE(ping) << round;
        EXPECT_TRUE(unanswered().has_value());
        ninth.send(Pong{ping->get<Ping>()->timestamp_ms, {}, 9000});
        ASSERT_TRUE(eventually([&] { return !unanswered().has_value(); })) << round;
        now->fetch_add(kPingTimeout.count());
    }
    EXPECT_TRUE(node.state->peer_table->contains(ninth.address()));
    // One Ping left unanswered for the time-out, and it goes too.
    pass();
    ASSERT_TRUE(next_of(ninth, MessageKind::Ping));
    now->fetch_add(kPingTimeout.count());
    pass();
    EXPECT_TRUE(ninth.wait_closed());
}

TEST(PeerBans, ABannedPeerIsRefusedAtAcceptAndAtItsHandshake) {
    Runtime rt;
    Node node(rt);
    log::Capture cap;
    const NetworkMessage bad(GossipTransaction{core::Transaction{}, false});

    RawPeer cheat(node.port());
    ASSERT_TRUE(cheat.recv());
    handshake(cheat, 41);
    for (int i = 0; i < 3; ++i) cheat.send(bad);
    EXPECT_TRUE(cheat.wait_closed());
    ASSERT_TRUE(cap.contains(
        Level::Warn,
        fmt::format("P2P peer {} score dropped below 50. Disconnecting and banning peer.", cheat.address())));
    EXPECT_TRUE(node.state->bans->banned(cheat.address()));
    EXPECT_TRUE(node.state->bans->banned(test_key(41).public_key));

    // The same key from another port: admitted, then refused at its handshake.
    RawPeer same_key(node.port());
    ASSERT_TRUE(same_key.recv());
    handshake(same_key, 41);
    EXPECT_TRUE(same_key.wait_closed());
    EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("P2P Handshake rejected from {}: Handshake: key is "
                                                      "banned — disconnecting",
                                                      same_key.address())));

    // The banned address and port: closed at accept without a byte. The same host on another port
    // with another key is a different peer (several nodes share loopback) and is served.
    RawPeer from_banned(node.port(), 0,
                        [&](const SocketAddress& a) { node.state->bans->ban(a, std::nullopt); });
    EXPECT_TRUE(from_banned.wait_closed());
    EXPECT_EQ(from_banned.bytes_received(), 0u);
    EXPECT_TRUE(cap.contains(Level::Warn, fmt::format("P2P connection rejected: address is banned. Peer: {}",
                                                      from_banned.address())));
    RawPeer neighbour(node.port());
    ASSERT_TRUE(neighbour.recv());
    handshake(neighbour, 42);
    neighbour.send(sample_block(1));
    auto in = node.next_inbound();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->from, neighbour.address());
}

TEST(PeerBans, BanningAKeyEndsItsOtherConnections) {
    Runtime rt;
    Node node(rt);
    RawPeer first(node.port()), second(node.port());
    for (RawPeer* p : {&first, &second}) {
        ASSERT_TRUE(p->recv());
        handshake(*p, 43);
    }
    // Both past the handshake before the first one misbehaves.
    for (RawPeer* p : {&first, &second}) p->send(sample_block(1));
    ASSERT_TRUE(node.next_inbound() && node.next_inbound());
    for (int i = 0; i < 3; ++i) first.send(GossipTransaction{core::Transaction{}, false});
    EXPECT_TRUE(first.wait_closed());
    EXPECT_TRUE(second.wait_closed());
}

TEST(PeerBans, DiallingSkipsABannedAddress) {
    Runtime rt;
    const auto banned = addr("10.1.1.1:8001"), other = addr("10.1.1.2:8001");
    RecordingDialer dialer;
    DiscoveryConfig config;
    config.dialer = dialer.dialer();
    auto d = std::make_shared<Discovery>(std::move(config));
    P2pOptions options;
    options.hooks = d->hooks();
    auto state = p2p_state_new(kLoopback0, {banned, other}, std::move(options)).state;
    state->bans->ban(banned, std::nullopt);
    rt.run(d->anchor_redial_pass(*state));
    EXPECT_EQ(dialer.count(banned), 0u);
    EXPECT_EQ(dialer.count(other), 1u);

    rt.run(d->pex_dial(*state, addr("10.1.1.9:8001"), {{banned, {}}, {addr("10.1.1.3:8001"), {}}}));
    EXPECT_EQ(dialer.count(banned), 0u);
    EXPECT_EQ(dialer.count(addr("10.1.1.3:8001")), 1u);
}

TEST(BanList, HoldsForItsDurationAndStaysBounded) {
    using Clock = std::chrono::steady_clock;
    auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
    BanList bans(std::chrono::minutes(10), [now] { return *now; });
    const auto a = addr("127.0.0.1:4000"), same_host = addr("127.0.0.1:4001");
    const core::Pubkey key = test_key(1).public_key;
    bans.ban(a, key);
    EXPECT_TRUE(bans.banned(a));
    EXPECT_TRUE(bans.banned(key));
    EXPECT_FALSE(bans.banned(same_host));
    EXPECT_FALSE(bans.banned(test_key(2).public_key));
    *now += std::chrono::minutes(10) - std::chrono::milliseconds(1);
    EXPECT_TRUE(bans.banned(a));
    *now += std::chrono::milliseconds(1);
    EXPECT_FALSE(bans.banned(a));
    EXPECT_FALSE(bans.banned(key));
    EXPECT_EQ(bans.size(), 0u);

    // More addresses than it keeps: the ban that ends soonest makes room for the newest.
    for (uint32_t i = 0; i <= kMaxBans; ++i) {
        bans.ban(SocketAddress::v4({10, 0, uint8_t(i >> 8), uint8_t(i)}, 1), std::nullopt);
        *now += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(bans.size(), kMaxBans);
    EXPECT_FALSE(bans.banned(SocketAddress::v4({10, 0, 0, 0}, 1)));
    EXPECT_TRUE(bans.banned(SocketAddress::v4({10, 0, 0, 1}, 1)));
    EXPECT_TRUE(bans.banned(SocketAddress::v4({10, 0, uint8_t(kMaxBans >> 8), uint8_t(kMaxBans)}, 1)));
}

}  // namespace
}  // namespace vorn::p2p
