#pragma once
// The answers of the API routes as pure functions of what the handlers read from the node state,
// so that the route handlers only take their locks, copy what they need and call these.
// Generic objects (health, network, transaction and signal answers) are written with their keys in
// ascending byte order; records (Account, the bridge result) in their field order.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "node/http/json_body.h"
#include "node/http/types.h"

namespace vorn::node::http {

// GET /health: {"slot":tick_count>>2,"status":"OK"}.
Response health_response(uint64_t tick_count);

// GET /network, from copies taken under the node's locks.
struct Coordinates {
    double x = 0, y = 0, h = 0, error = 1.0;
};
enum class Direction { Inbound, Outbound };
struct PeerSnapshot {
    std::string addr;  // socket address text: "1.2.3.4:5" or "[::1]:5"
    Direction direction = Direction::Inbound;
    Coordinates coords;
    uint64_t latency_ms = 0;
};
Response network_response(std::string_view local_address, const Coordinates& local,
                          std::span<const PeerSnapshot> peers);

// GET /accounts/:pubkey.
std::string account_json(const core::Account& account);
inline constexpr std::string_view kInvalidPubkeyText = "Invalid pubkey hex format";
inline constexpr std::string_view kAccountNotFoundText = "Account not found";
Response invalid_pubkey_response();                                // 400
Response account_response(const std::optional<core::Account>& a);  // 200 with the JSON, or 404

// POST /transaction.
Response transaction_queued_response();  // 200
// Logs "[RPC] Transaction signature verification failed: {}" at ERROR and answers 400.
Response transaction_signature_refusal(std::string_view error_text);

// POST /signals.
Response signal_published_response();  // 200
// Logs "[RPC] Strategy signal signature verification failed: {}" at ERROR and answers 400.
Response signal_signature_refusal(std::string_view error_text);

// POST /bridge/verify.
Response bridge_verify_response(unsigned status, bool valid, std::string_view message);
// Plain hex: an even number of digits of either case, no prefix; any length (empty gives none).
std::optional<core::Bytes> parse_plain_hex(std::string_view text);
// The bridge proof verifier: proof bytes, target slot, amount, receiver, lock hash, Merkle nodes,
// root, leaf index; true when the transfer proof holds.
using BridgeVerifier =
    std::function<bool(std::span<const uint8_t>, uint64_t, uint64_t, const core::Pubkey&, const core::Hash&,
                       const std::vector<core::Hash>&, const core::Hash&, uint64_t)>;
// Decodes the request's hex fields in order (the first bad one answers 400), then asks `verify`.
Response bridge_verify(const BridgeVerifyRequest& req, const BridgeVerifier& verify);

}  // namespace vorn::node::http
