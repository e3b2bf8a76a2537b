#include "node/poh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/hash.h"
#include "core/log.h"

namespace vorn::node {
namespace {

TEST(PohClock, ChainCountsAndLogsEveryTenTicks) {
    PohState s;
    EXPECT_EQ(s.slot(), 0u);
    log::Capture cap;
    poh_tick(s);
    EXPECT_EQ(core::key_prefix(s.hash), "[66, 68, 7a, ad]");
    for (int i = 1; i < 10; ++i) poh_tick(s);
    poh_tick(s);  // 11
    for (int i = 11; i < 20; ++i) poh_tick(s);
    std::vector<std::string> lines;
    for (const auto& r : cap.records()) lines.push_back(r.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[PoH Clock] Slot Tick - Count: 10, Hash prefix: [f1, 35, 87, bc]");
    EXPECT_EQ(lines[1], "[PoH Clock] Slot Tick - Count: 20, Hash prefix: [98, 21, 18, 82]");
    EXPECT_EQ(s.slot(), 5u);
}

TEST(PohClock, SlotRule) {
    for (uint64_t t : {0u, 3u, 4u, 7u, 400u}) {
        PohState s;
        s.tick_count = t;
        EXPECT_EQ(s.slot(), t / 4);
    }
}

// A taken block's slot moves the count to that slot's first tick, only forward; the hash chain goes
// on from where this process's ticks left it.
TEST(PohClock, AdvancesToASlotsFirstTickNeverBack) {
    PohState s;
    for (int i = 0; i < 6; ++i) poh_tick(s);  // slot 1, tick 6
    const core::Hash hash = s.hash;
    EXPECT_FALSE(poh_advance_to_slot(s, 1));
    EXPECT_FALSE(poh_advance_to_slot(s, 0));
    EXPECT_EQ(s.tick_count, 6u);
    EXPECT_TRUE(poh_advance_to_slot(s, 9));
    EXPECT_EQ(s.tick_count, 36u);
    EXPECT_EQ(s.slot(), 9u);
    EXPECT_EQ(s.hash, hash);
    EXPECT_FALSE(poh_advance_to_slot(s, 9));
    poh_tick(s);
    EXPECT_EQ(s.tick_count, 37u);
    EXPECT_EQ(s.hash, core::sha256(hash));
}

TEST(PohClock, TaskTicksOnTheTimer) {
    boost::asio::io_context io;
    auto poh = std::make_shared<RwLocked<PohState>>();
    boost::asio::co_spawn(io, poh_clock_task(poh, std::chrono::milliseconds(1)), boost::asio::detached);
    while (true) {
        io.run_one();
        auto r = poh->try_read();
        if (r && (*r)->tick_count >= 5) break;
    }
    auto r = poh->try_read();
    ASSERT_TRUE(r);
    PohState expect;
    for (uint64_t i = 0; i < (*r)->tick_count; ++i) expect.hash = core::sha256(expect.hash);
    EXPECT_EQ((*r)->hash, expect.hash);
}

// Ticks fall due at a fixed rate: a clock that could not run for ten intervals makes the ten ticks
// as soon as it runs again, instead of falling behind the time.
TEST(PohClock, OverdueTicksAreMadeAtOnce) {
    boost::asio::io_context io;
    auto poh = std::make_shared<RwLocked<PohState>>();
    boost::asio::co_spawn(io, poh_clock_task(poh, std::chrono::milliseconds(10)), boost::asio::detached);
    io.run_one();  // the task starts and waits for its first tick
    std::this_thread::sleep_for(std::chrono::milliseconds(105));
    // One wake-up of the timer (a few handlers) makes all ten; a tick per wake-up would make four.
    auto ticks = [&] { return poh->try_read().value()->tick_count; };
    for (int i = 0; i < 4 && ticks() < 10; ++i) io.run_one();
    EXPECT_GE(ticks(), 10u);
}

}  // namespace
}  // namespace vorn::node
