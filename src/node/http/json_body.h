#pragma once
// The JSON bodies of the POST routes, turned into their records before a handler runs. A record
// is an object keyed by field name (any order, unknown keys skipped, a field key at most once) or
// an array of the field values in field order; byte vectors and fixed byte arrays are arrays of
// integers 0 to 255. A body that does not give the record becomes the refusal answer itself:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: {description}"            (syntax fault)
//   422 "Failed to deserialize the JSON body into the target type: {description}" (data fault)
// (413 and the other body-buffering refusals are the server's, see server.h.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/records.h"
#include "node/http/router.h"
#include "node/http/types.h"

namespace vorn::node::http {

using core::JsonFault;
using core::JsonField;
using core::JsonReader;
using core::JsonResult;
using core::JsonStatus;

inline constexpr std::string_view kUnsupportedMediaTypeText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";

// The body of POST /bridge/verify; the hexadecimal fields are only required to be strings here.
struct BridgeVerifyRequest {
    std::string folded_proof;
    uint64_t target_slot = 0;
    uint64_t amount = 0;
    std::string receiver;
    std::string bridge_lock_hash;
    std::optional<std::vector<std::string>> merkle_proof;
    std::optional<std::string> merkle_root;
    std::optional<uint64_t> leaf_index;
    bool operator==(const BridgeVerifyRequest&) const = default;
};

// A Content-Type value (nullptr: header absent) naming application/json or application/*+json,
// in any letter case, parameters allowed; the value must be visible ASCII (tab allowed).
bool is_json_content_type(const std::string* value);

// Whole-body parsers: the record, or the fault with its description.
JsonResult<core::Transaction> parse_transaction_json(std::string_view body);
JsonResult<core::StrategySignal> parse_strategy_signal_json(std::string_view body);
JsonResult<BridgeVerifyRequest> parse_bridge_verify_request_json(std::string_view body);

// The answer for a fault: 400 or 422 with the prefixed description.
Response json_refusal(const JsonFault& fault);

// Request decoders: the record, or the refusal answer (415, 400, 422).
std::expected<core::Transaction, Response> decode_transaction_json(const Request& req);
std::expected<core::StrategySignal, Response> decode_strategy_signal_json(const Request& req);
std::expected<BridgeVerifyRequest, Response> decode_bridge_verify_request_json(const Request& req);

// A route handler that decodes the body with `decode` and passes the record on.
template <class T>
Handler json_handler(std::expected<T, Response> (*decode)(const Request&),
                     std::function<boost::asio::awaitable<Response>(T)> handler) {
    return [decode, handler = std::move(handler)](Request req) -> boost::asio::awaitable<Response> {
        auto record = decode(req);
        if (!record) co_return std::move(record.error());
        co_return co_await handler(std::move(*record));
    };
}

}  // namespace vorn::node::http
