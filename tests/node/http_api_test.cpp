// The node's route table served for real, with handlers built from the answer writers over fixed
// state: every route's success, its refusals and its wrong methods, with exact bodies.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "common/loopback_http.h"
#include "core/hex.h"
#include "node/http/api.h"
#include "node/http/explorer_page.h"
#include "node/http/responses.h"
#include "node/http/server.h"

namespace vorn::node::http {
namespace {

namespace asio = boost::asio;
using test_client::Client;
using test_client::get;
using test_client::post;

constexpr const char* kJson = "application/json";

// Runs the real route table on a loopback socket, with one background thread driving io_ while the
// test body acts as client. Some handlers capture the fixture by pointer, so the thread must have
// ended before the members go away; TearDown sees to that.
class HttpApi : public ::testing::Test {
  protected:
    void SetUp() override {
        known_.fill(0x11);
        // Distinct values, so that a mixed-up field would show in the exact account body the test
        // compares.
        account_.lamports = 500;
        account_.owner.fill(2);
        account_.nonce = 1;
        ApiHandlers h;
        // 28 yields slot 7 in the expected body, a quarter of the number passed in.
        h.health = Router::sync([](const Request&) { return health_response(28); });
        h.get_account = Router::sync([this](const Request& req) {
            auto key = core::parse_hex_key(req.param("pubkey"));
            // An unparsable key is refused with 400 before it is dereferenced; a well-formed key
            // other than known_ becomes an empty optional and so a 404.
            if (!key) return invalid_pubkey_response();
            return account_response(*key == known_ ? std::optional(account_) : std::nullopt);
        });
        h.submit_transaction = [this](core::Transaction tx) -> asio::awaitable<Response> {
            // Runs on the server thread while the test body reads submitted_ from its own. No
            // co_await follows, so the coroutine cannot suspend while it holds the lock.
            std::lock_guard lock(mu_);
            // Leaves before the push, so a refused transaction does not raise the count checked at
            // the end.
            if (tx.signatures.empty()) co_return transaction_signature_refusal("Missing signatures");
            submitted_.push_back(tx);
            co_return transaction_queued_response();
        };
        h.bridge_verify = [](BridgeVerifyRequest req) -> asio::awaitable<Response> {
            // The callback turns down whatever it is given, so a request with well-formed hex ends
            // in valid false under status 200, whereas a bad receiver is answered with 400.
            co_return bridge_verify(req, [](auto&&...) { return false; });
        };
        h.publish_signal = [](core::StrategySignal s) -> asio::awaitable<Response> {
            if (s.signature.size() != 64)
                co_return signal_signature_refusal("Signature must be exactly 64 bytes");
            co_return signal_published_response();
        };
        h.network = Router::sync(
            [](const Request&) { return network_response("127.0.0.1:8001", Coordinates{}, {}); });
        // Port 0 lets the system pick a free port; the number actually bound is read back below
        // for the client.
        auto s = Server::listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                api_router(std::move(h)));
        ASSERT_TRUE(s);
        server_ = *s;
        port_ = server_->local_endpoint().port();
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Stop must come before join: work_ keeps run() from returning by itself, so the join
        // would otherwise wait for ever.
        io_.stop();
        thread_.join();
    }

    core::Pubkey known_{};
    core::Account account_;
    std::mutex mu_;
    std::vector<core::Transaction> submitted_;
    asio::io_context io_;
    // Keeps run() alive while no connection has work pending. It is built from io_, which
    // therefore has to be declared first.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    // Declared after io_, so this pointer is released before the context is destroyed.
    std::shared_ptr<Server> server_;
    uint16_t port_ = 0;
};

TEST_F(HttpApi, EveryRouteAnswersAndRefuses) {
    const std::string key = core::to_hex(known_);
    std::string sig_bytes = "[";
    for (int i = 0; i < 64; ++i) sig_bytes += i ? ",1" : "1";
    sig_bytes += "]";
    std::string pk32 = "[";
    for (int i = 0; i < 32; ++i) pk32 += i ? ",9" : "9";
    pk32 += "]";
    // Left open after the signature key, so that one row can append 64 bytes and another a single
    // byte.
    const std::string signal =
        R"({"id":"s","strategy_id":"t","symbol":"SOL","decision":"BUY","confidence":0.5,)"
        R"("timestamp":1,"provider_pubkey":)" +
        pk32 + R"(,"signature":)";
    const std::string account_body =
        R"({"lamports":500,"data":[],"owner":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],)"
        R"("executable":false,"rent_epoch":0,"nonce":1})";
    const struct {
        std::string request;
        unsigned status;
        std::string body;
        std::string allow;
    } cases[] = {
        {get("GET", "/health"), 200, R"({"slot":7,"status":"OK"})", ""},
        {get("GET", "/health?x=1"), 200, R"({"slot":7,"status":"OK"})", ""},
        {get("GET", "/network"), 200,
         R"({"local_address":"127.0.0.1:8001","local_coords":{"error":1.0,"h":0.0,"x":0.0,"y":0.0},"peers":[]})",
         ""},
        {get("GET", "/accounts/" + key), 200, account_body, ""},
        {get("GET", "/accounts/0x0x" + key), 200, account_body, ""},
        {get("GET", "/accounts/0X" + key), 400, "Invalid pubkey hex format", ""},
        {get("GET", "/accounts/" + key.substr(1)), 400, "Invalid pubkey hex format", ""},
        {get("GET", "/accounts/" + std::string(64, '3')), 404, "Account not found", ""},
        {get("GET", "/accounts/%FF"), 400, "Invalid URL: Invalid UTF-8 in `pubkey`", ""},
        {get("GET", "/explorer"), 200, std::string(explorer_page()), ""},
        {post("/transaction", kJson, "[[" + sig_bytes + "],[],[],1]"), 200,
         R"({"message":"Transaction queued in mempool","status":"success"})", ""},
        {post("/transaction", kJson, "[[],[],[],1]"), 400,
         R"({"error":"Signature verification failed: Missing signatures","status":"failed"})", ""},
        {post("/transaction", kJson, R"({"nonce":1})"), 422,
         "Failed to deserialize the JSON body into the target type: missing field `signatures` at line 1 "
         "column 11",
         ""},
        {post("/signals", kJson, signal + sig_bytes + "}"), 200,
         R"({"message":"Signal published and broadcasted","status":"success"})", ""},
        {post("/signals", kJson, signal + "[1]}"), 400,
         R"({"error":"Invalid signal signature: Signature must be exactly 64 bytes","status":"failed"})", ""},
        {post("/bridge/verify", kJson, R"(["",1,2,")" + key + R"(",")" + key + R"(",null,null,null])"), 200,
         R"({"valid":false,"message":"Bridge transfer proof verification failed"})", ""},
        {post("/bridge/verify", kJson, R"(["",1,2,"0X)" + key + R"(",")" + key + R"(",null,null,null])"), 400,
         R"({"valid":false,"message":"Invalid receiver hex format"})", ""},
        {get("POST", "/health"), 405, "", "GET,HEAD"},
        {get("POST", "/network"), 405, "", "GET,HEAD"},
        {get("PUT", "/accounts/" + key), 405, "", "GET,HEAD"},
        {get("POST", "/explorer"), 405, "", "GET,HEAD"},
        {get("GET", "/transaction"), 405, "", "POST"},
        {get("GET", "/signals"), 405, "", "POST"},
        {get("GET", "/bridge/verify"), 405, "", "POST"},
        {get("GET", "/bridge"), 404, "", ""},
        {get("GET", "/health/"), 404, "", ""},
        {get("GET", "/Health"), 404, "", ""},
        // Last: the unread body of a refused media type ends the connection.
        {post("/bridge/verify", "text/plain", "{}"), 415,
         "Expected request with `Content-Type: application/json`", ""},
    };
    // One connection serves the whole table, so the rows also check that refusals such as 400,
    // 404, 405 and 422 leave it usable. Reading an answer before sending the next request keeps
    // them paired.
    Client c(port_);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.substr(0, 80));
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        // An absent header is read as empty text, so rows with an empty allow column also fail if
        // a method list is sent.
        EXPECT_EQ(r->has("allow") ? r->headers["allow"] : "", k.allow);
    }
    std::lock_guard lock(mu_);
    // Of the three posted transactions, one lacks signatures and one fails to decode, which leaves
    // the single one with a 64-byte signature.
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(submitted_[0].signatures[0].size(), 64u);
}

}  // namespace
}  // namespace vorn::node::http
