// The trusted-setup file: layout, round trip and refusals.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "consensus/zkb/trusted_setup.h"
#include "crypto/bls/fr.h"
#include "zkb_keys.h"

namespace vorn::consensus::zkb {
namespace {

using test::keys;
namespace bls = crypto::bls;

// Gives the tests a complete file image in memory, so damaged variants can be decoded without
// going through the disk.
class TrustedSetupFile : public test::ScratchDir {
  protected:
    core::Bytes image() const { return encode_trusted_setup(keys().proving_key, keys().verifying_key); }
    Result<std::pair<crypto::groth16::ProvingKey, crypto::groth16::VerifyingKey>> decode(
        const core::Bytes& b) {
        // The name serves as a label in error messages, as in "too short: f.bin".
        return decode_trusted_setup(b, "f.bin");
    }
};

TEST_F(TrustedSetupFile, RoundTripIsByteIdenticalAndSizedByTheFormula) {
    const auto path = dir_ / "a" / "b" / "setup.bin";  // two missing levels
    ASSERT_TRUE(save_trusted_setup(path, keys().proving_key, keys().verifying_key));
    const std::string first = test::read_all(path);

    auto read = read_trusted_setup(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->first, keys().proving_key);
    EXPECT_EQ(read->second, keys().verifying_key);
    // Saves what was just read over the same path. Identical bytes show that decoding loses
    // nothing and that encoding is deterministic.
    ASSERT_TRUE(save_trusted_setup(path, read->first, read->second));
    EXPECT_EQ(test::read_all(path), first);

    const auto& pk = keys().proving_key;
    // One G1 point, three G2 points, an 8-byte count and the counted G1 points, all uncompressed:
    // 96 bytes per G1 and 192 per G2. With three counted points this is 96 + 576 + 8 + 288 = 968.
    const size_t vk_len = 96 + 3 * 192 + 8 + 96 * pk.vk.gamma_abc_g1.size();
    // The proving key starts with a whole verifying key, then has two G1 points and five counted
    // vectors, of which only b_g2_query holds G2 points.
    const size_t pk_len = vk_len + 96 + 96 + (8 + 96 * pk.a_query.size()) + (8 + 96 * pk.b_g1_query.size()) +
                          (8 + 192 * pk.b_g2_query.size()) + (8 + 96 * pk.h_query.size()) +
                          (8 + 96 * pk.l_query.size());
    // The verifying key is in the file twice: inside the proving key and again after it.
    EXPECT_EQ(first.size(), 8 + pk_len + vk_len);
    uint64_t prefix = 0;
    // The file opens with the proving key's length as a little-endian 64-bit number, so the bytes
    // are folded from the last to the first.
    for (int i = 7; i >= 0; --i) prefix = (prefix << 8) | static_cast<uint8_t>(first[static_cast<size_t>(i)]);
    EXPECT_EQ(prefix, pk_len);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(TrustedSetupFile, RefusalsAndTolerances) {
    const core::Bytes good = image();
    // What remains after taking off the prefix and the trailing 968-byte verifying key.
    const uint64_t pk_len = good.size() - 8 - (96 + 3 * 192 + 8 + 96 * 3);
    auto with_prefix = [&](uint64_t v) {
        core::Bytes b = good;
        // Only the prefix changes; the keys behind it stay intact, so a refusal comes from the
        // length alone.
        for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    // The first point of the file (the proving key's alpha) with its first byte replaced.
    auto first_point = [&](uint8_t b0) {
        core::Bytes b = good;
        // Offset 8 is the first byte after the prefix. The top bits of a point's first byte are
        // its flags.
        b[8] = b0;
        return b;
    };
    core::Bytes appended = good;
    appended.insert(appended.end(), 100, 0xAB);
    core::Bytes x_is_p = good;
    {
        // p, big-endian, as alpha's x.
        const uint8_t p[48] = {0x1a, 0x01, 0x11, 0xea, 0x39, 0x7f, 0xe6, 0x9a, 0x4b, 0x1b, 0xa7, 0xb6,
                               0x43, 0x4b, 0xac, 0xd7, 0x64, 0x77, 0x4b, 0x84, 0xf3, 0x85, 0x12, 0xbf,
                               0x67, 0x30, 0xd2, 0xa0, 0xf6, 0xb0, 0xf6, 0x24, 0x1e, 0xab, 0xff, 0xfe,
                               0xb1, 0x53, 0xff, 0xff, 0xb9, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xaa, 0xab};
        // As a field element p equals 0, but a coordinate must be below p, so this encoding is
        // refused and not reduced.
        std::copy(std::begin(p), std::end(p), x_is_p.begin() + 8);
    }
    core::Bytes infinity = first_point(0x40);
    // Fills the other 95 bytes of the 96-byte point, offsets 9 to 103.
    std::fill(infinity.begin() + 9, infinity.begin() + 8 + 96, 0x5A);  // junk after the flag
    core::Bytes off_curve = good;
    // Offset 103 is the last byte of the point and so the lowest byte of y. x stays the same, and
    // the new y no longer solves the curve equation.
    off_curve[8 + 95] ^= 1;  // y changed

    struct Case {
        const char* name;
        core::Bytes bytes;
        std::string error;  // empty: reads
    };
    const std::string invalid(bls::kInvalidData);
    // The length rows probe the bounds check. Eight bytes are enough for a prefix, so a lone zero
    // length fails later, as invalid data. One more than follows is the smallest truncated length,
    // and with UINT64_MAX a check written as 8 + pk_len would wrap to 7 and pass.
    const Case cases[] = {
        {"7 bytes", core::Bytes(good.begin(), good.begin() + 7), "Trusted setup file too short: f.bin"},
        {"pk_len 0 only", core::Bytes(8, 0), invalid},
        {"pk_len 0 with the rest", with_prefix(0), invalid},
        {"pk_len + 1 (more than follows)", with_prefix(good.size() - 8 + 1),
         fmt::format("Trusted setup file truncated (pk_len={})", good.size() - 8 + 1)},
        {"pk_len huge", with_prefix(UINT64_MAX),
         fmt::format("Trusted setup file truncated (pk_len={})", UINT64_MAX)},
        {"verifying key missing", core::Bytes(good.begin(), good.begin() + 8 + static_cast<long>(pk_len)),
         invalid},
        {"appended bytes", appended, ""},
        {"compressed flag 0x80", first_point(0x80), std::string(bls::kUnexpectedFlags)},
        {"flags 0xC0", first_point(0xC0), std::string(bls::kUnexpectedFlags)},
        {"identity with junk", infinity, ""},
        {"x equal to p", x_is_p, invalid},
        {"off the curve", off_curve, invalid},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            // Has to stop the test here, because error() may only be read from a failed result.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
    // Acceptance alone is not enough: the tolerated bytes must also leave the decoded values
    // unchanged.
    EXPECT_EQ(decode(appended)->first, keys().proving_key);
    EXPECT_TRUE(decode(infinity)->first.vk.alpha_g1.is_identity());
}

TEST_F(TrustedSetupFile, FileSystemErrorsCarryTheSystemText) {
    auto missing = read_trusted_setup(dir_ / "none.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    test::write_all(dir_ / "plain", "x");
    auto bad_dir = save_trusted_setup(dir_ / "plain" / "s.bin", keys().proving_key, keys().verifying_key);
    ASSERT_FALSE(bad_dir);
    // Matches only the common part of the text, leaving open which system error a regular file in
    // place of a directory gives.
    EXPECT_NE(bad_dir.error().message.find("(os error"), std::string::npos);

    test::write_all(dir_ / "short.bin", "1234567");
    EXPECT_EQ(read_trusted_setup(dir_ / "short.bin").error().message,
              "Trusted setup file too short: " + (dir_ / "short.bin").string());
}

}  // namespace
}  // namespace vorn::consensus::zkb
