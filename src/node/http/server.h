#pragma once
// The node's HTTP/1.1 server: one TCP listener serving a `Router` on the caller's Asio executor.
// Each connection runs as a coroutine of its own and carries requests one after the other
// (keep-alive). The framework answers on its own, before or instead of a handler:
//   404 (empty body) when no route matches the path; 405 (empty body, header Allow) when the path
//   matches but the method does not; 400 "Invalid URL: Invalid UTF-8 in `{}`" for a path parameter
//   whose decoded bytes are not UTF-8; for routes with a JSON body, 415 when the Content-Type is
//   not a JSON media type (before any body byte is read), 413 when the body is longer than the
//   body limit (as soon as that is known), 400 "Failed to buffer the request body: {}" when the
//   body cannot be read.
//
// Hardening on top of that (every value in `ServerOptions`): a bound on the size of the request
// head, deadlines for receiving a head (also the idle time of a kept-alive connection), for
// receiving a body and for sending an answer, and a cap on open connections. At the cap a new
// connection is admitted by closing the connection that has waited on its client longest: idle
// (since its accept or its last answer), with a request head or body still incomplete, or slow to
// take its answer. A connection whose request is in its handler is never closed for room; when
// every connection is, the new one is closed at once without an answer. So slow or idle clients
// cannot shut out others.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "node/http/router.h"

namespace vorn::node::http {

struct ServerOptions {
    size_t body_limit = 2 * 1024 * 1024;               // bytes of a request body (2 MiB)
    size_t header_limit = 16 * 1024;                   // bytes of request line and header fields
    std::chrono::milliseconds header_timeout{10'000};  // a whole request head, and keep-alive idling
    std::chrono::milliseconds body_timeout{60'000};    // a whole request body
    std::chrono::milliseconds write_timeout{60'000};   // a whole response
    size_t max_connections = 1024;                     // connections served at once (beyond: 503)
};

// "127.0.0.1:8002" or "[::1]:8002".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Binds and listens on `ep`, then logs "RPC server listening on HTTP http://{}" with `ep` as
    // configured. On failure returns the system's text of the bind error.
    static Result<std::shared_ptr<Server>> listen(boost::asio::any_io_executor ex,
                                                  const boost::asio::ip::tcp::endpoint& ep, Router router,
                                                  ServerOptions options = {});

    // The address the listener is bound to (the port the system chose when `ep` had port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // The accept loop; runs until `stop`.
    boost::asio::awaitable<void> run();
    // Starts `run` as a detached coroutine.
    void start();
    // Closes the listener; connections already open run on until they end.
    void stop();
    size_t open_connections() const { return open_.load(); }

    struct Impl;
    struct Connection;
    ~Server();

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

    std::unique_ptr<Impl> impl_;
    std::atomic<size_t> open_{0};
    // "503 Server busy" answers on their way to connections refused at the cap.
    std::shared_ptr<std::atomic<int>> busy_answers_ = std::make_shared<std::atomic<int>>(0);
};

// The server task of the start sequence: listen, then serve for the life of the process. Returns
// only when the bind fails, with the error text.
boost::asio::awaitable<Status> rpc_server_task(boost::asio::ip::tcp::endpoint ep, Router router,
                                               ServerOptions options = {});

}  // namespace vorn::node::http
