#include "core/signatures.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hash.h"

namespace vorn::core {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The steps after the all-zero check that every record shares, in order: key, length, canonical
// S, equation. Each caller turns the failed step into its own text.
enum class Step { ok, bad_key, bad_length, non_canonical, bad_signature };

Step check_signature(const Pubkey& key, const Signature& sig, ByteView message) {
    if (!ed25519_key_is_valid(key)) return Step::bad_key;
    if (sig.size() != 64) return Step::bad_length;
    if (!is_canonical_signature_s(signature_s(sig))) return Step::non_canonical;
    if (!ed25519_check(key, sig, message)) return Step::bad_signature;
    return Step::ok;
}

}  // namespace

bool is_canonical_signature_s(std::span<const uint8_t, 32> s) {
    for (size_t i = 32; i-- > 0;) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;  // equal to L
}

bool is_all_zero_signature(const Signature& sig) {
    return sig.size() == 64 && std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0; });
}

Status ed25519_decode_key(const Pubkey& key) {
    if (!ed25519_key_is_valid(key)) return fail(std::string(kBadPointError));
    return {};
}

Status ed25519_verify(const Pubkey& key, std::span<const uint8_t, 64> signature, ByteView message) {
    VORN_CHECK(ed25519_decode_key(key));
    if (!ed25519_check(key, signature, message)) return fail(std::string(kBadEquationError));
    return {};
}

Status verify_transaction_signatures(const Transaction& tx) {
    if (tx.signatures.empty()) return fail("Missing signatures");
    if (tx.signatures.size() > tx.account_keys.size()) return fail("More signatures than account keys");
    const Bytes message = transaction_message_bytes(tx);
    for (size_t i = 0; i < tx.signatures.size(); ++i) {
        const Signature& sig = tx.signatures[i];
        if (is_all_zero_signature(sig)) return fail("All-zero signatures are only permitted in test mode");
        switch (check_signature(tx.account_keys[i], sig, message)) {
            case Step::ok: break;
            case Step::bad_key: return fail(fmt::format("Invalid public key bytes at index {}: {}", i, kBadPointError));
            case Step::bad_length: return fail(fmt::format("Signature at index {} must be exactly 64 bytes", i));
            case Step::non_canonical: return fail(fmt::format("Signature at index {} is non-canonical (malleable)", i));
            case Step::bad_signature:
                return fail(fmt::format("Signature verification failed for signer at index {}: {}", i, kBadEquationError));
        }
    }
    return {};
}

Bytes agent_message_signed_bytes(const AgentMessage& msg) {
    Writer w(msg.id.size() + 64 + msg.message_type.size() + msg.payload.size());
    w.raw(text_bytes(msg.id));
    w.raw(msg.from);
    w.raw(msg.to);
    w.raw(text_bytes(msg.message_type));
    w.raw(msg.payload);
    return w.take();
}

Bytes strategy_signal_signed_bytes(const StrategySignal& signal) {
    Writer w(signal.id.size() + signal.strategy_id.size() + signal.symbol.size() + signal.decision.size() + 48);
    w.raw(text_bytes(signal.id));
    w.raw(text_bytes(signal.strategy_id));
    w.raw(text_bytes(signal.symbol));
    w.raw(text_bytes(signal.decision));
    w.f64(signal.confidence);
    w.u64(signal.timestamp);
    w.raw(signal.provider_pubkey);
    return w.take();
}

Status verify_agent_message_signature(const AgentMessage& msg) {
    if (is_all_zero_signature(msg.signature)) return fail("All-zero signatures are only permitted in test mode");
    switch (check_signature(msg.from, msg.signature, agent_message_signed_bytes(msg))) {
        case Step::ok: return {};
        case Step::bad_key: return fail(fmt::format("Invalid agent public key bytes: {}", kBadPointError));
        case Step::bad_length: return fail("Signature must be exactly 64 bytes");
        case Step::non_canonical: return fail("Agent message signature is non-canonical (malleable)");
        case Step::bad_signature: break;
    }
    return fail(fmt::format("Agent message signature verification failed: {}", kBadEquationError));
}

Status verify_strategy_signal_signature(const StrategySignal& signal) {
    switch (check_signature(signal.provider_pubkey, signal.signature, strategy_signal_signed_bytes(signal))) {
        case Step::ok: return {};
        case Step::bad_key: return fail(fmt::format("Invalid public key bytes: {}", kBadPointError));
        case Step::bad_length: return fail("Signature must be exactly 64 bytes");
        case Step::non_canonical: return fail("Signal signature is non-canonical (malleable)");
        case Step::bad_signature: break;
    }
    return fail(fmt::format("Signal signature verification failed: {}", kBadEquationError));
}

}  // namespace vorn::core
