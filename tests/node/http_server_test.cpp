// The HTTP server against real loopback connections: a raw socket client (every wait bounded by
// socket time-outs) talks to a server on an ephemeral port that serves a test route table.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_http.h"
#include "core/log.h"
#include "node/http/json_body.h"
#include "node/http/router.h"
#include "node/http/server.h"

namespace vorn::node::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_client::Client;
using test_client::get;
using test_client::post;

constexpr std::string_view kPage = "<!doctype html><title>t</title>";

std::string chunked(std::string_view target, std::string_view body, size_t chunk) {
    std::string req =
        "POST " + std::string(target) +
        " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += chunk) {
        auto part = body.substr(i, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        req += size;
        req += part;
        req += "\r\n";
    }
    return req + "0\r\n\r\n";
}

// A valid transaction body of exactly `size` bytes (padded with spaces inside the object).
std::string transaction_of_size(size_t size) {
    std::string body = R"({"signatures":[],"account_keys":[],"instructions":[],"nonce":42)";
    body.append(size - body.size() - 1, ' ');
    return body + "}";
}

// A handler that holds its connection busy until the test lets it go: `held` counts the handlers
// inside, `release` ends them.
std::atomic<int> held{0};
std::atomic<bool> release{false};

// Polls `done` every 5 ms for at most `bound`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Router test_router() {
    Router r;
    r.get("/hold", [](Request) -> asio::awaitable<Response> {
        held.fetch_add(1);
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release.load()) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        held.fetch_sub(1);
        co_return Response::text(200, "held");
    });
    r.get("/health",
          Router::sync([](const Request&) { return Response::json(200, R"({"slot":7,"status":"OK"})"); }));
    r.get("/accounts/:pubkey", Router::sync([](const Request& req) {
              return Response::text(200, "key=" + std::string(req.param("pubkey")));
          }));
    r.post_json("/transaction",
                json_handler<core::Transaction>(
                    decode_transaction_json, [](core::Transaction tx) -> asio::awaitable<Response> {
                        co_return Response::text(200, "nonce=" + std::to_string(tx.nonce));
                    }));
    r.post_json("/signals",
                json_handler<core::StrategySignal>(decode_strategy_signal_json,
                                                   [](core::StrategySignal s) -> asio::awaitable<Response> {
                                                       co_return Response::text(200, "id=" + s.id);
                                                   }));
    r.get("/explorer",
          Router::sync([](const Request&) { return Response::constant(200, kContentTypeHtml, kPage); }));
    return r;
}

class HttpServer : public ::testing::Test {
  protected:
    void start(ServerOptions options = {}) {
        auto s = Server::listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, test_router(),
                                options);
        ASSERT_TRUE(s) << s.error().message;
        server_ = *s;
        port_ = server_->local_endpoint().port();
        server_->start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<Server> server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServer, RoutesAndFrameworkAnswersOnOneKeptAliveConnection) {
    start();
    Client c(port_);
    ASSERT_TRUE(c.connected());
    struct Step {
        std::string request;
        bool head;
        unsigned status;
        std::string body;
        std::string allow;         // expected Allow header, empty: none
        std::string content_type;  // expected Content-Type, empty: none
    } steps[] = {
        {get("GET", "/health"), false, 200, R"({"slot":7,"status":"OK"})", "", "application/json"},
        {get("GET", "/health?x=1"), false, 200, R"({"slot":7,"status":"OK"})", "", "application/json"},
        {get("GET", "/health/"), false, 404, "", "", ""},
        {get("GET", "/Health"), false, 404, "", "", ""},
        {get("GET", "/"), false, 404, "", "", ""},
        {get("POST", "/health"), false, 405, "", "GET,HEAD", ""},
        {get("GET", "/signals"), false, 405, "", "POST", ""},
        {get("GET", "/transaction"), false, 405, "", "POST", ""},
        {get("HEAD", "/transaction"), true, 405, "", "POST", ""},
        {get("DELETE", "/explorer"), false, 405, "", "GET,HEAD", ""},
        {get("GET", "/accounts/"), false, 404, "", "", ""},
        {get("GET", "/accounts/a/b"), false, 404, "", "", ""},
        {get("GET", "/accounts/%41b%2Fc%zz"), false, 200, "key=Ab/c%zz", "", "text/plain; charset=utf-8"},
        {get("GET", "/accounts/%FF"), false, 400, "Invalid URL: Invalid UTF-8 in `pubkey`", "",
         "text/plain; charset=utf-8"},
        {get("GET", "/accounts/%C3%A9"), false, 200, "key=\xc3\xa9", "", "text/plain; charset=utf-8"},
        {get("GET", "/explorer"), false, 200, std::string(kPage), "", "text/html; charset=utf-8"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.request);
        ASSERT_TRUE(c.send(s.request));
        auto r = c.read(s.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, s.status);
        EXPECT_EQ(r->body, s.body);
        EXPECT_EQ(r->headers["content-length"], std::to_string(s.body.size()));
        EXPECT_EQ(r->has("allow") ? r->headers["allow"] : "", s.allow);
        EXPECT_EQ(r->has("content-type") ? r->headers["content-type"] : "", s.content_type);
    }
    // HEAD: the GET answer's status and headers, Content-Length of the page, and no body (the
    // next answer on the connection follows directly).
    ASSERT_TRUE(c.send(get("HEAD", "/explorer") + get("GET", "/health")));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(head->headers["content-length"], std::to_string(kPage.size()));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"slot":7,"status":"OK"})");
}

TEST_F(HttpServer, JsonBodiesReachTheHandlerOrAreRefused) {
    start();
    Client c(port_);
    const struct {
        std::string request;
        unsigned status;
        std::string body;
    } cases[] = {
        {post("/transaction", "application/json", "[[],[],[],5]"), 200, "nonce=5"},
        {post("/transaction", "application/json; charset=utf-8", "[[],[],[],6]"), 200, "nonce=6"},
        {post("/transaction", "APPLICATION/JSON", "[[],[],[],7]"), 200, "nonce=7"},
        {post("/transaction", "application/vnd.vorn+json", "[[],[],[],8]"), 200, "nonce=8"},
        {post("/transaction", "application/json", ""), 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {post("/transaction", "application/json", "[[],[],[]]"), 422,
         "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
         "Transaction "
         "with 6 elements at line 1 column 10"},
        {post("/signals", "application/json", R"({"id":"s"})"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `strategy_id` at line 1 "
         "column 10"},
        {post("/transaction", "text/plain", ""), 415,
         "Expected request with `Content-Type: application/json`"},
        {post("/transaction", "", ""), 415, "Expected request with `Content-Type: application/json`"},
        {chunked("/transaction", "[[],[],[],9]", 3), 200, "nonce=9"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        if (k.status != 200) {
            EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
        }
    }
}

TEST_F(HttpServer, UnsupportedMediaTypeIsAnsweredBeforeTheBody) {
    start();
    // The body is announced but never sent: the answer must not wait for it.
    for (const char* type : {"Content-Type: text/plain\r\n", ""}) {
        Client c(port_);
        ASSERT_TRUE(c.send(std::string("POST /transaction HTTP/1.1\r\nHost: t\r\n") + type +
                           "Content-Length: 100\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 415u);
        EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
        EXPECT_TRUE(c.closed_by_peer());  // the unread body ends the connection
    }
}

TEST_F(HttpServer, BodyLimitIsTwoMebibytes) {
    start();
    // Bodies of 2 MiB: the client waits as long as a sanitizer build on a loaded machine may take.
    constexpr auto kLarge = 30s;
    const std::string exact = transaction_of_size(2'097'152);
    const std::string over = transaction_of_size(2'097'153);
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    {
        Client c(port_, kLarge);
        ASSERT_TRUE(c.send(post("/transaction", "application/json", exact)));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "nonce=42");
    }
    {
        Client c(port_, kLarge);
        ASSERT_TRUE(c.send(chunked("/transaction", exact, 65536)));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "nonce=42");
    }
    for (bool use_chunks : {false, true}) {
        SCOPED_TRACE(use_chunks ? "chunked" : "content-length");
        Client c(port_, kLarge);
        const std::string request = use_chunks ? chunked("/transaction", over, 100'000)
                                               : post("/transaction", "application/json", over);
        std::thread sender([&] { c.send(request); });  // may fail once the server has answered
        auto r = c.read();
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413u);
        EXPECT_EQ(r->body, too_large);
        EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    }
}

TEST_F(HttpServer, UnreadableBodyAndExpectContinue) {
    start();
    {
        Client c(port_);
        ASSERT_TRUE(
            c.send("POST /transaction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\nzz\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
        EXPECT_GT(r->body.size(), std::string_view("Failed to buffer the request body: ").size());
    }
    {
        Client c(port_);
        ASSERT_TRUE(
            c.send("POST /transaction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nContent-Length: 12\r\n\r\n"));
        auto interim = c.read(false, false);  // the client waits for the go-ahead
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100u);
        ASSERT_TRUE(c.send("[[],[],[],3]"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->body, "nonce=3");
    }
}

TEST_F(HttpServer, ConnectionEndsWhenTheClientAsksOrSpeaksHttp10) {
    start();
    {
        Client c(port_);
        ASSERT_TRUE(c.send(get("GET", "/health", "Connection: close\r\n")));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Client c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// The fast request is answered while the held handler waits for the test to let it go (the client
// gives up after 5 s): it is not queued behind it.
TEST_F(HttpServer, HandlersOfDifferentConnectionsRunConcurrently) {
    start();
    release = false;
    Client busy(port_), fast(port_);
    ASSERT_TRUE(busy.send(get("GET", "/hold")));
    ASSERT_TRUE(eventually([] { return held.load() == 1; }));
    ASSERT_TRUE(fast.send(get("GET", "/health")));
    auto f = fast.read();
    release = true;
    auto r = busy.read();
    ASSERT_TRUE(f && r);
    EXPECT_EQ(f->status, 200u);
    EXPECT_EQ(r->body, "held");
}

TEST_F(HttpServer, HardeningLimits) {
    ServerOptions o;
    o.header_timeout = 300ms;
    o.body_timeout = 300ms;
    o.max_connections = 2;
    start(o);
    {
        // An oversized head is refused with 431 and the connection ends.
        Client c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431u);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        // A head that never completes is dropped after the head time-out.
        Client c(port_);
        ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    {
        // A body that stops arriving is dropped after the body time-out.
        Client c(port_);
        ASSERT_TRUE(
            c.send("POST /transaction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                   "Content-Length: 10\r\n\r\n[[]"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.read());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    {
        // A chunk header that never ends is cut off, not buffered without bound.
        Client c(port_, 30s);
        c.send(
            "POST /transaction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1;" +
            std::string(200'000, 'a'));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400u);
        EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
    }
    // Wait until the server has let go of the connections above.
    ASSERT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(HttpServer, AtTheCapTheConnectionWaitingLongestMakesRoom) {
    ServerOptions o;
    o.max_connections = 3;
    start(o);
    release = false;
    auto open_is = [&](size_t n) { return eventually([&] { return server_->open_connections() == n; }); };
    auto answers = [](Client& c) {
        if (!c.send(get("GET", "/health"))) return false;
        auto r = c.read();
        return r && r->status == 200u;
    };

    Client idle(port_);  // waiting since it connected
    ASSERT_TRUE(open_is(1));
    Client partial(port_);  // a head that is not complete yet
    ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\nHost"));
    ASSERT_TRUE(open_is(2));
    Client busy(port_);  // a request in its handler: never closed for room
    ASSERT_TRUE(busy.send(get("GET", "/hold")));
    ASSERT_TRUE(eventually([] { return held.load() == 1; }));

    // Each newcomer is answered; the connection that has waited longest goes for it.
    Client first(port_);
    EXPECT_TRUE(answers(first));
    EXPECT_TRUE(idle.closed_by_peer());
    Client second(port_);
    EXPECT_TRUE(answers(second));
    EXPECT_TRUE(partial.closed_by_peer());
    Client third(port_);  // `first` has waited since its answer, longer than `second`
    EXPECT_TRUE(answers(third));
    EXPECT_TRUE(first.closed_by_peer());
    EXPECT_TRUE(second.quiet_now());
    EXPECT_TRUE(busy.quiet_now());

    release = true;
    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
}

// With every place taken by a request in progress, a newcomer is told to come back (503 with
// Retry-After) and its connection ends; the request in progress is answered as usual.
TEST_F(HttpServer, AtTheCapWithEveryRequestInProgressANewcomerGets503) {
    ServerOptions o;
    o.max_connections = 1;
    start(o);
    release = false;
    Client busy(port_);
    ASSERT_TRUE(busy.send(get("GET", "/hold")));
    ASSERT_TRUE(eventually([] { return held.load() == 1; }));
    Client newcomer(port_);
    ASSERT_TRUE(newcomer.send(get("GET", "/health")));
    auto refused = newcomer.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    EXPECT_EQ(refused->body, "Server busy");
    EXPECT_TRUE(newcomer.closed_by_peer());
    release = true;
    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
}

// As many idle connections as a slowloris client keeps open, more than the cap of 1,024: the API
// still answers at once.
TEST_F(HttpServer, HealthAnswersWith1100IdleConnectionsOpen) {
    constexpr size_t kIdle = 1100;
    // This process holds both ends of every connection, plus what the test binary has open.
    constexpr rlim_t kNeeded = 2 * kIdle + 256;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < kNeeded) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kNeeded)
            GTEST_SKIP() << "the descriptor limit (" << lim.rlim_max << ") is below " << kNeeded;
        lim.rlim_cur = kNeeded;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ServerOptions o;
    o.header_timeout = 600s;  // room is made by the cap alone here, not by the time-out
    start(o);
    const size_t cap = o.max_connections;
    std::vector<std::unique_ptr<Client>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Every connection accepted: the oldest beyond the cap were closed for the newer ones.
    auto closed = [&] {
        size_t n = 0;
        for (const auto& c : idle) n += !c->quiet_now();
        return n;
    };
    ASSERT_TRUE(eventually([&] { return closed() == kIdle - cap && server_->open_connections() == cap; }))
        << closed() << " closed, " << server_->open_connections() << " open";
    EXPECT_FALSE(idle.front()->quiet_now());

    Client health(port_);
    ASSERT_TRUE(health.send(get("GET", "/health")));
    auto r = health.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(idle.back()->quiet_now());  // the newest idle connections stay
}

TEST(HttpServerListen, LogsTheConfiguredAddressAndReportsBindFailures) {
    asio::io_context io;
    log::Capture capture;
    auto a = Server::listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Router{});
    ASSERT_TRUE(a);
    EXPECT_TRUE(capture.contains(log::Level::Info, "RPC server listening on HTTP http://127.0.0.1:0"));
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().target, "vorn_node");
    EXPECT_EQ(records.back().message, "RPC server listening on HTTP http://127.0.0.1:0");

    // The port is taken: the bind error comes back as text and nothing is logged as listening.
    const auto taken = (*a)->local_endpoint();
    const size_t before = capture.records().size();
    auto b = Server::listen(io.get_executor(), taken, Router{});
    ASSERT_FALSE(b);
    EXPECT_FALSE(b.error().message.empty());
    EXPECT_EQ(capture.records().size(), before);

    auto v6 = Server::listen(io.get_executor(), {asio::ip::make_address("::1"), 0}, Router{});
    if (v6) {
        EXPECT_TRUE(capture.contains("RPC server listening on HTTP http://[::1]:0"));
    }
    EXPECT_EQ(endpoint_text({asio::ip::make_address("::1"), 8002}), "[::1]:8002");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("0.0.0.0"), 8002}), "0.0.0.0:8002");
}

TEST(HttpServerListen, ServerTaskReturnsTheBindError) {
    asio::io_context io;
    auto first = Server::listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, Router{});
    ASSERT_TRUE(first);
    std::optional<Status> result;
    asio::co_spawn(io, rpc_server_task((*first)->local_endpoint(), Router{}),
                   [&](std::exception_ptr, Status s) { result = s; });
    io.run_for(2s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_FALSE(result->error().message.empty());
}

}  // namespace
}  // namespace vorn::node::http
