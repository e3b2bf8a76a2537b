#include "core/signatures.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/digest_fifo_set.h"
#include "core/hash.h"

namespace vorn::core {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

ByteView text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The encodings libsodium's verification refuses as small order, compared with the sign bit
// cleared: y = 0, y = 1, the two y of the points of order 8, y = p - 1, and the non-canonical
// y = p and y = p + 1.
constexpr uint8_t kSmallOrder[7][32] = {
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool has_small_order(const Pubkey& key) {
    for (const auto& bad : kSmallOrder) {
        if (std::equal(key.begin(), key.end() - 1, bad) && (key[31] & 0x7f) == bad[31]) return true;
    }
    return false;
}

// y below p = 2^255 - 19 (the sign bit is not part of y).
bool is_canonical_point(const Pubkey& key) {
    if ((key[31] & 0x7f) != 0x7f || key[0] < 0xed) return true;
    return !std::all_of(key.begin() + 1, key.end() - 1, [](uint8_t b) { return b == 0xff; });
}

// The point decodes: y has a matching x on the curve. Point addition decodes both operands and
// fails when either does not.
bool decodes(const Pubkey& key) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) VORN_FATAL("libsodium initialisation failed");
    unsigned char sum[32];
    return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

// Exactly the keys libsodium's verification takes: canonical, not of small order, on the curve.
bool key_decodes(const Pubkey& key) {
    return is_canonical_point(key) && !has_small_order(key) && decodes(key);
}

// The steps after the all-zero check that every record shares, in order: key, length, canonical
// S, equation. Each caller turns the failed step into its own text.
//
// A signature that verifies settles every step at once (libsodium refuses any key that does not
// decode, any length but 64 and any S not below L), so the key is looked at on its own only when
// something failed, to name the first failing step.
enum class Step { ok, bad_key, bad_length, non_canonical, bad_signature };

Step check_signature(const Pubkey& key, const Signature& sig, ByteView message) {
    if (sig.size() == 64 && is_canonical_signature_s(signature_s(sig)) && ed25519_check(key, sig, message))
        return Step::ok;
    if (!key_decodes(key)) return Step::bad_key;
    if (sig.size() != 64) return Step::bad_length;
    if (!is_canonical_signature_s(signature_s(sig))) return Step::non_canonical;
    return Step::bad_signature;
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
    if (!key_decodes(key)) return fail(std::string(kBadPointError));
    return {};
}

Status ed25519_verify(const Pubkey& key, std::span<const uint8_t, 64> signature, ByteView message) {
    if (ed25519_check(key, signature, message)) return {};
    VORN_CHECK(ed25519_decode_key(key));
    return fail(std::string(kBadEquationError));
}

namespace {

// Transactions whose signatures verified a moment ago, by a digest of everything the check reads
// (the signed message, each signer's key and signature). One transaction reaches a node several
// times (from each peer that relays it, in each validator's vertex, in the block), and each check
// costs far more than the digest. Only successes are kept (bounds in the header), in shards that
// each lock on their own.
class VerifiedTransactions {
  public:
    bool contains(const Hash32& d) {
        Shard& s = shard(d);
        std::lock_guard lk(s.mu);
        return s.set.contains(d);
    }
    void insert(const Hash32& d) {
        Shard& s = shard(d);
        std::lock_guard lk(s.mu);
        s.set.insert(d);
    }
    size_t size() {
        size_t n = 0;
        for (Shard& s : shards_) {
            std::lock_guard lk(s.mu);
            n += s.set.size();
        }
        return n;
    }
    void clear() {
        for (Shard& s : shards_) {
            std::lock_guard lk(s.mu);
            s.set = fresh_set();
        }
    }

  private:
    static constexpr size_t kShards = 16;
    static constexpr size_t kPerShard = kVerifiedTransactionsKept / kShards;
    static DigestFifoSet fresh_set() { return DigestFifoSet{kPerShard, kVerifiedTransactionsMaxAge}; }
    struct Shard {
        std::mutex mu;
        DigestFifoSet set = fresh_set();
    };
    Shard& shard(const Hash32& d) { return shards_[d[31] % kShards]; }
    std::array<Shard, kShards> shards_;
};

VerifiedTransactions& verified_transactions() {
    static VerifiedTransactions cache;
    return cache;
}

Hash32 verification_digest(const Bytes& message, const Transaction& tx) {
    Sha256 h;
    h.update(message);
    for (size_t i = 0; i < tx.signatures.size(); ++i) {
        const uint8_t len[1] = {static_cast<uint8_t>(std::min<size_t>(tx.signatures[i].size(), 255))};
        h.update(tx.account_keys[i]).update(len).update(tx.signatures[i]);
    }
    return h.finish();
}

}  // namespace

size_t verified_transactions_held() {
    return verified_transactions().size();
}

void forget_verified_transactions() {
    verified_transactions().clear();
}

Status verify_transaction_signatures(const Transaction& tx) {
    if (tx.signatures.empty()) return fail("Missing signatures");
    if (tx.signatures.size() > tx.account_keys.size()) return fail("More signatures than account keys");
    const Bytes message = transaction_message_bytes(tx);
    const Hash32 digest = verification_digest(message, tx);
    if (verified_transactions().contains(digest)) return {};
    for (size_t i = 0; i < tx.signatures.size(); ++i) {
        const Signature& sig = tx.signatures[i];
        if (is_all_zero_signature(sig)) return fail("All-zero signatures are only permitted in test mode");
        switch (check_signature(tx.account_keys[i], sig, message)) {
            case Step::ok:
                break;
            case Step::bad_key:
                return fail(fmt::format("Invalid public key bytes at index {}: {}", i, kBadPointError));
            case Step::bad_length:
                return fail(fmt::format("Signature at index {} must be exactly 64 bytes", i));
            case Step::non_canonical:
                return fail(fmt::format("Signature at index {} is non-canonical (malleable)", i));
            case Step::bad_signature:
                return fail(fmt::format("Signature verification failed for signer at index {}: {}", i,
                                        kBadEquationError));
        }
    }
    verified_transactions().insert(digest);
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
    Writer w(signal.id.size() + signal.strategy_id.size() + signal.symbol.size() + signal.decision.size() +
             48);
    w.raw(text_bytes(signal.id));
    w.raw(text_bytes(signal.strategy_id));
    w.raw(text_bytes(signal.symbol));
    w.raw(text_bytes(signal.decision));
    w.f64(signal.confidence);
    w.u64(signal.timestamp);
    w.raw(signal.provider_pubkey);
    return w.take();
}

Status verify_signature(const Pubkey& key, const Signature& sig, ByteView message,
                        const SignatureTexts& texts) {
    switch (check_signature(key, sig, message)) {
        case Step::ok:
            return {};
        case Step::bad_key:
            return fail(fmt::format("{}: {}", texts.bad_key, kBadPointError));
        case Step::bad_length:
            return fail(std::string(texts.bad_length));
        case Step::non_canonical:
            return fail(std::string(texts.non_canonical));
        case Step::bad_signature:
            break;
    }
    return fail(fmt::format("{}: {}", texts.failed, kBadEquationError));
}

Status verify_agent_message_signature(const AgentMessage& msg) {
    if (is_all_zero_signature(msg.signature))
        return fail("All-zero signatures are only permitted in test mode");
    return verify_signature(msg.from, msg.signature, agent_message_signed_bytes(msg),
                            {"Invalid agent public key bytes", "Signature must be exactly 64 bytes",
                             "Agent message signature is non-canonical (malleable)",
                             "Agent message signature verification failed"});
}

Status verify_strategy_signal_signature(const StrategySignal& signal) {
    return verify_signature(
        signal.provider_pubkey, signal.signature, strategy_signal_signed_bytes(signal),
        {"Invalid public key bytes", "Signature must be exactly 64 bytes",
         "Signal signature is non-canonical (malleable)", "Signal signature verification failed"});
}

}  // namespace vorn::core
