/*
 * Checks Ed25519 key decoding, signing and verification, and the signature checks for
 * transactions, agent messages and strategy signals that build on them. Helpers at the top derive
 * damaged keys and signatures from valid ones, some through libsodium's point and scalar
 * functions. The transaction tests describe each signer by a key kind and a signature kind, and
 * make_transaction() turns these into a record, placing all keys before it signs. Inputs with two
 * defects at once pin the order of the checks through the error text that wins. Verified
 * transactions are remembered in state shared by the tests of one process, so a test that counts
 * them clears it first.
 */
#include "core/signatures.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "core/hash.h"
#include "core/hex_bytes.h"

namespace vorn::core {
namespace {

using testing::error_text;
using testing::filled;
using testing::from_hex;

// Held as std::string so that the longer expected texts can be put together with +.
const std::string kPoint(kBadPointError);
const std::string kEquation(kBadEquationError);

// L, little-endian.
const Bytes kL = from_hex("edd3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010");

// A wrong length is recorded as a test failure but does not stop the caller. The shorter size
// bounds the copy, so 31 bytes of text would give an array whose last byte is zero.
template <size_t N>
std::array<uint8_t, N> array_from_hex(std::string_view text) {
    Bytes b = from_hex(text);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

// The 256-bit little-endian sum of two 32-byte values (no overflow for the values used here).
Bytes add_le(ByteView a, ByteView b) {
    Bytes out(32);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        // Both inputs need at least 32 bytes. With bytes ff and 01 and no carry, v is 0x100: 00 is
        // stored and 1 carried on. The carry out of byte 31 is dropped, which loses nothing for an
        // S below L, as S + L is then below 2L and far under 2^256.
        unsigned v = a[i] + b[i] + carry;
        out[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    return out;
}

// S is the second half of a signature, bytes 32 to 63, and R the first. The signature must already
// have room for it, because std::copy does not grow the vector. It is taken by value, so the
// caller's copy stays as it was.
Bytes with_s(Bytes sig, ByteView s) {
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
}

// S + L: the same point equation holds, so only the canonical-S rule stops this copy.
Bytes malleate(const Bytes& sig) {
    // The base point has order L, so adding L to S adds the identity to the left side of the
    // equation.
    return with_s(sig, add_le(ByteView(sig).subspan(32), kL));
}

// Records keep signatures as byte vectors of variable length, so the fixed array is copied into
// one.
Bytes sign(const Ed25519Keypair& kp, ByteView message) {
    auto s = ed25519_sign(kp, message);
    return Bytes(s.begin(), s.end());
}

// The same seed byte gives the same pair again. Tests use this to sign a second time with the key
// a helper used.
Ed25519Keypair keypair(uint8_t seed_byte) {
    return ed25519_keypair_from_seed(filled<32>(seed_byte));
}

// The encoding of the smallest y that is not the y coordinate of any curve point.
Pubkey off_curve_key() {
    // sodium_init() returns 1 when it has already run, so only a negative result is an error.
    // ADD_FAILURE is used because ASSERT macros work only in functions that return void.
    if (sodium_init() < 0) ADD_FAILURE();
    // The encoding of the Ed25519 base point. As this operand is valid, a failed addition below
    // can only be due to k.
    const auto base = array_from_hex<32>("5866666666666666666666666666666666666666666666666666666666666666");
    // Starts at 2 because y = 0 and y = 1 belong to curve points, those of order 4 and the
    // identity.
    for (uint8_t y = 2; y < 200; ++y) {
        Pubkey k{};
        k[0] = y;
        unsigned char sum[32];
        // The addition refuses operands that are not on the curve, which makes it a curve test
        // without a small-order rule. The sum itself is not used.
        if (crypto_core_ed25519_add(sum, k.data(), base.data()) != 0) return k;
    }
    ADD_FAILURE() << "no off-curve y found";
    return {};
}

// A valid key plus the point of order 4 with y = 0: on the curve, not of small order, outside
// the prime-order subgroup.
Pubkey mixed_order_key() {
    if (sodium_init() < 0) ADD_FAILURE();
    Pubkey out{};
    const Pubkey order4{};
    // The part of order 4 survives multiplication by L, which is odd, so the sum cannot lie in the
    // subgroup of order L.
    EXPECT_EQ(crypto_core_ed25519_add(out.data(), keypair(1).public_key.data(), order4.data()), 0);
    return out;
}

// A key A' = [a]B + T (T of order 4) outside the prime-order subgroup, and signatures that the
// cofactorless equation accepts: S = r + k a, which holds when k = H(R, A', M) mod L is a
// multiple of 4 (r is drawn again until it is).
struct MixedOrderSigner {
    // The secret scalar itself, not a seed. It is drawn anew for each object, so keys and
    // signatures differ from run to run.
    unsigned char a[32];
    Pubkey key{};

    MixedOrderSigner() {
        if (sodium_init() < 0) ADD_FAILURE();
        unsigned char public_a[32];
        crypto_core_ed25519_scalar_random(a);
        // The unclamped multiplication is needed because clamping would change the scalar, and S =
        // r + k a would then no longer match the public point.
        EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(public_a, a), 0);
        const Pubkey order4{};
        EXPECT_EQ(crypto_core_ed25519_add(key.data(), public_a, order4.data()), 0);
    }

    Bytes sign(ByteView message) const {
        for (int attempt = 0; attempt < 200; ++attempt) {
            unsigned char r[32], big_r[32], h[64], k[32], ka[32], s[32];
            crypto_core_ed25519_scalar_random(r);
            EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r, r), 0);
            crypto_hash_sha512_state st;
            crypto_hash_sha512_init(&st);
            crypto_hash_sha512_update(&st, big_r, 32);
            // The hash takes the full key including T, not public_a, because a verifier hashes the
            // key it is given. The order R, key, message is the one Ed25519 prescribes.
            crypto_hash_sha512_update(&st, key.data(), 32);
            crypto_hash_sha512_update(&st, message.data(), message.size());
            crypto_hash_sha512_final(&st, h);
            // Brings the 64-byte hash below L, as the equation uses k mod L.
            crypto_core_ed25519_scalar_reduce(k, h);
            // Verification computes with k A' = k a B + k T, and k T vanishes only when 4 divides
            // k. Scalars are little-endian, so the first byte decides: 0x5c = 92 passes, 0x5d = 93
            // is drawn again. One try in four succeeds on average, so 200 misses in a row have a
            // chance of about 10^-25.
            if (k[0] % 4 != 0) continue;
            crypto_core_ed25519_scalar_mul(ka, k, a);
            // Both scalar operations reduce mod L, so the resulting S is canonical.
            crypto_core_ed25519_scalar_add(s, r, ka);
            Bytes out(big_r, big_r + 32);
            out.insert(out.end(), s, s + 32);
            return out;
        }
        ADD_FAILURE() << "no multiple of 4 in 200 tries";
        return {};
    }
};

// Compares from the most significant byte, which is the last one. L ends in 0x10, so a top byte of
// 15 is below it and one of 17 above it, whatever the rest holds. With a top byte of 16 the lower
// bytes decide: bytes 16 to 30 of L are zero, so a 1 there is too much, and byte 15 of L is 0xde's
// neighbour 0x14, so 0x15 is above and 0x13 below even when byte 0 is ff.
TEST(Signatures, CanonicalSIsExactlyBelowL) {
    struct Case {
        std::string s;  // little-endian hex
        bool canonical;
    };
    const Case cases[] = {
        {std::string(64, '0'), true},
        {"ecd3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010", true},   // L - 1
        {"edd3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010", false},  // L
        {"eed3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010", false},  // L + 1
        {"ffffffffffffffffffffffffffffffff 0000000000000000000000000000000f", true},   // top byte 15
        {"00000000000000000000000000000000 00000000000000000000000000000010", true},   // 2^252
        {"00000000000000000000000000000000 00000000000000000000000000000011", false},  // top byte 17
        {"00000000000000000000000000000000 01000000000000000000000000000010", false},  // above L in byte 16
        {"edd3f55c1a631258d69cf7a2def9de15 00000000000000000000000000000010", false},  // above L in byte 15
        {"ffd3f55c1a631258d69cf7a2def9de13 00000000000000000000000000000010", true},   // below L in byte 15
        {std::string(64, 'f'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_canonical_signature_s(array_from_hex<32>(c.s)), c.canonical) << c.s;
}

TEST(Signatures, Rfc8032Vectors) {
    struct Vector {
        const char* secret;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.public_key);
        const auto kp = ed25519_keypair_from_seed(array_from_hex<32>(v.secret));
        const auto pk = array_from_hex<32>(v.public_key);
        const Bytes message = from_hex(v.message);
        const auto sig = array_from_hex<64>(v.signature);
        EXPECT_EQ(kp.public_key, pk);
        // Ed25519 signing is deterministic, with no random input, so the signature can be compared
        // byte for byte.
        EXPECT_EQ(ed25519_sign(kp, message), sig);
        EXPECT_TRUE(ed25519_verify(pk, sig, message).has_value());

        Bytes longer = message;
        longer.push_back(0);
        EXPECT_EQ(error_text(ed25519_verify(pk, sig, longer)), kEquation);
        auto flipped = sig;
        // Byte 0 belongs to R. A changed R gives the equation error and not the key error, which
        // is reserved for the public key.
        flipped[0] ^= 1;
        EXPECT_EQ(error_text(ed25519_verify(pk, flipped, message)), kEquation);
        const Bytes malleated = malleate(Bytes(sig.begin(), sig.end()));
        // ed25519_verify() reports an S that is too large with the equation text. The record
        // checks further down give it a text of their own. The fixed-size span only views
        // malleated, which must hold 64 bytes and outlive the call.
        EXPECT_EQ(error_text(ed25519_verify(pk, std::span<const uint8_t, 64>(malleated.data(), 64), message)),
                  kEquation);
    }
}

TEST(Signatures, KeysThatDoNotDecodeGiveTheDecompressionText) {
    const auto kp = keypair(9);
    const Bytes message = {1, 2, 3};
    const auto sig = ed25519_sign(kp, message);
    // Keys are refused for three reasons: no curve point has that y, the point is of small order,
    // or the encoding is not the canonical one. The top bit of the last byte is the sign of x, so
    // the pairs ending in 05 and 85, or 7a and fa, share a y and differ in that sign. With p =
    // 2^255 - 19, the value p itself ends up as ed, ff, ..., 7f.
    const Pubkey refused[] = {
        off_curve_key(),
        Pubkey{},  // y = 0, order 4
        array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"),  // identity
        array_from_hex<32>(
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = -1, order 2
        array_from_hex<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p + 1
        array_from_hex<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p
        array_from_hex<32>(
            "0000000000000000000000000000000000000000000000000000000000000080"),  // y = 0, x < 0
        array_from_hex<32>(
            "0100000000000000000000000000000000000000000000000000000000000080"),  // identity, -0
        array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
        array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),  // order 8
        array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  // order 8
        array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),  // order 8
    };
    for (const auto& key : refused) {
        EXPECT_EQ(error_text(ed25519_decode_key(key)), kPoint) << to_hex(key);
        // The signature is a genuine one by another key, yet the answer is the key error: the key
        // is decoded before the equation is tried.
        EXPECT_EQ(error_text(ed25519_verify(key, sig, message)), kPoint) << to_hex(key);
    }
    // A valid key as the counterpart, so that a decoder refusing everything would not pass.
    EXPECT_TRUE(ed25519_decode_key(kp.public_key).has_value());
}

// The key rule is libsodium's own: the order-8 encodings above really are of small order, a
// non-canonical encoding of a curve point is refused, every key of the prime-order subgroup
// decodes, and so does a key outside it; about half of all y values are on the curve.
TEST(Signatures, KeyRuleMatchesLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    // Three doublings multiply by 2^3 = 8, which takes a point to the identity exactly when its
    // order divides 8.
    auto times8 = [](Pubkey p) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(crypto_core_ed25519_add(p.data(), p.data(), p.data()), 0);
        return p;
    };
    const Pubkey identity =
        array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(times8(array_from_hex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")),
              identity);
    EXPECT_EQ(times8(array_from_hex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
              identity);

    size_t on_curve = 0, outside_subgroup = 0;
    for (uint32_t i = 0; i < 512; ++i) {
        // Hashing a counter gives spread-out y values that are the same on each run with the same
        // byte order, so the bounds below do not depend on chance.
        Pubkey key = sha256(ByteView(reinterpret_cast<const uint8_t*>(&i), sizeof i));
        // Clears the sign of x, leaving y alone to decide whether the key decodes.
        key[31] &= 0x7f;
        const bool decodes = ed25519_decode_key(key).has_value();
        // libsodium's own check returns 1 only for points in the prime-order subgroup, so it is
        // stricter than the key rule tested here.
        const bool prime_order = crypto_core_ed25519_is_valid_point(key.data()) == 1;
        // Reads as an implication: a key of prime order must decode. The reverse is not asked for,
        // since a key may decode and still lie outside the subgroup.
        EXPECT_TRUE(decodes || !prime_order) << to_hex(key);
        on_curve += decodes;
        outside_subgroup += decodes && !prime_order;
    }
    // Half of 512 is 256, with a standard deviation of about 11, so 180 and 330 leave wide room.
    // About seven in eight curve points lie outside the prime-order subgroup, some 224 here, well
    // above 100.
    EXPECT_GT(on_curve, 180u);
    EXPECT_LT(on_curve, 330u);
    EXPECT_GT(outside_subgroup, 100u);

    // y = p + t for a small t whose point is on the curve: the same point, refused as non-canonical.
    bool found = false;
    // The range keeps p + t below 2^255: t = 18 gives the last value that fits, 2^255 - 1. The
    // cases t = 0 and t = 1 are left out because those points are refused for small order already,
    // which would hide the reason tested here.
    for (uint8_t t = 2; t < 19 && !found; ++t) {
        Pubkey small{};
        small[0] = t;
        if (!ed25519_decode_key(small)) continue;
        Pubkey big = array_from_hex<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        // Only the first byte changes and no carry arises: 0xed + 2 is 0xef and 0xed + 18 is 0xff.
        big[0] = static_cast<uint8_t>(0xed + t);
        EXPECT_EQ(error_text(ed25519_decode_key(big)), kPoint);
        found = true;
    }
    // Without this the loop could skip each candidate and the test would pass without checking
    // anything.
    EXPECT_TRUE(found);

    // A key outside the prime-order subgroup verifies when the equation holds, as in libsodium.
    const MixedOrderSigner mixed;
    const Bytes message = {9, 8, 7};
    const Bytes sig = mixed.sign(message);
    ASSERT_EQ(sig.size(), 64u);
    const std::span<const uint8_t, 64> sig64(sig.data(), 64);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.key.data()), 0);
    // Zero means that libsodium accepts the signature. The next lines expect the same answer from
    // ed25519_verify(), and a refusal once the message is one byte shorter.
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), mixed.key.data()), 0);
    EXPECT_TRUE(ed25519_verify(mixed.key, sig64, message).has_value());
    EXPECT_EQ(error_text(ed25519_verify(mixed.key, sig64, Bytes{9, 8})), kEquation);

    Transaction tx;
    tx.account_keys = {mixed.key};
    // The key has to be in place first because the signed bytes contain it. The signature is not
    // part of them, so it can be filled in afterwards.
    tx.signatures = {mixed.sign(transaction_message_bytes(tx))};
    EXPECT_TRUE(verify_transaction_signatures(tx).has_value());
}

// --- transactions -------------------------------------------------------------------------

enum class Key { good, off_curve, small_order, mixed_order };
// Names a way to build a signature, from a correct one to single defects in length, S or message.
// make_sig() holds the recipe for each.
enum class Sig {
    good,
    all_zero,
    empty,
    short63,
    long65,
    zero65,
    s_plus_l,
    s_is_l,
    s_l_minus_1,
    other_message
};

// The defaults make an empty pair of braces a correct signer, so {{}, {}} in the tables below
// means two of them.
struct Signer {
    Key key = Key::good;
    Sig sig = Sig::good;
};

Pubkey make_key(Key kind, const Ed25519Keypair& kp) {
    switch (kind) {
        case Key::good:
            return kp.public_key;
        case Key::off_curve:
            return off_curve_key();
        case Key::small_order:
            return Pubkey{};
        // This key decodes, but the signature made with kp hashes kp's own public key while the
        // verifier hashes this one. The expected error is therefore the equation text and not the
        // key text.
        case Key::mixed_order:
            return mixed_order_key();
    }
    return {};
}

Bytes make_sig(Sig kind, const Ed25519Keypair& kp, const Bytes& message) {
    // Made for each kind, as several of the recipes start from the correct signature.
    const Bytes good = sign(kp, message);
    switch (kind) {
        case Sig::good:
            return good;
        case Sig::all_zero:
            return Bytes(64, 0);
        case Sig::empty:
            return {};
        case Sig::short63:
            return Bytes(good.begin(), good.end() - 1);
        case Sig::long65:
            // The lambda gives b a scope of its own. Declared straight under the case label, it
            // would be jumped over by the labels after it, which does not compile.
            return [&] {
                Bytes b = good;
                b.push_back(0);
                return b;
            }();
        // All zeros but one byte too long. The expected text is the length error, so the all-zero
        // rule covers 64-byte signatures only.
        case Sig::zero65:
            return Bytes(65, 0);
        case Sig::s_plus_l:
            return malleate(good);
        // The smallest S that is refused, which pins the boundary from above.
        case Sig::s_is_l:
            return with_s(good, kL);
        // The largest canonical S. It gets past the S check and fails only at the equation.
        case Sig::s_l_minus_1:
            return with_s(good,
                          from_hex("ecd3f55c1a631258d69cf7a2def9de14 00000000000000000000000000000010"));
        // Correct in form and made by the right key, so nothing but the equation can refuse it.
        case Sig::other_message:
            return sign(kp, Bytes{0x42});
    }
    return {};
}

// A transfer-like transaction signed by `signers` (seeds 1, 2, ...), with `extra_keys` keys that
// do not sign, and `dropped_keys` keys removed after signing.
Transaction make_transaction(const std::vector<Signer>& signers, size_t extra_keys = 1,
                             size_t dropped_keys = 0) {
    Transaction tx;
    // The first field is the index just after the signers, which is the first extra key. With no
    // extra keys it points past the end of the list, and the signature check accepts the
    // transaction all the same.
    tx.instructions = {
        CompiledInstruction{static_cast<uint8_t>(signers.size()), {0, 1}, {2, 0, 0, 0, 1, 0, 0, 0}}};
    tx.nonce = 42;
    // The pairs are kept until all keys are in place, because each signature covers the complete
    // key list.
    std::vector<Ed25519Keypair> kps;
    for (size_t i = 0; i < signers.size(); ++i) {
        // Seeds start at 1 and follow the position, so signers have different keys and a test can
        // recreate any of them.
        kps.push_back(keypair(static_cast<uint8_t>(i + 1)));
        tx.account_keys.push_back(make_key(signers[i].key, kps.back()));
    }
    for (size_t j = 0; j < extra_keys; ++j)
        tx.account_keys.push_back(filled<32>(static_cast<uint8_t>(0xe0 + j)));
    // Comes after the extra keys, which are signed too. Taken earlier, it would make the correct
    // signatures fail.
    const Bytes message = transaction_message_bytes(tx);
    for (size_t i = 0; i < signers.size(); ++i)
        tx.signatures.push_back(make_sig(signers[i].sig, kps[i], message));
    // Must not drop more keys than there are, or the unsigned subtraction wraps to a huge size.
    // Two signers, no extra keys and one dropped leave two signatures for one key.
    tx.account_keys.resize(tx.account_keys.size() - dropped_keys);
    return tx;
}

TEST(Signatures, TransactionChecksInOrder) {
    const std::string bad_key0 = "Invalid public key bytes at index 0: " + kPoint;
    struct Case {
        const char* name;
        Transaction tx;
        std::string error;  // empty: accepted
    };
    // The order pinned here is: no signatures, then more signatures than keys, then per signer the
    // all-zero rule, the key, the length, the range of S and last the equation. A signer with an
    // off-curve key and 63 bytes gets the key error. A wrong signature at index 0 is reported
    // ahead of a bad key at index 1, so a signer is finished before the next one starts.
    const Case cases[] = {
        {"one signer", make_transaction({{}}), ""},
        {"three signers, extra keys are not signers", make_transaction({{}, {}, {}}, 3), ""},
        {"no extra keys", make_transaction({{}, {}}, 0), ""},
        {"no signatures", make_transaction({}, 2), "Missing signatures"},
        {"no signatures and no keys", make_transaction({}, 0), "Missing signatures"},
        {"more signatures than keys", make_transaction({{}, {}}, 0, 1), "More signatures than account keys"},
        {"all-zero signature", make_transaction({{Key::good, Sig::all_zero}}),
         "All-zero signatures are only permitted in test mode"},
        {"all-zero signature before an off-curve key", make_transaction({{Key::off_curve, Sig::all_zero}}),
         "All-zero signatures are only permitted in test mode"},
        {"all-zero signature at index 1", make_transaction({{}, {Key::small_order, Sig::all_zero}}),
         "All-zero signatures are only permitted in test mode"},
        {"off-curve key", make_transaction({{Key::off_curve, Sig::good}}), bad_key0},
        {"small-order key", make_transaction({{Key::small_order, Sig::good}}), bad_key0},
        {"mixed-order key decodes", make_transaction({{Key::mixed_order, Sig::good}}),
         "Signature verification failed for signer at index 0: " + kEquation},
        {"mixed-order key, 63 bytes", make_transaction({{Key::mixed_order, Sig::short63}}),
         "Signature at index 0 must be exactly 64 bytes"},
        {"key error before length at the same index", make_transaction({{Key::off_curve, Sig::short63}}),
         bad_key0},
        {"index 0 wins over index 1",
         make_transaction({{Key::off_curve, Sig::good}, {Key::good, Sig::short63}}), bad_key0},
        {"63 bytes at index 1", make_transaction({{}, {Key::good, Sig::short63}}),
         "Signature at index 1 must be exactly 64 bytes"},
        {"empty signature", make_transaction({{Key::good, Sig::empty}}),
         "Signature at index 0 must be exactly 64 bytes"},
        {"65 bytes", make_transaction({{Key::good, Sig::long65}}),
         "Signature at index 0 must be exactly 64 bytes"},
        {"65 zero bytes", make_transaction({{Key::good, Sig::zero65}}),
         "Signature at index 0 must be exactly 64 bytes"},
        {"S + L", make_transaction({{Key::good, Sig::s_plus_l}}),
         "Signature at index 0 is non-canonical (malleable)"},
        {"S = L", make_transaction({{}, {}, {Key::good, Sig::s_is_l}}),
         "Signature at index 2 is non-canonical (malleable)"},
        {"S = L - 1", make_transaction({{Key::good, Sig::s_l_minus_1}}),
         "Signature verification failed for signer at index 0: " + kEquation},
        {"signature over other bytes", make_transaction({{}, {Key::good, Sig::other_message}}),
         "Signature verification failed for signer at index 1: " + kEquation},
        {"bad signature before a bad key",
         make_transaction({{Key::good, Sig::other_message}, {Key::off_curve, Sig::good}}),
         "Signature verification failed for signer at index 0: " + kEquation},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(verify_transaction_signatures(c.tx)), c.error) << c.name;
    }
}

// A transaction whose signatures verified is recognised when it comes again; any change to what
// the check reads (a signature, the signed message, a signer's key) is checked afresh.
TEST(Signatures, AVerifiedTransactionIsRecognisedOnlyUnchanged) {
    const Transaction tx = make_transaction({{}, {}}, 1);
    ASSERT_TRUE(verify_transaction_signatures(tx));
    // The second call may take the remembered path and has to give the same answer as the full
    // check.
    ASSERT_TRUE(verify_transaction_signatures(tx));

    Transaction flipped = tx;
    // Changes R of the second signer only; the first signature stays correct, so the refusal must
    // come from the second.
    flipped.signatures[1][7] ^= 1;
    Transaction other_nonce = tx;
    other_nonce.nonce += 1;
    Transaction swapped = tx;
    // Each signature still stands beside its own key after both swaps. The signed bytes list the
    // keys in order, though, so neither signature fits the new message.
    std::swap(swapped.account_keys[0], swapped.account_keys[1]);
    std::swap(swapped.signatures[0], swapped.signatures[1]);
    for (const Transaction* t : {&flipped, &other_nonce, &swapped})
        EXPECT_FALSE(verify_transaction_signatures(*t));
    // The refusals in between must not have changed the answer for the transaction that was
    // verified.
    EXPECT_TRUE(verify_transaction_signatures(tx));
}

// Verified transactions are remembered one per distinct transaction, within the bounds the header
// states (the bounded set itself is tested with the node's sets).
TEST(Signatures, RememberedTransactionsAreCountedOncePerTransaction) {
    // Other tests in the same process leave entries behind, so the counts below hold only from an
    // emptied state.
    forget_verified_transactions();
    EXPECT_EQ(verified_transactions_held(), 0u);
    // The two differ in their number of extra keys, which is enough to make them distinct entries.
    const Transaction a = make_transaction({{}}, 1), b = make_transaction({{}}, 2);
    ASSERT_TRUE(verify_transaction_signatures(a));
    ASSERT_TRUE(verify_transaction_signatures(a));
    // Verifying the same transaction twice leaves one entry.
    EXPECT_EQ(verified_transactions_held(), 1u);
    ASSERT_TRUE(verify_transaction_signatures(b));
    EXPECT_EQ(verified_transactions_held(), 2u);
    Transaction bad = a;
    bad.signatures[0][3] ^= 1;
    EXPECT_FALSE(verify_transaction_signatures(bad));  // failures are not remembered
    EXPECT_EQ(verified_transactions_held(), 2u);
    forget_verified_transactions();
    EXPECT_EQ(verified_transactions_held(), 0u);
    EXPECT_EQ(kVerifiedTransactionsKept, 524'288u);
    EXPECT_EQ(kVerifiedTransactionsMaxAge, std::chrono::minutes(2));
}

TEST(Signatures, SignedBytesOfATransaction) {
    Transaction tx = make_transaction({{}, {}});
    ASSERT_TRUE(verify_transaction_signatures(tx).has_value());
    // Not covered by the signatures.
    tx.is_encrypted = true;
    tx.threshold_nonce.fill(0x5a);
    EXPECT_TRUE(verify_transaction_signatures(tx).has_value());
    // Covered: nonce, instructions, every key (a non-signer's too).
    const std::vector<std::function<void(Transaction&)>> changes = {
        [](Transaction& t) { t.nonce += 1; },
        [](Transaction& t) { t.instructions[0].data.push_back(0); },
        [](Transaction& t) { t.instructions[0].accounts[0] = 1; },
        [](Transaction& t) { t.instructions.push_back({}); },
        [](Transaction& t) { t.account_keys.back()[0] ^= 1; },
        [](Transaction& t) { t.account_keys.push_back({}); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // Starts from a fresh transaction each time. If the changes piled up, one that is not
        // covered by the signatures would be hidden by an earlier one that is.
        Transaction changed = make_transaction({{}, {}});
        changes[i](changed);
        // Both signers sign the same bytes, so any covered change breaks both signatures, and the
        // error names index 0 because it is checked first.
        EXPECT_EQ(error_text(verify_transaction_signatures(changed)),
                  "Signature verification failed for signer at index 0: " + kEquation)
            << "change " << i;
    }
    // No instructions: the signer signs an empty list, its key and the nonce.
    Transaction bare;
    const auto kp = keypair(7);
    bare.account_keys = {kp.public_key};
    bare.nonce = 3;
    // Written out by hand rather than taken from transaction_message_bytes(), so the layout is
    // checked independently: 8 zero bytes for the instruction count, 32 for the key and 8 for the
    // nonce, 48 in all.
    Bytes signed_bytes(8, 0);
    signed_bytes.insert(signed_bytes.end(), kp.public_key.begin(), kp.public_key.end());
    signed_bytes.insert(signed_bytes.end(), {3, 0, 0, 0, 0, 0, 0, 0});
    bare.signatures = {sign(kp, signed_bytes)};
    EXPECT_TRUE(verify_transaction_signatures(bare).has_value());
}

// --- agent messages and strategy signals ---------------------------------------------------

AgentMessage signed_message() {
    const auto kp = keypair(3);
    AgentMessage m{"msg-1", kp.public_key, filled<32>(0xff), "task", {1, 2, 3}, {}};
    // Runs after the other fields are set, since they are signed. The signature field is not
    // covered, so it does not matter that it is still empty here. Changing a covered field later
    // calls for signing again.
    m.signature = sign(kp, agent_message_signed_bytes(m));
    return m;
}

StrategySignal signed_signal() {
    const auto kp = keypair(4);
    StrategySignal s{"sig-1", "momentum", "SOL/USDC", "BUY", 0.75, 1774872000, kp.public_key, {}};
    // As with the message, signing is the last step because it reads the other fields.
    s.signature = sign(kp, strategy_signal_signed_bytes(s));
    return s;
}

TEST(Signatures, SignedBytesOfMessagesAndSignals) {
    const AgentMessage m{"i", filled<32>(0x01), filled<32>(0x02), "t", {0xaa}, {0xbb}};
    // The fields follow one another without counts, here 1 + 32 + 32 + 1 + 1 = 67 bytes, and the
    // signature byte bb is absent.
    EXPECT_EQ(agent_message_signed_bytes(m),
              from_hex("69 " + testing::rep("01", 32) + testing::rep("02", 32) + "74 aa"));
    const StrategySignal s{"a", "b", "c", "d", 1.0, 2, filled<32>(0x03), {0xbb}};
    // Numbers go in as 8 little-endian bytes each; 1.0 is 0x3ff0000000000000, which gives 00 six
    // times, then f0 3f.
    EXPECT_EQ(strategy_signal_signed_bytes(s),
              from_hex("61 62 63 64 000000000000f03f 0200000000000000 " + testing::rep("03", 32)));
    StrategySignal pos = s, neg = s;
    pos.confidence = 0.0;
    neg.confidence = -0.0;
    // 0.0 and -0.0 compare equal as numbers, but their sign bits differ, and the signed bytes
    // carry the bit pattern.
    EXPECT_NE(strategy_signal_signed_bytes(pos), strategy_signal_signed_bytes(neg));
}

TEST(Signatures, AgentMessageChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(AgentMessage&)> change;
        std::string error;
    };
    // The order is the same as for a signer of a transaction: all-zero rule, sender key, length,
    // range of S, equation. Cases that damage both the sender and the signature show which check
    // comes first.
    const Case cases[] = {
        {"signed", [](AgentMessage&) {}, ""},
        {"any bytes in to",
         [](AgentMessage& m) {
             // The recipient is never decoded as a key, so an off-curve value is accepted. It is
             // signed, however, so the message must be signed again with seed 3, the one
             // signed_message() uses.
             const auto kp = keypair(3);
             m.to = off_curve_key();
             m.signature = sign(kp, agent_message_signed_bytes(m));
         },
         ""},
        {"all-zero with an undecodable sender",
         [](AgentMessage& m) {
             m.from = off_curve_key();
             m.signature = Bytes(64, 0);
         },
         "All-zero signatures are only permitted in test mode"},
        {"63 bytes with an undecodable sender",
         [](AgentMessage& m) {
             m.from = Pubkey{};
             // The length is wrong as well, yet the sender's key is reported.
             m.signature.pop_back();
         },
         "Invalid agent public key bytes: " + kPoint},
        {"63 bytes", [](AgentMessage& m) { m.signature.pop_back(); }, "Signature must be exactly 64 bytes"},
        {"65 zero bytes", [](AgentMessage& m) { m.signature = Bytes(65, 0); },
         "Signature must be exactly 64 bytes"},
        {"S + L", [](AgentMessage& m) { m.signature = malleate(m.signature); },
         "Agent message signature is non-canonical (malleable)"},
        {"payload changed", [](AgentMessage& m) { m.payload.push_back(4); },
         "Agent message signature verification failed: " + kEquation},
        {"to changed", [](AgentMessage& m) { m.to[31] ^= 1; },
         "Agent message signature verification failed: " + kEquation},
    };
    for (const auto& c : cases) {
        // Each case changes a newly signed message, so no change carries over to the next case.
        AgentMessage m = signed_message();
        c.change(m);
        EXPECT_EQ(error_text(verify_agent_message_signature(m)), c.error) << c.name;
    }
}

TEST(Signatures, StrategySignalChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(StrategySignal&)> change;
        std::string error;
    };
    // Signals have no all-zero rule. Such a signature has the right length and S = 0, which is
    // canonical, so it reaches the equation, unless the key is refused before that. The changed
    // confidence is the next double after 0.75, about 1.1e-16 higher, so a difference of one bit
    // is enough to be refused.
    const Case cases[] = {
        {"signed", [](StrategySignal&) {}, ""},
        {"all-zero goes to the equation", [](StrategySignal& s) { s.signature = Bytes(64, 0); },
         "Signal signature verification failed: " + kEquation},
        {"all-zero with an undecodable key",
         [](StrategySignal& s) {
             s.provider_pubkey = off_curve_key();
             s.signature = Bytes(64, 0);
         },
         "Invalid public key bytes: " + kPoint},
        {"small-order key", [](StrategySignal& s) { s.provider_pubkey = Pubkey{}; },
         "Invalid public key bytes: " + kPoint},
        {"65 bytes", [](StrategySignal& s) { s.signature.push_back(0); },
         "Signature must be exactly 64 bytes"},
        {"empty", [](StrategySignal& s) { s.signature.clear(); }, "Signature must be exactly 64 bytes"},
        {"S = L", [](StrategySignal& s) { s.signature = with_s(s.signature, kL); },
         "Signal signature is non-canonical (malleable)"},
        {"confidence changed", [](StrategySignal& s) { s.confidence = 0.7500000000000001; },
         "Signal signature verification failed: " + kEquation},
        {"a byte moved between adjacent texts",
         [](StrategySignal& s) {
             s.id = "sig-1m";
             s.strategy_id = "omentum";
         },
         ""},
        {"timestamp changed", [](StrategySignal& s) { s.timestamp += 1; },
         "Signal signature verification failed: " + kEquation},
    };
    for (const auto& c : cases) {
        StrategySignal s = signed_signal();
        c.change(s);
        EXPECT_EQ(error_text(verify_strategy_signal_signature(s)), c.error) << c.name;
    }
    // Positive and negative zero are different signed values.
    const auto kp = keypair(5);
    StrategySignal zero = signed_signal();
    zero.provider_pubkey = kp.public_key;
    zero.confidence = 0.0;
    // The provider key and the confidence are both signed, so this has to follow both assignments.
    zero.signature = sign(kp, strategy_signal_signed_bytes(zero));
    ASSERT_TRUE(verify_strategy_signal_signature(zero).has_value());
    // Only the sign bit changes, with the signature kept, so the equation must fail.
    zero.confidence = -0.0;
    EXPECT_EQ(error_text(verify_strategy_signal_signature(zero)),
              "Signal signature verification failed: " + kEquation);
}

}  // namespace
}  // namespace vorn::core
