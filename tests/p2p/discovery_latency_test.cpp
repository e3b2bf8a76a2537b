/*
 * Runs two complete nodes on fixed loopback ports with simulated latency switched on, connects one
 * to the other, and checks that pings in both directions yield a delayed round trip and move both
 * coordinates. The simulation is switched on through an environment variable, which must be set
 * before the runtime starts and outlive it. The test skips itself when either port cannot be used.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/discovery.h"
#include "p2p/discovery_harness.h"
#include "p2p/net_harness.h"

namespace vorn::p2p {
namespace {

using namespace testing;

// True when nothing listens on 127.0.0.1:`port` right now.
bool port_is_free(uint16_t port) {
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // With reuse_address, a port left in TIME_WAIT by an earlier run still counts as free. The
    // probe releases the port on return, so another process may take it before the node listens;
    // the test checks listening() for that reason.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// Sets the variable for the lifetime of the object (before any runtime thread starts).
struct ScopedSimulatedLatency {
    // Overwrites a value already set; the destructor removes the variable and does not restore the
    // earlier value.
    ScopedSimulatedLatency() { ::setenv(kSimulateLatencyVariable, "1", 1); }
    ~ScopedSimulatedLatency() { ::unsetenv(kSimulateLatencyVariable); }
};

// A listening node. The discovery hooks go into the options before the state is built from them,
// and the listener then runs detached on the runtime.
struct LocalNode {
    std::shared_ptr<Discovery> discovery = std::make_shared<Discovery>();
    std::shared_ptr<P2pState> state;

    LocalNode(Runtime& rt, uint16_t port) {
        P2pOptions options;
        options.hooks = discovery->hooks();
        state = p2p_state_new(SocketAddress::v4({127, 0, 0, 1}, port), {}, std::move(options)).state;
        asio::co_spawn(rt.io(), p2p_listener_task(*state), asio::detached);
    }
    bool listening() const {
        // listen_port stays 0 until the listener has its port, so a failed bind shows up as a
        // timeout after 2 s.
        return eventually([&] { return state->listen_port->load() != 0; }, std::chrono::seconds(2));
    }
};

TEST(DiscoveryLatency, NeighbouringPortsMeasureTheSimulatedDistance) {
    if (!port_is_free(8001) || !port_is_free(8003)) GTEST_SKIP() << "ports 8001 and 8003 are not both free";
    // Declared outside the inner block so that the runtime is destroyed before the variable is
    // unset.
    ScopedSimulatedLatency simulate;
    {
        Runtime rt;
        LocalNode a(rt, 8001), b(rt, 8003);
        if (!a.listening() || !b.listening()) GTEST_SKIP() << "could not listen on ports 8001 and 8003";

        // Dials by hand and hands the connected socket to node a as an outbound peer, so no dialer
        // is involved.
        tcp::socket s(rt.io());
        s.connect(to_endpoint(b.state->local_addr));
        spawn_peer_connection(std::move(s), b.state->local_addr, ConnectionType::Outbound, *a.state);
        ASSERT_TRUE(eventually([&] { return b.state->peer_table->size() == 1; }));

        // Each side pings the other; every accepted Pong measures at least 2 × 15 ms.
        rt.run(a.discovery->ping_pass(*a.state));
        rt.run(b.discovery->ping_pass(*b.state));
        auto a_view = a.state->peer_table->find(b.state->local_addr);
        ASSERT_TRUE(a_view);
        ASSERT_TRUE(eventually([&] { return a_view->latency_ms->load() != 0; }));
        EXPECT_GE(a_view->latency_ms->load(), 30u);
        // Node b sees a under the source port of its connection, not 8001, so the single entry is
        // taken from a snapshot instead of being looked up by address.
        auto b_view = b.state->peer_table->snapshot();
        ASSERT_EQ(b_view.size(), 1u);
        ASSERT_TRUE(eventually([&] { return b_view[0].second.latency_ms->load() != 0; }));
        EXPECT_GE(b_view[0].second.latency_ms->load(), 30u);

        // Both coordinates moved apart from the start state.
        EXPECT_GT(vivaldi_distance(a.state->local_coord->get(), VivaldiCoordinate{}), 0.0);
        EXPECT_GT(vivaldi_distance(b.state->local_coord->get(), VivaldiCoordinate{}), 0.0);
    }
}

}  // namespace
}  // namespace vorn::p2p
