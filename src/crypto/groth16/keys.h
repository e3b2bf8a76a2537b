#pragma once
// Groth16 key and proof records and their encodings.
//
// Keys use the uncompressed point form (G1 96 bytes, G2 192, see bls/curve.h) with the fields
// one after another and each list as a u64 little-endian count followed by its points:
//   VerifyingKey: alpha_g1, beta_g2, gamma_g2, delta_g2, gamma_abc_g1[]
//   ProvingKey:   vk (as a stand-alone VerifyingKey), beta_g1, delta_g1, a_query[], b_g1_query[],
//                 b_g2_query[], h_query[], l_query[]
// Decoding reads every point with the uncompressed rules (on the curve, coordinates below p)
// and checks subgroup membership of a whole list in one pass once its last point is read. A list
// count is never used to reserve memory beyond what the remaining bytes can hold; a missing point
// fails as invalid data, an unreadable count as end of input. Bytes after a key are not examined.
//
// A proof is written compressed, 192 bytes: A (G1, 48), B (G2, 96), C (G1, 48); bytes after the
// 192nd are not read.
//
// A verifying key also has a compressed form (the one model registrations carry): alpha_g1 (48),
// beta_g2, gamma_g2, delta_g2 (96 each), a u64 little-endian count and that many G1 points (48
// each). Its reader checks every point with the compressed rules, subgroup included; bytes that end
// before the last point fail with core::kEofError, a point that does not decode with the point
// reader's error. Bytes after the key are not examined.

#include <array>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "crypto/bls/curve.h"
#include "crypto/bls/pairing.h"

namespace vorn::crypto::groth16 {

using bls::G1Affine;
using bls::G2Affine;

struct VerifyingKey {
    G1Affine alpha_g1;
    G2Affine beta_g2;
    G2Affine gamma_g2;
    G2Affine delta_g2;
    std::vector<G1Affine> gamma_abc_g1;  // one more than the public inputs
    bool operator==(const VerifyingKey&) const = default;
};

struct ProvingKey {
    VerifyingKey vk;
    G1Affine beta_g1;
    G1Affine delta_g1;
    std::vector<G1Affine> a_query;
    std::vector<G1Affine> b_g1_query;
    std::vector<G2Affine> b_g2_query;
    std::vector<G1Affine> h_query;
    std::vector<G1Affine> l_query;
    bool operator==(const ProvingKey&) const = default;
};

// The verifying key in the form the pairing check uses.
struct PreparedVerifyingKey {
    bls::Gt alpha_g1_beta_g2;
    bls::G2Prepared gamma_g2_neg;
    bls::G2Prepared delta_g2_neg;
    std::vector<G1Affine> gamma_abc_g1;
};

struct Proof {
    static constexpr size_t kSize = 192;
    G1Affine a;
    G2Affine b;
    G1Affine c;
    bool operator==(const Proof&) const = default;
};

void encode(core::Writer& w, const VerifyingKey& vk);
void encode(core::Writer& w, const ProvingKey& pk);
Result<VerifyingKey> decode_verifying_key(core::Reader& r);
Result<ProvingKey> decode_proving_key(core::Reader& r);

void encode_compressed(core::Writer& w, const VerifyingKey& vk);
Result<VerifyingKey> decode_verifying_key_compressed(core::Reader& r);

std::array<uint8_t, Proof::kSize> encode_proof(const Proof& proof);
// Compressed points from the front of `bytes`.
Result<Proof> decode_proof(core::ByteView bytes);

}  // namespace vorn::crypto::groth16
