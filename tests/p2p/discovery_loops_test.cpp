/*
 * Tests the discovery loops: redialing missing anchors, pinging every peer, and dropping the
 * farthest outbound peer when there are more than four. Most tests call a single pass directly and
 * inspect the peer table, the captured log or the peers' queues afterwards. One test starts the
 * real loops through p2p_start and steps them with pauses it releases itself, so no real interval
 * has to elapse. Connections either go to loopback nodes or are replaced by a recording dialer and
 * hand-made table entries.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/peer_queue.h"
#include "core/log.h"
#include "p2p/discovery.h"
#include "p2p/discovery_harness.h"
#include "p2p/net_harness.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using log::Level;

// Counts matching records, not occurrences: a record that contains the text twice adds one.
size_t lines_with(const log::Capture& cap, std::string_view part) {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message.find(part) != std::string::npos;
    return n;
}

// A loopback port with nothing listening on it (bound once, then released).
uint16_t closed_port() {
    // Port 0 lets the system choose a free port. Nothing reserves it after the close, so it is
    // closed only as long as nobody else binds it.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = a.local_endpoint().port();
    a.close();
    return port;
}

// ---- Anchor redial ----------------------------------------------------------------------------

TEST(DiscoveryAnchors, PassDialsMissingAnchorsOverTcp) {
    Runtime rt;
    Node anchor(rt);
    const auto live = anchor.address();
    const auto dead = SocketAddress::v4({127, 0, 0, 1}, closed_port());
    auto d = std::make_shared<Discovery>();
    P2pOptions options;
    options.hooks = d->hooks();
    auto state = p2p_state_new(kLoopback0, {live, dead}, std::move(options)).state;
    log::Capture cap;

    // The pass has finished when run() returns, so its log lines and the table entry are checked
    // at once. The remote node registers the connection in its own time, which is why its table is
    // polled below.
    rt.run(d->anchor_redial_pass(*state));
    EXPECT_TRUE(cap.contains(Level::Info, fmt::format("P2P auto-reconnect: dialing anchor peer {}", live)));
    EXPECT_TRUE(
        cap.contains(Level::Info, fmt::format("P2P auto-reconnect successful to anchor peer {}", live)));
    // The expected failure text ends after the colon, which leaves the reason that follows it
    // open.
    EXPECT_TRUE(cap.contains(Level::Info, fmt::format("P2P auto-reconnect: dialing anchor peer {}", dead)));
    EXPECT_TRUE(
        cap.contains(Level::Warn, fmt::format("P2P auto-reconnect failed to anchor peer {}: ", dead)));
    auto entry = state->peer_table->find(live);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->direction, ConnectionType::Outbound);
    ASSERT_TRUE(eventually([&] { return anchor.state->peer_table->size() == 1; }));

    // Connected: skipped without a line. Unreachable: both lines again, every pass.
    rt.run(d->anchor_redial_pass(*state));
    // The capture spans both passes: the live anchor keeps its one line from the first, while the
    // dead one has a line from each.
    EXPECT_EQ(lines_with(cap, fmt::format("dialing anchor peer {}", live)), 1u);
    EXPECT_EQ(lines_with(cap, fmt::format("dialing anchor peer {}", dead)), 2u);
    EXPECT_EQ(lines_with(cap, fmt::format("failed to anchor peer {}", dead)), 2u);

    // Once the connection ends and its entry leaves the table, the next pass redials.
    entry->link->disconnect();
    // Lets go of the test's own hold on the entry before waiting for the table to drop it.
    entry.reset();
    ASSERT_TRUE(eventually([&] { return !state->peer_table->contains(live); }));
    rt.run(d->anchor_redial_pass(*state));
    EXPECT_EQ(lines_with(cap, fmt::format("successful to anchor peer {}", live)), 2u);
    EXPECT_TRUE(state->peer_table->contains(live));
}

TEST(DiscoveryAnchors, PresenceIsAnExactAddressMatch) {
    Runtime rt;
    // Without a route this dialer refuses each dial after recording the address, so the pass can
    // be observed without any connection being made.
    RecordingDialer dialer;
    DiscoveryConfig config;
    config.dialer = dialer.dialer();
    auto d = std::make_shared<Discovery>(std::move(config));
    const auto anchor = addr("10.0.0.9:8001");
    auto state = p2p_state_new(kLoopback0, {anchor}).state;
    // The anchor's own connection to us is keyed by its source port: it does not count.
    auto q = add_entry(*state->peer_table, addr("10.0.0.9:40000"), ConnectionType::Inbound);
    rt.run(d->anchor_redial_pass(*state));
    EXPECT_EQ(dialer.dialled(), std::vector{anchor});

    // No anchors: nothing dialled, nothing logged.
    auto empty = p2p_state_new(kLoopback0, {}).state;
    log::Capture cap;
    rt.run(d->anchor_redial_pass(*empty));
    // The same dialer serves both states, so the count of 1 is the dial from the first pass and
    // the empty anchor list added none.
    EXPECT_EQ(dialer.dialled().size(), 1u);
    EXPECT_TRUE(cap.records().empty());
}

// The loops as `p2p_start` starts them, with their pauses released by the test.
TEST(DiscoveryAnchors, LoopsStartWithTheNetworkAndDialTheAnchorsAtOnce) {
    Runtime rt;
    Node target(rt);
    const auto anchor = addr("10.0.0.9:8001");
    const auto target_addr = target.address();
    // The anchor's address is never contacted: its dial is redirected to the loopback target, and
    // any other address is refused. The table still keys the connection by the anchor's address,
    // not by the target's.
    RecordingDialer dialer(
        [&](const SocketAddress& to) { return to == anchor ? std::optional(target_addr) : std::nullopt; });
    SteppedSleep anchor_pause, swap_pause;
    DiscoveryConfig config;
    config.dialer = dialer.dialer();
    // Both loops share one sleep hook and are told apart by the duration they ask for. This works
    // only while the ping interval differs from the anchor interval; with equal values both loops
    // would wait on anchor_pause.
    config.clock.sleep = [a = anchor_pause.sleep(), s = swap_pause.sleep()](std::chrono::milliseconds d) {
        return d == kAnchorReconnectInterval ? a(d) : s(d);
    };
    P2pOptions options;
    options.hooks = make_discovery_hooks(std::move(config));
    auto state = p2p_state_new(kLoopback0, {anchor}, std::move(options)).state;
    p2p_start(state, rt.ex());

    // The anchors are dialled at start, then the anchor loop pauses; the ping loop pauses first.
    ASSERT_TRUE(eventually([&] {
        return state->peer_table->contains(anchor) && anchor_pause.waiting() == 1 &&
               swap_pause.waiting() == 1;
    }));
    // Exactly one request each shows that neither loop has gone round yet: the dial seen here came
    // before the first anchor pause.
    EXPECT_EQ(anchor_pause.asked(), std::vector{kAnchorReconnectInterval});
    EXPECT_EQ(swap_pause.asked(), std::vector{kPingInterval});
    EXPECT_EQ(dialer.count(anchor), 1u);

    // A pass with the anchor connected dials nothing.
    anchor_pause.release(rt);  // "5 s" later
    // waiting() may still be 1 from before the release, so the second recorded request is needed
    // to prove that the loop ran a pass and came back to its pause.
    ASSERT_TRUE(eventually([&] { return anchor_pause.asked().size() == 2 && anchor_pause.waiting() == 1; }));
    EXPECT_EQ(dialer.count(anchor), 1u);

    // The anchor's connection is killed; the next pass dials it again.
    state->peer_table->find(anchor)->link->disconnect();
    // The entry must be gone before the release, or the pass would find the anchor present and
    // skip it.
    ASSERT_TRUE(eventually([&] { return !state->peer_table->contains(anchor); }));
    anchor_pause.release(rt);
    ASSERT_TRUE(
        eventually([&] { return state->peer_table->contains(anchor) && anchor_pause.waiting() == 1; }));
    EXPECT_EQ(dialer.count(anchor), 2u);
    // A pause records its duration before it counts as waiting, so the third request is already
    // visible here.
    EXPECT_EQ(anchor_pause.asked().size(), 3u);

    // The ping loop pings the anchor over the wire (the target answers it).
    swap_pause.release(rt);
    ASSERT_TRUE(eventually([&] { return swap_pause.waiting() == 1 && swap_pause.asked().size() == 2; }));

    // A false release makes the pause return false, which ends the loop; both loops must leave
    // their pauses before the runtime goes away.
    anchor_pause.release(rt, false);
    swap_pause.release(rt, false);
    ASSERT_TRUE(eventually([&] { return anchor_pause.waiting() == 0 && swap_pause.waiting() == 0; }));
}

// ---- Ping and swap ----------------------------------------------------------------------------

struct Peer {
    const char* address;
    ConnectionType direction;
    // 0 means not measured yet. Such a peer counts towards the limit but cannot be chosen for
    // removal.
    uint64_t latency_ms;
    VivaldiCoordinate coord;
};

constexpr auto kOut = ConnectionType::Outbound;
constexpr auto kIn = ConnectionType::Inbound;

// Each case runs one swap pass over a fresh table. In the second case five outbound peers exceed
// the limit of four; the anchors at 100 and 90 are exempt, and of the remaining 10, 50 and 30 the
// peer at 50 goes. The inbound case has six entries but just four outbound, so nothing is removed.
TEST(DiscoverySwap, Rules) {
    // NaN compares false with every number, so a plain search for the largest distance could pass
    // over it; the last case requires it to rank above 90.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        std::vector<const char*> anchors;
        // Empty when the pass must leave the table unchanged.
        std::optional<const char*> removed;
    } cases[] = {
        {"four outbound are left alone, however far",
         {{"10.0.0.1:1", kOut, 5, at_distance(900)},
          {"10.0.0.2:1", kOut, 5, at_distance(800)},
          {"10.0.0.3:1", kOut, 5, at_distance(700)},
          {"10.0.0.4:1", kOut, 5, at_distance(600)}},
         {},
         std::nullopt},
        {"five with two anchors: the farthest measured other goes",
         {{"10.0.0.1:1", kOut, 5, at_distance(100)},
          {"10.0.0.2:1", kOut, 5, at_distance(90)},
          {"10.0.0.3:1", kOut, 5, at_distance(10)},
          {"10.0.0.4:1", kOut, 5, at_distance(50)},
          {"10.0.0.5:1", kOut, 5, at_distance(30)}},
         {"10.0.0.1:1", "10.0.0.2:1"},
         "10.0.0.4:1"},
        {"five anchors stay",
         {{"10.0.0.1:1", kOut, 5, at_distance(100)},
          {"10.0.0.2:1", kOut, 5, at_distance(90)},
          {"10.0.0.3:1", kOut, 5, at_distance(10)},
          {"10.0.0.4:1", kOut, 5, at_distance(50)},
          {"10.0.0.5:1", kOut, 5, at_distance(30)}},
         {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1"},
         std::nullopt},
        {"five unmeasured stay",
         {{"10.0.0.1:1", kOut, 0, at_distance(100)},
          {"10.0.0.2:1", kOut, 0, at_distance(90)},
          {"10.0.0.3:1", kOut, 0, at_distance(10)},
          {"10.0.0.4:1", kOut, 0, at_distance(50)},
          {"10.0.0.5:1", kOut, 0, at_distance(30)}},
         {},
         std::nullopt},
        {"an unmeasured peer counts but is never the one",
         {{"10.0.0.1:1", kOut, 0, at_distance(1000)},
          {"10.0.0.2:1", kOut, 5, at_distance(90)},
          {"10.0.0.3:1", kOut, 5, at_distance(10)},
          {"10.0.0.4:1", kOut, 5, at_distance(50)},
          {"10.0.0.5:1", kOut, 5, at_distance(30)}},
         {},
         "10.0.0.2:1"},
        {"inbound peers are neither counted nor removed",
         {{"10.0.0.1:1", kIn, 5, at_distance(1000)},
          {"10.0.0.2:1", kIn, 5, at_distance(900)},
          {"10.0.0.3:1", kOut, 5, at_distance(10)},
          {"10.0.0.4:1", kOut, 5, at_distance(50)},
          {"10.0.0.5:1", kOut, 5, at_distance(30)},
          {"10.0.0.6:1", kOut, 5, at_distance(20)}},
         {},
         std::nullopt},
        {"a coordinate that is not a number counts as farthest",
         {{"10.0.0.1:1", kOut, 5, {nan, 0, 0, 1}},
          {"10.0.0.2:1", kOut, 5, at_distance(90)},
          {"10.0.0.3:1", kOut, 5, at_distance(10)},
          {"10.0.0.4:1", kOut, 5, at_distance(50)},
          {"10.0.0.5:1", kOut, 5, at_distance(30)}},
         {},
         "10.0.0.1:1"},
    };
    for (const auto& c : cases) {
        std::vector<SocketAddress> anchors;
        for (const char* a : c.anchors) anchors.push_back(addr(a));
        auto state = p2p_state_new(kLoopback0, anchors).state;
        // Holds the receivers for the whole case, because dropping one would close that peer's
        // queue.
        std::vector<PeerReceiver> queues;
        for (const auto& p : c.peers)
            queues.push_back(
                add_entry(*state->peer_table, addr(p.address), p.direction, p.latency_ms, p.coord));
        // The local coordinate is still the start state, so at_distance(50) is estimated as
        // exactly 50 ms.
        Discovery d;
        auto removed = d.swap_slowest(*state);
        if (c.removed) {
            EXPECT_EQ(removed, addr(*c.removed)) << c.name;
            EXPECT_FALSE(state->peer_table->contains(addr(*c.removed))) << c.name;
            EXPECT_EQ(state->peer_table->size(), c.peers.size() - 1) << c.name;
        } else {
            // The size is checked as well as the return value, so a pass that removed a peer
            // without reporting it would also fail.
            EXPECT_FALSE(removed) << c.name;
            EXPECT_EQ(state->peer_table->size(), c.peers.size()) << c.name;
        }
    }
}

TEST(DiscoverySwap, OnePerPassAndTheLogLine) {
    auto state = p2p_state_new(kLoopback0, {}).state;
    std::vector<PeerReceiver> queues;
    const double distances[] = {10, 50, 20, 40, 30, 5};
    for (int i = 0; i < 6; ++i)
        queues.push_back(add_entry(*state->peer_table, addr(fmt::format("10.0.0.{}:8001", i + 1)), kOut, 5,
                                   at_distance(distances[i])));
    Discovery d;
    log::Capture cap;
    EXPECT_EQ(d.swap_slowest(*state), addr("10.0.0.2:8001"));
    EXPECT_TRUE(
        cap.contains(Level::Info,
                     "P2P swapping: disconnecting slowest peer 10.0.0.2:8001 (estimated distance 50.0ms) to "
                     "maintain outbound limit"));
    EXPECT_EQ(d.swap_slowest(*state), addr("10.0.0.4:8001"));
    EXPECT_EQ(d.swap_slowest(*state), std::nullopt);  // down to four
    EXPECT_EQ(state->peer_table->size(), 4u);
    // The third pass removed nobody, so it must not have logged a swap either.
    EXPECT_EQ(lines_with(cap, "P2P swapping"), 2u);
    // The removed peer's queue lost the table's handle: with no other, it is closed.
    Runtime rt;
    EXPECT_FALSE(rt.run(queues[1].receive_for(std::chrono::seconds(1))));
}

TEST(DiscoverySwap, PingPassReachesEveryPeerWithOneTimestamp) {
    Runtime rt;
    DiscoveryConfig config;
    // A fixed clock makes the timestamp predictable, so whole messages can be compared.
    config.clock.now_ms = [] { return uint64_t(777); };
    auto d = std::make_shared<Discovery>(std::move(config));
    auto state = p2p_state_new(addr("127.0.0.1:8001"), {}).state;
    // A coordinate different from the start state shows that the ping carries the node's current
    // one.
    state->local_coord->set({1, 2, 3, 0.5});
    auto out = add_entry(*state->peer_table, addr("10.0.0.1:1"), kOut, 5);
    auto in = add_entry(*state->peer_table, addr("10.0.0.2:1"), kIn);
    auto closed = add_entry(*state->peer_table, addr("10.0.0.3:1"), kOut);
    // The receiver object stays alive but its queue is closed; the pass must still finish and
    // reach the other two peers.
    closed.close();  // a closed queue is passed over
    rt.run(d->ping_pass(*state));
    // The ping holds the clock's time, the local coordinate and the port of the node's own
    // address. No listener runs here, so 8001 comes from the address given to the state.
    const NetworkMessage want(Ping{777, {1, 2, 3, 0.5}, 8001});
    // Unlike the swap, a ping pass serves inbound peers as well as outbound ones, and both must
    // receive the identical message.
    for (auto* q : {&out, &in}) {
        auto got = vorn::test::decoded(rt.run(q->receive_for(std::chrono::seconds(1))));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
}

}  // namespace
}  // namespace vorn::p2p
