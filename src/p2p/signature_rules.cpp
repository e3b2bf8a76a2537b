/*
 * Rebuilds the bytes that a record's signer covered and tests the Ed25519 signature over them. The
 * record checks share one order: the key must decode, the signature must be 64 bytes, its S half
 * must be below the group order, and only then is the verification equation computed. The first
 * failure returns at once as an error text, and success is an empty Status. Nothing is kept
 * between calls.
 */
#include "p2p/signature_rules.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/hash.h"

namespace vorn::p2p {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The size test matters because all_of is true for an empty range. An empty or short signature is
// therefore not called all-zero here and gets the length error instead.
bool all_zero_64(const core::Signature& sig) {
    return sig.size() == 64 && std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0; });
}

// Raw bytes go in with no length prefix or separator, so a signer has to concatenate the same
// fields in the same order to get the same message.
void append(core::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(core::Bytes& out, core::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// Compares from the most significant byte, index 31, down, and the first differing byte decides.
// With s[31] = 0x0f the answer is true, as 0x0f < 0x10; with s[31] = 0x10 and s[30] = 0x01 it is
// false, as L has 0x00 there. S and S + L satisfy the same equation, so without this bound one
// signature could be rewritten into a second valid one.
bool is_canonical_signature_s(std::span<const uint8_t, 32> s) {
    for (size_t i = 32; i-- > 0;) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;  // equal to L
}

Status ed25519_key_check(const core::Pubkey& key) {
    if (!core::ed25519_key_is_valid(key)) return fail(std::string(kBadPointText));
    return {};
}

Status ed25519_verify(const core::Pubkey& key, core::ByteView signature, core::ByteView message) {
    if (!core::ed25519_key_is_valid(key)) return fail(std::string(kBadPointText));
    if (signature.size() != 64 || !core::ed25519_check(key, signature, message))
        return fail(std::string(kBadSignatureText));
    return {};
}

Status verify_transaction_signatures(const core::Transaction& tx) {
    if (tx.signatures.empty()) return fail("Missing signatures");
    // Signature i belongs to account key i, so this bound keeps the indexing in the loop in range.
    // Keys beyond the signatures are not checked: with 2 signatures and 5 keys, only keys 0 and 1
    // are.
    if (tx.signatures.size() > tx.account_keys.size()) return fail("More signatures than account keys");
    // Built once, since all signers sign the same bytes.
    const core::Bytes message = core::transaction_message_bytes(tx);
    for (size_t i = 0; i < tx.signatures.size(); ++i) {
        const auto& sig = tx.signatures[i];
        if (all_zero_64(sig)) return fail("All-zero signatures are only permitted in test mode");
        if (auto k = ed25519_key_check(tx.account_keys[i]); !k)
            return fail(fmt::format("Invalid public key bytes at index {}: {}", i, k.error().message));
        // Has to come before signature_s, which takes 32 bytes from offset 32 without looking at
        // the size.
        if (sig.size() != 64) return fail(fmt::format("Signature at index {} must be exactly 64 bytes", i));
        if (!is_canonical_signature_s(signature_s(sig)))
            return fail(fmt::format("Signature at index {} is non-canonical (malleable)", i));
        if (auto v = ed25519_verify(tx.account_keys[i], sig, message); !v)
            return fail(fmt::format("Signature verification failed for signer at index {}: {}", i, v.error().message));
    }
    return {};
}

Status verify_strategy_signal_signature(const core::StrategySignal& s) {
    core::Bytes message;
    append(message, s.id);
    append(message, s.strategy_id);
    append(message, s.symbol);
    append(message, s.decision);
    core::Writer w;
    w.f64(s.confidence);
    w.u64(s.timestamp);
    append(message, w.data());
    append(message, s.provider_pubkey);
    if (auto k = ed25519_key_check(s.provider_pubkey); !k)
        return fail(fmt::format("Invalid public key bytes: {}", k.error().message));
    if (s.signature.size() != 64) return fail("Signature must be exactly 64 bytes");
    if (!is_canonical_signature_s(signature_s(s.signature))) return fail("Signal signature is non-canonical (malleable)");
    if (auto v = ed25519_verify(s.provider_pubkey, s.signature, message); !v)
        return fail(fmt::format("Signal signature verification failed: {}", v.error().message));
    return {};
}

Status verify_agent_message_signature(const core::AgentMessage& m) {
    if (all_zero_64(m.signature)) return fail("All-zero signatures are only permitted in test mode");
    core::Bytes message;
    append(message, m.id);
    append(message, m.from);
    append(message, m.to);
    append(message, m.message_type);
    append(message, m.payload);
    // The sender field is both part of the signed message and the key it is verified with, so
    // changing it breaks the signature.
    if (auto k = ed25519_key_check(m.from); !k)
        return fail(fmt::format("Invalid agent public key bytes: {}", k.error().message));
    if (m.signature.size() != 64) return fail("Signature must be exactly 64 bytes");
    if (!is_canonical_signature_s(signature_s(m.signature)))
        return fail("Agent message signature is non-canonical (malleable)");
    if (auto v = ed25519_verify(m.from, m.signature, message); !v)
        return fail(fmt::format("Agent message signature verification failed: {}", v.error().message));
    return {};
}

}  // namespace vorn::p2p
