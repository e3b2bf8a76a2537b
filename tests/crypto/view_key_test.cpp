/*
 * Checks proofs that a hidden w equals a public x plus a hidden d, with d below 2^32. The tests
 * cover the circuit's size, the byte form of a proof, and which proofs verify. Proving and
 * verifying share keys made once per process on first use, so the test that counts setups needs a
 * process where nothing has touched them yet.
 */
#include "crypto/view_key.h"

#include <gtest/gtest.h>

#include "crypto/fresh_process.h"
#include "crypto/groth16/groth16.h"

namespace vorn::crypto {
namespace {

using groth16::ConstraintSystem;

using testing::Made;

// Values go in the order x, w, d. They need not satisfy the circuit: a proof still comes back,
// with the index of the first violated constraint.
Made prove(const ViewKeyCircuit& v) {
    return testing::prove_circuit(view_key_proof_keys(), view_key_circuit, v);
}

TEST(ViewKeyCircuit, Shape) {
    ConstraintSystem cs(ConstraintSystem::Mode::Setup);
    ASSERT_TRUE(view_key_circuit({}, cs));
    EXPECT_EQ(cs.num_inputs(), 2u);  // One and x
    EXPECT_EQ(cs.num_witnesses(), 34u);
    EXPECT_EQ(cs.num_constraints(), 34u);
}

TEST(ZkViewKeyProof, Encoding) {
    const ZkViewKeyProof p{core::Bytes{1, 2, 3}, 0x0102030405060708};
    core::Writer w;
    encode(w, p);
    // The proof's length 3 comes first as a little-endian u64, then its bytes, then x, also
    // little-endian.
    EXPECT_EQ(w.data(), (core::Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 8, 7, 6, 5, 4, 3, 2, 1}));
    core::Reader r(w.data());
    EXPECT_EQ(decode_zk_view_key_proof(r), p);
    // One byte short, so x has only 7 of its 8 bytes.
    const core::Bytes cut(w.data().begin(), w.data().end() - 1);
    core::Reader rc(cut);
    EXPECT_EQ(decode_zk_view_key_proof(rc).error().message, "io error: unexpected end of file");
}

// In a fresh process: an empty proof leaves the keys unmade; 16 racing first callers make them
// once; a proof that verified there fails here.
TEST(ViewKeyProofKeys, OneSetupPerProcessAndProofsStayInIt) {
    const std::string path = vorn::testing::shared_temp_path("view_key");
    vorn::testing::in_fresh_process([&] {
        EXPECT_FALSE(verify_view_key_proof({}));
        EXPECT_FALSE(verify_view_key_proof({core::Bytes{}, 5}));
        EXPECT_FALSE(view_key_proof_keys_present());
        EXPECT_EQ(view_key_proof_setup_count(), 0u);
        // Even callers enter through verification with a proof one byte short, odd ones ask for
        // the keys directly. One distinct address means that all got the same object.
        const auto seen = vorn::testing::race_first_use(16, [](size_t i) -> const void* {
            if (i % 2 == 0) {
                EXPECT_FALSE(verify_view_key_proof({core::Bytes(191, 0x80), 1}));
            }
            return &view_key_proof_keys();
        });
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(view_key_proof_setup_count(), 1u);
        const Made made = prove({10, 15, 5});
        EXPECT_TRUE(verify_view_key_proof({made.proof, 10}));
        EXPECT_EQ(view_key_proof_setup_count(), 1u);
        vorn::testing::write_bytes(path, made.proof);
    });
    const core::Bytes proof = vorn::testing::read_bytes(path);
    std::remove(path.c_str());
    // Without this, a missing or short file would also fail to verify and hide the reason tested
    // below.
    ASSERT_EQ(proof.size(), 192u);
    EXPECT_FALSE(verify_view_key_proof({proof, 10}));
}

TEST(ViewKeyProof, HonestAndViolatingStatements) {
    const uint64_t max_d = (uint64_t{1} << 32) - 1;
    const Made good = prove({1000, 1000 + max_d, max_d});
    EXPECT_EQ(good.first_unsatisfied, std::nullopt);
    EXPECT_TRUE(verify_view_key_proof({good.proof, 1000}));
    EXPECT_FALSE(verify_view_key_proof({good.proof, 1001}));
    const Made zero = prove({7, 7, 0});
    EXPECT_TRUE(verify_view_key_proof({zero.proof, 7}));

    struct Case {
        const char* name;
        ViewKeyCircuit values;
        size_t violated;
    };
    // Each case breaks one rule: the first keeps w = x + d and fails at the last of the 34
    // constraints, the second has 1000 + 5 = 1005, not 1006.
    const Case cases[] = {
        {"d = 2^32", {1000, 1000 + (uint64_t{1} << 32), uint64_t{1} << 32}, 33},
        {"w != x + d", {1000, 1006, 5}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = prove(c.values);
        EXPECT_EQ(made.first_unsatisfied, c.violated);
        EXPECT_FALSE(verify_view_key_proof({made.proof, c.values.x}));
    }
}

TEST(ViewKeyProof, MalformedProofBytes) {
    const core::Bytes good = prove({3, 4, 1}).proof;
    ASSERT_TRUE(verify_view_key_proof({good, 3}));
    core::Bytes longer = good;
    longer.resize(300, 0xFF);  // bytes after the 192nd are not read
    EXPECT_TRUE(verify_view_key_proof({longer, 3}));

    auto a_no_flag = good;
    // Clears the top bit of the first byte of the point at offset 0; the one at 144 gets the same
    // below.
    a_no_flag[0] &= 0x7F;
    auto c_no_flag = good;
    c_no_flag[144] &= 0x7F;
    auto b_bad_x = good;
    // Starts at 49 to leave byte 48, which holds the point's flag bits, as it was.
    std::fill(b_bad_x.begin() + 49, b_bad_x.begin() + 144, 0xFF);  // a coordinate above p
    const core::Bytes cases[] = {core::Bytes(good.begin(), good.begin() + 191), a_no_flag, c_no_flag, b_bad_x,
                                 core::Bytes(1, 0x80)};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(verify_view_key_proof({cases[i], 3}));
    }
}

}  // namespace
}  // namespace vorn::crypto
