/*
 * Exercises peer exchange: what a node does with a list of addresses sent by another peer. One
 * group of tests runs the dial task directly through a fixture whose dialer records each address,
 * then compares dial order and log lines. Together they pin the path of a list: cut to ten
 * entries, filter, sort by estimated round trip, then dial in turn while outbound slots last. The
 * last two tests start one step earlier, at the hook that decides whether a list starts a task,
 * first by hand and then over real connections.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "p2p/discovery.h"
#include "p2p/discovery_harness.h"
#include "p2p/net_harness.h"
#include "p2p/samples.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using log::Level;

// The distance turns up as the estimated round trip in milliseconds: 12.5 here is logged as "est
// RTT: 12.5ms".
PeerAdvert advert(std::string_view a, double distance = 10.0) {
    return {addr(a), at_distance(distance)};
}

size_t lines_with(const log::Capture& cap, std::string_view part) {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message.find(part) != std::string::npos;
    return n;
}

TEST(DiscoveryPex, UnroutableAddresses) {
    struct Case {
        const char* address;
        bool unroutable;
    } cases[] = {
        {"0.0.0.0:8001", true},
        {"127.0.0.5:8001", true},
        {"127.255.255.255:1", true},
        {"224.0.0.1:8001", true},
        {"239.1.2.3:8001", true},
        {"10.0.0.7:0", true},
        {"[::]:8001", true},
        {"[::1]:8001", true},
        {"[ff02::1]:8001", true},
        {"[::1]:0", true},
        {"[2001:db8::1]:0", true},
        {"10.0.0.7:8001", false},
        {"192.168.1.9:8001", false},
        {"223.255.255.255:1", false},
        {"240.0.0.1:8001", false},
        {"255.255.255.255:1", false},
        {"169.254.1.1:1", false},
        {"128.0.0.1:1", false},
        {"[::2]:8001", false},
        {"[fe80::1]:8001", false},
        {"[2001:db8::1]:8001", false},
        {"[::ffff:127.0.0.1]:1", false},  // an IPv4-mapped address is judged as IPv6
    };
    for (const auto& c : cases) EXPECT_EQ(is_unroutable(addr(c.address)), c.unroutable) << c.address;
}

// One dial task, run to its end, with every dial refused or routed to a loopback listener.
struct PexFixture {
    Runtime rt;
    RecordingDialer dialer;
    std::shared_ptr<Discovery> discovery;
    std::shared_ptr<P2pState> state;

    explicit PexFixture(SocketAddress local, std::vector<SocketAddress> anchors = {},
                        RecordingDialer::Route route = {})
        : dialer(std::move(route)) {
        DiscoveryConfig config;
        config.dialer = dialer.dialer();
        config.executor = rt.ex();
        discovery = std::make_shared<Discovery>(std::move(config));
        P2pOptions options;
        // The state takes its hooks at construction, so the discovery object has to exist first.
        options.hooks = discovery->hooks();
        state = p2p_state_new(local, anchors, std::move(options)).state;
    }
    // Skips the checks made in `on_peers`: `from` needs no table entry and no request has to come
    // before. Results can be read as soon as this returns.
    void run(const SocketAddress& from, std::vector<PeerAdvert> list) {
        rt.run(discovery->pex_dial(*state, from, std::move(list)));
    }
};

// The ten entries examined are our own address, the sender's, six unroutable ones and two good
// ones. Those two come out as 12.5 before 30.0, the reverse of their list order.
TEST(DiscoveryPex, FilterThenNearestFirst) {
    PexFixture f(addr("10.0.0.1:8001"));
    log::Capture cap;
    f.run(addr("10.0.0.2:8001"),
          {advert("10.0.0.1:8001"), advert("10.0.0.2:8001"), advert("0.0.0.0:8001"), advert("127.0.0.5:8001"),
           advert("239.1.2.3:8001"), advert("[::1]:8001"), advert("[ff02::1]:8001"), advert("10.0.0.7:0"),
           advert("10.0.0.7:8001", 30.0), advert("192.168.1.9:8001", 12.5),
           advert("10.0.0.8:8001", 1.0)});  // the eleventh entry is never looked at

    EXPECT_EQ(f.dialer.dialled(), (std::vector{addr("192.168.1.9:8001"), addr("10.0.0.7:8001")}));
    for (const char* skipped :
         {"0.0.0.0:8001", "127.0.0.5:8001", "239.1.2.3:8001", "[::1]:8001", "[ff02::1]:8001", "10.0.0.7:0"}) {
        EXPECT_TRUE(
            cap.contains(Level::Debug, fmt::format("P2P PEX: skipping unroutable address {} received from "
                                                   "10.0.0.2:8001",
                                                   skipped)))
            << skipped;
    }
    EXPECT_TRUE(
        cap.contains(Level::Info, "P2P PEX discovered peer: dialing 192.168.1.9:8001 (est RTT: 12.5ms)"));
    EXPECT_TRUE(
        cap.contains(Level::Info, "P2P PEX discovered peer: dialing 10.0.0.7:8001 (est RTT: 30.0ms)"));
    EXPECT_TRUE(cap.contains(Level::Warn,
                             "P2P PEX failed to connect to discovered peer 10.0.0.7:8001: test refuses"));
    // Our own address, the sender's and the eleventh entry leave no trace.
    EXPECT_EQ(lines_with(cap, "10.0.0.1:8001"), 0u);
    EXPECT_EQ(lines_with(cap, "10.0.0.8"), 0u);
    EXPECT_EQ(lines_with(cap, "10.0.0.2:8001"), 6u);  // only as the sender of the skipped entries
}

TEST(DiscoveryPex, TiesKeepListOrderAndOnlyTheExactBindAddressIsOurs) {
    PexFixture f(addr("10.0.0.1:8001"));
    log::Capture cap;
    f.run(addr("10.0.0.2:8001"), {advert("10.0.0.3:8001", 30.0), advert("10.0.0.4:8001", 12.5),
                                  advert("10.0.0.5:8001", 12.5), advert("10.0.0.1:8002", 7.0)});
    EXPECT_EQ(f.dialer.dialled(), (std::vector{addr("10.0.0.1:8002"), addr("10.0.0.4:8001"),
                                               addr("10.0.0.5:8001"), addr("10.0.0.3:8001")}));
    EXPECT_TRUE(cap.contains(Level::Info, "dialing 10.0.0.1:8002 (est RTT: 7.0ms)"));
}

// The cut to ten is made on the raw list, before filtering. Ten loopback entries use it up, so the
// five good ones behind them are neither dialled nor logged.
TEST(DiscoveryPex, TenEntriesSkippedMeansNothingDialled) {
    PexFixture f(addr("10.0.0.1:8001"));
    log::Capture cap;
    std::vector<PeerAdvert> list;
    for (int i = 0; i < 10; ++i) list.push_back(advert(fmt::format("127.0.0.{}:8001", i + 1)));
    for (int i = 0; i < 5; ++i) list.push_back(advert(fmt::format("10.9.0.{}:8001", i + 1)));
    f.run(addr("10.0.0.2:8001"), list);
    EXPECT_TRUE(f.dialer.dialled().empty());
    EXPECT_EQ(lines_with(cap, "10.9.0."), 0u);
}

// A NaN component or a negative height (the third number) gets an entry refused. A NaN estimate
// must not reach the sort, since it compares false with everything and breaks the ordering.
TEST(DiscoveryPex, BadCoordinatesAreRefused) {
    PexFixture f(addr("10.0.0.1:8001"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    f.run(addr("10.0.0.2:8001"), {{addr("10.0.0.3:8001"), {nan, 0, 0, 1}},
                                  {addr("10.0.0.4:8001"), {0, 0, -1, 1}},
                                  {addr("10.0.0.5:8001"), {1e308, 1e308, 1e308, 1}},  // finite: very far
                                  advert("10.0.0.6:8001", 3.0)});
    // The far entry is valid but last. Its plane distance of about 1.41e308 plus its height of
    // 1e308 exceeds the largest double, about 1.8e308, so the estimate has to sort correctly even
    // as infinity.
    EXPECT_EQ(f.dialer.dialled(), (std::vector{addr("10.0.0.6:8001"), addr("10.0.0.5:8001")}));
}

// Four outbound entries fill the limit. After that an address is dialled only if it is one of the
// anchors given to the state. A refusal must not end the loop: the anchor, at 50.0, comes after
// both skipped addresses.
TEST(DiscoveryPex, AtTheLimitOnlyAnchorsAreDialled) {
    const auto anchor = addr("10.0.0.9:8001");
    PexFixture f(addr("10.0.0.1:8001"), {anchor});
    std::vector<PeerReceiver> queues;
    for (int i = 1; i <= 4; ++i)
        queues.push_back(add_entry(*f.state->peer_table, addr(fmt::format("10.1.0.{}:8001", i)),
                                   ConnectionType::Outbound));
    queues.push_back(add_entry(*f.state->peer_table, addr("10.2.0.1:8001"), ConnectionType::Inbound));
    log::Capture cap;
    f.run(addr("10.0.0.2:8001"), {advert("10.0.0.9:8001", 50.0), advert("10.0.0.5:8001", 1.0),
                                  advert("10.0.0.6:8001", 2.5), advert("10.1.0.1:8001", 0.5)});
    EXPECT_EQ(f.dialer.dialled(), std::vector{anchor});
    EXPECT_TRUE(cap.contains(
        Level::Info, "P2P PEX: Skipping dial to 10.0.0.5:8001 (est RTT: 1.0ms) - outbound limit reached"));
    EXPECT_TRUE(cap.contains(
        Level::Info, "P2P PEX: Skipping dial to 10.0.0.6:8001 (est RTT: 2.5ms) - outbound limit reached"));
    EXPECT_TRUE(
        cap.contains(Level::Info, "P2P PEX discovered peer: dialing 10.0.0.9:8001 (est RTT: 50.0ms)"));
    EXPECT_EQ(lines_with(cap, "10.1.0.1:8001"), 0u);  // already connected: silent
}

TEST(DiscoveryPex, EachDialSeesTheConnectionsOpenedBeforeIt) {
    Runtime listener_rt;
    Node target(listener_rt);
    const auto loopback = target.address();
    // Sends every dial to the target's listener, whatever address was asked for. `loopback` is
    // captured by reference and so must outlive the fixture.
    PexFixture f(addr("10.0.0.1:8001"), {}, [&](const SocketAddress&) { return std::optional(loopback); });
    std::vector<PeerReceiver> queues;
    for (int i = 1; i <= 3; ++i)
        queues.push_back(add_entry(*f.state->peer_table, addr(fmt::format("10.1.0.{}:8001", i)),
                                   ConnectionType::Outbound));
    log::Capture cap;
    f.run(addr("10.0.0.2:8001"),
          {advert("10.1.0.2:8001", 0.5), advert("10.0.0.5:8001", 1.0), advert("10.0.0.6:8001", 2.0)});
    EXPECT_EQ(f.dialer.dialled(), std::vector{addr("10.0.0.5:8001")});
    EXPECT_TRUE(cap.contains(Level::Info, "P2P PEX connected to discovered peer 10.0.0.5:8001"));
    EXPECT_TRUE(cap.contains(Level::Info, "P2P PEX: Skipping dial to 10.0.0.6:8001 (est RTT: 2.0ms)"));
    // The entry is stored under the advertised address, not the loopback address the socket really
    // reached.
    auto entry = f.state->peer_table->find(addr("10.0.0.5:8001"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->direction, ConnectionType::Outbound);
    EXPECT_EQ(lines_with(cap, "10.1.0.2:8001"), 0u);
}

// Which lists start a task: only the first answer of a handshaken connection, within the cap.
TEST(DiscoveryPex, ListsAreActedOnOnlyWhenAskedFor) {
    asio::io_context io;  // polled by hand: a spawned task shows as a handler
    RecordingDialer dialer;
    DiscoveryConfig config;
    config.dialer = dialer.dialer();
    config.executor = io.get_executor();
    auto d = std::make_shared<Discovery>(std::move(config));
    auto state = p2p_state_new(addr("10.0.0.1:8001"), {}).state;
    std::vector<PeerReceiver> queues;
    const auto peer = addr("10.0.0.2:8001");
    queues.push_back(add_entry(*state->peer_table, peer, ConnectionType::Outbound));
    const std::vector<PeerAdvert> list = {advert("10.0.0.7:8001")};
    // Runs what is ready and returns the number of handlers run. Without the restart, an
    // io_context that has run out of work stays stopped, and the next poll would return 0 even
    // with a task waiting.
    auto spawned = [&] {
        io.restart();
        return io.poll();
    };
    log::Capture cap;

    d->on_peers(*state, peer, list, false);  // before the handshake
    EXPECT_EQ(spawned(), 0u);
    d->on_peers(*state, addr("10.0.0.3:8001"), list, true);  // no connection of ours
    EXPECT_EQ(spawned(), 0u);
    d->on_peers(*state, peer, list, true);  // the answer to our request
    EXPECT_GT(spawned(), 0u);
    EXPECT_EQ(dialer.dialled(), std::vector{addr("10.0.0.7:8001")});
    d->on_peers(*state, peer, list, true);  // a second list on the same connection
    EXPECT_EQ(spawned(), 0u);
    EXPECT_TRUE(cap.contains(Level::Debug, "P2P PEX: ignoring unsolicited peer list from 10.0.0.2:8001"));

    // A new connection under the same address asked again.
    queues.push_back(add_entry(*state->peer_table, peer, ConnectionType::Outbound));
    d->on_peers(*state, peer, list, true);
    EXPECT_GT(spawned(), 0u);
    EXPECT_EQ(dialer.dialled().size(), 2u);

    // At most `kMaxPexTasks` run at once; a list beyond that is dropped.
    for (size_t i = 0; i <= kMaxPexTasks; ++i) {
        const auto from = addr(fmt::format("10.3.0.{}:8001", i + 1));
        queues.push_back(add_entry(*state->peer_table, from, ConnectionType::Inbound));
        d->on_peers(*state, from, list, true);
    }
    // A task counts as running once it is spawned, although none has executed a step yet.
    EXPECT_EQ(d->running_pex_tasks(), kMaxPexTasks);
    EXPECT_TRUE(cap.contains(Level::Debug, "exchanges already running"));
    spawned();
    EXPECT_EQ(d->running_pex_tasks(), 0u);
    EXPECT_EQ(dialer.dialled().size(), 2u + kMaxPexTasks);
}

// Through real connections: the reader hands lists to the hooks.
TEST(DiscoveryPex, OverTheWire) {
    Runtime rt;
    RecordingDialer dialer;
    DiscoveryConfig config;
    config.dialer = dialer.dialer();
    config.executor = rt.ex();
    auto d = std::make_shared<Discovery>(std::move(config));
    P2pOptions options;
    options.identity = test_key(1);
    options.hooks = d->hooks();
    Node node(rt, std::move(options));

    RawPeer raw(node.port());
    ASSERT_TRUE(raw.recv());                     // the node's handshake
    ASSERT_TRUE(raw.recv());                     // its request
    raw.send(Peers{{advert("10.0.0.7:8001")}});  // before our handshake: ignored
    raw.send(make_handshake(test_key(40)));
    raw.send(Peers{{advert("10.0.0.8:8001")}});  // the answer
    raw.send(Peers{{advert("10.0.0.9:8001")}});  // unsolicited
    raw.send(Ping{1, {}, 0});
    // One connection's messages are handled in order, so the pong proves that all three lists were
    // seen. The dial runs in its own task, hence the wait below.
    auto pong = raw.recv();  // every list before the ping has been handled
    ASSERT_TRUE(pong && pong->get<Pong>());
    ASSERT_TRUE(eventually([&] { return d->running_pex_tasks() == 0 && !dialer.dialled().empty(); }));
    EXPECT_EQ(dialer.dialled(), std::vector{addr("10.0.0.8:8001")});

    // Between two nodes: the answer to the first request lists the other node's outbound peers.
    P2pOptions other_options;
    other_options.identity = test_key(2);
    Node other(rt, std::move(other_options));
    auto other_queue = add_entry(*other.state->peer_table, addr("10.0.0.10:8001"), ConnectionType::Outbound,
                                 0, at_distance(4));
    node.dial(other.address());
    ASSERT_TRUE(eventually([&] { return dialer.count(addr("10.0.0.10:8001")) == 1; }));
}

}  // namespace
}  // namespace vorn::p2p
