#include "node/poh.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace vorn::node
