/*
 * Checks how the worker count is read from its setting, that a root task resumes on the runtime's
 * threads while the caller blocks for its result, and that shutdown leaves a suspended task
 * unfinished.
 */
#include "node/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>

namespace vorn::node {
namespace {

namespace asio = boost::asio;

// A null value falls back to the processor count, whereas an empty string is an error. A plus sign
// and leading zeros are accepted, a trailing space is not.
TEST(Runtime, WorkerCountSetting) {
    EXPECT_EQ(worker_count(nullptr).value(), available_processors());
    EXPECT_GE(available_processors(), 1u);
    EXPECT_EQ(worker_count("3").value(), 3u);
    EXPECT_EQ(worker_count("+3").value(), 3u);
    EXPECT_EQ(worker_count("007").value(), 7u);
    // Messages are compared whole. The twenty nines exceed the largest 64-bit value,
    // 18446744073709551615, and so give the overflow text.
    struct Case {
        const char* value;
        std::string message;
    } bad[] = {
        {"0", "\"VORN_WORKER_THREADS\" cannot be set to 0"},
        {"-1",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: invalid digit found in string, value: -1"},
        {"2 ",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: invalid digit found in string, value: 2 "},
        {"99999999999999999999",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: number too large to fit in target type, "
         "value: "
         "99999999999999999999"},
        {"",
         "\"VORN_WORKER_THREADS\" must be a whole number, error: cannot parse integer from empty string, "
         "value: "},
        {"\xff", "\"VORN_WORKER_THREADS\" must be valid unicode"},
    };
    for (const auto& c : bad) EXPECT_EQ(worker_count(c.value).error(), c.message) << c.value;
}

TEST(Runtime, RootTaskRunsOnTheWorkers) {
    Runtime rt(3);
    EXPECT_EQ(rt.workers(), 3u);
    const auto main_id = std::this_thread::get_id();
    const auto [value, on_main] = rt.block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
        // The wait suspends the coroutine, so the thread id compared below is that of the thread
        // which resumes it.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::pair{42, std::this_thread::get_id() == main_id};
    }());
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(on_main);
}

TEST(Runtime, ShutdownAbandonsSuspendedTasks) {
    // Declared outside the block so that it outlives the runtime, whose task refers to it.
    std::atomic<bool> finished{false};
    {
        Runtime rt(2);
        asio::co_spawn(
            rt.io(),
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(asio::use_awaitable);
                finished = true;
            },
            asio::detached);
        // This root task returns at once, so nothing here waits for the timer.
        rt.block_on([]() -> asio::awaitable<int> { co_return 0; }());
        rt.shutdown();  // returns without waiting for the hour
    }
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace vorn::node
