#include "node/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace vorn::node {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, ReadersShareWritersExcludeAndOrderIsFifo) {
    asio::io_context io;
    RwLocked<std::vector<std::string>> log;
    auto r1 = log.try_read();
    ASSERT_TRUE(r1);
    EXPECT_TRUE(log.try_read().has_value());  // readers share
    EXPECT_FALSE(log.try_write().has_value());

    // A writer queued behind the reader; a later reader must wait behind the writer.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto w = co_await log.write();
            w->push_back("writer");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await log.read();
            EXPECT_EQ(r->size(), 1u);
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(log.try_read().has_value());  // a writer is waiting: no new reader jumps it
    r1.reset();
    io.run();
    auto r = log.try_read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->size(), 1u);
}

// A free lock is taken inside the task's own step: the task runs to its end in the one handler that
// starts it. A held lock, or one with a waiter queued, still makes the task wait for its turn.
TEST(AsyncRwLock, AFreeLockIsTakenWithoutARoundTripThroughTheExecutor) {
    asio::io_context io;
    RwLocked<int> value{0};
    int done = 0;
    auto bump = [&]() -> asio::awaitable<void> {
        {
            auto w = co_await value.write();
            ++*w;
        }
        auto r = co_await value.read();
        if (*r > 0) ++done;
    };
    asio::co_spawn(io, bump(), asio::detached);
    EXPECT_EQ(io.poll_one(), 1u);
    EXPECT_EQ(done, 1);

    auto held = value.try_read();
    ASSERT_TRUE(held);
    asio::co_spawn(io, bump(), asio::detached);
    io.poll();
    EXPECT_EQ(done, 1);  // the writer waits for the reader
    held.reset();
    io.run();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(*value.try_read().value(), 2);
}

TEST(AsyncRwLock, ManyThreadsKeepTheInvariant) {
    asio::io_context io;
    struct Pair {
        uint64_t a = 0, b = 0;
    };
    RwLocked<Pair> p;
    std::atomic<int> bad{0};
    constexpr int kTasks = 64, kIters = 200;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            io,
            [&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < kIters; ++i) {
                    if ((t + i) % 4 == 0) {
                        auto w = co_await p.write();
                        ++w->a;
                        ++w->b;
                    } else {
                        auto r = co_await p.read();
                        if (r->a != r->b) ++bad;
                    }
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    auto r = p.try_read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->a, uint64_t{kTasks * kIters / 4});
}

}  // namespace
}  // namespace vorn::node
