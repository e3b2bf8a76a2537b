// EVM signatures: Keccak-256 and addresses against published vectors, recovery of a published
// chain-id signature, every form of v, the high-s twin, and the out-of-range r and s.
#include "crypto/evm_signature.h"

#include <gtest/gtest.h>

#include <string_view>

#include "common/evm_signing.h"
#include "core/hex.h"
#include "core/hex_bytes.h"

namespace vorn::crypto {
namespace {

using core::testing::from_hex;
using test::evm_address_of;
using test::evm_secret;
using test::evm_sign;
using test::EvmSecret;
using test::EvmSignature;

std::string hex(std::span<const uint8_t> b) {
    return core::to_hex(b);
}

core::ByteView text(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <size_t N>
std::array<uint8_t, N> array_from_hex(std::string_view h) {
    const auto b = from_hex(h);
    std::array<uint8_t, N> out{};
    std::copy_n(b.begin(), N, out.begin());
    return out;
}

const core::Hash32 kDigest = core::sha256(text("an EVM job request"));

TEST(Keccak256, PublishedVectors) {
    // The original Keccak padding: these differ from SHA3-256 of the same inputs.
    EXPECT_EQ(hex(core::keccak256(text(""))),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(hex(core::keccak256(text("abc"))),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    EXPECT_EQ(hex(core::keccak256(text("The quick brown fox jumps over the lazy dog"))),
              "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15");
}

TEST(EvmAddress, PublishedKeysGiveTheirAddresses) {
    EvmSecret one{}, two{};
    one[31] = 1;
    two[31] = 2;
    EXPECT_EQ(hex(evm_address_of(one)), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
    EXPECT_EQ(hex(evm_address_of(two)), "2b5ad5c4795c026514f8317c7a215e218dccd6cf");
}

TEST(EvmEcrecover, PublishedChainIdSignature) {
    // A signed transfer on chain 1 by the key 0x4646...46: signing hash, r, s and v = 37.
    const auto digest =
        array_from_hex<32>("daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
    auto sig = array_from_hex<65>(
        "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276"
        "67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83 25");
    const std::string sender = "9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";
    ASSERT_EQ(hex(evm_address_of(evm_secret(0x46))), sender);
    for (uint8_t v : {37, 27, 0}) {
        sig[64] = v;
        auto got = evm_ecrecover(sig, digest);
        ASSERT_TRUE(got) << int{v};
        EXPECT_EQ(hex(*got), sender) << int{v};
    }
    // Libsecp256k1's deterministic signing makes the same r and s.
    const auto mine = evm_sign(evm_secret(0x46), digest, 35 + 2 * 1);
    EXPECT_EQ(hex(mine), hex(sig).substr(0, 128) + "25");
}

TEST(EvmEcrecover, EveryFormOfVGivesTheSameAddress) {
    for (uint8_t fill : {0x11, 0x5a, 0xc7}) {
        const auto secret = evm_secret(fill);
        const auto want = evm_address_of(secret);
        const EvmSignature bare = evm_sign(secret, kDigest, 0);
        const uint8_t parity = bare[64];
        ASSERT_LE(parity, 1);
        // v = parity, 27 + parity, 35 + 2 * chain + parity: the same recovery id.
        for (unsigned v : {0u, 4u, 27u, 31u, 35u + 2 * 1, 35u + 2 * 5, 35u + 2 * 100}) {
            v += parity;
            EvmSignature sig = bare;
            sig[64] = static_cast<uint8_t>(v);
            auto got = evm_ecrecover(sig, kDigest);
            ASSERT_TRUE(got) << v;
            EXPECT_EQ(*got, want) << "v = " << v;
        }
        // The other parity names another point: another key or none.
        EvmSignature flipped = bare;
        flipped[64] = static_cast<uint8_t>(27 + (parity ^ 1));
        auto other = evm_ecrecover(flipped, kDigest);
        EXPECT_TRUE(!other || *other != want);
        // Bit 1 asks for x = r + n, which is past the field prime for every r but tiny ones.
        flipped[64] = static_cast<uint8_t>(29 + parity);
        EXPECT_EQ(evm_ecrecover(flipped, kDigest).error().message, "signature error");
        // Another digest recovers another address.
        auto moved = evm_ecrecover(bare, core::sha256(text("another request")));
        EXPECT_TRUE(!moved || *moved != want);
    }
}

TEST(EvmEcrecover, RecoveryIdFromV) {
    const struct {
        unsigned v;
        uint8_t id;
    } cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, 3},  {4, 0},  {26, 2}, {27, 0}, {28, 1}, {29, 2},
                 {30, 3}, {31, 0}, {34, 3}, {35, 0}, {36, 1}, {37, 0}, {38, 1}, {255, 0}};
    for (const auto& c : cases) EXPECT_EQ(evm_recovery_id(static_cast<uint8_t>(c.v)), c.id) << c.v;
}

TEST(EvmEcrecover, HighSRecoversTheSameKey) {
    const auto secret = evm_secret(0x2b);
    const EvmSignature low = evm_sign(secret, kDigest);
    // n - s, and the other parity.
    EvmSignature high = low;
    std::array<uint8_t, 32> s{};
    std::copy_n(low.begin() + 32, 32, s.begin());
    ASSERT_TRUE(secp256k1_ec_seckey_negate(test::evm_signing_context(), s.data()));
    std::copy(s.begin(), s.end(), high.begin() + 32);
    high[64] = static_cast<uint8_t>(27 + ((low[64] - 27) ^ 1));
    ASSERT_GE(high[32], 0x80);  // above n / 2
    auto got = evm_ecrecover(high, kDigest);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, evm_address_of(secret));
}

TEST(EvmEcrecover, OutOfRangeROrSFails) {
    const EvmSignature good = evm_sign(evm_secret(0x2b), kDigest);
    ASSERT_TRUE(evm_ecrecover(good, kDigest));
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    const std::string zero(64, '0'), ones(64, 'f');
    const struct {
        bool r;  // which half
        std::string value;
    } cases[] = {{true, zero}, {false, zero}, {true, n}, {false, n}, {true, ones}, {false, ones}};
    for (const auto& c : cases) {
        EvmSignature sig = good;
        const auto v = from_hex(c.value);
        std::copy(v.begin(), v.end(), sig.begin() + (c.r ? 0 : 32));
        auto got = evm_ecrecover(sig, kDigest);
        ASSERT_FALSE(got) << (c.r ? "r = " : "s = ") << c.value;
        EXPECT_EQ(got.error().message, "signature error");
    }
    // n - 1 is in range for s (and becomes 1 after the flip): a key or none, never a crash.
    EvmSignature edge = good;
    const auto v = from_hex(n_minus_1);
    std::copy(v.begin(), v.end(), edge.begin() + 32);
    auto got = evm_ecrecover(edge, kDigest);
    EXPECT_TRUE(!got || got->size() == 20);
}

}  // namespace
}  // namespace vorn::crypto
