/*
 * Grants a read/write lock in queue order. A task that must wait enters through enqueue, and each
 * unlock runs grant_locked again to hand the lock on. State changes under mu_, and the granted
 * handlers are posted after it is released.
 */
#include "node/rwlock.h"

namespace vorn::node {

void AsyncRwLock::enqueue(bool writer, Handler handler) {
    std::vector<Handler> ready;
    {
        std::lock_guard lk(mu_);
        queue_.push_back(Waiter{writer, std::move(handler)});
        ready = grant_locked();
    }
    resume(std::move(ready));
}

std::vector<AsyncRwLock::Handler> AsyncRwLock::grant_locked() {
    std::vector<Handler> ready;
    // The lock is marked as held before the waiter resumes, so no newcomer takes it in between.
    // With reader, reader, writer, reader queued on a free lock, the first two are granted,
    // readers_ becomes 2 and the writer stops the loop.
    while (!queue_.empty() && !writer_) {
        Waiter& w = queue_.front();
        if (w.writer) {
            if (readers_ > 0) break;
            writer_ = true;
        } else {
            ++readers_;
        }
        ready.push_back(std::move(w.handler));
        queue_.pop_front();
    }
    return ready;
}

void AsyncRwLock::resume(std::vector<Handler> ready) {
    // Each waiter resumes on its own executor, never inside the caller's stack frame.
    for (auto& h : ready) boost::asio::post(h.executor, std::move(h.resume));
}

bool AsyncRwLock::try_lock_shared() {
    std::lock_guard lk(mu_);
    if (writer_ || !queue_.empty()) return false;
    ++readers_;
    return true;
}

bool AsyncRwLock::try_lock() {
    std::lock_guard lk(mu_);
    if (writer_ || readers_ > 0 || !queue_.empty()) return false;
    writer_ = true;
    return true;
}

void AsyncRwLock::unlock_shared() {
    std::vector<Handler> ready;
    {
        std::lock_guard lk(mu_);
        --readers_;
        ready = grant_locked();
    }
    resume(std::move(ready));
}

void AsyncRwLock::unlock() {
    std::vector<Handler> ready;
    {
        std::lock_guard lk(mu_);
        writer_ = false;
        ready = grant_locked();
    }
    resume(std::move(ready));
}

}  // namespace vorn::node
