/*
 * Checks the network coordinates that let a node estimate its round trip to a peer. The first
 * tests feed `vivaldi_update` a local coordinate, a remote one and a measured time, and compare
 * the moved coordinate with values worked out by hand, then with the rules that must hold for any
 * input: a height of at least 0, an error within its bounds, and no change at all on refusal.
 * Later tests cover how the time is measured and how an environment variable adds simulated delay.
 * The `Pong` tests join these parts, running from an injected clock through the hook to the peer
 * entry and the shared local coordinate.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "core/log.h"
#include "p2p/discovery.h"
#include "p2p/discovery_harness.h"
#include "p2p/vivaldi.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using log::Level;

const SocketAddress kVia = SocketAddress::v4({10, 0, 0, 7}, 8001);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default tolerance suits expected values written to four decimals; exact cases pass a tighter
// one.
void expect_near(const VivaldiCoordinate& got, const VivaldiCoordinate& want, double tol = 1e-4) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.h, want.h, tol);
    EXPECT_NEAR(got.error, want.error, tol);
}

// The predicted time is 5 and both errors are 1, so the weight is 1 / (1 + 1) = 0.5 and the force
// 0.25 * 0.5 * (15 - 5) = 1.25. It pushes away from the peer along (-0.6, -0.8), giving (-0.75,
// -1.0), and also raises the height to 1.25. The relative miss is 10 / 15, so the error becomes
// 0.125 * 0.6667 + 0.875 * 1 = 0.9583.
TEST(DiscoveryVivaldi, WorkedExampleAndItsLogLine) {
    log::Capture cap;
    VivaldiCoordinate local;  // the start state (0, 0, 0, 1.0)
    ASSERT_TRUE(vivaldi_update(local, {3, 4, 0, 1.0}, 15, kVia));
    expect_near(local, {-0.75, -1.0, 1.25, 0.9583});
    EXPECT_TRUE(cap.contains(
        Level::Debug,
        "Vivaldi converged: my coords = (-0.75, -1.00, h: 1.25, err: 0.96) via peer 10.0.0.7:8001 "
        "(rtt: 15ms)"));
    // A fractional round trip prints as such.
    VivaldiCoordinate other;
    ASSERT_TRUE(vivaldi_update(other, {3, 4, 0, 1.0}, 30.5, kVia));
    EXPECT_TRUE(cap.contains(Level::Debug, "(rtt: 30.5ms)"));
}

TEST(DiscoveryVivaldi, DistanceIsPlanePlusBothHeights) {
    // The plane gives 5 and the heights 2 + 1, so 8 in either direction. The error term plays no
    // part.
    EXPECT_DOUBLE_EQ(vivaldi_distance({0, 0, 2, 0.3}, {3, 4, 1, 0.9}), 8.0);
    EXPECT_DOUBLE_EQ(vivaldi_distance({3, 4, 1, 0.9}, {0, 0, 2, 0.3}), 8.0);
    EXPECT_DOUBLE_EQ(vivaldi_distance({}, {}), 0.0);
}

TEST(DiscoveryVivaldi, HeightNeverGoesBelowZero) {
    // Measured 1 ms against a prediction of 56 ms: the pull exceeds the height.
    VivaldiCoordinate local{0, 0, 1, 0.5};
    // The weight is 0.5, so the force is 0.125 * (1 - 56) = -6.875. The height would become 1 -
    // 6.875 = -5.875 and is held at 0, while the move along the plane keeps its full length.
    ASSERT_TRUE(vivaldi_update(local, {3, 4, 50, 0.5}, 1, kVia));
    EXPECT_EQ(local.h, 0.0);
    EXPECT_NEAR(local.x, 0.6 * 6.875, 1e-9);  // pulled towards the peer along the plane
}

TEST(DiscoveryVivaldi, ErrorStaysWithinItsBounds) {
    struct Case {
        VivaldiCoordinate local, remote;
        double rtt, error;
    } cases[] = {
        // A perfect prediction with both errors at the floor stays at the floor (0.00875 raised).
        {{0, 0, 0, 0.01}, {3, 4, 0, 0.01}, 5, 0.01},
        // A wild miss with all the weight on us would go above 1.
        {{0, 0, 0, 1.0}, {3, 4, 0, 0.0}, 1, 1.0},
        {{0, 0, 0, 1.0}, {3, 4, 0, 0.0}, 0.001, 1.0},
    };
    // In the second case the remote error of 0 gives a weight of 1. The relative miss is (5 - 1) /
    // 1 = 4, so the new error would be 0.25 * 4 + 0.75 * 1 = 1.75 and is cut to 1. The third would
    // reach about 1250.
    for (const auto& c : cases) {
        VivaldiCoordinate local = c.local;
        ASSERT_TRUE(vivaldi_update(local, c.remote, c.rtt, kVia));
        EXPECT_DOUBLE_EQ(local.error, c.error) << "rtt " << c.rtt;
    }
    // Many updates with arbitrary inputs: the invariants hold after every one.
    VivaldiCoordinate local;
    // Every tenth remote has an error of 0. That still leaves a usable weight, because the local
    // error never falls below its floor. The round trips run from 0.5 to 199.5.
    for (int i = 1; i <= 500; ++i) {
        const VivaldiCoordinate remote{double(i % 17) - 8, double(i % 5) * 3, double(i % 3), (i % 10) / 10.0};
        ASSERT_TRUE(vivaldi_update(local, remote, 0.5 + (i * 37) % 200, kVia));
        ASSERT_GE(local.error, kVivaldiMinError);
        ASSERT_LE(local.error, kVivaldiMaxError);
        ASSERT_GE(local.h, 0.0);
    }
}

// Two equal positions have no direction between them, so one is drawn as an angle. Exactly one
// draw is expected, and none when the positions differ.
TEST(DiscoveryVivaldi, CoincidentCoordinatesMoveInTheDrawnDirection) {
    // Both at the start state: predicted 0, es = 0.25, w = 0.5, force = 0.125 * 20 = 2.5.
    struct Case {
        double angle, x, y;
    } cases[] = {{0.0, 2.5, 0.0}, {std::numbers::pi / 2, 0.0, 2.5}, {std::numbers::pi, -2.5, 0.0}};
    for (const auto& c : cases) {
        VivaldiCoordinate local;
        int draws = 0;
        ASSERT_TRUE(vivaldi_update(local, {}, 20, kVia, [&] {
            ++draws;
            return c.angle;
        }));
        EXPECT_EQ(draws, 1);
        expect_near(local, {c.x, c.y, 2.5, 1.0}, 1e-9);
    }
    // Distinct coordinates never draw.
    VivaldiCoordinate local{1, 0, 0, 1};
    ASSERT_TRUE(vivaldi_update(local, {}, 20, kVia, [] {
        ADD_FAILURE() << "drew a direction";
        return 0.0;
    }));
    // The default source: uniform angles in [0, 2π), moving by exactly the force.
    double lo = 10, hi = -10;
    for (int i = 0; i < 200; ++i) {
        const double t = random_angle();
        ASSERT_GE(t, 0.0);
        ASSERT_LT(t, 2 * std::numbers::pi);
        lo = std::min(lo, t);
        hi = std::max(hi, t);
        VivaldiCoordinate c;
        ASSERT_TRUE(vivaldi_update(c, {}, 20, kVia));
        ASSERT_NEAR(std::hypot(c.x, c.y), 2.5, 1e-9);
    }
    // These limits show that the draws spread over the circle. The chance that 200 uniform angles
    // all miss [0, 1) is about 1e-15, so a failure here is not bad luck.
    EXPECT_LT(lo, 1.0);
    EXPECT_GT(hi, 5.2);
}

TEST(DiscoveryVivaldi, RefusedInputsLeaveTheCoordinateAlone) {
    struct Case {
        const char* name;
        VivaldiCoordinate local, remote;
        double rtt;
    } cases[] = {
        {"rtt 0", {}, {3, 4, 0, 1}, 0.0},
        {"negative rtt", {}, {3, 4, 0, 1}, -5.0},
        {"NaN rtt", {}, {3, 4, 0, 1}, kNaN},
        {"infinite rtt", {}, {3, 4, 0, 1}, kInf},
        {"NaN x", {}, {kNaN, 4, 0, 1}, 15},
        {"infinite y", {}, {3, -kInf, 0, 1}, 15},
        {"NaN height", {}, {3, 4, kNaN, 1}, 15},
        {"negative height", {}, {3, 4, -1, 1}, 15},
        {"NaN error", {}, {3, 4, 0, kNaN}, 15},
        {"infinite error", {}, {3, 4, 0, kInf}, 15},
        {"negative error", {}, {3, 4, 0, -0.5}, 15},
        // Finite inputs whose step would overflow.
        {"overflowing result", {1.7e308, 0, 0, 1}, {-1.7e308, 0, 0, 1}, 15},
        // Both errors 0 give no weight at all.
        {"no weight", {0, 0, 0, 0}, {3, 4, 0, 0}, 15},
    };
    log::Capture cap;
    for (const auto& c : cases) {
        VivaldiCoordinate local = c.local;
        EXPECT_FALSE(vivaldi_update(local, c.remote, c.rtt, kVia)) << c.name;
        // Compares bits, not values: a change from 0.0 to -0.0 would show up here but pass a
        // comparison with ==.
        EXPECT_EQ(std::memcmp(&local, &c.local, sizeof local), 0) << c.name;
    }
    EXPECT_FALSE(cap.contains("Vivaldi converged"));
    // Negative x and y are ordinary positions.
    VivaldiCoordinate local;
    EXPECT_TRUE(vivaldi_update(local, {-3, -4, 0, 1}, 15, kVia));
}

// Hostile peers send any 64-bit patterns: whatever arrives, the local coordinate stays a valid
// position with its error in bounds (or is left as it was).
TEST(DiscoveryVivaldi, ArbitraryBitPatternsNeverBreakTheInvariants) {
    // The fixed seed lets a failing run be repeated.
    std::mt19937_64 gen(20261216);
    auto any_double = [&] {
        const uint64_t bits = gen();
        switch (bits % 4) {
            case 0:
                return std::bit_cast<double>(gen());  // any pattern: NaN, inf, subnormal, huge
            case 1:
                return double(int64_t(gen() % 2001) - 1000);
            case 2:
                // At most 999 * 2^999, so the value is huge but finite and reaches the overflow
                // checks rather than the infinity check.
                return std::ldexp(double(gen() % 1000), int(gen() % 2000) - 1000);
            default:
                return (gen() % 1000) / 1000.0;
        }
    };
    VivaldiCoordinate local;
    size_t applied = 0;
    for (int i = 0; i < 20000; ++i) {
        const VivaldiCoordinate remote{any_double(), any_double(), any_double(), any_double()};
        const VivaldiCoordinate before = local;
        if (vivaldi_update(local, remote, any_double(), kVia, [] { return 1.0; })) {
            ++applied;
        } else {
            ASSERT_EQ(std::memcmp(&local, &before, sizeof local), 0);
        }
        ASSERT_TRUE(coordinate_is_valid(local));
        ASSERT_GE(local.error, kVivaldiMinError);
        ASSERT_LE(local.error, kVivaldiMaxError);
        // A drifted coordinate is reset now and then so small inputs keep being exercised.
        if (i % 97 == 0) local = {};
    }
    // Guards against an empty pass: if nearly every update were refused, the checks in the loop
    // would prove little.
    EXPECT_GT(applied, 1000u);
}

// The arguments are the current time, the echoed time, the two ports and the simulation switch. An
// echo later than now gives 0 instead of wrapping around. Simulation adds 15 ms per step of port
// difference in either direction: 10 + 15 * 2 = 40. The whole-millisecond latency drops the
// fraction and stops at the largest integer, since converting a larger double is undefined.
TEST(DiscoveryVivaldi, RoundTripMeasurement) {
    EXPECT_EQ(measure_rtt(1000, 985, 8001, 8003, false), 15.0);
    EXPECT_EQ(measure_rtt(1000, 1000, 8001, 8003, false), 0.0);  // same millisecond
    EXPECT_EQ(measure_rtt(1000, 5000, 8001, 8003, false), 0.0);  // echo from the future
    EXPECT_EQ(measure_rtt(1000, 1000, 8001, 8003, true), 30.0);
    EXPECT_EQ(measure_rtt(1000, 990, 8003, 8001, true), 40.0);
    EXPECT_EQ(measure_rtt(0, 0, 0, 65535, true), 15.0 * 65535);
    EXPECT_EQ(latency_ms_from_rtt(30.9), 30u);
    EXPECT_EQ(latency_ms_from_rtt(0.0), 0u);
    EXPECT_EQ(latency_ms_from_rtt(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(latency_ms_from_rtt(kInf), std::numeric_limits<uint64_t>::max());
}

TEST(DiscoveryVivaldi, SimulatedLatencyVariable) {
    ::unsetenv(kSimulateLatencyVariable);
    // The environment has to be read on each call, or the changes below would go unseen. Presence
    // is what counts, so even "0" switches the simulation on.
    EXPECT_FALSE(simulate_latency_enabled());
    ::setenv(kSimulateLatencyVariable, "", 1);
    EXPECT_TRUE(simulate_latency_enabled());
    ::setenv(kSimulateLatencyVariable, "0", 1);
    EXPECT_TRUE(simulate_latency_enabled());
    ::setenv(kSimulateLatencyVariable, "\xff\xfe", 1);  // not UTF-8: counts as absent
    EXPECT_FALSE(simulate_latency_enabled());
    ::unsetenv(kSimulateLatencyVariable);
}

// The `Pong` hook, with the wall clock injected.
class DiscoveryPong : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv(kSimulateLatencyVariable);
        DiscoveryConfig config;
        // Reads the member on each call, so moving `now` moves the time the hook sees. The lambda
        // keeps `this`, so the discovery object must not be used after the fixture is gone.
        config.clock.now_ms = [this] { return now.load(); };
        config.angle = [] { return 0.0; };
        discovery = std::make_shared<Discovery>(std::move(config));
        state = p2p_state_new(SocketAddress::v4({127, 0, 0, 1}, 8001), {}).state;
        queue = add_entry(*state->peer_table, peer, ConnectionType::Outbound);
    }
    // Dereferences without a check, so `peer` must still be in the table.
    PeerEntry entry() const { return *state->peer_table->find(peer); }

    // Starts well above zero so that `now - 15` and `now - 40` cannot wrap below it.
    std::atomic<uint64_t> now{1'000'000};
    std::shared_ptr<Discovery> discovery;
    std::shared_ptr<P2pState> state;
    const SocketAddress peer = SocketAddress::v4({127, 0, 0, 1}, 8003);
    PeerReceiver queue;
};

TEST_F(DiscoveryPong, MeasuredRoundTripFeedsEntryAndCoordinate) {
    // The clock minus the echoed time gives 15 ms, the same input as the worked example. The
    // peer's own coordinate is stored in its entry, and the local one moves to the same result.
    discovery->on_pong(*state, peer, Pong{now - 15, {3, 4, 0, 1.0}, 8003});
    EXPECT_EQ(entry().latency_ms->load(), 15u);
    EXPECT_EQ(entry().coord->get(), (VivaldiCoordinate{3, 4, 0, 1.0}));
    expect_near(state->local_coord->get(), {-0.75, -1.0, 1.25, 0.9583});

    // Without an entry the local coordinate still moves.
    const auto before = state->local_coord->get();
    discovery->on_pong(*state, SocketAddress::v4({127, 0, 0, 1}, 9999), Pong{now - 40, {3, 4, 0, 1.0}, 9999});
    EXPECT_NE(state->local_coord->get(), before);
}

TEST_F(DiscoveryPong, ZeroRoundTripAndBadCoordinatesChangeNothing) {
    log::Capture cap;
    const std::vector<Pong> ignored = {
        Pong{now, {3, 4, 0, 1.0}, 8003},          // same millisecond
        Pong{now + 500, {3, 4, 0, 1.0}, 8003},    // from the future
        Pong{now - 15, {kNaN, 4, 0, 1.0}, 8003},  // not a position
        Pong{now - 15, {3, 4, -2, 1.0}, 8003},    // negative height
        Pong{now - 15, {3, 4, 0, -kInf}, 8003},   // negative error
    };
    // The entry and the local coordinate are checked only after all five, so one accepted pong is
    // enough to fail the test.
    for (const auto& p : ignored) discovery->on_pong(*state, peer, p);
    EXPECT_EQ(entry().latency_ms->load(), 0u);
    EXPECT_EQ(entry().coord->get(), VivaldiCoordinate{});
    EXPECT_EQ(state->local_coord->get(), VivaldiCoordinate{});
    EXPECT_FALSE(cap.contains("Vivaldi converged"));
}

TEST_F(DiscoveryPong, SimulatedLatencyMakesASameMillisecondPongCount) {
    ::setenv(kSimulateLatencyVariable, "", 1);
    // The variable is set after `SetUp` built the discovery object, so it must be read when the
    // pong arrives. The measured 0 ms becomes 15 * (8003 - 8001) = 30.
    discovery->on_pong(*state, peer, Pong{now, {3, 4, 0, 1.0}, 8003});
    ::unsetenv(kSimulateLatencyVariable);
    EXPECT_EQ(entry().latency_ms->load(), 30u);
    EXPECT_NE(state->local_coord->get(), VivaldiCoordinate{});
}

}  // namespace
}  // namespace vorn::p2p
