/*
 * Exercises the shielded pool end to end: the withdraw circuit and its Groth16 proofs first, then
 * the byte encoding of the pool's state. In the proof half, note builds a consistent set of
 * circuit values, prove turns it into a Made with the wire bytes and the public values, and check
 * verifies that pair; tests spoil one side or the other in between. The proving keys are shared by
 * the whole process, so the test that counts setups runs in a fresh one. The state half encodes
 * and decodes a ShieldedPoolState and checks exact offsets, ordering and truncated input.
 */
#include "vm/shielded.h"

#include <gtest/gtest.h>

#include "crypto/fresh_process.h"
#include "crypto/groth16/groth16.h"
#include "state/shielded_pool_state.h"

namespace vorn::vm {
namespace {

namespace groth16 = crypto::groth16;
using groth16::ConstraintSystem;
using Value = std::array<uint8_t, 32>;

// The scalar field order r, little-endian.
constexpr Value kOrder = {0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x5b, 0xfe,
                          0xff, 0x02, 0xa4, 0xbd, 0x53, 0x05, 0xd8, 0xa1, 0x09, 0x08, 0xd8,
                          0x39, 0x33, 0x48, 0x7d, 0x9d, 0x29, 0x53, 0xa7, 0xed, 0x73};

// x + r as 32 little-endian bytes (x < r, so the sum stays below 2^256).
Value plus_order(const Value& x) {
    // Schoolbook addition from the lowest byte up. A byte sum is at most 255 + 255 + 1 = 511, so
    // the carry is 0 or 1; for example 0xFF + 0x01 stores 0x00 and carries 1. The carry out of the
    // last byte is dropped, which loses nothing while x < r.
    Value out{};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = x[i] + kOrder[i] + carry;
        out[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    return out;
}

// 2^64 does not fit the uint64_t that from_u64 is given, so it is built in the field as 2^32 *
// 2^32. It is the smallest amount outside the 64-bit range.
Fr two_pow_64() {
    return Fr::from_u64(uint64_t{1} << 32) * Fr::from_u64(uint64_t{1} << 32);
}

// The recipient of every note below unless a test says otherwise.
const core::Pubkey kRecipient = [] {
    // The bytes run 0xF0, 0xEF, 0xEE and so on, so no two are equal and the two halves of the key
    // differ.
    core::Pubkey k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xF0 - i);
    return k;
}();

// Keeps only the low 64 bits: an amount of 2^64 comes back as 0.
uint64_t low_u64(const Fr& v) {
    const auto b = v.to_bytes();
    uint64_t out = 0;
    for (size_t i = 0; i < 8; ++i) out |= uint64_t{b[i]} << (8 * i);
    return out;
}

// An honest note: commitment = H(secret + amount), nullifier = H(secret + 1).
ShieldedPoolCircuit note(uint64_t secret, Fr amount) {
    const Fr s = Fr::from_u64(secret) * Fr::from_u64(0x9E3779B97F4A7C15);  // spread over the field
    // The nullifier depends on the secret alone, the commitment on the amount too. With an amount
    // of 1 both hashes would be equal, so a test that swaps them needs another amount.
    return {s, amount, shielded_hash(s + amount), shielded_hash(s + Fr::one()), kRecipient};
}

struct Made {
    core::Bytes bytes;  // commitment copy, nullifier copy, compressed proof
    Value commitment, nullifier;
    // Empty when the assignment satisfies every constraint, otherwise the zero-based index of the
    // first one that fails.
    std::optional<size_t> first_unsatisfied;
    uint64_t amount = 0;
    core::Pubkey recipient{};
};

// Makes a proof even when the values break a constraint, and records which one, so that tests can
// hand such proofs to the verifier. EXPECT is used because ASSERT cannot appear in a function that
// returns a value.
Made prove(const ShieldedPoolCircuit& v) {
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    EXPECT_TRUE(shielded_circuit(v, cs));
    auto proof = groth16::prove(shielded_pool_keys(), cs);
    EXPECT_TRUE(proof);
    Made m{{},
           v.commitment->to_bytes(),
           v.nullifier->to_bytes(),
           cs.first_unsatisfied(),
           low_u64(*v.amount),
           *v.recipient};
    m.bytes.insert(m.bytes.end(), m.commitment.begin(), m.commitment.end());
    m.bytes.insert(m.bytes.end(), m.nullifier.begin(), m.nullifier.end());
    const auto enc = groth16::encode_proof(*proof);
    m.bytes.insert(m.bytes.end(), enc.begin(), enc.end());
    return m;
}

// The claimed public values are passed apart from the bytes, which carry their own copies of the
// first two, so a test can make the two disagree.
bool check(const Made& m) {
    return verify_withdraw_proof(m.bytes, m.commitment, m.nullifier, m.amount, m.recipient);
}

TEST(ShieldedPoolCircuit, ShapeHashAndMissingValues) {
    ConstraintSystem setup(ConstraintSystem::Mode::Setup);
    // Setup mode needs only the shape of the circuit, so an empty set of values is accepted here;
    // Prove mode refuses a missing one, as the end of this test shows.
    ASSERT_TRUE(shielded_circuit({}, setup));
    EXPECT_EQ(setup.num_inputs(), 6u);  // One, commitment, nullifier, amount, recipient halves
    EXPECT_EQ(setup.num_witnesses(), 95u);
    EXPECT_EQ(setup.num_constraints(), 97u);

    // H(v) = y_4 with y_0 = v^5 and y_c = (y_(c−1) + c)^5.
    const Fr v = Fr::from_u64(3);
    Fr y = v.pow(5);
    for (uint64_t c = 1; c <= 4; ++c) y = (y + Fr::from_u64(c)).pow(5);
    EXPECT_EQ(shielded_hash(v), y);

    ConstraintSystem gadget(ConstraintSystem::Mode::Prove);
    // The gadget starts from y_0 = v^5, so only the four later rounds are left. They cost 3
    // constraints each, 12 in all, and the 13 witnesses are those 12 plus y_0 itself.
    const auto y0 = gadget.alloc_witness(v.pow(5));
    ASSERT_TRUE(y0);
    const auto out = shielded_hash_gadget(*y0, v.pow(5), gadget);
    ASSERT_TRUE(out);
    EXPECT_EQ(gadget.num_witnesses(), 13u);
    EXPECT_EQ(gadget.num_constraints(), 12u);
    EXPECT_EQ(gadget.value(*out), y);
    EXPECT_EQ(gadget.first_unsatisfied(), std::nullopt);

    auto no_amount = note(1, Fr::from_u64(5));
    no_amount.amount.reset();
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    const auto r = shielded_circuit(no_amount, cs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, groth16::kAssignmentMissing);
}

// In a fresh process: bytes refused before the proof is decoded leave the keys unmade; 16 racing
// first callers make them once; a proof that verified there fails here.
TEST(ShieldedPoolKeys, OneSetupPerProcessAndProofsStayInIt) {
    const std::string path = vorn::testing::shared_temp_path("shielded");
    // The setup count of 0 can be expected only where no earlier test has touched the keys, hence
    // the new process.
    vorn::testing::in_fresh_process([&] {
        Value c{}, n{};
        c.fill(7);
        n.fill(9);
        core::Bytes prefix(c.begin(), c.end());
        prefix.insert(prefix.end(), n.begin(), n.end());
        // In order: 63 bytes, too short for the two copies; the copies with no proof; a proof one
        // byte short; and a full 256 bytes whose commitment copy differs from the claimed one.
        const core::Bytes cases[] = {
            core::Bytes(prefix.begin(), prefix.begin() + 63),
            prefix,
            [&] {
                auto b = prefix;
                b.resize(64 + 191, 0x80);
                return b;
            }(),
            [&] {
                auto b = prefix;
                b[5] ^= 1;
                b.resize(64 + 192, 0);
                return b;
            }(),
        };
        for (const auto& bytes : cases) EXPECT_FALSE(verify_withdraw_proof(bytes, c, n, 1, kRecipient));
        EXPECT_FALSE(shielded_pool_keys_present());
        EXPECT_EQ(shielded_pool_setup_count(), 0u);

        // Each caller returns the address of the keys, so a single entry for 16 callers means they
        // all got the same object.
        const auto seen =
            vorn::testing::race_first_use(16, [](size_t) -> const void* { return &shielded_pool_keys(); });
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(shielded_pool_setup_count(), 1u);
        const Made made = prove(note(11, Fr::from_u64(500)));
        EXPECT_TRUE(check(made));
        EXPECT_EQ(shielded_pool_setup_count(), 1u);
        vorn::testing::write_bytes(path, made.bytes);
    });
    // Back in the parent process, which has keys from a setup of its own. The file is removed
    // before the first ASSERT, so a failure there does not leave it behind.
    const core::Bytes bytes = vorn::testing::read_bytes(path);
    std::remove(path.c_str());
    // 32 + 32 + 192 bytes. The copies below read the first 64, so this has to stop the test.
    ASSERT_EQ(bytes.size(), 256u);
    Value c, n;
    std::copy(bytes.begin(), bytes.begin() + 32, c.begin());
    std::copy(bytes.begin() + 32, bytes.begin() + 64, n.begin());
    // The same arguments that verified in the other process, so only the keys differ.
    EXPECT_FALSE(verify_withdraw_proof(bytes, c, n, 500, kRecipient));
}

TEST(WithdrawProof, HonestNotesAndRawPrefixes) {
    const uint64_t max = UINT64_MAX;
    // Zero and 2^64 − 1 are the two ends of the allowed range.
    for (const Fr& amount : {Fr::zero(), Fr::from_u64(1'000'000), Fr::from_u64(max)}) {
        const Made made = prove(note(3, amount));
        EXPECT_EQ(made.first_unsatisfied, std::nullopt);
        EXPECT_TRUE(check(made));
    }

    const Made made = prove(note(4, Fr::from_u64(42)));
    auto longer = made.bytes;  // bytes after the proof are not read
    longer.resize(300, 0xAB);
    EXPECT_TRUE(verify_withdraw_proof(longer, made.commitment, made.nullifier, 42, kRecipient));
    // Swapped public inputs fail.
    EXPECT_FALSE(verify_withdraw_proof(made.bytes, made.nullifier, made.commitment, 42, kRecipient));
}

// The proof pays exactly its amount to exactly its recipient: any other amount or recipient,
// even one that differs in a single byte of either half of the key, fails.
TEST(WithdrawProof, AmountAndRecipientAreBound) {
    const Made made = prove(note(9, Fr::from_u64(1'000)));
    ASSERT_TRUE(check(made));
    for (uint64_t amount : {uint64_t{999}, uint64_t{1'001}, uint64_t{0}, UINT64_MAX})
        EXPECT_FALSE(verify_withdraw_proof(made.bytes, made.commitment, made.nullifier, amount, kRecipient));
    // The first and last byte of each 16-byte half.
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{31}}) {
        core::Pubkey other = kRecipient;
        other[at] ^= 1;
        EXPECT_FALSE(verify_withdraw_proof(made.bytes, made.commitment, made.nullifier, 1'000, other));
    }
}

// A commitment or nullifier written as its value plus r reduces to the same field element, so the
// proof would hold for it: it is refused, or one note would have a second nullifier.
TEST(WithdrawProof, NonCanonicalValuesAreRefused) {
    const Made made = prove(note(10, Fr::from_u64(42)));
    ASSERT_TRUE(check(made));
    for (size_t which : {0, 1}) {
        SCOPED_TRACE(which);
        Made raw = made;
        Value& v = which == 0 ? raw.commitment : raw.nullifier;
        v = plus_order(v);
        ASSERT_NE(v, which == 0 ? made.commitment : made.nullifier);
        // The copy in the bytes is changed along with the claimed value. Otherwise the mismatch
        // between them would be enough for a refusal and the range of the value would go untested.
        std::copy(v.begin(), v.end(), raw.bytes.begin() + static_cast<ptrdiff_t>(32 * which));
        EXPECT_FALSE(check(raw));
    }
}

TEST(WithdrawProof, ViolationsDoNotVerify) {
    // Each note breaks one rule and is otherwise consistent; big has a commitment that really
    // hashes its amount of 2^64.
    auto big = note(5, two_pow_64());
    auto wrong_nullifier = note(6, Fr::from_u64(10));
    wrong_nullifier.nullifier = shielded_hash(*wrong_nullifier.secret + Fr::from_u64(2));
    auto wrong_commitment = note(7, Fr::from_u64(10));
    wrong_commitment.commitment = shielded_hash(*wrong_commitment.secret + Fr::from_u64(11));
    struct Case {
        const char* name;
        ShieldedPoolCircuit values;
        size_t violated;
    };
    // The indices follow the order of the circuit: amount range, then commitment, then nullifier.
    // 96 is the last of the 97 constraints, so a change to the circuit's shape moves these
    // numbers.
    const Case cases[] = {
        {"amount = 2^64", big, 64},
        {"nullifier from secret + 2", wrong_nullifier, 96},
        {"commitment of another amount", wrong_commitment, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = prove(c.values);
        EXPECT_EQ(made.first_unsatisfied, c.violated);
        // For the first case the claimed amount is 0, the low 64 bits of 2^64.
        EXPECT_FALSE(check(made));
    }
}

TEST(WithdrawProof, MalformedBytes) {
    const Made made = prove(note(8, Fr::from_u64(77)));
    ASSERT_TRUE(check(made));
    auto cut = [&](size_t n) {
        return core::Bytes(made.bytes.begin(), made.bytes.begin() + static_cast<ptrdiff_t>(n));
    };
    auto flip = [&](size_t at, uint8_t bits) {
        auto b = made.bytes;
        b[at] ^= bits;
        return b;
    };
    // After the two copies come A at 64 (48 bytes), B at 112 (96 bytes) and C at 208 (48 bytes).
    // Offset 64 + 47 is therefore the last byte of A, and 64 + 100 lies inside B.
    const core::Bytes cases[] = {
        cut(63),
        cut(64),
        cut(64 + 191),
        flip(0, 0x01),
        flip(31, 0x80),
        flip(32, 0x01),
        flip(63, 0x01),  // the copies
        flip(64, 0x80),
        flip(64 + 48, 0x80),
        flip(64 + 144, 0x80),  // compressed flags of A, B, C
        flip(64 + 47, 0x01),
        flip(64 + 100, 0x01),  // other points
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Only the bytes are spoiled; the claimed values stay those of the valid proof.
        EXPECT_FALSE(check({cases[i], made.commitment, made.nullifier, {}, made.amount, made.recipient}));
    }
}

}  // namespace
}  // namespace vorn::vm

namespace vorn::state {
namespace {

Hash32 value(uint8_t b) {
    Hash32 v{};
    v.fill(b);
    return v;
}

TEST(ShieldedPoolState, EncodingAndSortedNullifiers) {
    ShieldedPoolState empty;
    // Two 8-byte counts, both zero.
    EXPECT_EQ(encode_shielded_pool_state(empty), core::Bytes(16, 0));

    ShieldedPoolState one;
    one.commitments.push_back(value(1));
    const auto enc1 = encode_shielded_pool_state(one);
    // 8 for the commitment count, 32 for the commitment, 8 for the nullifier count. The counts are
    // little-endian, so the 1 is in the first byte.
    ASSERT_EQ(enc1.size(), 48u);
    EXPECT_EQ(enc1[0], 1);
    EXPECT_EQ(core::Bytes(enc1.begin() + 40, enc1.end()), core::Bytes(8, 0));

    // Commitments keep deposit order and duplicates; nullifiers are written in ascending order
    // whatever order they were inserted or decoded in, and a repeated one counts once.
    ShieldedPoolState s;
    s.commitments = {value(5), value(2), value(5)};
    for (uint8_t b : {9, 3, 7, 3}) s.insert_nullifier(value(b));
    const auto enc = encode_shielded_pool_state(s);
    ASSERT_EQ(enc.size(), 16u + 32 * 3 + 32 * 3);
    // The nullifier count sits at 8 + 96 = 104, and the nullifiers follow from 112 in steps of 32.
    // The second 3 inserted above adds nothing, so the count is 3, not 4.
    EXPECT_EQ(enc[8 + 32 * 3], 3);
    EXPECT_EQ(enc[16 + 32 * 3], 3);
    EXPECT_EQ(enc[16 + 32 * 4], 7);
    EXPECT_EQ(enc[16 + 32 * 5], 9);
    EXPECT_TRUE(s.has_commitment(value(2)));
    EXPECT_FALSE(s.has_commitment(value(3)));
    EXPECT_TRUE(s.has_nullifier(value(7)));
    EXPECT_FALSE(s.has_nullifier(value(5)));

    core::Writer w;
    w.count(0);
    w.count(4);
    // Unsorted and with a repeated 9, which the encoder would not write; the decoder still accepts
    // it and keeps three.
    for (uint8_t b : {9, 3, 9, 7}) w.raw(value(b));
    w.u8(0xEE);  // bytes after the record are ignored
    const auto decoded = decode_shielded_pool_state(w.data());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->nullifiers.size(), 3u);
    ShieldedPoolState expect;
    expect.nullifiers = {value(3), value(7), value(9)};
    EXPECT_EQ(*decoded, expect);
    EXPECT_EQ(decode_shielded_pool_state(encode_shielded_pool_state(s)), s);
}

TEST(ShieldedPoolState, ShortDataFails) {
    // A valid record of 8 + 32 + 8 + 32 = 80 bytes, cut to 79 below.
    const auto enc = encode_shielded_pool_state([] {
        ShieldedPoolState s;
        s.commitments = {value(1)};
        s.nullifiers = {value(2)};
        return s;
    }());
    core::Writer huge;
    huge.u64(uint64_t{1} << 60);  // a count the data cannot hold: no allocation from it
    huge.raw(value(0));
    // No commitments, so decoding gets as far as the second count. 2^60 entries of 32 bytes are
    // 2^65 bytes, which wraps to 0 in 64 bits, so a size check by plain multiplication would let
    // the count through.
    core::Writer huge_nullifiers;
    huge_nullifiers.u64(0);
    huge_nullifiers.u64(uint64_t{1} << 60);
    huge_nullifiers.raw(value(0));
    // The data ends, in order: before the first count, inside it, before the second count, and
    // inside the last nullifier; the last two cases claim more entries than they hold.
    const core::Bytes cases[] = {
        {},          core::Bytes(7, 0),      core::Bytes(8, 0), core::Bytes(enc.begin(), enc.end() - 1),
        huge.data(), huge_nullifiers.data(),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto r = decode_shielded_pool_state(cases[i]);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "io error: unexpected end of file");
    }
}

}  // namespace
}  // namespace vorn::state
