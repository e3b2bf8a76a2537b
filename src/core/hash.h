#pragma once
// Hash functions and Ed25519 primitives shared by every subsystem.
//
// Ed25519 verification is libsodium's strict check: small-order public keys and non-canonical
// encodings are refused.

#include <array>
#include <cstdint>
#include <span>

#include "core/codec.h"
#include "core/error.h"

namespace vorn::core {

using Hash32 = std::array<uint8_t, 32>;

Hash32 sha256(ByteView data);
// Keccak-256 with the original padding (0x01), not SHA3-256.
Hash32 keccak256(ByteView data);

// Incremental SHA-256 for hashing several parts without concatenating them.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(ByteView data);
    Hash32 finish();

  private:
    alignas(16) unsigned char state_[128];
};

struct Ed25519Keypair {
    std::array<uint8_t, 32> seed{};  // the secret seed (the identity key file's 32 bytes)
    std::array<uint8_t, 32> public_key{};
};

Ed25519Keypair ed25519_keypair_from_seed(const std::array<uint8_t, 32>& seed);
// A key pair from the operating system's random source.
Ed25519Keypair ed25519_generate();
std::array<uint8_t, 64> ed25519_sign(const Ed25519Keypair& key, ByteView message);
// True when the key decodes as a valid (canonical, not small-order) point.
bool ed25519_key_is_valid(const std::array<uint8_t, 32>& public_key);
// Bare signature check (no error text); signature must be 64 bytes.
bool ed25519_check(const std::array<uint8_t, 32>& public_key, ByteView signature, ByteView message);

// Fills the buffer from the operating system's random source.
void random_bytes(std::span<uint8_t> out);

}  // namespace vorn::core
