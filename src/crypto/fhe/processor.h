#pragma once
// Homomorphic operations on LWE ciphertexts (dimension 512, values modulo 2^20). The node holds no
// secret key: it only combines ciphertexts and keys that arrive in transactions. Every operation is
// a pure function; every overflow a sender can provoke is an error value, never a stop, and noise
// counters never wrap.

#include <vector>

#include "core/records.h"

namespace vorn::crypto::fhe {

using core::LweCiphertext;

inline constexpr size_t LWE_N = 512;
inline constexpr int64_t LWE_MODULUS = 1 << 20;

struct FheEvaluationKey {
    std::vector<LweCiphertext> rlk_bits;
};
struct FheBootstrappingKey {
    std::vector<LweCiphertext> bsk_bits;
};
struct ReEncryptionKey {
    std::vector<LweCiphertext> rk_bits;
};

core::Bytes encode_lwe_ciphertext(const LweCiphertext& c);
// Reads one ciphertext from the reader's position; a declared count never reserves more than the
// bytes that remain.
using core::decode_lwe_ciphertext;
// A u64 entry count then that many ciphertexts (the one field of each key record).
Result<std::vector<LweCiphertext>> decode_lwe_ciphertext_seq(core::Reader& r);
core::Bytes encode_lwe_ciphertext_seq(const std::vector<LweCiphertext>& seq);

Result<LweCiphertext> lwe_add(const LweCiphertext& x, const LweCiphertext& y);
Result<LweCiphertext> lwe_scalar_mul(const LweCiphertext& x, int64_t k);
Result<LweCiphertext> lwe_mul(const LweCiphertext& x, const LweCiphertext& y, const FheEvaluationKey& key);
Result<LweCiphertext> lwe_bootstrap(const LweCiphertext& x, const FheBootstrappingKey& key);
Result<LweCiphertext> lwe_reencrypt(const LweCiphertext& x, const ReEncryptionKey& key);

}  // namespace vorn::crypto::fhe
