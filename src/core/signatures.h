#pragma once
// Signature rules shared by every Ed25519 check of the node.
//
// Verification is libsodium's strict check: the public key must be a canonical encoding of a
// curve point that is not of small order, S must be below the group order L, R must not be of
// small order, and the encoding of [S]B - [k]A must equal R byte for byte. Every check is pure:
// no state, no lock, no log. Each error text is built here once; callers prefix or log it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"

namespace vorn::core {

// The Ed25519 facility's two error texts.
inline constexpr std::string_view kBadPointError = "signature error: Cannot decompress Edwards point";
inline constexpr std::string_view kBadEquationError =
    "signature error: Verification equation was not satisfied";

// True exactly when S, read as a little-endian 256-bit integer, is below L (RFC 8032). Callers
// pass bytes 32 to 63 of a 64-byte signature.
bool is_canonical_signature_s(std::span<const uint8_t, 32> s);

// The S half of a signature that holds exactly 64 bytes (the caller checks the length).
inline std::span<const uint8_t, 32> signature_s(const Signature& sig) {
    return std::span<const uint8_t, 32>(sig.data() + 32, 32);
}

// True when the signature holds exactly 64 bytes, all zero.
bool is_all_zero_signature(const Signature& sig);

// Decodes the key as a verifying key, accepting exactly the keys libsodium's verification takes;
// fails with kBadPointError when it is not a canonical encoding of a curve point or is of small
// order.
Status ed25519_decode_key(const Pubkey& key);

// Checks one signature over `message`: kBadPointError for a key that does not decode,
// kBadEquationError for every other failure (S not below L included).
Status ed25519_verify(const Pubkey& key, std::span<const uint8_t, 64> signature, ByteView message);

// The rejection texts of one signed record's check. `bad_key` and `failed` are prefixes, followed by
// ": " and the Ed25519 text; the other two are whole texts.
struct SignatureTexts {
    std::string_view bad_key;        // "{bad_key}: {kBadPointError}"
    std::string_view bad_length;     // the signature does not hold 64 bytes
    std::string_view non_canonical;  // S is not below L
    std::string_view failed;         // "{failed}: {kBadEquationError}"
};

// The checks every signed record shares after its own, in this order: the key decodes, the signature
// holds 64 bytes, its S is canonical, it verifies over `message`. The first that fails gives its text.
Status verify_signature(const Pubkey& key, const Signature& sig, ByteView message,
                        const SignatureTexts& texts);

// Checks every signature of the transaction over `transaction_message_bytes`, in index order,
// stopping at the first failure. Texts, in the order they are tried:
//   "Missing signatures", "More signatures than account keys", then per index i:
//   "All-zero signatures are only permitted in test mode",
//   "Invalid public key bytes at index {i}: {ed25519 text}",
//   "Signature at index {i} must be exactly 64 bytes",
//   "Signature at index {i} is non-canonical (malleable)",
//   "Signature verification failed for signer at index {i}: {ed25519 text}".
Status verify_transaction_signatures(const Transaction& tx);
// A transaction whose signatures verified is remembered (by a digest of everything the check
// reads) and passes again without the curve arithmetic: at most kVerifiedTransactionsKept of them
// (about 100 bytes each, some 50 MB in all), none for longer than kVerifiedTransactionsMaxAge, the
// oldest going first. That covers what a node under load holds between its first sight of a
// transaction and its execution of the last copy (tens of seconds at 20,000 a second), and a node
// under light load holds only its last two minutes.
inline constexpr size_t kVerifiedTransactionsKept = 16 * 32'768;
inline constexpr std::chrono::milliseconds kVerifiedTransactionsMaxAge{120'000};
// How many are remembered now (expired ones not yet dropped included).
size_t verified_transactions_held();
// Forgets every remembered one, so that benchmarks can measure the checks themselves.
void forget_verified_transactions();

// The bytes the sender of an agent message signs: id, from, to, message_type, payload, with no
// counts or separators.
Bytes agent_message_signed_bytes(const AgentMessage& msg);
// The bytes a strategy provider signs: id, strategy_id, symbol, decision, confidence (IEEE bytes,
// little-endian), timestamp (u64 little-endian), provider_pubkey, with no counts or separators.
Bytes strategy_signal_signed_bytes(const StrategySignal& signal);

// The sender's signature of an agent message. Texts, in the order they are tried:
//   "All-zero signatures are only permitted in test mode",
//   "Invalid agent public key bytes: {ed25519 text}", "Signature must be exactly 64 bytes",
//   "Agent message signature is non-canonical (malleable)",
//   "Agent message signature verification failed: {ed25519 text}".
Status verify_agent_message_signature(const AgentMessage& msg);

// The provider's signature of a strategy signal (an all-zero signature gets no step of its own).
// Texts, in the order they are tried:
//   "Invalid public key bytes: {ed25519 text}", "Signature must be exactly 64 bytes",
//   "Signal signature is non-canonical (malleable)",
//   "Signal signature verification failed: {ed25519 text}".
Status verify_strategy_signal_signature(const StrategySignal& signal);

}  // namespace vorn::core
