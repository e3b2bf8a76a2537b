#include "p2p/queue.h"

#include <gtest/gtest.h>

#include <string>

#include "p2p/runtime.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using Q = QueuePair<std::string>;

Q string_queue(size_t cap, size_t budget = 1 << 20) {
    return make_queue<std::string>(cap, budget, [](const std::string& s) { return s.size(); });
}

TEST(Queue, OrderDrainThenClosed) {
    Runtime rt;
    auto [tx, rx] = string_queue(4);
    auto got = rt.run([](QueueSender<std::string> tx,
                         QueueReceiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
        for (int i = 0; i < 3; ++i) co_await tx.send(std::to_string(i));
        tx.reset();  // the last sender: the queue closes once drained
        std::vector<std::string> out;
        while (auto s = co_await rx.receive()) out.push_back(*s);
        co_return out;
    }(std::move(tx), std::move(rx)));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Queue, FullQueueWaitsInOrderAndGivesUpAfterItsBound) {
    Runtime rt;
    auto [tx, rx] = string_queue(2);
    auto statuses = rt.run([](QueueSender<std::string> tx) -> asio::awaitable<std::vector<SendStatus>> {
        std::vector<SendStatus> s;
        s.push_back(co_await tx.send("a", 0ms));
        s.push_back(co_await tx.send("b", 0ms));
        s.push_back(co_await tx.send("c", 0ms));   // full, no wait allowed
        s.push_back(co_await tx.send("d", 30ms));  // full for the whole bound
        co_return s;
    }(tx));
    EXPECT_EQ(statuses, (std::vector<SendStatus>{SendStatus::Sent, SendStatus::Sent, SendStatus::TimedOut,
                                                 SendStatus::TimedOut}));
    // A waiting sender gets in when the receiver takes one; order is kept.
    auto waiting = asio::co_spawn(rt.io(), tx.send("e"), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    auto first = rt.run(rx.receive());
    EXPECT_EQ(first, std::optional<std::string>("a"));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SendStatus::Sent);
    EXPECT_EQ(rt.run(rx.receive()), std::optional<std::string>("b"));
    EXPECT_EQ(rt.run(rx.receive()), std::optional<std::string>("e"));
    // Nothing more: a bounded receive gives up.
    EXPECT_EQ(rt.run(rx.receive_for(20ms)), std::nullopt);
}

// A receive that does not wait: buffered items in order, room made for a waiting sender, nothing
// from an empty queue whether or not it is closed.
TEST(Queue, TryReceiveTakesOnlyWhatIsBuffered) {
    Runtime rt;
    auto [tx, rx] = string_queue(2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    rt.run(tx.send("a"));
    rt.run(tx.send("b"));
    auto waiting = asio::co_spawn(rt.io(), tx.send("c"), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("a"));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SendStatus::Sent);
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("b"));
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("c"));
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    tx.reset();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_EQ(rt.run(rx.receive()), std::nullopt);  // closed and drained
}

// Items of lower priority fill only their share (places and bytes) and never wait; the rest of the
// queue stays open to ordinary sends. An item that does not fit its share is left with the caller.
TEST(Queue, ASharedSendFillsOnlyItsShare) {
    auto [tx, rx] = string_queue(4, 100);
    std::string item;
    for (const char* s : {"a", "b", "c"}) {
        item = s;
        EXPECT_EQ(tx.try_send_within(item, 3, 60), SendStatus::Sent) << s;
    }
    item = "d";
    EXPECT_EQ(tx.try_send_within(item, 3, 60), SendStatus::TimedOut);
    EXPECT_EQ(item, "d");
    EXPECT_EQ(tx.try_send(item), SendStatus::Sent);
    EXPECT_EQ(rx.size(), 4u);

    auto [btx, brx] = string_queue(4, 100);
    item = std::string(50, 'x');
    EXPECT_EQ(btx.try_send_within(item, 3, 60), SendStatus::Sent);
    item = std::string(11, 'y');  // 61 bytes would pass the share of 60
    EXPECT_EQ(btx.try_send_within(item, 3, 60), SendStatus::TimedOut);
    EXPECT_EQ(btx.try_send(item), SendStatus::Sent);
    brx.close();
    EXPECT_EQ(btx.try_send_within(item, 3, 60), SendStatus::Closed);
}

TEST(Queue, DroppingTheReceiverFailsWaitingAndLaterSends) {
    Runtime rt;
    auto [tx, rx] = string_queue(1);
    EXPECT_EQ(rt.run(tx.send("a")), SendStatus::Sent);
    auto waiting = asio::co_spawn(rt.io(), tx.send("b"), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    rx.close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SendStatus::Closed);
    EXPECT_EQ(rt.run(tx.send("c")), SendStatus::Closed);
    std::string item = "d";
    EXPECT_EQ(tx.try_send(item), SendStatus::Closed);
    EXPECT_EQ(item, "d");  // given back
}

TEST(Queue, ByteBudgetBoundsTheQueueButAdmitsAnOversizedItemAlone) {
    Runtime rt;
    auto [tx, rx] = string_queue(100, 10);
    std::string six(6, 'x'), five(5, 'y'), big(50, 'z');
    EXPECT_EQ(tx.try_send(six), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(five), SendStatus::TimedOut);  // 11 bytes would pass the budget
    EXPECT_EQ(five.size(), 5u);
    EXPECT_EQ(rt.run(rx.receive()), std::optional<std::string>(std::string(6, 'x')));
    EXPECT_EQ(tx.try_send(big), SendStatus::Sent);  // empty queue: admitted whole
    std::string one = "1";
    EXPECT_EQ(tx.try_send(one), SendStatus::TimedOut);
    EXPECT_EQ(rt.run(rx.receive())->size(), 50u);
    EXPECT_EQ(tx.try_send(one), SendStatus::Sent);
}

TEST(Queue, ManyProducersLoseNothing) {
    Runtime rt(4);
    auto [tx, rx] = string_queue(8);
    constexpr int kProducers = 6, kEach = 500;
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            rt.io(),
            [](QueueSender<std::string> tx, int p) -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) co_await tx.send(std::to_string(p) + ":" + std::to_string(i));
            }(tx, p),
            asio::detached);
    }
    tx.reset();
    auto counts = rt.run([](QueueReceiver<std::string> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto s = co_await rx.receive()) {
            auto colon = s->find(':');
            int p = std::stoi(s->substr(0, colon)), i = std::stoi(s->substr(colon + 1));
            if (next[p] != i) co_return std::vector<int>{};  // per-producer order broken
            ++next[p];
        }
        co_return next;
    }(std::move(rx)));
    EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace vorn::p2p
