#pragma once
// Ed25519 rules shared by every signature check of the peer reader: the canonical-S test, the
// library error texts, and the record checks of transactions, strategy signals and agent messages.

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/records.h"

namespace vorn::p2p {

inline constexpr std::string_view kBadPointText = "signature error: Cannot decompress Edwards point";
inline constexpr std::string_view kBadSignatureText = "signature error: Verification equation was not satisfied";

// True when S (bytes 32..63 of a signature, little-endian) is below the group order L.
bool is_canonical_signature_s(std::span<const uint8_t, 32> s);
// The key decodes as a valid (canonical, not small-order) point; else `kBadPointText`.
Status ed25519_key_check(const core::Pubkey& key);
// The signature (64 bytes) verifies over `message`; else `kBadSignatureText`.
Status ed25519_verify(const core::Pubkey& key, core::ByteView signature, core::ByteView message);
// Both halves of a 64-byte signature.
inline std::span<const uint8_t, 32> signature_s(const core::Signature& sig) {
    return std::span<const uint8_t, 32>(sig.data() + 32, 32);
}

Status verify_transaction_signatures(const core::Transaction& tx);
Status verify_strategy_signal_signature(const core::StrategySignal& s);
Status verify_agent_message_signature(const core::AgentMessage& m);

}  // namespace vorn::p2p
