#pragma once
// A bounded multi-producer queue with awaitable send and receive, limited both by item count and
// by a byte budget.
//
// Meaning (the queues of this system):
//  - Items are received in the order they were sent. A sender that finds no room waits (with an
//    optional bound) in FIFO order behind earlier waiting senders; a new sender never overtakes one
//    that is waiting.
//  - The queue closes for the receiver when the last `QueueSender` is gone, but only after every item
//    sent before that has been received (drain, then closed).
//  - When the `QueueReceiver` is gone, buffered items are dropped and every send, waiting or new,
//    fails at once.
//  - An item larger than the whole byte budget is admitted only into an empty queue, so it can
//    never wait for ever.
//
// Locking: one std::mutex per queue, held for a few lines and never across a wait; wake-ups are
// delivered after it is released.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::p2p {

namespace asio = boost::asio;

enum class SendStatus { Sent, Closed, TimedOut };

using QueueClock = std::chrono::steady_clock;
inline constexpr QueueClock::duration kWaitForever = QueueClock::duration::max();

namespace detail {

// A thread-safe wake-up for one waiting coroutine: `notify` from any thread; a notification that
// comes before the wait is kept. Built on a steady_timer (every access under the event's mutex),
// so pending waits belong to the io_context and are destroyed with it.
class Event : public std::enable_shared_from_this<Event> {
  public:
    explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}

    void notify() {
        std::lock_guard lock(mu_);
        if (waiting_) {
            waiting_ = false;
            timer_.cancel();
        } else {
            signaled_ = true;
        }
    }

    // Completes when notified (or notified since the last wait) or at `deadline`; callers recheck
    // their condition after every wake.
    asio::awaitable<void> wait(QueueClock::time_point deadline) {
        auto self = shared_from_this();  // alive for the whole wait
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, deadline](auto handler) {
                auto ex = asio::get_associated_executor(handler, timer_.get_executor());
                std::lock_guard lock(mu_);
                if (signaled_) {
                    signaled_ = false;
                    asio::post(ex, std::move(handler));
                    return;
                }
                waiting_ = true;
                timer_.expires_at(deadline);
                timer_.async_wait(asio::bind_executor(
                    ex, [h = std::move(handler)](boost::system::error_code) mutable { std::move(h)(); }));
            },
            asio::use_awaitable);
        std::lock_guard lock(mu_);
        waiting_ = false;
    }

  private:
    std::mutex mu_;
    bool signaled_ = false;
    bool waiting_ = false;
    asio::steady_timer timer_;
};

using Signal = Event;

inline void notify(const std::shared_ptr<Signal>& s) {
    if (s) s->notify();
}

inline QueueClock::time_point deadline_after(QueueClock::duration timeout) {
    if (timeout == kWaitForever) return QueueClock::time_point::max();
    return QueueClock::now() + timeout;
}

template <class T>
struct QueueCore {
    using SizeFn = std::function<size_t(const T&)>;
    enum class WaitState { Pending, Delivered, Refused };
    struct Waiter {
        std::optional<T> item;
        size_t size = 0;
        WaitState state = WaitState::Pending;
        std::shared_ptr<Signal> wake;
    };

    QueueCore(size_t cap, size_t budget, SizeFn fn)
        : capacity(cap), byte_budget(budget), size_of(std::move(fn)) {}

    const size_t capacity;
    const size_t byte_budget;
    const SizeFn size_of;

    std::atomic<size_t> senders{0};
    std::mutex mu;
    std::deque<std::pair<T, size_t>> items;
    size_t bytes = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;
    std::shared_ptr<Signal> receiver_signal;
    std::deque<std::shared_ptr<Waiter>> waiters;

    bool fits(size_t size) const {
        return items.size() < capacity && (items.empty() || bytes + size <= byte_budget);
    }
    void push(T&& item, size_t size) {
        items.emplace_back(std::move(item), size);
        bytes += size;
    }
    // With `mu` held: the receiver's signal if it is waiting (to be notified after unlocking).
    std::shared_ptr<Signal> take_receiver_wake() {
        if (!receiver_waiting) return nullptr;
        receiver_waiting = false;
        return receiver_signal;
    }
    // With `mu` held, after room was made: move waiting senders' items in while they fit.
    void admit_waiters(std::vector<std::shared_ptr<Signal>>& wake) {
        while (!waiters.empty() && fits(waiters.front()->size)) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            push(std::move(*w->item), w->size);
            w->item.reset();
            w->state = WaitState::Delivered;
            wake.push_back(w->wake);
        }
    }
};

}  // namespace detail

template <class T>
class QueueReceiver;

// A sending end. Copies count as separate senders; the queue closes when the last one is gone.
template <class T>
class QueueSender {
  public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    QueueSender(const QueueSender& o) : QueueSender(o.core_) {}
    QueueSender(QueueSender&& o) noexcept : core_(std::move(o.core_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~QueueSender() { reset(); }

    void reset() {
        if (!core_) return;
        auto core = std::move(core_);
        if (core->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::shared_ptr<detail::Signal> wake;
            {
                std::lock_guard lock(core->mu);
                wake = core->take_receiver_wake();
            }
            detail::notify(wake);
        }
    }
    explicit operator bool() const { return core_ != nullptr; }
    // Sends without waiting (TimedOut: no room now). The item is moved from only when it was sent.
    SendStatus try_send(T& item) const {
        if (!core_) return SendStatus::Closed;
        const size_t size = core_->size_of(item);
        std::shared_ptr<detail::Signal> wake;
        {
            std::lock_guard lock(core_->mu);
            if (!core_->receiver_alive) return SendStatus::Closed;
            if (!core_->waiters.empty() || !core_->fits(size)) return SendStatus::TimedOut;
            core_->push(std::move(item), size);
            wake = core_->take_receiver_wake();
        }
        detail::notify(wake);
        return SendStatus::Sent;
    }

    // Sends without waiting, and only while the queue holds fewer than `max_items` items and the
    // item fits into `max_bytes` (an empty queue takes it as `try_send` would): the share of a queue
    // that items of lower priority may fill, leaving the rest for others. TimedOut when it does not
    // fit now.
    SendStatus try_send_within(T& item, size_t max_items, size_t max_bytes) const {
        if (!core_) return SendStatus::Closed;
        const size_t size = core_->size_of(item);
        std::shared_ptr<detail::Signal> wake;
        {
            std::lock_guard lock(core_->mu);
            if (!core_->receiver_alive) return SendStatus::Closed;
            const bool within =
                core_->items.size() < max_items && (core_->items.empty() || core_->bytes + size <= max_bytes);
            if (!core_->waiters.empty() || !within || !core_->fits(size)) return SendStatus::TimedOut;
            core_->push(std::move(item), size);
            wake = core_->take_receiver_wake();
        }
        detail::notify(wake);
        return SendStatus::Sent;
    }

    // Sends, waiting at most `timeout` for room (FIFO behind earlier waiting senders). Fails at once
    // when the receiver is gone; the item is dropped on any failure.
    asio::awaitable<SendStatus> send(T item, QueueClock::duration timeout = kWaitForever) const {
        auto core = core_;
        if (!core) co_return SendStatus::Closed;
        const size_t size = core->size_of(item);
        auto status = try_push(*core, item, size);
        if (status != SendStatus::TimedOut || timeout <= QueueClock::duration::zero()) co_return status;
        co_return co_await wait_for_room(std::move(core), std::move(item), size, timeout);
    }

  private:
    using Core = detail::QueueCore<T>;

    static SendStatus try_push(Core& core, T& item, size_t size) {
        std::shared_ptr<detail::Signal> wake;
        {
            std::lock_guard lock(core.mu);
            if (!core.receiver_alive) return SendStatus::Closed;
            if (!core.waiters.empty() || !core.fits(size)) return SendStatus::TimedOut;
            core.push(std::move(item), size);
            wake = core.take_receiver_wake();
        }
        detail::notify(wake);
        return SendStatus::Sent;
    }

    static asio::awaitable<SendStatus> wait_for_room(std::shared_ptr<Core> core, T item, size_t size,
                                                     QueueClock::duration timeout) {
        auto w = std::make_shared<typename Core::Waiter>();
        w->size = size;
        w->wake = std::make_shared<detail::Signal>(co_await asio::this_coro::executor);
        const bool forever = timeout == kWaitForever;
        const auto deadline = forever ? QueueClock::time_point::max() : QueueClock::now() + timeout;
        {
            std::shared_ptr<detail::Signal> wake;
            bool pushed = false;
            {
                std::lock_guard lock(core->mu);
                if (!core->receiver_alive) co_return SendStatus::Closed;
                if (core->waiters.empty() && core->fits(size)) {
                    core->push(std::move(item), size);
                    wake = core->take_receiver_wake();
                    pushed = true;
                } else {
                    w->item.emplace(std::move(item));
                    core->waiters.push_back(w);
                }
            }
            if (pushed) {
                detail::notify(wake);
                co_return SendStatus::Sent;
            }
        }
        for (;;) {
            co_await w->wake->wait(deadline);
            std::lock_guard lock(core->mu);
            switch (w->state) {
                case Core::WaitState::Delivered:
                    co_return SendStatus::Sent;
                case Core::WaitState::Refused:
                    co_return SendStatus::Closed;
                case Core::WaitState::Pending:
                    if (!forever && QueueClock::now() >= deadline) {
                        std::erase(core->waiters, w);
                        co_return SendStatus::TimedOut;
                    }
                    break;  // woken early: wait again
            }
        }
    }

    template <class U>
    friend class QueueReceiver;
    std::shared_ptr<detail::QueueCore<T>> core_;
};

// The receiving end; one owner. Dropping it closes the queue for every sender.
template <class T>
class QueueReceiver {
  public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // Drops what is buffered and fails every waiting and later send.
    void close() {
        if (!core_) return;
        auto core = std::move(core_);
        std::vector<std::shared_ptr<detail::Signal>> wake;
        std::deque<std::pair<T, size_t>> dropped;
        {
            std::lock_guard lock(core->mu);
            core->receiver_alive = false;
            dropped.swap(core->items);
            core->bytes = 0;
            for (auto& w : core->waiters) {
                w->state = detail::QueueCore<T>::WaitState::Refused;
                wake.push_back(w->wake);
            }
            core->waiters.clear();
        }
        for (auto& s : wake) detail::notify(s);
    }

    // The next item, or nothing once every sender is gone and the queue is drained.
    asio::awaitable<std::optional<T>> receive() { return receive_for(kWaitForever, true); }

    // As `receive`, but gives up after `timeout` (nothing then too).
    asio::awaitable<std::optional<T>> receive_for(QueueClock::duration timeout, bool forever = false) {
        auto core = core_;
        if (!core) co_return std::nullopt;
        const auto deadline = forever ? QueueClock::time_point::max() : QueueClock::now() + timeout;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<detail::Signal> signal;
            {
                std::vector<std::shared_ptr<detail::Signal>> wake;
                std::optional<T> out;
                {
                    std::lock_guard lock(core->mu);
                    if (!core->items.empty()) {
                        auto& [item, size] = core->items.front();
                        out.emplace(std::move(item));
                        core->bytes -= size;
                        core->items.pop_front();
                        core->admit_waiters(wake);
                    } else if (core->senders.load(std::memory_order_acquire) == 0 && core->waiters.empty()) {
                        co_return std::nullopt;
                    } else {
                        if (!core->receiver_signal)
                            core->receiver_signal = std::make_shared<detail::Signal>(ex);
                        core->receiver_waiting = true;
                        signal = core->receiver_signal;
                    }
                }
                for (auto& s : wake) detail::notify(s);
                if (out) co_return out;
            }
            if (!forever && QueueClock::now() >= deadline) co_return std::nullopt;
            co_await signal->wait(deadline);
        }
    }

    // The next item if one is buffered now, without waiting (nothing when the queue is empty,
    // closed or not).
    std::optional<T> try_receive() {
        if (!core_) return std::nullopt;
        std::vector<std::shared_ptr<detail::Signal>> wake;
        std::optional<T> out;
        {
            std::lock_guard lock(core_->mu);
            if (core_->items.empty()) return std::nullopt;
            auto& [item, size] = core_->items.front();
            out.emplace(std::move(item));
            core_->bytes -= size;
            core_->items.pop_front();
            core_->admit_waiters(wake);
        }
        for (auto& s : wake) detail::notify(s);
        return out;
    }

    // Items buffered now (for tests and views).
    size_t size() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mu);
        return core_->items.size();
    }
    explicit operator bool() const { return core_ != nullptr; }

  private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
struct QueuePair {
    QueueSender<T> sender;
    QueueReceiver<T> receiver;
};

// A queue of `capacity` items and `byte_budget` bytes as measured by `size_of`.
template <class T>
QueuePair<T> make_queue(size_t capacity, size_t byte_budget, std::function<size_t(const T&)> size_of) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity, byte_budget, std::move(size_of));
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace vorn::p2p
