// The burn circuit, proof creation and verification, and the process-global keys.

#include <gtest/gtest.h>

#include <functional>

#include "consensus/zkb/trusted_setup.h"
#include "consensus/zkb/zk_burn.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/log.h"
#include "crypto/groth16/groth16.h"
#include "zkb_keys.h"

namespace vorn::consensus::zkb {
namespace {

namespace g16 = crypto::groth16;
using test::keys;

// r, the order of the scalar field, little-endian.
const std::string kModulusLeHex = "01000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed73";

// Keeps the byte order of the text, so the leading "01" of kModulusLeHex becomes byte 0, the least
// significant one. The text must hold 64 hex digits; digits past the 64th are ignored.
std::array<uint8_t, 32> bytes_of_hex(const std::string& hex) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i)
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(ZkBurnCircuit, SecretAndChallengeMatchIndependentVectors) {
    // The key holds bytes 0 to 31 and the seed 32 to 63. No value repeats, so swapped or shifted
    // fields would change the hashed input.
    const core::Pubkey pubkey = test::bytes_from(0);
    const auto seed = test::bytes_from(32);
    struct Case {
        uint64_t slot;
        uint64_t secret;
        std::string challenge_le_hex;
    };
    // Computed outside this code base: SHA-256 and big-integer arithmetic modulo r.
    const Case cases[] = {
        {0x0102030405060708, 0x589307655a8c455a,
         "382d40869b646135ac709cfa89b698a075a33b584603905cca0af58c3e992f71"},
        {0, 0x6a930f492604cb0a, "88e05f66b05a623b69e752c43c3b47fcb670277ce4b5e4722adb0c4485555c10"},
    };
    for (const auto& c : cases) {
        // The 72 hashed bytes assembled by hand: slot little-endian, key, seed.
        core::Bytes m;
        // Lowest byte first: slot 0x0102030405060708 is appended as 08 07 06 05 04 03 02 01.
        for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(c.slot >> (8 * i)));
        m.insert(m.end(), pubkey.begin(), pubkey.end());
        m.insert(m.end(), seed.begin(), seed.end());
        const auto d = core::sha256(m);
        uint64_t expected = 0;
        // The secret is the first eight digest bytes read little-endian. Starting at byte 7 and
        // shifting left leaves d[0] in the lowest place.
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | d[static_cast<size_t>(i)];
        // Checks the table against the hand-built hash first, so a failure here lies in the vector
        // or the preimage, not in zk_burn_secret.
        EXPECT_EQ(expected, c.secret);

        EXPECT_EQ(zk_burn_secret(c.slot, pubkey, seed), c.secret);
        EXPECT_EQ(core::to_hex(zk_burn_challenge(c.secret, c.slot).to_bytes()), c.challenge_le_hex);
    }
}

// Indexes of the constraints that the values of `cs` violate.
std::vector<size_t> unsatisfied(const g16::ConstraintSystem& cs) {
    std::vector<size_t> out;
    for (size_t i = 0; i < cs.num_constraints(); ++i) {
        const auto& k = cs.constraints()[i];
        // A constraint holds when a * b = c in the scalar field, where each side is a linear
        // combination evaluated over the assigned inputs and witnesses. The system must therefore
        // be built in Prove mode, with values present.
        if (!(cs.eval(k.a) * cs.eval(k.b) == cs.eval(k.c))) out.push_back(i);
    }
    return out;
}

TEST(ZkBurnCircuit, RealWitnessSatisfiesAllConstraintsAndAWrongChallengeOnlyTheLast) {
    // The largest slot matters because secret + slot is a field addition: it must not wrap at 64
    // bits as a uint64_t sum would.
    for (uint64_t slot : {uint64_t{0}, uint64_t{7}, UINT64_MAX}) {
        const uint64_t secret = zk_burn_secret(slot, test::bytes_from(1), test::bytes_from(2));
        const Fr challenge = zk_burn_challenge(secret, slot);

        // A new system for each slot, because generating constraints adds to the one it is given.
        g16::ConstraintSystem good(g16::ConstraintSystem::Mode::Prove);
        ASSERT_TRUE(zk_burn_circuit_generate_constraints(
            {Fr::from_u64(secret), Fr::from_u64(slot), challenge}, good));
        EXPECT_EQ(good.num_constraints(), 11u);
        EXPECT_EQ(good.num_witnesses(), 11u);
        // Slot and challenge take indexes 1 and 2; index 0 is the constant one that Groth16 puts
        // before the public inputs.
        EXPECT_EQ(good.num_inputs(), 3u);
        EXPECT_TRUE(unsatisfied(good).empty());
        // Creation order: w0 = secret, x1 = slot, x2 = challenge.
        EXPECT_EQ(good.witnesses()[0], Fr::from_u64(secret));
        EXPECT_EQ(good.inputs()[1], Fr::from_u64(slot));
        EXPECT_EQ(good.inputs()[2], challenge);
        // Recomputes the cube of the first sum in the field, which pins both the witness order and
        // the exponent.
        EXPECT_EQ(good.witnesses()[2], (Fr::from_u64(secret) + Fr::from_u64(slot)).pow(3));

        g16::ConstraintSystem bad(g16::ConstraintSystem::Mode::Prove);
        // Generation succeeds even with a false challenge: it records values and constraints but
        // does not judge whether they hold.
        ASSERT_TRUE(zk_burn_circuit_generate_constraints(
            {Fr::from_u64(secret), Fr::from_u64(slot), challenge + Fr::one()}, bad));
        // The intermediate values follow from secret and slot alone, so constraints 0 to 9 still
        // hold. Index 10, the last of the 11, is the one that ties the computed result to the
        // public challenge.
        EXPECT_EQ(unsatisfied(bad), std::vector<size_t>{10});
    }
}

TEST(ZkBurnCircuit, ModesAndMissingValues) {
    g16::ConstraintSystem setup(g16::ConstraintSystem::Mode::Setup);
    // Setup needs only the shape of the circuit, so empty values are accepted. The counts must
    // equal those of Prove mode, or the generated keys would not fit a real witness.
    ASSERT_TRUE(zk_burn_circuit_generate_constraints({}, setup));
    EXPECT_EQ(setup.num_constraints(), 11u);
    EXPECT_EQ(setup.num_witnesses(), 11u);

    g16::ConstraintSystem no_secret(g16::ConstraintSystem::Mode::Prove);
    auto r = zk_burn_circuit_generate_constraints({std::nullopt, Fr::one(), Fr::one()}, no_secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, g16::kAssignmentMissing);
    // The missing secret is noticed before any constraint is added, so the failed call leaves no
    // half-built circuit behind.
    EXPECT_EQ(no_secret.num_constraints(), 0u);

    EXPECT_EQ(zk_burn_square_witness(Fr::one(), std::nullopt).error().message, g16::kAssignmentMissing);
    // The helper cubes the sum of its two arguments: (2 + 1)^3 = 27.
    EXPECT_EQ(*zk_burn_cube_witness(Fr::from_u64(2), Fr::one()), Fr::from_u64(27));
}

// Holds one valid proof for the whole suite and verifies against an explicit key, so these tests
// do not depend on init_global_keys having run.
class ZkBurnProofTest : public ::testing::Test {
  protected:
    static constexpr uint64_t kSlot = 42;
    static const ZkBurnProof& proof() {
        // Must be created only once: proofs are blinded afresh on each creation, so a second one
        // would differ from the bytes that other calls return.
        static const ZkBurnProof p =
            *create_zk_burn_proof(kSlot, test::bytes_from(3), test::bytes_from(4), keys().proving_key);
        return p;
    }
    // Returns a new copy each time, so a test can damage its bytes without touching the shared
    // proof.
    static core::Bytes bytes() { return core::Bytes(proof().begin(), proof().end()); }
    static bool verify(core::ByteView b, uint64_t slot = kSlot) {
        return verify_zk_burn_proof_with(keys().verifying_key, b, slot);
    }
};

TEST_F(ZkBurnProofTest, LayoutAndFreshBlinding) {
    const uint64_t secret = zk_burn_secret(kSlot, test::bytes_from(3), test::bytes_from(4));
    const auto challenge = zk_burn_challenge(secret, kSlot).to_bytes();
    // The proof opens with the 32-byte challenge in the clear; the blinded points A, B and C
    // follow it.
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), proof().begin()));
    EXPECT_TRUE(verify(bytes()));

    auto again = create_zk_burn_proof(kSlot, test::bytes_from(3), test::bytes_from(4), keys().proving_key);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), again->begin()));  // same challenge
    EXPECT_NE(*again, proof());                                                   // other A, B, C
    EXPECT_TRUE(verify(*again));

    auto slot0 = create_zk_burn_proof(0, test::bytes_from(3), test::bytes_from(4), keys().proving_key);
    ASSERT_TRUE(slot0);
    EXPECT_TRUE(verify(*slot0, 0));
    // The slot is not stored in the proof. The verifier supplies it as a public input, so a proof
    // made for slot 0 fails for slot 1.
    EXPECT_FALSE(verify(*slot0, 1));
}

// The changes below rely on this layout: challenge at bytes 0 to 31, A at 32 to 79, B at 80 to 175
// and C at 176 to 223, which makes 224 bytes. A and C are compressed G1 points of 48 bytes, B is a
// compressed G2 point of 96.
TEST_F(ZkBurnProofTest, RefusesEveryMalformedProof) {
    struct Case {
        const char* name;
        std::function<void(core::Bytes&)> change;
        // The defaults describe a refused proof at the right slot, so most rows need only a name
        // and a change.
        uint64_t slot = kSlot;
        bool valid = false;
    };
    const Case cases[] = {
        {"valid", [](core::Bytes&) {}, kSlot, true},
        {"extra bytes ignored",
         [](core::Bytes& b) {
             // Verification reads the first 224 bytes, so these 228 still pass.
             b.insert(b.end(), {1, 2, 3, 4});
         },
         kSlot, true},
        {"223 bytes", [](core::Bytes& b) { b.pop_back(); }},
        {"31 bytes", [](core::Bytes& b) { b.resize(31); }},
        {"empty", [](core::Bytes& b) { b.clear(); }},
        {"challenge = r",
         [](core::Bytes& b) {
             // r is congruent to 0, so accepting it would give the zero challenge a second
             // encoding. Decoding has to refuse it instead of reducing it.
             const auto r = bytes_of_hex(kModulusLeHex);
             std::copy(r.begin(), r.end(), b.begin());
         }},
        {"challenge all ones", [](core::Bytes& b) { std::fill(b.begin(), b.begin() + 32, 0xff); }},
        {"challenge + 1", [](core::Bytes& b) { b[0] ^= 1; }},
        {"A without 0x80", [](core::Bytes& b) { b[32] &= 0x7f; }},
        {"A as identity", [](core::Bytes& b) { b[32] = 0xc0; }},
        {"A on the curve, outside the subgroup (x = 4)",
         [](core::Bytes& b) {
             // Builds a compressed x = 4 in place of A: coordinates are big-endian, so the value
             // goes into the last byte, 32 + 47 = 79, and the flag 0x80 into the first.
             std::fill(b.begin() + 32, b.begin() + 80, 0);
             b[32] = 0x80;
             b[79] = 4;
         }},
        {"B c0 with a top bit", [](core::Bytes& b) { b[80 + 48] |= 0x80; }},
        {"C flipped x", [](core::Bytes& b) { b[176 + 47] ^= 1; }},
        {"slot + 1", [](core::Bytes&) {}, kSlot + 1},
    };
    for (const auto& c : cases) {
        core::Bytes b = bytes();
        c.change(b);
        EXPECT_EQ(verify(b, c.slot), c.valid) << c.name;
    }
}

TEST_F(ZkBurnProofTest, PublicInputsAreSlotThenChallenge) {
    // Splits the proof by hand and calls the Groth16 verifier directly, because
    // verify_zk_burn_proof_with fixes the input order itself and could not show that the order
    // matters.
    const auto proof_points = *g16::decode_proof(core::ByteView(proof()).subspan(32));
    const Fr challenge = *Fr::decode(core::ByteView(proof()).first(32));
    const auto pvk = g16::prepare_verifying_key(keys().verifying_key);
    const std::array<Fr, 2> ordered{Fr::from_u64(kSlot), challenge};
    const std::array<Fr, 2> swapped{challenge, Fr::from_u64(kSlot)};
    EXPECT_TRUE(*g16::verify(pvk, proof_points, ordered));
    // Both values are valid field elements, so verification runs to the end and answers false
    // instead of returning an error.
    EXPECT_FALSE(*g16::verify(pvk, proof_points, swapped));
}

TEST_F(ZkBurnProofTest, KeyWithAnotherNumberOfInputPointsRefusesEveryProof) {
    // Two public inputs need three points, one constant and one per input. The sizes 2 and 4 lie
    // just on either side of that.
    for (size_t n : {size_t{2}, size_t{4}}) {
        g16::VerifyingKey vk = keys().verifying_key;
        // Growing to 4 repeats a valid point, so the number of points is what makes the key
        // unusable.
        vk.gamma_abc_g1.resize(n, vk.gamma_abc_g1[0]);
        EXPECT_FALSE(verify_zk_burn_proof_with(vk, bytes(), kSlot)) << n;
    }
}

// ---- Key cell and global keys ----

class ZkKeyInit : public test::ScratchDir {};

TEST_F(ZkKeyInit, GeneratesLoadsAndRewritesWithTheirLogLines) {
    const auto path = dir_ / "d" / "zk_trusted_setup.bin";
    ZkKeyCell first;
    {
        // The capture lives only for this block, so the record count belongs to a single init_keys
        // call.
        log::Capture cap;
        ASSERT_TRUE(init_keys(first, path));
        const auto recs = cap.records();
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].level, log::Level::Warn);
        EXPECT_EQ(recs[0].target, "vorn_consensus::zkb");
        EXPECT_EQ(recs[0].message,
                  "[ZK Setup] Trusted setup file not found at '" + path.string() +
                      "'. Generating a new one — distribute this file to all other nodes before "
                      "they start.");
        EXPECT_EQ(recs[1].level, log::Level::Info);
        EXPECT_EQ(recs[1].message, "[ZK Setup] Saved trusted setup to " + path.string());
    }
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(first.get()->keys.verifying_key.gamma_abc_g1.size(), 3u);
    // The proving key carries its own copy of the verifying key, and the two must agree.
    EXPECT_EQ(first.get()->keys.verifying_key, first.get()->keys.proving_key.vk);

    ZkKeyCell second;
    {
        log::Capture cap;
        ASSERT_TRUE(init_keys(second, path));
        const auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, "[ZK Setup] Loading trusted setup from " + path.string());
    }
    // Equal keys show that the second cell took them from the file and did not generate its own.
    EXPECT_EQ(second.get()->keys.proving_key, first.get()->keys.proving_key);

    // Filled: a deleted file is written again from memory, silently.
    std::filesystem::remove(path);
    {
        log::Capture cap;
        ASSERT_TRUE(init_keys(second, path));
        EXPECT_TRUE(cap.records().empty());
    }
    auto reread = read_trusted_setup(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->first, first.get()->keys.proving_key);
}

// An existing but unreadable setup is reported, not replaced by a new one, since new keys would
// not match those of other nodes.
TEST_F(ZkKeyInit, ErrorsLeaveTheCellEmpty) {
    ZkKeyCell cell;
    // Seven bytes, one fewer than the length prefix that opens the file.
    test::write_all(dir_ / "bad.bin", "1234567");
    auto r = init_keys(cell, dir_ / "bad.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Trusted setup file too short: " + (dir_ / "bad.bin").string());
    EXPECT_EQ(cell.get(), nullptr);

    // A parent that is a regular file cannot hold the new setup.
    test::write_all(dir_ / "plain", "x");
    EXPECT_FALSE(init_keys(cell, dir_ / "plain" / "s.bin"));
    EXPECT_EQ(cell.get(), nullptr);
}

TEST_F(ZkKeyInit, GlobalKeysProveAndVerify) {
    // Fills process-wide state, which has to happen before zk_global_keys or verify_zk_burn_proof
    // is used.
    ASSERT_TRUE(init_global_keys(dir_ / "global.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "global.bin"));
    const auto proof =
        create_zk_burn_proof(9, test::bytes_from(5), test::bytes_from(6), zk_global_keys().proving_key);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(verify_zk_burn_proof(*proof, 9));
    EXPECT_FALSE(verify_zk_burn_proof(*proof, 10));
    EXPECT_FALSE(verify_zk_burn_proof(core::ByteView(*proof).first(223), 9));
}

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of ordinary suites.
TEST(ZkGlobalKeysDeathTest, UseBeforeInitStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose keys are not set
    // A zero challenge is a canonical field element, so it passes the decoding check and the call
    // goes on to need the keys.
    ZkBurnProof zeros{};
    EXPECT_DEATH(
        verify_zk_burn_proof(zeros, 1),
        "ZK trusted setup not initialised. Call zkb::init_global_keys\\(&data_dir/zk_trusted_setup.bin\\) "
        "at node startup before calling any ZK proof or verification function.");
    // A non-canonical challenge is refused before the keys are needed.
    ZkBurnProof ones;
    // 2^256 - 1 is above r, so this challenge is not canonical. The result is the same whether or
    // not this process has set its keys.
    ones.fill(0xff);
    EXPECT_FALSE(verify_zk_burn_proof(ones, 1));
}

}  // namespace
}  // namespace vorn::consensus::zkb
