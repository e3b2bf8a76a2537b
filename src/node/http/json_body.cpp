/*
 * Turns a POST body into a typed record or into the finished response that refuses it.
 * `decode_with` checks the content type, then calls a parser; `parse_whole` runs one `read_`
 * function over the body and then the reader's `finish`; a fault becomes a response in
 * `json_refusal`. The `read_` functions are tables of field names with callbacks that write
 * straight into the record, and a nested record calls its own `read_` function. A partly filled
 * record never leaves `parse_whole`.
 */
#include "node/http/json_body.h"

#include <array>

#include "core/error.h"

namespace vorn::node::http {
namespace {

// ASCII only and independent of the locale; other bytes come back unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    // Equal lengths are also what keeps `b[i]` in range below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Characters allowed in an HTTP token. Slash, semicolon, equals sign, quote and blanks are not
// among them, so a token ends at each separator the media type grammar uses.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns `i` itself when no token starts there; callers read that as a missing token.
size_t token_end(std::string_view s, size_t i) {
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i;
}

size_t skip_ows(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
bool parse_media_type(std::string_view s, std::string_view& type, std::string_view& subtype) {
    // In `application/json; charset=utf-8` the type ends at the slash (11), the subtype at the
    // semicolon (16), the parameter name runs from 18 to the equals sign (25) and its value to the
    // end (31). `type` and `subtype` are views into `s` and live no longer than the header text.
    size_t i = skip_ows(s, 0);
    size_t e = token_end(s, i);
    if (e == i || e >= s.size() || s[e] != '/') return false;
    type = s.substr(i, e - i);
    i = e + 1;
    e = token_end(s, i);
    if (e == i) return false;
    subtype = s.substr(i, e - i);
    i = skip_ows(s, e);
    while (i < s.size()) {
        // After the subtype or a parameter only a semicolon may follow, so a list such as
        // `application/json, text/html` is refused.
        if (s[i] != ';') return false;
        i = skip_ows(s, i + 1);
        if (i == s.size()) break;  // a lone trailing ';'
        e = token_end(s, i);
        if (e == i || e >= s.size() || s[e] != '=') return false;
        i = e + 1;
        if (i < s.size() && s[i] == '"') {
            // A backslash skips the character after it too, so an escaped quote does not close the
            // string.
            ++i;
            while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
            // A backslash as the last character moves `i` to one past the size, hence `>=` and not
            // `==`. Either way the closing quote is missing.
            if (i >= s.size()) return false;
            ++i;
        } else {
            e = token_end(s, i);
            // An unquoted value may not be empty: `charset=` is refused, while `charset=""` takes
            // the branch above and passes.
            if (e == i) return false;
            i = e;
        }
        i = skip_ows(s, i);
    }
    return true;
}

// The content type is checked before the body is looked at, so a request with the wrong type gets
// 415 even if its body is malformed as well.
template <class T>
std::expected<T, Response> decode_with(const Request& req, JsonResult<T> (*parse)(std::string_view)) {
    if (!is_json_content_type(req.header("Content-Type")))
        return std::unexpected(Response::text(415, std::string(kUnsupportedMediaTypeText)));
    auto record = parse(req.body);
    if (!record) return std::unexpected(json_refusal(record.error()));
    return std::move(*record);
}

JsonStatus read_pubkey(JsonReader& r, core::Pubkey& out) {
    return r.byte_array(out, "an array of length 32");
}

JsonStatus read_bytes(JsonReader& r, core::Bytes& out) {
    out = VORN_TRY(r.byte_vector());
    return {};
}

JsonStatus read_string(JsonReader& r, std::string& out) {
    out = VORN_TRY(r.string());
    return {};
}

JsonStatus read_u64(JsonReader& r, uint64_t& out) {
    out = VORN_TRY(r.u64());
    return {};
}

// An instruction is read without sight of its transaction, so a successful parse does not say that
// `program_id_index` or the entries of `accounts` lie within `account_keys`.
JsonStatus read_instruction(JsonReader& r, core::CompiledInstruction& ix) {
    std::array<JsonField, 3> fields{{
        {"program_id_index", false, false,
         [&](JsonReader& j) -> JsonStatus {
             ix.program_id_index = VORN_TRY(j.u8());
             return {};
         }},
        {"accounts", false, false, [&](JsonReader& j) { return read_bytes(j, ix.accounts); }},
        {"data", false, false, [&](JsonReader& j) { return read_bytes(j, ix.data); }},
    }};
    return r.record("CompiledInstruction", fields);
}

// A field whose callback does not run keeps the value it got from `T out{}` in `parse_whole`.
JsonStatus read_transaction(JsonReader& r, core::Transaction& tx) {
    std::array<JsonField, 6> fields{{
        {"signatures", false, false,
         [&](JsonReader& j) {
             // The three lists are cleared first, so a callback that runs again replaces the
             // earlier elements. Each element is appended empty and then filled in place; if it
             // fails, the whole transaction is dropped.
             tx.signatures.clear();
             return j.list(
                 [&](JsonReader& e, size_t) { return read_bytes(e, tx.signatures.emplace_back()); });
         }},
        {"account_keys", false, false,
         [&](JsonReader& j) {
             tx.account_keys.clear();
             return j.list(
                 [&](JsonReader& e, size_t) { return read_pubkey(e, tx.account_keys.emplace_back()); });
         }},
        {"instructions", false, false,
         [&](JsonReader& j) {
             tx.instructions.clear();
             return j.list(
                 [&](JsonReader& e, size_t) { return read_instruction(e, tx.instructions.emplace_back()); });
         }},
        {"nonce", false, false, [&](JsonReader& j) { return read_u64(j, tx.nonce); }},
        {"is_encrypted", true, true,
         [&](JsonReader& j) -> JsonStatus {
             tx.is_encrypted = VORN_TRY(j.boolean());
             return {};
         }},
        {"threshold_nonce", true, true,
         [&](JsonReader& j) { return j.byte_array(tx.threshold_nonce, "an array of length 12"); }},
    }};
    return r.record("Transaction", fields);
}

// Only the shape is read here: the signature is taken as bytes and not checked against
// `provider_pubkey`.
JsonStatus read_signal(JsonReader& r, core::StrategySignal& s) {
    std::array<JsonField, 8> fields{{
        {"id", false, false, [&](JsonReader& j) { return read_string(j, s.id); }},
        {"strategy_id", false, false, [&](JsonReader& j) { return read_string(j, s.strategy_id); }},
        {"symbol", false, false, [&](JsonReader& j) { return read_string(j, s.symbol); }},
        {"decision", false, false, [&](JsonReader& j) { return read_string(j, s.decision); }},
        {"confidence", false, false,
         [&](JsonReader& j) -> JsonStatus {
             s.confidence = VORN_TRY(j.f64());
             return {};
         }},
        {"timestamp", false, false, [&](JsonReader& j) { return read_u64(j, s.timestamp); }},
        {"provider_pubkey", false, false, [&](JsonReader& j) { return read_pubkey(j, s.provider_pubkey); }},
        {"signature", false, false, [&](JsonReader& j) { return read_bytes(j, s.signature); }},
    }};
    return r.record("StrategySignal", fields);
}

JsonStatus read_bridge(JsonReader& r, BridgeVerifyRequest& b) {
    std::array<JsonField, 8> fields{{
        {"folded_proof", false, false, [&](JsonReader& j) { return read_string(j, b.folded_proof); }},
        {"target_slot", false, false, [&](JsonReader& j) { return read_u64(j, b.target_slot); }},
        {"amount", false, false, [&](JsonReader& j) { return read_u64(j, b.amount); }},
        {"receiver", false, false, [&](JsonReader& j) { return read_string(j, b.receiver); }},
        {"bridge_lock_hash", false, false, [&](JsonReader& j) { return read_string(j, b.bridge_lock_hash); }},
        {"merkle_proof", true, false,
         [&](JsonReader& j) -> JsonStatus {
             b.merkle_proof.reset();
             // A null has to be consumed through `null_literal` so that the reader moves past it;
             // the optional then stays empty.
             if (j.null_ahead()) return j.null_literal();
             // Engaged before the list is read, so `[]` gives a proof with no nodes, which differs
             // from null, which gives no proof.
             auto& nodes = b.merkle_proof.emplace();
             return j.list([&](JsonReader& e, size_t) { return read_string(e, nodes.emplace_back()); });
         }},
        {"merkle_root", true, false,
         [&](JsonReader& j) -> JsonStatus {
             b.merkle_root.reset();
             if (j.null_ahead()) return j.null_literal();
             b.merkle_root = VORN_TRY(j.string());
             return {};
         }},
        {"leaf_index", true, false,
         [&](JsonReader& j) -> JsonStatus {
             // A `leaf_index` of 0 is a value and differs from null, so users of the record must
             // test whether the optional is set, not whether the number is zero.
             b.leaf_index.reset();
             if (j.null_ahead()) return j.null_literal();
             b.leaf_index = VORN_TRY(j.u64());
             return {};
         }},
    }};
    return r.record("BridgeVerifyRequest", fields);
}

template <class T>
JsonResult<T> parse_whole(std::string_view body, JsonStatus (*read)(JsonReader&, T&)) {
    JsonReader r(body);
    T out{};
    // Either check returns its fault at once, so `out` is handed over only when the record was
    // read and `finish` agreed.
    VORN_CHECK(read(r, out));
    VORN_CHECK(r.finish());
    return out;
}

}  // namespace

bool is_json_content_type(const std::string* value) {
    // A request without the header takes this path and ends as 415 in `decode_with`.
    if (!value) return false;
    for (char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        // Only printable ASCII and tab pass. The test covers the whole value, so a byte such as
        // 0xC3 is refused even inside a quoted parameter, which `parse_media_type` would step
        // over.
        if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
    }
    std::string_view type, subtype;
    if (!parse_media_type(*value, type, subtype)) return false;
    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // Accepts structured suffixes: in `problem+json` the last plus is at 7 and `json` follows.
    // `json+xml` fails, because what counts is the text after the last plus.
    const size_t plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

JsonResult<core::Transaction> parse_transaction_json(std::string_view body) {
    return parse_whole<core::Transaction>(body, read_transaction);
}

JsonResult<core::StrategySignal> parse_strategy_signal_json(std::string_view body) {
    return parse_whole<core::StrategySignal>(body, read_signal);
}

JsonResult<BridgeVerifyRequest> parse_bridge_verify_request_json(std::string_view body) {
    return parse_whole<BridgeVerifyRequest>(body, read_bridge);
}

// `fault.syntax` alone picks status and prefix; the fault's text follows the prefix unchanged in
// the response.
Response json_refusal(const JsonFault& fault) {
    if (fault.syntax) return Response::text(400, std::string(kJsonSyntaxPrefix) + fault.text);
    return Response::text(422, std::string(kJsonDataPrefix) + fault.text);
}

// This and the two functions below tie a record type to its parser. `api_router` passes them by
// address, so a new record type needs a reader, a parser, a decoder of this form and a route.
std::expected<core::Transaction, Response> decode_transaction_json(const Request& req) {
    return decode_with(req, parse_transaction_json);
}

std::expected<core::StrategySignal, Response> decode_strategy_signal_json(const Request& req) {
    return decode_with(req, parse_strategy_signal_json);
}

std::expected<BridgeVerifyRequest, Response> decode_bridge_verify_request_json(const Request& req) {
    return decode_with(req, parse_bridge_verify_request_json);
}

}  // namespace vorn::node::http
