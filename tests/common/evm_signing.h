#pragma once
// EVM signing for tests: libsecp256k1's recoverable signing (RFC 6979 nonces, low s) from fixed
// secret keys, giving the 65-byte r ‖ s ‖ v signatures that EVM wallets make.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/hash.h"
#include "crypto/evm_signature.h"

namespace vorn::test {

using EvmSecret = std::array<uint8_t, 32>;
using EvmSignature = std::array<uint8_t, 65>;

inline const secp256k1_context* evm_signing_context() {
    static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

inline EvmSecret evm_secret(uint8_t fill) {
    EvmSecret k;
    k.fill(fill);
    return k;
}

// The signature of `digest` by `secret`, with v = `v_base` + the recovery id (27: the usual form;
// 35 + 2 * chain_id: the chain-id form; 0: the bare id).
inline EvmSignature evm_sign(const EvmSecret& secret, const core::Hash32& digest, unsigned v_base = 27) {
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(evm_signing_context(), &sig, digest.data(), secret.data(), nullptr,
                                          nullptr))
        std::abort();
    EvmSignature out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(evm_signing_context(), out.data(), &recid, &sig);
    out[64] = static_cast<uint8_t>(v_base + static_cast<unsigned>(recid));
    return out;
}

// The address of the key `secret`, computed apart from recovery.
inline crypto::EvmAddress evm_address_of(const EvmSecret& secret) {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(evm_signing_context(), &pub, secret.data())) std::abort();
    std::array<uint8_t, 65> raw{};
    size_t len = raw.size();
    secp256k1_ec_pubkey_serialize(evm_signing_context(), raw.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    return crypto::evm_address(std::span<const uint8_t, 64>(raw.data() + 1, 64));
}

}  // namespace vorn::test
