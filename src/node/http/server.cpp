#include "node/http/server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "node/http/json_body.h"
#include "p2p/error_text.h"

namespace vorn::node::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Request to_request(const bhttp::request<bhttp::empty_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    std::string_view target = req.target();
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : req) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    return r;
}

bool is_silent_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

// The answer to a connection that finds every place taken by a request in progress: the client is
// told to come back rather than cut off.
constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Content-Length: 11\r\nConnection: close\r\n\r\nServer busy";
// At most this many such answers are on their way at once; a connection beyond them is closed.
constexpr int kMaxBusyAnswers = 64;
constexpr std::chrono::seconds kBusyAnswerTimeout{1};

asio::awaitable<void> answer_busy(tcp::socket socket, std::shared_ptr<std::atomic<int>> in_flight) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kBusyAnswerTimeout);
    co_await asio::async_write(stream, asio::buffer(kBusyResponse), kTuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
    in_flight->fetch_sub(1);
}

}  // namespace

// One served connection: its stream and whether it waits on its client (since when: from its accept,
// or from the moment its last answer was ready) or is busy with a complete request. Its own
// coroutine changes the state; the accept loop reads it to make room.
struct Server::Connection : std::enable_shared_from_this<Server::Connection> {
    static constexpr int64_t kBusy = std::numeric_limits<int64_t>::max();

    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

    // Waiting on the client from now: idle, or reading a request head.
    void waiting() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        waiting_since.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    // The request is complete: it is handled and answered.
    void busy() { waiting_since.store(kBusy); }

    // Closes the stream on its strand, from any thread; the connection's coroutine then ends.
    void close() {
        asio::post(stream.get_executor(), [self = shared_from_this()] { self->stream.close(); });
    }

    beast::tcp_stream stream;
    std::atomic<int64_t> waiting_since{kBusy};
};

namespace {

// The connections being served. The mutex is held for one insert, removal or scan.
class ConnectionList {
  public:
    void add(const std::shared_ptr<Server::Connection>& c) {
        std::lock_guard lock(mu_);
        conns_.emplace(c.get(), c);
    }
    void remove(const Server::Connection* c) {
        std::lock_guard lock(mu_);
        conns_.erase(c);
    }
    // Closes the connection that has waited on its client longest and forgets it; false when no
    // connection waits on its client.
    bool close_longest_waiting() {
        std::shared_ptr<Server::Connection> oldest;
        {
            std::lock_guard lock(mu_);
            auto pick = conns_.end();
            int64_t since = Server::Connection::kBusy;
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                const int64_t t = it->first->waiting_since.load();
                if (t < since) {
                    since = t;
                    pick = it;
                }
            }
            if (pick == conns_.end()) return false;
            oldest = pick->second.lock();
            conns_.erase(pick);
        }
        if (oldest) oldest->close();
        return true;
    }

  private:
    std::mutex mu_;
    std::unordered_map<const Server::Connection*, std::weak_ptr<Server::Connection>> conns_;
};

// When a connection coroutine ends, however it ends: the open count goes down and the connection
// leaves the list.
struct OpenGuard {
    std::atomic<size_t>& count;
    ConnectionList& list;
    const Server::Connection* connection;
    ~OpenGuard() {
        list.remove(connection);
        count.fetch_sub(1);
    }
};

}  // namespace

struct Server::Impl {
    asio::any_io_executor runtime;  // each connection gets a strand of its own on it
    tcp::acceptor acceptor;
    Router router;
    ServerOptions options;
    ConnectionList connections;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<std::shared_ptr<Server>> Server::listen(asio::any_io_executor ex, const tcp::endpoint& ep,
                                               Router router, ServerOptions options) {
    // The listener and every connection live on strands of the runtime, so that a connection's own
    // operations and its deadline timer never run at once on two threads.
    tcp::acceptor acceptor(asio::make_strand(ex));
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(p2p::error_text(ec));
    log::info(log::target::node, "RPC server listening on HTTP http://{}", endpoint_text(ep));
    auto impl = std::make_unique<Impl>(ex, std::move(acceptor), std::move(router), options);
    return std::shared_ptr<Server>(new Server(std::move(impl)));
}

tcp::endpoint Server::local_endpoint() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec);
}

void Server::start() {
    asio::co_spawn(impl_->acceptor.get_executor(), run(), asio::detached);
}

void Server::stop() {
    auto self = shared_from_this();
    asio::post(impl_->acceptor.get_executor(), [self] {
        boost::system::error_code ec;
        self->impl_->acceptor.close(ec);
    });
}

asio::awaitable<void> Server::run() {
    auto self = shared_from_this();
    while (impl_->acceptor.is_open()) {
        auto [ec, strand_socket] =
            co_await impl_->acceptor.async_accept(asio::make_strand(impl_->runtime), kTuple);
        tcp::socket socket(std::move(strand_socket));
        if (ec == asio::error::operation_aborted || !impl_->acceptor.is_open()) co_return;
        if (ec) {
            if (is_silent_accept_error(ec)) continue;
            log::error(log::target::node, "accept error: {}", p2p::error_text(ec));
            asio::steady_timer pause(impl_->acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(kTuple);
            continue;
        }
        // At the cap, room is made by closing the connection that has waited on its client longest.
        if (open_.load() >= impl_->options.max_connections && !impl_->connections.close_longest_waiting()) {
            if (busy_answers_->fetch_add(1) < kMaxBusyAnswers) {
                auto ex = socket.get_executor();
                asio::co_spawn(ex, answer_busy(std::move(socket), busy_answers_), asio::detached);
            } else {
                busy_answers_->fetch_sub(1);
                boost::system::error_code ignored;
                socket.close(ignored);
            }
            continue;
        }
        open_.fetch_add(1);
        auto ex = socket.get_executor();
        auto connection = std::make_shared<Connection>(std::move(socket));
        connection->waiting();
        impl_->connections.add(connection);
        asio::co_spawn(ex, self->serve(std::move(connection)), asio::detached);
    }
}

namespace {

// Sends the answer; for HEAD the head alone, with the Content-Length of the body it would carry.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& resp, unsigned version,
                                     bool keep_alive, bool head_only, std::chrono::milliseconds timeout) {
    const std::string_view body = resp.body();
    stream.expires_after(timeout);
    if (head_only) {
        bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
        for (const auto& h : resp.headers) res.set(h.name, h.value);
        res.set(bhttp::field::content_length, std::to_string(body.size()));
        res.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr{res};
        sr.split(false);
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
        co_return !ec;
    }
    bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(resp.status), version};
    for (const auto& h : resp.headers) res.set(h.name, h.value);
    res.body() = boost::span<const char>(body.data(), body.size());
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
    co_return !ec;
}

// Ends a connection whose request body was not read: stop sending, then take in (and drop) what
// the client still sends for a short while, so that the answer is not lost to a reset.
asio::awaitable<void> close_after_unread_body(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> sink;
    size_t drained = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (drained < 4 * 1024 * 1024) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        drained += n;
    }
    stream.socket().close(ec);
}

// What one exchange works on.
struct Exchange {
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    const Router& router;
    const ServerOptions& opt;
    Server::Connection& connection;
};

// Reads the body of a JSON route (bounded in size and time) and runs the handler with it.
asio::awaitable<Response> call_with_body(Exchange x, bhttp::request_parser<bhttp::empty_body>& head,
                                         Request req, const Route& route, bool& body_unread) {
    const auto& msg = head.get();
    if (msg.has_content_length() && head.content_length().value_or(0) > x.opt.body_limit)
        co_return Response::text(413, std::string(kBodyBufferPrefix) + "length limit exceeded");
    if (body_unread && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, msg.version()};
        x.stream.expires_after(x.opt.write_timeout);
        co_await bhttp::async_write(x.stream, cont, kTuple);
    }
    bhttp::request_parser<bhttp::string_body> full(std::move(head));
    full.body_limit(x.opt.body_limit);
    x.stream.expires_after(x.opt.body_timeout);
    auto [ec, n] = co_await bhttp::async_read(x.stream, x.buffer, full, kTuple);
    if (ec == bhttp::error::body_limit)
        co_return Response::text(413, std::string(kBodyBufferPrefix) + "length limit exceeded");
    if (ec) co_return Response::text(400, std::string(kBodyBufferPrefix) + ec.message());
    body_unread = false;
    x.connection.busy();
    req.body = std::move(full.get().body());
    co_return co_await route.handler(std::move(req));
}

// The answer to a request whose head has been read: the framework's own, or the handler's.
asio::awaitable<Response> answer(Exchange x, bhttp::request_parser<bhttp::empty_body>& head,
                                 bool& body_unread) {
    Request req = to_request(head.get());
    RouteMatch m = x.router.match(req.method, req.path);
    switch (m.kind) {
        case RouteMatch::NotFound:
            co_return Response::empty(404);
        case RouteMatch::MethodNotAllowed: {
            Response r = Response::empty(405);
            r.headers.push_back({"Allow", m.allow});
            co_return r;
        }
        case RouteMatch::BadParam:
            co_return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + m.bad_param + "`");
        case RouteMatch::Found:
            break;
    }
    req.params = std::move(m.params);
    if (m.route->body == BodyKind::None) co_return co_await m.route->handler(std::move(req));
    if (!is_json_content_type(req.header("Content-Type")))
        co_return Response::text(415, std::string(kUnsupportedMediaTypeText));
    co_return co_await call_with_body(x, head, std::move(req), *m.route, body_unread);
}

}  // namespace

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    OpenGuard guard{open_, impl_->connections, connection.get()};
    const ServerOptions& opt = impl_->options;
    try {
        boost::system::error_code ignored;
        beast::tcp_stream& stream = connection->stream;
        stream.socket().set_option(tcp::no_delay(true), ignored);
        // Unparsed input only: a request head, a chunk header, what a client sends ahead. Bodies
        // go straight into the request, so this bound also stops an endless chunk header line.
        beast::flat_buffer buffer(opt.header_limit + 64 * 1024);
        for (;;) {
            bhttp::request_parser<bhttp::empty_body> head;
            head.header_limit(static_cast<std::uint32_t>(opt.header_limit));
            head.body_limit(boost::none);  // the body limit applies once the route is known
            stream.expires_after(opt.header_timeout);
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, kTuple);
            if (ec) {
                // A client that is gone, idle too long or silent gets no answer; a malformed or
                // oversized head gets a bare status and the connection ends.
                if (ec == bhttp::error::header_limit) {
                    co_await write_response(stream, Response::empty(431), 11, false, false,
                                            opt.write_timeout);
                } else if (ec.category() == boost::system::error_code(bhttp::error::bad_target).category() &&
                           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
                    co_await write_response(stream, Response::empty(400), 11, false, false,
                                            opt.write_timeout);
                }
                break;
            }
            const auto& msg = head.get();
            const unsigned version = msg.version();
            bool keep_alive = msg.keep_alive();
            const bool head_only = msg.method() == bhttp::verb::head;
            bool body_unread = !head.is_done();
            if (!body_unread) connection->busy();

            Response resp =
                co_await answer({stream, buffer, impl_->router, opt, *connection}, head, body_unread);
            if (body_unread) keep_alive = false;
            // Waiting on the client again: to take the answer, then for its next request.
            connection->waiting();
            const bool sent =
                co_await write_response(stream, resp, version, keep_alive, head_only, opt.write_timeout);
            if (!sent) break;
            if (!keep_alive) {
                if (body_unread)
                    co_await close_after_unread_body(stream);
                else
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
        }
    } catch (const std::exception& e) {
        log::error(log::target::node, "HTTP connection ended by an internal error: {}", e.what());
    }
}

asio::awaitable<Status> rpc_server_task(tcp::endpoint ep, Router router, ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto server = Server::listen(ex, ep, std::move(router), options);
    if (!server) co_return std::unexpected(server.error());
    co_await (*server)->run();
    co_return Status{};
}

}  // namespace vorn::node::http
