#pragma once
// The one asynchronous runtime of the process: a Boost.Asio `io_context` run by a fixed pool of
// worker threads. Every task of the node is spawned onto `io()`; the main thread only blocks on the
// root task (`block_on`). Handlers must not block a worker indefinitely: `shutdown` stops the
// context and joins the workers, abandoning (not awaiting) tasks that are still suspended.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace vorn::node {

// The environment variable that overrides the worker count.
inline constexpr const char* kWorkerThreadsVariable = "VORN_WORKER_THREADS";

// Processors available to this process (its CPU affinity), at least 1.
std::size_t available_processors();

// The worker count for a value of the override variable (null when unset): a positive whole
// number wins; unset means `available_processors()`; zero, anything that is not a decimal number
// and text that is not valid UTF-8 give the message the process stops with.
std::expected<std::size_t, std::string> worker_count(const char* setting);

class Runtime {
  public:
    // Starts `workers` threads; throws std::system_error when a thread cannot be started.
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    std::size_t workers() const { return threads_.size(); }

    // Runs `task` as the root task on the workers and blocks the calling thread until it ends;
    // an exception that escapes the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    // Stops the context and joins the workers. Idempotent.
    void shutdown();

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace vorn::node
