#pragma once
// A multi-threaded io_context for tests, and a way to run a coroutine on it with a bounded wait.

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn::p2p::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
  public:
    explicit Runtime(int threads = 3) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs `a` to completion on the runtime; fails the test (and returns a default) after `timeout`.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::milliseconds timeout = 10s) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (f.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish within " << timeout.count() << " ms";
            if constexpr (!std::is_void_v<T>)
                return T{};
            else
                return;
        }
        return f.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace vorn::p2p::testing
