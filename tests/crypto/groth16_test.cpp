/*
 * Exercises the Groth16 prover, verifier and key codecs, mostly on a toy circuit. A circuit
 * function runs without values in setup mode to derive the keys and with values in proving mode to
 * make a proof, so both runs must allocate variables and constraints in the same order. The
 * fixture makes one key pair, and its tests prove, alter or re-encode against it. Verification
 * returns an error for a wrong number of inputs but false for a proof that does not hold, and the
 * tests keep the two apart.
 */
#include "crypto/groth16/groth16.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorn::crypto::groth16 {
namespace {

using bls::G1;
using bls::G2;

// Public inputs: y = x^5 (a multiplication chain) and v, whose 8 bits are witnesses.
struct ToyValues {
    // x stays a witness, while y and v are published. v has 64 bits so that a test can pass a
    // value that does not fit the circuit's 8.
    uint64_t x = 0, y = 0, v = 0;
};

// Adds 14 constraints over 2 inputs and 13 witnesses. The overrides replace witness values only,
// so the published y and v stay as given and the shape does not change. Inputs are allocated as y,
// then v, and the vector given to verify has to follow that order.
Status toy_circuit(ConstraintSystem& cs, std::optional<ToyValues> vals, std::optional<Fr> x_override = {},
                   std::optional<Fr> bit0_override = {}) {
    auto val = [&](auto f) -> std::optional<Fr> {
        if (!vals) return std::nullopt;
        return f(*vals);
    };
    const Variable y = VORN_TRY(cs.alloc_input(val([](auto v) { return Fr::from_u64(v.y); })));
    const Variable v = VORN_TRY(cs.alloc_input(val([](auto v) { return Fr::from_u64(v.v); })));
    std::optional<Fr> xv = val([](auto v) { return Fr::from_u64(v.x); });
    if (x_override) xv = x_override;
    Variable prev = VORN_TRY(cs.alloc_witness(xv));
    const Variable x = prev;
    std::optional<Fr> acc = xv;
    for (int i = 0; i < 4; ++i) {
        // acc carries the value of the next wire: for x = 3 it goes 9, 27, 81, 243, while the rows
        // enforce prev × x = next. In setup it stays empty, but the wires are still allocated.
        if (acc) *acc *= *xv;
        const Variable next = VORN_TRY(cs.alloc_witness(acc));
        cs.enforce(prev, x, next);
        prev = next;
    }
    // Ties the last chain wire to the public y; without this row any x would satisfy the chain.
    cs.enforce(prev, ConstraintSystem::one(), y);
    LinearCombination sum;
    for (uint32_t j = 0; j < 8; ++j) {
        std::optional<Fr> bit = val([j](auto v) { return Fr::from_u64((v.v >> j) & 1); });
        if (j == 0 && bit0_override) bit = bit0_override;
        const Variable b = VORN_TRY(cs.alloc_witness(bit));
        // b × (b − 1) = 0 holds only for 0 and 1. Without it a "bit" could be any field element,
        // and the weighted sum would not limit v to 8 bits.
        cs.enforce(b, LinearCombination(b) - ConstraintSystem::one(), LinearCombination());
        sum.add(Fr::from_u64(1ULL << j), b);
    }
    // For v = 0xa5, bits 0, 2, 5 and 7 are set: 1 + 4 + 32 + 128 = 165.
    cs.enforce(sum, ConstraintSystem::one(), v);
    return {};
}

// Setup runs once for the suite, and the tests only read the shared keys. pvk_ is derived from
// pk_, so proofs made with pk_ can be checked against it.
class Groth16Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ConstraintSystem cs(ConstraintSystem::Mode::Setup);
        ASSERT_TRUE(toy_circuit(cs, std::nullopt));
        pk_ = new ProvingKey(*setup(cs, SetupRandomness::random()));
        pvk_ = new PreparedVerifyingKey(prepare_verifying_key(pk_->vk));
    }
    static void TearDownTestSuite() {
        delete pk_;
        delete pvk_;
    }

    // A violated constraint is not reported here: prove still returns a proof for such values, and
    // it is the verifier that has to reject it.
    static Proof prove_toy(ToyValues v, std::optional<Fr> x_override = {}, std::optional<Fr> bit0 = {}) {
        ConstraintSystem cs(ConstraintSystem::Mode::Prove);
        EXPECT_TRUE(toy_circuit(cs, v, x_override, bit0));
        return *prove(*pk_, cs);
    }
    // Pass exactly two inputs; with another count verify returns an error and there is no bool to
    // dereference.
    static bool check(const Proof& p, std::vector<Fr> inputs) { return *verify(*pvk_, p, inputs); }

    static inline ProvingKey* pk_ = nullptr;
    static inline PreparedVerifyingKey* pvk_ = nullptr;
};

const ToyValues kGood{3, 243, 0xa5};
const std::vector<Fr> kGoodInputs = {Fr::from_u64(243), Fr::from_u64(0xa5)};

TEST_F(Groth16Test, ShapeFollowsTheConventions) {
    // 2 inputs + One, 5 + 8 witnesses, 5 + 8 + 1 constraints: 14 rows + 3 input rows → n = 32.
    EXPECT_EQ(pk_->vk.gamma_abc_g1.size(), 3u);
    // One, 2 inputs and 13 witnesses make 16 variables, while l_query covers only the 13
    // witnesses. h_query has n − 1 = 31 entries.
    EXPECT_EQ(pk_->a_query.size(), 16u);
    EXPECT_EQ(pk_->b_g2_query.size(), 16u);
    EXPECT_EQ(pk_->l_query.size(), 13u);
    EXPECT_EQ(pk_->h_query.size(), 31u);
}

TEST_F(Groth16Test, ValidProofVerifiesAndTamperingFails) {
    const Proof p = prove_toy(kGood);
    EXPECT_TRUE(check(p, kGoodInputs));

    EXPECT_FALSE(check(p, {Fr::from_u64(244), Fr::from_u64(0xa5)}));
    EXPECT_FALSE(check(p, {Fr::from_u64(0xa5), Fr::from_u64(243)}));  // swapped
    // Adding the generator keeps a point in its group, so what fails is the pairing equation and
    // not a check on the point itself.
    Proof bad = p;
    bad.a = (p.a.projective() + G1::generator()).affine();
    EXPECT_FALSE(check(bad, kGoodInputs));
    bad = p;
    bad.b = (p.b.projective() + G2::generator()).affine();
    EXPECT_FALSE(check(bad, kGoodInputs));
    bad = p;
    bad.c = (p.c.projective() + G1::generator()).affine();
    EXPECT_FALSE(check(bad, kGoodInputs));
    bad = p;
    std::swap(bad.a, bad.c);
    EXPECT_FALSE(check(bad, kGoodInputs));
    bad = p;
    bad.a = G1Affine();
    EXPECT_FALSE(check(bad, kGoodInputs));

    EXPECT_FALSE(verify(*pvk_, p, std::vector<Fr>{Fr::from_u64(243)}).has_value());
    EXPECT_FALSE(verify(*pvk_, p, std::vector<Fr>{Fr(), Fr(), Fr()}).has_value());
}

TEST_F(Groth16Test, UnsatisfiedWitnessNeverVerifies) {
    struct Case {
        const char* name;
        ToyValues v;
        std::optional<Fr> x_override, bit0;
    };
    // With x replaced by 4 the chain is consistent up to 4^5 = 1024, which then differs from y =
    // 243. 0x1a5 = 421 has the low byte 165, so its 8 bits sum too low. A bit of 2 gives 2 × (2 −
    // 1) = 2 instead of 0.
    const std::vector<Case> cases = {
        {"y is not x^5", {3, 244, 0xa5}, {}, {}},
        {"chain value forged", kGood, Fr::from_u64(4), {}},
        {"bits do not sum to v", {3, 243, 0x1a5}, {}, {}},
        {"a bit of value 2", {3, 243, 0xa4}, {}, Fr::from_u64(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConstraintSystem cs(ConstraintSystem::Mode::Prove);
        ASSERT_TRUE(toy_circuit(cs, c.v, c.x_override, c.bit0));
        EXPECT_TRUE(cs.first_unsatisfied().has_value());
        const Proof p = *prove(*pk_, cs);
        EXPECT_FALSE(check(p, {Fr::from_u64(c.v.y), Fr::from_u64(c.v.v)}));
    }
}

TEST_F(Groth16Test, FreshRandomnessGivesDifferentValidProofs) {
    const Proof p1 = prove_toy(kGood);
    const Proof p2 = prove_toy(kGood);
    EXPECT_NE(encode_proof(p1), encode_proof(p2));
    EXPECT_TRUE(check(p1, kGoodInputs));
    EXPECT_TRUE(check(p2, kGoodInputs));
    // r = s = 0 is still a valid proof (and deterministic).
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    ASSERT_TRUE(toy_circuit(cs, kGood));
    EXPECT_EQ(*prove(*pk_, cs, Fr(), Fr()), *prove(*pk_, cs, Fr(), Fr()));
    EXPECT_TRUE(check(*prove(*pk_, cs, Fr(), Fr()), kGoodInputs));
}

TEST_F(Groth16Test, MissingAssignmentAndSetupMode) {
    ConstraintSystem prove_cs(ConstraintSystem::Mode::Prove);
    EXPECT_EQ(prove_cs.alloc_witness(std::nullopt).error().message, kAssignmentMissing);
    EXPECT_EQ(prove_cs.alloc_input(std::nullopt).error().message, kAssignmentMissing);
    ConstraintSystem setup_cs(ConstraintSystem::Mode::Setup);
    EXPECT_TRUE(setup_cs.alloc_witness(Fr::from_u64(5)));
    EXPECT_TRUE(setup_cs.witnesses()[0].is_zero());  // values are ignored
    EXPECT_FALSE(prove(*pk_, setup_cs).has_value());

    SetupRandomness bad = SetupRandomness::random();
    // Setup needs the inverse of delta, which zero does not have.
    bad.delta = Fr();
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    ASSERT_TRUE(toy_circuit(cs, std::nullopt));
    EXPECT_FALSE(setup(cs, bad).has_value());
    bad = SetupRandomness::random();
    // The vanishing polynomial τ^n − 1 is 0 at τ = 1 for any domain size, so the h_query terms
    // built from it would vanish.
    bad.tau = Fr::one();  // a root of unity of every domain
    EXPECT_FALSE(setup(cs, bad).has_value());
}

TEST_F(Groth16Test, KeysAndProofsRoundTripByteForByte) {
    core::Writer w;
    encode(w, *pk_);
    const core::Bytes pk_bytes = w.take();
    // At 96 bytes per G1 and 192 per G2 point: four vk points, 3 input points behind an 8-byte
    // count, two single G1 points, two G1 vectors and one G2 vector of 16, then h and l. The total
    // is 11568.
    const size_t expected = 96 + 3 * 192 + (8 + 96 * 3) + 96 + 96 + (8 + 96 * 16) * 2 + (8 + 192 * 16) +
                            (8 + 96 * 31) + (8 + 96 * 13);
    EXPECT_EQ(pk_bytes.size(), expected);
    core::Reader r(pk_bytes);
    const ProvingKey back = *decode_proving_key(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(back, *pk_);
    core::Writer w2;
    encode(w2, back);
    EXPECT_EQ(w2.data(), pk_bytes);

    core::Writer vw;
    encode(vw, pk_->vk);
    EXPECT_TRUE(std::equal(vw.data().begin(), vw.data().end(), pk_bytes.begin()));  // vk comes first
    core::Reader vr(vw.data());
    EXPECT_EQ(*decode_verifying_key(vr), pk_->vk);

    const Proof p = prove_toy(kGood);
    auto enc = encode_proof(p);
    EXPECT_EQ(*decode_proof(enc), p);
    // decode_proof reads 48 + 96 + 48 = 192 bytes and ignores what follows, while 191 bytes are
    // one too few.
    core::Bytes longer(enc.begin(), enc.end());
    longer.push_back(0x01);
    EXPECT_EQ(*decode_proof(longer), p);
    EXPECT_FALSE(decode_proof(core::ByteView(enc).first(191)).has_value());
    enc[0] &= 0x7f;
    EXPECT_EQ(decode_proof(enc).error().message, bls::kUnexpectedFlags);
}

TEST_F(Groth16Test, KeyDecodingRefusesBadInput) {
    core::Writer w;
    encode(w, pk_->vk);
    const core::Bytes good = w.take();
    // Count of gamma_abc sits after the four points.
    const size_t count_at = 96 + 3 * 192;
    struct Case {
        const char* name;
        core::Bytes bytes;
        std::string_view error;
    };
    core::Bytes truncated(good.begin(), good.end() - 1);
    core::Bytes huge_count = good;
    for (int i = 0; i < 8; ++i) huge_count[count_at + i] = 0xff;
    // Leaves three of the count's eight bytes. That is an end-of-file error, whereas a point or
    // point list that does not fit is reported as invalid data.
    core::Bytes no_count(good.begin(), good.begin() + count_at + 3);
    core::Bytes compressed_flag = good;
    compressed_flag[0] |= 0x80;
    core::Bytes off_curve = good;
    // Byte 95 is the lowest byte of y. x is unchanged, so the pair no longer solves the curve
    // equation.
    off_curve[95] ^= 1;
    const std::vector<Case> cases = {
        {"last point cut short", truncated, bls::kInvalidData},
        {"count larger than the bytes", huge_count, bls::kInvalidData},
        {"count cut short", no_count, core::kEofError},
        {"compression flag", compressed_flag, bls::kUnexpectedFlags},
        {"alpha off the curve", off_curve, bls::kInvalidData},
        {"empty", {}, bls::kInvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Reader r(c.bytes);
        EXPECT_EQ(decode_verifying_key(r).error().message, c.error);
    }
    // 0x40 reads as the identity whatever follows.
    core::Bytes lenient = good;
    lenient[0] = 0x40 | 0x20;
    lenient[5] = 0x77;
    core::Reader lr(lenient);
    EXPECT_TRUE(decode_verifying_key(lr)->alpha_g1.is_identity());
}

TEST_F(Groth16Test, CompressedVerifyingKeyRoundTripsAndRefusesBadInput) {
    core::Writer w;
    encode_compressed(w, pk_->vk);
    const core::Bytes good = w.take();
    const size_t count_at = 48 + 3 * 96;
    ASSERT_EQ(good.size(), count_at + 8 + 48 * pk_->vk.gamma_abc_g1.size());
    core::Reader r(good);
    EXPECT_EQ(*decode_verifying_key_compressed(r), pk_->vk);
    EXPECT_TRUE(r.at_end());

    core::Bytes huge_count = good;
    for (int i = 0; i < 8; ++i) huge_count[count_at + i] = 0xff;
    core::Bytes uncompressed_flag = good;
    uncompressed_flag[0] &= 0x7f;
    core::Bytes off_curve_input = good;
    // Flips the lowest bit of an x coordinate. The new x has either no matching y or, almost
    // surely, a point outside the prime-order subgroup, and both are invalid data.
    off_curve_input[count_at + 8 + 47] ^= 1;
    core::Bytes bad_beta = good;
    bad_beta[48 + 95] ^= 1;
    struct Case {
        const char* name;
        core::Bytes bytes;
        std::string_view error;
    };
    // Short input is an end-of-file error in these cases, unlike in the uncompressed decoder,
    // where a cut point is invalid data.
    const std::vector<Case> cases = {
        {"empty", {}, core::kEofError},
        {"last point cut short", core::Bytes(good.begin(), good.end() - 1), core::kEofError},
        {"count cut short", core::Bytes(good.begin(), good.begin() + count_at + 7), core::kEofError},
        {"count larger than the bytes", huge_count, core::kEofError},
        {"uncompressed flag", uncompressed_flag, bls::kUnexpectedFlags},
        {"input point not in the group", off_curve_input, bls::kInvalidData},
        {"beta not in the group", bad_beta, bls::kInvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Reader cr(c.bytes);
        EXPECT_EQ(decode_verifying_key_compressed(cr).error().message, c.error);
    }
}

// A few thousand constraints: the FFT, MSM and setup run their parallel paths.
TEST(Groth16, LargerCircuitProvesOnThePool) {
    // The rows state prev × prev = next − i. From 3 the wires go 9, 82, 6726 and so on; the start
    // is the only public input.
    auto build = [](ConstraintSystem& cs, std::optional<Fr> start) -> Status {
        const Variable in = VORN_TRY(cs.alloc_input(start));
        Variable prev = in;
        std::optional<Fr> acc = start;
        for (int i = 0; i < 3000; ++i) {
            if (acc) *acc = acc->square() + Fr::from_u64(static_cast<uint64_t>(i));
            const Variable next = VORN_TRY(cs.alloc_witness(acc));
            cs.enforce(
                prev, prev,
                LinearCombination(next) - Fr::from_u64(static_cast<uint64_t>(i)) * ConstraintSystem::one());
            prev = next;
        }
        return {};
    };
    ConstraintSystem setup_cs(ConstraintSystem::Mode::Setup);
    ASSERT_TRUE(build(setup_cs, std::nullopt));
    const ProvingKey pk = *setup(setup_cs, SetupRandomness::random());
    // 3000 rows and 2 input rows (One and the start) round up to n = 4096, and h_query has n − 1
    // entries.
    EXPECT_EQ(pk.h_query.size(), 4095u);
    ConstraintSystem cs(ConstraintSystem::Mode::Prove);
    ASSERT_TRUE(build(cs, Fr::from_u64(3)));
    EXPECT_FALSE(cs.first_unsatisfied().has_value());
    const Proof p = *prove(pk, cs);
    const auto pvk = prepare_verifying_key(pk.vk);
    EXPECT_TRUE(*verify(pvk, p, std::vector<Fr>{Fr::from_u64(3)}));
    EXPECT_FALSE(*verify(pvk, p, std::vector<Fr>{Fr::from_u64(4)}));
}

}  // namespace
}  // namespace vorn::crypto::groth16
