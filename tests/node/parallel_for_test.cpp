// The join of the slot's parallel speculation: every index runs once, and the caller is resumed
// however quickly the tasks finish, also when the last one ends before the caller has suspended.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "node/slot_execution.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Many joins of near-empty tasks on a multi-threaded runtime: the tasks finish while the caller is
// still on its way to its wait, the moment a lost wake-up needs. A lost one leaves the caller
// suspended for good, so the run never finishes; the bound is only there to end the test then.
TEST(ParallelForAsync, EveryJoinResumesItsCaller) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });

    constexpr size_t kJoins = 20'000;
    constexpr size_t kMaxWidth = 5;
    std::atomic<size_t> joined{0};
    std::atomic<size_t> wrong_counts{0};
    std::vector<std::atomic<int>> hits(kMaxWidth);
    auto run = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = io.get_executor();
            for (size_t j = 0; j < kJoins; ++j) {
                const size_t n = 1 + j % kMaxWidth;
                for (auto& h : hits) h.store(0);
                co_await parallel_for_async(ex, n, [h = hits.data()](size_t i) { h[i].fetch_add(1); });
                for (size_t i = 0; i < kMaxWidth; ++i)
                    if (hits[i].load() != (i < n ? 1 : 0)) wrong_counts.fetch_add(1);
                joined.fetch_add(1);
            }
        },
        asio::use_future);

    const bool finished = run.wait_for(300s) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the caller was never resumed after join " << joined.load() << " of " << kJoins;
    EXPECT_EQ(wrong_counts.load(), 0u);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    if (finished) run.get();
}

}  // namespace
}  // namespace vorn::node
