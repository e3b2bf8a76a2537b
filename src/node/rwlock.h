#pragma once
// An asynchronous, fair read/write lock on Asio, and `RwLocked<T>`, a value behind such a lock.
//
// Waiting never blocks a worker thread: a task that cannot take the lock suspends and is resumed
// through its own executor when the lock is granted. Grants are first-in first-out: a reader that
// arrives while a writer waits queues behind that writer, so writers are never starved, and a run of
// readers at the head of the queue is granted together. The internal mutex is held only for a few
// lines; no handler runs under it.
//
// A lock that is free, with nobody queued, is taken at once by `RwLocked`'s `read` and `write`: the
// task goes on without a round trip through its executor (under load most takes are of this kind,
// and each round trip wakes a worker thread). Only a task that has to wait is queued and resumed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::node {

class AsyncRwLock {
  public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    template <class Token>
    auto async_lock_shared(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) { enqueue(false, wrap(std::move(handler))); }, token);
    }
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) { enqueue(true, wrap(std::move(handler))); }, token);
    }
    // Non-waiting attempts, for code that must not suspend.
    bool try_lock_shared();
    bool try_lock();

    void unlock_shared();
    void unlock();

  private:
    // A waiting task: resumed by posting `resume` to its own executor.
    struct Handler {
        boost::asio::any_io_executor executor;
        std::move_only_function<void()> resume;
    };
    struct Waiter {
        bool writer;
        Handler handler;
    };
    template <class H>
    static Handler wrap(H handler) {
        auto ex = boost::asio::get_associated_executor(handler);
        return Handler{boost::asio::any_io_executor(ex),
                       [h = std::move(handler)]() mutable { std::move(h)(); }};
    }
    void enqueue(bool writer, Handler handler);
    // Collects the waiters that may run now; called with mu_ held.
    std::vector<Handler> grant_locked();
    static void resume(std::vector<Handler> ready);

    std::mutex mu_;
    size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

template <class T>
class RwLocked;

template <class T, bool Exclusive>
class LockGuard {
  public:
    LockGuard(LockGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    LockGuard& operator=(LockGuard&&) = delete;
    ~LockGuard() { release(); }
    void release() {
        if (!owner_) return;
        if constexpr (Exclusive)
            owner_->lock_.unlock();
        else
            owner_->lock_.unlock_shared();
        owner_ = nullptr;
    }
    using Ref = std::conditional_t<Exclusive, T&, const T&>;
    Ref operator*() const { return owner_->value_; }
    auto* operator->() const { return &owner_->value_; }

  private:
    friend class RwLocked<T>;
    explicit LockGuard(RwLocked<T>* owner) : owner_(owner) {}
    RwLocked<T>* owner_;
};

template <class T>
class RwLocked {
  public:
    template <class... A>
    explicit RwLocked(A&&... args) : value_(std::forward<A>(args)...) {}

    using ReadGuard = LockGuard<T, false>;
    using WriteGuard = LockGuard<T, true>;

    boost::asio::awaitable<ReadGuard> read() {
        if (!lock_.try_lock_shared()) co_await lock_.async_lock_shared(boost::asio::use_awaitable);
        co_return ReadGuard(this);
    }
    boost::asio::awaitable<WriteGuard> write() {
        if (!lock_.try_lock()) co_await lock_.async_lock(boost::asio::use_awaitable);
        co_return WriteGuard(this);
    }
    std::optional<ReadGuard> try_read() {
        if (!lock_.try_lock_shared()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        if (!lock_.try_lock()) return std::nullopt;
        return WriteGuard(this);
    }

  private:
    friend class LockGuard<T, false>;
    friend class LockGuard<T, true>;
    AsyncRwLock lock_;
    T value_;
};

}  // namespace vorn::node
