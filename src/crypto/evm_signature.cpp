/*
 * Recovers an EVM address from a signature and a digest. The signature is split into r, s and v, v
 * becomes a recovery id, both scalars are range checked and s is brought into the low half.
 * libsecp256k1 then recovers the public key, whose Keccak-256 hash ends in the address.
 */
#include "crypto/evm_signature.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <mutex>

namespace vorn::crypto {
namespace {

using U256 = std::array<uint8_t, 32>;  // big-endian

// The secp256k1 group order n and n / 2 (rounded down).
constexpr U256 kOrder = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                         0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
constexpr U256 kHalfOrder = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4,
                             0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

bool is_zero(const U256& a) {
    return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Byte order equals numeric order here because both numbers are big-endian and of equal length.
bool less(const U256& a, const U256& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// a - b for a >= b.
U256 minus(const U256& a, const U256& b) {
    U256 out{};
    int borrow = 0;
    // Works upwards from the last, least significant byte. 0x00 minus 0x01 gives d = -1, stored as
    // 0xff with a borrow of 1 for the next byte.
    for (size_t i = 32; i-- > 0;) {
        int d = int{a[i]} - int{b[i]} - borrow;
        borrow = d < 0;
        out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
    return out;
}

// The library's static context needs its self test once before use.
const secp256k1_context* context() {
    static std::once_flag tested;
    std::call_once(tested, [] { secp256k1_selftest(); });
    return secp256k1_context_static;
}

}  // namespace

// The result is 0 to 3, the range libsecp256k1 accepts: 26 gives 2, 28 gives 1, 38 gives 1.
uint8_t evm_recovery_id(uint8_t v) {
    if (v < 27) return v % 4;
    if (v <= 34) return static_cast<uint8_t>((v - 27) % 4);
    return static_cast<uint8_t>((v - 35) % 2);
}

EvmAddress evm_address(std::span<const uint8_t, 64> public_key) {
    const core::Hash32 h = core::keccak256(public_key);
    EvmAddress out{};
    std::copy(h.begin() + 12, h.end(), out.begin());
    return out;
}

Result<EvmAddress> evm_ecrecover(std::span<const uint8_t, EVM_SIGNATURE_SIZE> signature,
                                 const core::Hash32& digest) {
    U256 r{}, s{};
    std::copy_n(signature.begin(), 32, r.begin());
    std::copy_n(signature.begin() + 32, 32, s.begin());
    int recovery_id = evm_recovery_id(signature[64]);
    // Must precede the subtraction below, since minus() needs s no larger than n.
    if (is_zero(r) || is_zero(s) || !less(r, kOrder) || !less(s, kOrder)) return fail("signature error");
    // n is odd, so s = kHalfOrder stays and kHalfOrder + 1 maps to kHalfOrder. Negating s negates
    // the nonce point, which flips the parity of its y, hence bit 0.
    if (less(kHalfOrder, s)) {
        s = minus(kOrder, s);
        recovery_id ^= 1;
    }

    std::array<uint8_t, 64> compact{};
    std::copy(r.begin(), r.end(), compact.begin());
    std::copy(s.begin(), s.end(), compact.begin() + 32);
    const secp256k1_context* ctx = context();
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact.data(), recovery_id) ||
        !secp256k1_ecdsa_recover(ctx, &pubkey, &sig, digest.data()))
        return fail("signature error");

    std::array<uint8_t, 65> uncompressed{};
    size_t len = uncompressed.size();
    secp256k1_ec_pubkey_serialize(ctx, uncompressed.data(), &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    // The serialized key starts with the format byte 0x04, which is not part of the hashed x ‖ y.
    return evm_address(std::span<const uint8_t, 64>(uncompressed.data() + 1, 64));
}

}  // namespace vorn::crypto
