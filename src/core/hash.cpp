/*
 * Wraps libsodium for SHA-256, Ed25519 and random bytes, and Crypto++ for Keccak-256. The Ed25519
 * and random functions pass through a one-time library initialisation first. Key pairs store just
 * the seed and public key; libsodium's 64-byte secret key is rebuilt on the stack for signing and
 * wiped afterwards.
 */
#include "core/hash.h"

#include <cryptopp/keccak.h>
#include <cryptopp/sha.h>
#include <sodium.h>

#include <new>

namespace vorn::core {
namespace {

struct SodiumInit {
    SodiumInit() {
        if (sodium_init() < 0) VORN_FATAL("libsodium initialisation failed");
    }
};

// The function-local static is initialised once even when several threads arrive together; later
// calls cost little more than a check.
void ensure_sodium() {
    static SodiumInit once;
}

// Sha256 keeps the libsodium state in a raw 128-byte buffer so that its header needs no sodium
// include; this stops the build if the state outgrows it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

}  // namespace

Hash32 sha256(ByteView data) {
    Hash32 out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Hash32 keccak256(ByteView data) {
    Hash32 out;
    CryptoPP::Keccak_256 h;
    h.Update(data.data(), data.size());
    h.Final(out.data());
    return out;
}

Sha256::Sha256() {
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}
Sha256::~Sha256() = default;

Sha256& Sha256::update(ByteView data) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), data.data(), data.size());
    return *this;
}

// Ends the computation: the state is not initialised again here, so use a new object for the next
// digest.
Hash32 Sha256::finish() {
    Hash32 out;
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
    return out;
}

Ed25519Keypair ed25519_keypair_from_seed(const std::array<uint8_t, 32>& seed) {
    ensure_sodium();
    Ed25519Keypair kp;
    kp.seed = seed;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(kp.public_key.data(), sk, seed.data());
    // The expanded key can be dropped because it is the seed followed by the public key, both held
    // in kp.
    sodium_memzero(sk, sizeof sk);
    return kp;
}

Ed25519Keypair ed25519_generate() {
    std::array<uint8_t, 32> seed;
    random_bytes(seed);
    return ed25519_keypair_from_seed(seed);
}

std::array<uint8_t, 64> ed25519_sign(const Ed25519Keypair& key, ByteView message) {
    ensure_sodium();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::copy(key.seed.begin(), key.seed.end(), sk);
    // Recreates libsodium's layout, seed in bytes 0 to 31 and public key in 32 to 63. The two must
    // belong together, or the signature will not verify.
    std::copy(key.public_key.begin(), key.public_key.end(), sk + 32);
    std::array<uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
    sodium_memzero(sk, sizeof sk);
    return sig;
}

bool ed25519_key_is_valid(const std::array<uint8_t, 32>& public_key) {
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_check(const std::array<uint8_t, 32>& public_key, ByteView signature, ByteView message) {
    ensure_sodium();
    // libsodium takes a bare pointer and reads 64 bytes, so a shorter span must be turned away
    // first.
    if (signature.size() != 64) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
           0;
}

void random_bytes(std::span<uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

}  // namespace vorn::core
