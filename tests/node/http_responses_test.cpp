/*
 * Pins the exact bytes and status codes of the node's HTTP answers by calling the response
 * builders directly with hand-made values and comparing whole bodies. Key order, number format and
 * message wording are therefore all part of what is checked. Some bodies sort their keys while
 * others keep a fixed field order, and the expected strings show which is which. The bridge test
 * passes in its own verifier callback, which records its arguments and returns a chosen verdict,
 * so request parsing is tested apart from proof checking.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "node/http/json_writer.h"
#include "node/http/responses.h"

namespace vorn::node::http {
namespace {

// JSON has no spelling for NaN or infinity, so the tests below expect both to be written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name match is case sensitive and the first hit wins. A missing header gives an empty string,
// so a comparison fails cleanly.
std::string content_type(const Response& r) {
    for (const auto& h : r.headers)
        if (h.name == "Content-Type") return h.value;
    return "";
}

TEST(HttpResponses, HealthIsSlotThenStatus) {
    // The slot is ticks divided by 4, rounded down: 3 gives 0, 4 gives 1 and 28 gives 7. The
    // largest tick count gives 2^62 - 1, which would come out wrong if the value passed through a
    // double or was rounded up with an overflowing addition.
    const struct {
        uint64_t ticks;
        std::string body;
    } cases[] = {{0, R"({"slot":0,"status":"OK"})"},
                 {3, R"({"slot":0,"status":"OK"})"},
                 {4, R"({"slot":1,"status":"OK"})"},
                 {28, R"({"slot":7,"status":"OK"})"},
                 {UINT64_MAX, R"({"slot":4611686018427387903,"status":"OK"})"}};
    for (const auto& c : cases) {
        const Response r = health_response(c.ticks);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body(), c.body);
        EXPECT_EQ(content_type(r), "application/json");
    }
    EXPECT_EQ(health_response(28).body().size(), 24u);
}

TEST(HttpResponses, NetworkViewKeyOrderNumbersAndNull) {
    // Default coordinates have an error of 1.0 and zeros elsewhere, and an empty peer list is
    // written as [] rather than left out or set to null.
    const Response empty = network_response("127.0.0.1:8001", Coordinates{}, {});
    EXPECT_EQ(
        empty.body(),
        R"({"local_address":"127.0.0.1:8001","local_coords":{"error":1.0,"h":0.0,"x":0.0,"y":0.0},"peers":[]})");

    // The initialisers run x, y, h, error, while the output sorts the keys as error, h, x, y. So
    // {1.5, -0.25, 1e-7, 12.0} puts 12.0 first in the body. Peers keep their input order.
    std::vector<PeerSnapshot> peers = {
        {"10.0.0.2:40112", Direction::Inbound, Coordinates{}, 0},
        {"[::1]:8001", Direction::Outbound, Coordinates{1.5, -0.25, 1e-7, 12.0}, 42},
        {"10.0.0.3:8001", Direction::Outbound, Coordinates{kNaN, 2.0, kInf, -kInf}, 7},
    };
    // Whole doubles keep a trailing .0, as in 3.0, but 1e16 switches to exponent form. A NaN turns
    // only its own field into null.
    const Response r = network_response("0.0.0.0:8001", Coordinates{3.0, 1e16, 0.125, kNaN}, peers);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(
        r.body(),
        R"({"local_address":"0.0.0.0:8001","local_coords":{"error":null,"h":0.125,"x":3.0,"y":1e16},"peers":[)"
        R"({"addr":"10.0.0.2:40112","conn_type":"Inbound","coords":{"error":1.0,"h":0.0,"x":0.0,"y":0.0},"latency_ms":0},)"
        R"({"addr":"[::1]:8001","conn_type":"Outbound","coords":{"error":12.0,"h":1e-7,"x":1.5,"y":-0.25},"latency_ms":42},)"
        R"({"addr":"10.0.0.3:8001","conn_type":"Outbound","coords":{"error":null,"h":null,"x":null,"y":2.0},"latency_ms":7}]})");
}

TEST(HttpResponses, AccountIsWrittenInRecordOrder) {
    core::Account a;
    // The largest 64-bit value must be printed as an integer, since a double cannot hold it
    // exactly.
    a.lamports = 18446744073709551615ull;
    // Marking the first and last bytes shows that the owner is written as 32 plain numbers in
    // index order.
    a.owner[0] = 255;
    a.owner[31] = 1;
    a.executable = true;
    a.rent_epoch = 3;
    a.nonce = 9;
    const Response r = account_response(a);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(content_type(r), "application/json");
    EXPECT_EQ(r.body(),
              R"({"lamports":18446744073709551615,"data":[],"owner":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,)"
              R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"executable":true,"rent_epoch":3,"nonce":9})");
    // The owner bytes were compared in full above, so these checks look only at the start and end
    // of the text.
    a.data = {0, 10, 200};
    a.executable = false;
    EXPECT_TRUE(
        account_json(a).starts_with(R"({"lamports":18446744073709551615,"data":[0,10,200],"owner":[255,)"));
    EXPECT_TRUE(account_json(a).ends_with(R"(,"executable":false,"rent_epoch":3,"nonce":9})"));

    // An absent account gives a plain text 404, not a JSON error object, so clients cannot parse
    // every answer as JSON.
    const Response missing = account_response(std::nullopt);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body(), "Account not found");
    EXPECT_EQ(content_type(missing), "text/plain; charset=utf-8");
    const Response bad = invalid_pubkey_response();
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body(), "Invalid pubkey hex format");
}

TEST(HttpResponses, SubmissionAndSignalAnswersSortKeysAndLogRefusals) {
    EXPECT_EQ(transaction_queued_response().body(),
              R"({"message":"Transaction queued in mempool","status":"success"})");
    EXPECT_EQ(signal_published_response().body(),
              R"({"message":"Signal published and broadcasted","status":"success"})");
    // The refusal builders log while they run, so the capture has to exist before they are called.
    log::Capture capture;
    const Response tx = transaction_signature_refusal("Missing signatures");
    EXPECT_EQ(tx.status, 400u);
    EXPECT_EQ(tx.body(),
              R"({"error":"Signature verification failed: Missing signatures","status":"failed"})");
    // The log line names the kind of submission, while the body sent to the client has its own
    // wording.
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "[RPC] Transaction signature verification failed: Missing signatures"));
    const Response sig = signal_signature_refusal("Signature must be exactly 64 bytes");
    EXPECT_EQ(sig.status, 400u);
    EXPECT_EQ(
        sig.body(),
        R"({"error":"Invalid signal signature: Signature must be exactly 64 bytes","status":"failed"})");
    EXPECT_TRUE(capture.contains(
        log::Level::Error,
        "[RPC] Strategy signal signature verification failed: Signature must be exactly 64 bytes"));
    for (const auto& r : capture.records()) EXPECT_EQ(r.target, "vorn_node");
}

TEST(HttpResponses, JsonPrimitives) {
    EXPECT_EQ(json::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9"),
              "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
    EXPECT_EQ(json::number(kNaN), "null");
    EXPECT_EQ(json::number(-kInf), "null");
    EXPECT_EQ(json::number(0.5), "0.5");
    // The integer argument is written without a decimal point, whereas a double zero appears as
    // 0.0 in the coordinates above.
    EXPECT_EQ(json::number(uint64_t{0}), "0");
    EXPECT_EQ(json::bytes(std::vector<uint8_t>{}), "[]");
    // Keys in ascending byte order whatever the insertion order; upper case sorts before lower.
    EXPECT_EQ(json::Object().set("status", "1").set("b", "2").set("B", "3").set("\xc3\xa9", "4").str(),
              "{\"B\":3,\"b\":2,\"status\":1,\"\xc3\xa9\":4}");
}

// Holds copies of one verifier call's arguments. The proof arrives as a span, which does not own
// its bytes, so it is copied to stay readable after the call returns.
struct VerifyCall {
    core::Bytes proof;
    uint64_t slot = 0, amount = 0, leaf = 0;
    core::Pubkey receiver{};
    core::Hash lock{}, root{};
    std::vector<core::Hash> nodes;
};

TEST(HttpResponses, BridgeVerifyChecksFieldsInOrder) {
    const std::string key(64, 'a');
    const std::string hash = std::string(62, '0') + "FF";
    const std::string node32(64, '1');
    // Empty means the verifier has not been called since the last reset.
    std::optional<VerifyCall> call;
    bool answer = true;
    BridgeVerifier verifier = [&](std::span<const uint8_t> proof, uint64_t slot, uint64_t amount,
                                  const core::Pubkey& receiver, const core::Hash& lock,
                                  const std::vector<core::Hash>& nodes, const core::Hash& root,
                                  uint64_t leaf) {
        // Values follow the struct's member order, not the parameter order. Lock and root share a
        // type, so swapping them would still compile.
        call = VerifyCall{{proof.begin(), proof.end()}, slot, amount, leaf, receiver, lock, root, nodes};
        return answer;
    };
    auto base = [&] {
        BridgeVerifyRequest r;
        r.folded_proof = "0aFf";
        r.target_slot = 5;
        r.amount = 6;
        // Repeated lowercase 0x prefixes are stripped from the receiver, so its first decoded byte
        // is 0xaa. An uppercase 0X is refused.
        r.receiver = "0x0x" + key;
        r.bridge_lock_hash = hash;
        return r;
    };
    const std::string invalid_body = R"({"valid":false,"message":"Invalid receiver hex format"})";

    // Each row spoils a valid request. The proof and root refuse the 0x prefix that the receiver
    // accepts, and roots of 62 and 66 digits sit on either side of the required 64.
    const struct {
        const char* name;
        std::function<void(BridgeVerifyRequest&)> edit;
        std::string message;  // 400 message
    } refusals[] = {
        {"odd proof", [](auto& r) { r.folded_proof = "abc"; }, "Invalid folded_proof hex format"},
        {"prefixed proof", [](auto& r) { r.folded_proof = "0x00"; }, "Invalid folded_proof hex format"},
        {"upper prefix receiver", [&](auto& r) { r.receiver = "0X" + key; }, "Invalid receiver hex format"},
        {"receiver and root bad",
         [&](auto& r) {
             // With both fields bad, the receiver's message is returned, which fixes the receiver
             // check ahead of the root check.
             r.receiver = "xx";
             r.merkle_root = "zz";
         },
         "Invalid receiver hex format"},
        {"lock hash", [](auto& r) { r.bridge_lock_hash = "00"; }, "Invalid bridge_lock_hash hex format"},
        {"root prefixed", [&](auto& r) { r.merkle_root = "0x" + std::string(64, '0'); },
         "Invalid merkle_root hex format"},
        {"root 62", [](auto& r) { r.merkle_root = std::string(62, '0'); }, "Invalid merkle_root hex format"},
        {"root 66", [](auto& r) { r.merkle_root = std::string(66, '0'); }, "Invalid merkle_root hex format"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto req = base();
        c.edit(req);
        // Clearing the record first makes the later check speak for this row alone.
        call.reset();
        const Response r = bridge_verify(req, verifier);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body(), R"({"valid":false,"message":")" + c.message + "\"}");
        EXPECT_FALSE(call);  // the verifier is not asked
    }
    {
        auto req = base();
        req.receiver = "xx";
        EXPECT_EQ(bridge_verify(req, verifier).body(), invalid_body);
    }

    // Without root and path: the root is the lock hash, the path empty, the leaf index 0.
    const Response ok = bridge_verify(base(), verifier);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body(), R"({"valid":true,"message":"Bridge transfer proof is valid"})");
    // ASSERT stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(call);
    // Two hex digits make one byte and case does not matter: 0aFf becomes 0x0a, 0xff.
    EXPECT_EQ(call->proof, (core::Bytes{0x0a, 0xff}));
    EXPECT_EQ(call->slot, 5u);
    EXPECT_EQ(call->amount, 6u);
    EXPECT_EQ(call->receiver[0], 0xaa);
    EXPECT_EQ(call->lock[31], 0xff);
    EXPECT_EQ(call->root, call->lock);
    EXPECT_TRUE(call->nodes.empty());
    EXPECT_EQ(call->leaf, 0u);

    // Path entries that are not 32 bytes of plain hex become zero nodes; nothing is refused.
    auto req = base();
    // An empty proof string is valid hex for zero bytes and still reaches the verifier.
    req.folded_proof = "";
    // The last entry is 64 characters long including its prefix, so a length check alone would let
    // it through. Bad entries keep their place in the path, giving four nodes for four strings.
    req.merkle_proof =
        std::vector<std::string>{node32, std::string(62, '1'), "zz", "0x" + std::string(62, '1')};
    req.merkle_root = std::string(64, 'C');
    req.leaf_index = 3;
    // The lambda captures this variable by reference, so the next call returns false. A failed
    // proof is still a 200 with valid set to false; 400 is for malformed fields.
    answer = false;
    const Response no = bridge_verify(req, verifier);
    EXPECT_EQ(no.status, 200u);
    EXPECT_EQ(no.body(), R"({"valid":false,"message":"Bridge transfer proof verification failed"})");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->proof.empty());
    ASSERT_EQ(call->nodes.size(), 4u);
    EXPECT_EQ(call->nodes[0][0], 0x11);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(call->nodes[i], core::Hash{}) << i;
    EXPECT_EQ(call->root[0], 0xcc);
    EXPECT_EQ(call->leaf, 3u);
    EXPECT_EQ(content_type(no), "application/json");
}

}  // namespace
}  // namespace vorn::node::http
