/*
 * Builds the HTTP answers of the API from plain values, mostly as JSON text from the json writers,
 * with plain text for a bad pubkey or an absent account. Nothing here keeps state between calls;
 * the two signature refusals also write a log line. bridge_verify goes further than formatting: it
 * decodes hex text from the request, hands the bytes to the verifier it is given and turns the
 * verdict into an answer.
 */
#include "node/http/responses.h"

#include <algorithm>

#include "core/hex.h"
#include "core/log.h"
#include "node/http/json_writer.h"

namespace vorn::node::http {
namespace {

// The result is raw JSON, ready to be a member value; a coordinate that is NaN or infinite shows
// up as null.
std::string coords_json(const Coordinates& c) {
    return json::Object()
        .set("error", json::number(c.error))
        .set("h", json::number(c.h))
        .set("x", json::number(c.x))
        .set("y", json::number(c.y))
        .str();
}

// Shared shape of the transaction and signal answers. `key` is "message" or "error" in the calls
// below; both sort before "status", so the text comes first in the body.
Response status_object(unsigned status, std::string_view key, std::string_view text,
                       std::string_view outcome) {
    return Response::json(
        status,
        json::Object().set(std::string(key), json::string(text)).set("status", json::string(outcome)).str());
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Response health_response(uint64_t tick_count) {
    // Four ticks make one slot, rounding down: ticks 8 to 11 all give slot 2.
    return Response::json(
        200,
        json::Object().set("slot", json::number(tick_count >> 2)).set("status", json::string("OK")).str());
}

Response network_response(std::string_view local_address, const Coordinates& local,
                          std::span<const PeerSnapshot> peers) {
    // Peers keep the order of the span; with none the list is [].
    std::string list = "[";
    for (size_t i = 0; i < peers.size(); ++i) {
        const PeerSnapshot& p = peers[i];
        if (i) list.push_back(',');
        list +=
            json::Object()
                .set("addr", json::string(p.addr))
                .set("conn_type", json::string(p.direction == Direction::Inbound ? "Inbound" : "Outbound"))
                .set("coords", coords_json(p.coords))
                .set("latency_ms", json::number(p.latency_ms))
                .str();
    }
    list.push_back(']');
    return Response::json(200, json::Object()
                                   .set("local_address", json::string(local_address))
                                   .set("local_coords", coords_json(local))
                                   .set("peers", std::move(list))
                                   .str());
}

// Written by hand because Object would sort the keys and put data before lamports. A field added
// here needs its own leading comma.
std::string account_json(const core::Account& a) {
    std::string out = "{\"lamports\":" + json::number(a.lamports);
    out += ",\"data\":" + json::bytes(a.data);
    out += ",\"owner\":" + json::bytes(a.owner);
    out += ",\"executable\":" + json::boolean(a.executable);
    out += ",\"rent_epoch\":" + json::number(a.rent_epoch);
    out += ",\"nonce\":" + json::number(a.nonce);
    out += "}";
    return out;
}

Response invalid_pubkey_response() {
    return Response::text(400, std::string(kInvalidPubkeyText));
}

Response account_response(const std::optional<core::Account>& a) {
    if (!a) return Response::text(404, std::string(kAccountNotFoundText));
    return Response::json(200, account_json(*a));
}

Response transaction_queued_response() {
    return status_object(200, "message", "Transaction queued in mempool", "success");
}

Response transaction_signature_refusal(std::string_view error_text) {
    log::error(log::target::node, "[RPC] Transaction signature verification failed: {}", error_text);
    return status_object(400, "error", "Signature verification failed: " + std::string(error_text), "failed");
}

Response signal_published_response() {
    return status_object(200, "message", "Signal published and broadcasted", "success");
}

Response signal_signature_refusal(std::string_view error_text) {
    log::error(log::target::node, "[RPC] Strategy signal signature verification failed: {}", error_text);
    return status_object(400, "error", "Invalid signal signature: " + std::string(error_text), "failed");
}

// Built by hand to keep valid ahead of message, an order Object would reverse.
Response bridge_verify_response(unsigned status, bool valid, std::string_view message) {
    return Response::json(
        status, "{\"valid\":" + json::boolean(valid) + ",\"message\":" + json::string(message) + "}");
}

std::optional<core::Bytes> parse_plain_hex(std::string_view text) {
    // Refusing an odd length up front lets the loop read digits in pairs without passing the end.
    if (text.size() % 2 != 0) return std::nullopt;
    core::Bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // Each byte takes two digits, high half first: "0aFF" gives 10 and 255. The -1 of
        // hex_digit must be caught before the shift, or it would be packed into a byte.
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

Response bridge_verify(const BridgeVerifyRequest& req, const BridgeVerifier& verify) {
    auto proof = parse_plain_hex(req.folded_proof);
    if (!proof) return bridge_verify_response(400, false, "Invalid folded_proof hex format");
    auto receiver = core::parse_hex_key(req.receiver);
    if (!receiver) return bridge_verify_response(400, false, "Invalid receiver hex format");
    auto lock_hash = core::parse_hex_key(req.bridge_lock_hash);
    if (!lock_hash) return bridge_verify_response(400, false, "Invalid bridge_lock_hash hex format");
    std::vector<core::Hash> nodes;
    if (req.merkle_proof) {
        nodes.reserve(req.merkle_proof->size());
        for (const auto& text : *req.merkle_proof) {
            core::Hash node{};
            auto bytes = parse_plain_hex(text);
            if (bytes && bytes->size() == node.size()) std::copy(bytes->begin(), bytes->end(), node.begin());
            nodes.push_back(node);
        }
    }
    // Without a merkle_root the lock hash itself stands as the root; a given one must decode to
    // exactly the size of a Hash.
    core::Hash root = *lock_hash;
    if (req.merkle_root) {
        auto bytes = parse_plain_hex(*req.merkle_root);
        if (!bytes || bytes->size() != root.size())
            return bridge_verify_response(400, false, "Invalid merkle_root hex format");
        std::copy(bytes->begin(), bytes->end(), root.begin());
    }
    // An absent leaf_index is passed as 0, the same as an explicit 0.
    const bool valid = verify(*proof, req.target_slot, req.amount, *receiver, *lock_hash, nodes, root,
                              req.leaf_index.value_or(0));
    // A proof the verifier turns down is still a 200, with valid false; the 400 answers above are
    // for text that does not decode.
    if (valid) return bridge_verify_response(200, true, "Bridge transfer proof is valid");
    return bridge_verify_response(200, false, "Bridge transfer proof verification failed");
}

}  // namespace vorn::node::http
