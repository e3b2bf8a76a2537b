/*
 * Tests the proof that a ciphertext (a, b) satisfies b = Σ a_i s_i + e + 2^10 m + 2^20 (k − 200)
 * with binary s_i, m below 2^32 and k below 1024. A test picks the values, lets with_body compute
 * the matching b, then proves and verifies. The keys are set up on first use and belong to the
 * process, so a proof does not verify in another one. Some cases name the first broken constraint
 * by index and so also fix the order of constraints in the circuit.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "crypto/fresh_process.h"
#include "crypto/groth16/groth16.h"

namespace vorn::crypto::fhe {
namespace {

using bls::Fr;
using groth16::ConstraintSystem;

// A statement that satisfies every constraint: b = Σ a_i s_i + e + 2^10 m + 2^20 (k − 200).
LweRangeProofCircuit honest(uint64_t seed, uint64_t m = 77, uint64_t k = 200, int64_t e = -3) {
    // The seed fixes a and s, so a case repeats exactly. b stays unset until with_body fills it.
    std::mt19937_64 rng(seed);
    LweRangeProofCircuit v;
    v.a.emplace(LWE_N);
    v.s.emplace(LWE_N);
    for (size_t i = 0; i < LWE_N; ++i) {
        (*v.a)[i] = static_cast<int64_t>(rng() % LWE_MODULUS);
        (*v.s)[i] = static_cast<int64_t>(rng() & 1);
    }
    v.e = e;
    v.m = m;
    v.k = k;
    return v;
}

// Sets b so that the final constraint holds, whatever the other values.
LweRangeProofCircuit with_body(LweRangeProofCircuit v) {
    // b is not updated later, so call this after the last change to a, s, e, m or k. The defaults
    // give −3 + 77 × 1024 + 0 = 78845, plus Σ a_i s_i. Even m = 2^32 keeps the sum near 2^42, far
    // from overflow.
    int64_t b = *v.e + static_cast<int64_t>(*v.m) * 1024 + (static_cast<int64_t>(*v.k) - 200) * LWE_MODULUS;
    for (size_t i = 0; i < LWE_N; ++i) b += (*v.a)[i] * (*v.s)[i];
    v.b = b;
    return v;
}

core::LweCiphertext ciphertext(const LweRangeProofCircuit& v) {
    return {*v.a, *v.b, 0};
}

using testing::Made;

// The first use of the keys in a process also runs the setup. Values that break a constraint still
// give a proof, and first_unsatisfied names the row.
Made prove(const LweRangeProofCircuit& v) {
    return testing::prove_circuit(lwe_range_proof_keys(), lwe_range_proof_circuit, v);
}

TEST(LweRangeProofCircuit, ShapeAndMissingValues) {
    ConstraintSystem setup(ConstraintSystem::Mode::Setup);
    ASSERT_TRUE(lwe_range_proof_circuit({}, setup));
    EXPECT_EQ(setup.num_inputs(), 1u + 513u);
    EXPECT_EQ(setup.num_witnesses(), 1069u);
    EXPECT_EQ(setup.num_constraints(), 1069u);

    ConstraintSystem full(ConstraintSystem::Mode::Prove);
    ASSERT_TRUE(lwe_range_proof_circuit(with_body(honest(1)), full));
    EXPECT_EQ(full.num_inputs(), setup.num_inputs());
    EXPECT_EQ(full.num_witnesses(), setup.num_witnesses());
    EXPECT_EQ(full.num_constraints(), setup.num_constraints());
    EXPECT_EQ(full.first_unsatisfied(), std::nullopt);

    // Setup accepts absent values, but proving does not: 511 secret bits instead of 512 are enough
    // to fail.
    auto short_s = with_body(honest(1));
    short_s.s->pop_back();
    auto no_k = with_body(honest(1));
    no_k.k.reset();
    for (const auto& v : {short_s, no_k}) {
        ConstraintSystem cs(ConstraintSystem::Mode::Prove);
        auto r = lwe_range_proof_circuit(v, cs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, groth16::kAssignmentMissing);
    }
}

// Keys made in a fresh process: absent at start, one setup for 16 racing first callers (half of
// them through the verifier), none afterwards; a proof made there fails here (another process).
TEST(LweRangeProofKeys, OneSetupPerProcessAndProofsStayInIt) {
    // The child runs this line too and gets the parent's path from the environment, although its
    // process id differs.
    const std::string path = vorn::testing::shared_temp_path("range_proof");
    vorn::testing::in_fresh_process([&] {
        EXPECT_FALSE(lwe_range_proof_keys_present());
        EXPECT_EQ(lwe_range_proof_setup_count(), 0u);
        const auto seen = vorn::testing::race_first_use(16, [](size_t i) -> const void* {
            if (i % 2 == 0) {
                EXPECT_FALSE(verify_lwe_range_proof(core::LweCiphertext{}, core::Bytes(192, 0)));
            }
            return &lwe_range_proof_keys();
        });
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(lwe_range_proof_setup_count(), 1u);
        const auto v = with_body(honest(9));
        const Made made = prove(v);
        EXPECT_TRUE(verify_lwe_range_proof(ciphertext(v), made.proof));
        EXPECT_EQ(lwe_range_proof_setup_count(), 1u);
        // The record is the 192 proof bytes followed by the encoded ciphertext; the parent splits
        // it at the same place.
        core::Bytes record = made.proof;
        const auto ct = core::encode_to_bytes(ciphertext(v));
        record.insert(record.end(), ct.begin(), ct.end());
        vorn::testing::write_bytes(path, record);
    });
    const core::Bytes record = vorn::testing::read_bytes(path);
    std::remove(path.c_str());
    // Stops on an empty or short file, since subspan(192) and first(192) below need that many
    // bytes.
    ASSERT_GT(record.size(), 192u);
    core::Reader r(core::ByteView(record).subspan(192));
    const auto ct = core::decode_lwe_ciphertext(r);
    ASSERT_TRUE(ct);
    EXPECT_FALSE(verify_lwe_range_proof(*ct, core::ByteView(record).first(192)));
}

TEST(LweRangeProof, HonestStatementsVerify) {
    auto v = with_body(honest(2));
    (*v.a)[0] = -1;  // enters the public inputs as r − 1
    (*v.s)[0] = 1;
    // b has to be computed again because a[0] and s[0] changed.
    v = with_body(v);
    const Made made = prove(v);
    ASSERT_EQ(made.first_unsatisfied, std::nullopt);
    const auto ct = ciphertext(v);
    EXPECT_TRUE(verify_lwe_range_proof(ct, made.proof));

    core::Bytes longer = made.proof;
    longer.push_back(0xEE);  // bytes after the proof are not read
    EXPECT_TRUE(verify_lwe_range_proof(ct, longer));

    auto wide = ct;  // coefficients after the 512th are ignored
    wide.a.resize(600, 12345);
    EXPECT_TRUE(verify_lwe_range_proof(wide, made.proof));

    auto narrow = ct;
    narrow.a.pop_back();
    EXPECT_FALSE(verify_lwe_range_proof(narrow, made.proof));
    auto other_body = ct;
    other_body.b += 1;
    EXPECT_FALSE(verify_lwe_range_proof(other_body, made.proof));
    auto residue = ct;  // −1 is r − 1 in the field, not its residue 2^20 − 1
    residue.a[0] = LWE_MODULUS - 1;
    EXPECT_FALSE(verify_lwe_range_proof(residue, made.proof));

    // The largest message and quotient, and a negative quotient offset.
    const auto edge = with_body(honest(3, (uint64_t{1} << 32) - 1, 1023, 5));
    const Made edge_made = prove(edge);
    EXPECT_EQ(edge_made.first_unsatisfied, std::nullopt);
    EXPECT_TRUE(verify_lwe_range_proof(ciphertext(edge), edge_made.proof));
    // k = 0 means an offset of −200, so b is Σ a_i s_i − 209715200.
    const auto low = with_body(honest(4, 0, 0, 0));
    EXPECT_TRUE(verify_lwe_range_proof(ciphertext(low), prove(low).proof));
}

TEST(LweRangeProof, ViolationsDoNotVerify) {
    struct Case {
        const char* name;
        LweRangeProofCircuit values;
        size_t violated;  // index of the first unsatisfied constraint
    };
    auto s_two = honest(5);
    (*s_two.s)[3] = 2;
    // Changed after with_body, so only the body equation breaks. s_two goes through with_body
    // after its change, which leaves the body equation intact.
    auto bad_body = with_body(honest(8));
    *bad_body.b += 1;
    // Rows 0 to 511 force s_i to be 0 or 1. The 32 bits of m follow with their sum at row 544,
    // then the 10 bits of k with their sum at 555, and the body equation is row 1068. The low 32
    // bits of 2^32 are zero, so they pass as bits and the sum row is the first to fail; 1024 does
    // the same with 10 bits.
    const Case cases[] = {
        {"s_i = 2", with_body(s_two), 3},
        {"m = 2^32", with_body(honest(6, uint64_t{1} << 32)), 512 + 32},
        {"k = 1024", with_body(honest(7, 77, 1024)), 512 + 33 + 10},
        {"body off by one", bad_body, 1068},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = prove(c.values);
        EXPECT_EQ(made.first_unsatisfied, c.violated);
        EXPECT_FALSE(verify_lwe_range_proof(ciphertext(c.values), made.proof));
    }
}

// A compressed G1 point on the curve but outside the prime-order subgroup.
std::array<uint8_t, 48> off_subgroup_g1() {
    // About half of the x values lie on the curve, and because of the large cofactor hardly any of
    // those points is in the subgroup, so a few small x are enough.
    for (uint8_t x = 1;; ++x) {
        std::array<uint8_t, 48> enc{};
        enc[0] = 0x80;
        enc[47] = x;
        blst_p1_affine p;
        // Uncompressing checks the curve equation but not the subgroup, hence the second
        // condition.
        if (blst_p1_uncompress(&p, enc.data()) == BLST_SUCCESS && !blst_p1_affine_in_g1(&p)) return enc;
    }
}

TEST(LweRangeProof, MalformedProofBytes) {
    const auto v = with_body(honest(10));
    const auto ct = ciphertext(v);
    const core::Bytes good = prove(v).proof;
    // The unchanged proof has to pass first, or the failures below would show nothing about the
    // altered bytes.
    ASSERT_TRUE(verify_lwe_range_proof(ct, good));

    auto no_flag = good;
    no_flag[0] &= 0x7F;  // A without the compressed flag
    auto off_group = good;
    const auto bad_a = off_subgroup_g1();
    std::copy(bad_a.begin(), bad_a.end(), off_group.begin());
    auto b_no_flag = good;
    b_no_flag[48] &= 0x7F;
    auto c_identity = good;
    // C starts at byte 144, after 48 bytes of A and 96 of B. 0xC0 followed by zeros is the
    // standard encoding of the identity, so this case is not just broken bytes.
    c_identity[144] = 0xC0;
    std::fill(c_identity.begin() + 145, c_identity.end(), 0);
    const core::Bytes cases[] = {
        core::Bytes(good.begin(), good.begin() + 191),
        core::Bytes{},
        no_flag,
        off_group,
        b_no_flag,
        c_identity,
        core::Bytes(192, 0),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(verify_lwe_range_proof(ct, cases[i]));
    }
}

}  // namespace
}  // namespace vorn::crypto::fhe
