#pragma once
// Helpers of the discovery tests: peer entries made by hand (no socket), a dialer that records
// every address and connects only where the test routes it (always a loopback listener), and a
// pause that the test releases pass by pass.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/discovery.h"
#include "p2p/net.h"
#include "p2p/queue.h"
#include "p2p/runtime.h"

namespace vorn::p2p::testing {

inline SocketAddress addr(std::string_view text) {
    auto a = SocketAddress::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddress{});
}

// Adds a socket-less entry; the returned receiver is its outbound queue (drop it to close it).
inline PeerReceiver add_entry(PeerTable& table, const SocketAddress& a, ConnectionType direction,
                              uint64_t latency_ms = 0, VivaldiCoordinate coord = {}) {
    static std::atomic<uint64_t> next_id{1u << 30};
    auto [tx, rx] = make_peer_queue(P2pOptions{});
    PeerEntry e;
    e.sender = std::move(tx);
    e.direction = direction;
    e.latency_ms->store(latency_ms);
    e.coord->set(coord);
    e.link = std::make_shared<PeerLink>(next_id.fetch_add(1), std::function<void()>{});
    table.insert(a, std::move(e));
    return std::move(rx);
}

// A coordinate whose estimate from the origin start coordinate is exactly `ms`.
inline VivaldiCoordinate at_distance(double ms) {
    return {ms, 0.0, 0.0, 0.5};
}

class RecordingDialer {
  public:
    // Where a dial of `to` really connects; nothing refuses it with "test refuses".
    using Route = std::function<std::optional<SocketAddress>(const SocketAddress& to)>;

    explicit RecordingDialer(Route route = {}) : shared_(std::make_shared<Shared>()) {
        shared_->route = std::move(route);
    }

    Dialer dialer() const {
        return
            [shared = shared_](asio::any_io_executor ex, SocketAddress to) { return dial(shared, ex, to); };
    }
    std::vector<SocketAddress> dialled() const {
        std::lock_guard lock(shared_->mu);
        return shared_->dialled;
    }
    size_t count(const SocketAddress& a) const {
        auto all = dialled();
        return size_t(std::count(all.begin(), all.end(), a));
    }

  private:
    struct Shared {
        std::mutex mu;
        std::vector<SocketAddress> dialled;
        Route route;
    };
    static asio::awaitable<DialResult> dial(std::shared_ptr<Shared> shared, asio::any_io_executor ex,
                                            SocketAddress to) {
        {
            std::lock_guard lock(shared->mu);
            shared->dialled.push_back(to);
        }
        std::optional<SocketAddress> target;
        if (shared->route) target = shared->route(to);
        if (!target) co_return std::unexpected(std::string("test refuses"));
        co_return co_await tcp_dial(ex, *target);
    }
    std::shared_ptr<Shared> shared_;
};

// A pause per loop that returns only when the test releases it; records what was asked for.
class SteppedSleep {
  public:
    SteppedSleep() : shared_(std::make_shared<Shared>()) {
        auto [tx, rx] = make_queue<bool>(64, 1 << 20, [](const bool&) { return size_t(1); });
        shared_->tx = std::move(tx);
        shared_->rx = std::move(rx);
    }
    std::function<asio::awaitable<bool>(std::chrono::milliseconds)> sleep() const {
        return [shared = shared_](std::chrono::milliseconds d) { return wait(shared, d); };
    }
    // Lets the waiting loop run one pass (true) or end (false).
    void release(Runtime& rt, bool go_on = true) {
        auto tx = shared_->tx;
        rt.run(send(tx, go_on));
    }
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(shared_->mu);
        return shared_->asked;
    }
    size_t waiting() const { return shared_->waiting.load(); }

  private:
    struct Shared {
        std::mutex mu;
        std::vector<std::chrono::milliseconds> asked;
        std::atomic<size_t> waiting{0};
        QueueSender<bool> tx;
        QueueReceiver<bool> rx;
    };
    static asio::awaitable<void> send(QueueSender<bool> tx, bool value) { co_await tx.send(value); }
    static asio::awaitable<bool> wait(std::shared_ptr<Shared> shared, std::chrono::milliseconds d) {
        {
            std::lock_guard lock(shared->mu);
            shared->asked.push_back(d);
        }
        shared->waiting.fetch_add(1);
        auto v = co_await shared->rx.receive();
        shared->waiting.fetch_sub(1);
        co_return v.value_or(false);
    }
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorn::p2p::testing
