/*
 * Writes and reads keys and proofs as fixed sequences of points, with no tags or field names.
 * Encoder and decoder therefore have to visit the fields in the same order, and a change to one
 * breaks data written by the other. Uncompressed reading goes through read_point, which leaves the
 * subgroup test to its callers: single points are tested at once, lists in a parallel pass at the
 * end. The first failure ends a decode, so no partly filled key is returned.
 */
#include "crypto/groth16/keys.h"

#include <algorithm>
#include <atomic>

#include "crypto/bls/parallel.h"

namespace vorn::crypto::groth16 {
namespace {

// The length is tested first, so short input becomes an ordinary error instead of reaching the
// VORN_CHECK. The point returned is known to be on the curve only; callers must still test the
// subgroup.
template <class Point>
Result<Point> read_point(core::Reader& r) {
    constexpr size_t n = Point::kUncompressedSize;
    if (r.remaining() < n) return fail(std::string(bls::kInvalidData));
    std::array<uint8_t, n> buf;
    VORN_CHECK(r.raw(buf));
    return Point::decode_uncompressed_on_curve(buf);
}

template <class Point>
Result<Point> read_checked_point(core::Reader& r) {
    Point p = VORN_TRY(read_point<Point>(r));
    if (!p.in_subgroup()) return fail(std::string(bls::kInvalidData));
    return p;
}

template <class Point>
Result<std::vector<Point>> read_list(core::Reader& r) {
    const uint64_t count = VORN_TRY(r.u64());
    std::vector<Point> out;
    // count comes from the input, so the reservation is capped by the bytes left: with 960 bytes
    // of G1 points remaining, a count of a million reserves 10 entries. The loop below then fails
    // at the eleventh point.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / Point::kUncompressedSize)));
    for (uint64_t i = 0; i < count; ++i) out.push_back(VORN_TRY(read_point<Point>(r)));
    // The flag only ever goes from true to false and guards no other data, so relaxed access is
    // enough. Workers that see false stop early; which point failed is not recorded.
    std::atomic<bool> ok{true};
    bls::parallel_for(out.size(), 64, [&](size_t b, size_t e) {
        for (size_t i = b; i < e && ok.load(std::memory_order_relaxed); ++i)
            if (!out[i].in_subgroup()) ok.store(false, std::memory_order_relaxed);
    });
    if (!ok) return fail(std::string(bls::kInvalidData));
    return out;
}

// Unlike read_point, this reports short input as end of input, not as invalid data.
template <class Point>
Result<Point> read_compressed_point(core::Reader& r) {
    constexpr size_t n = Point::kCompressedSize;
    if (r.remaining() < n) return fail(std::string(core::kEofError));
    std::array<uint8_t, n> buf;
    VORN_CHECK(r.raw(buf));
    return Point::decode_compressed(buf);
}

template <class Point>
void write_list(core::Writer& w, const std::vector<Point>& points) {
    // The count goes first because the reader has no other way to tell where a list ends.
    w.count(points.size());
    for (const auto& p : points) w.raw(p.serialize());
}

}  // namespace

void encode(core::Writer& w, const VerifyingKey& vk) {
    w.raw(vk.alpha_g1.serialize());
    w.raw(vk.beta_g2.serialize());
    w.raw(vk.gamma_g2.serialize());
    w.raw(vk.delta_g2.serialize());
    write_list(w, vk.gamma_abc_g1);
}

// The verifying key leads, so its decoder can read the front of a proving key as it stands.
// h_query is written before l_query, although setup cuts them in the other order.
void encode(core::Writer& w, const ProvingKey& pk) {
    encode(w, pk.vk);
    w.raw(pk.beta_g1.serialize());
    w.raw(pk.delta_g1.serialize());
    write_list(w, pk.a_query);
    write_list(w, pk.b_g1_query);
    write_list(w, pk.b_g2_query);
    write_list(w, pk.h_query);
    write_list(w, pk.l_query);
}

Result<VerifyingKey> decode_verifying_key(core::Reader& r) {
    VerifyingKey vk;
    vk.alpha_g1 = VORN_TRY(read_checked_point<G1Affine>(r));
    vk.beta_g2 = VORN_TRY(read_checked_point<G2Affine>(r));
    vk.gamma_g2 = VORN_TRY(read_checked_point<G2Affine>(r));
    vk.delta_g2 = VORN_TRY(read_checked_point<G2Affine>(r));
    vk.gamma_abc_g1 = VORN_TRY(read_list<G1Affine>(r));
    return vk;
}

void encode_compressed(core::Writer& w, const VerifyingKey& vk) {
    w.raw(vk.alpha_g1.compress());
    w.raw(vk.beta_g2.compress());
    w.raw(vk.gamma_g2.compress());
    w.raw(vk.delta_g2.compress());
    w.count(vk.gamma_abc_g1.size());
    for (const auto& p : vk.gamma_abc_g1) w.raw(p.compress());
}

// Must mirror encode_compressed field by field. An empty list is accepted here; whether the list
// fits the public inputs is decided in verify.
Result<VerifyingKey> decode_verifying_key_compressed(core::Reader& r) {
    VerifyingKey vk;
    vk.alpha_g1 = VORN_TRY(read_compressed_point<G1Affine>(r));
    vk.beta_g2 = VORN_TRY(read_compressed_point<G2Affine>(r));
    vk.gamma_g2 = VORN_TRY(read_compressed_point<G2Affine>(r));
    vk.delta_g2 = VORN_TRY(read_compressed_point<G2Affine>(r));
    const uint64_t count = VORN_TRY(r.u64());
    // The count reserves no more than the remaining bytes can hold.
    vk.gamma_abc_g1.reserve(
        static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / G1Affine::kCompressedSize)));
    // A count larger than the data fails at the first missing point, after the points present have
    // been decoded.
    for (uint64_t i = 0; i < count; ++i)
        vk.gamma_abc_g1.push_back(VORN_TRY(read_compressed_point<G1Affine>(r)));
    return vk;
}

Result<ProvingKey> decode_proving_key(core::Reader& r) {
    ProvingKey pk;
    pk.vk = VORN_TRY(decode_verifying_key(r));
    pk.beta_g1 = VORN_TRY(read_checked_point<G1Affine>(r));
    pk.delta_g1 = VORN_TRY(read_checked_point<G1Affine>(r));
    pk.a_query = VORN_TRY(read_list<G1Affine>(r));
    pk.b_g1_query = VORN_TRY(read_list<G1Affine>(r));
    pk.b_g2_query = VORN_TRY(read_list<G2Affine>(r));
    pk.h_query = VORN_TRY(read_list<G1Affine>(r));
    pk.l_query = VORN_TRY(read_list<G1Affine>(r));
    return pk;
}

std::array<uint8_t, Proof::kSize> encode_proof(const Proof& proof) {
    std::array<uint8_t, Proof::kSize> out{};
    const auto a = proof.a.compress();
    const auto b = proof.b.compress();
    const auto c = proof.c.compress();
    // The offsets follow from the sizes: A fills 0 to 47, B 48 to 143, C 144 to 191, which adds up
    // to kSize.
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + 48);
    std::copy(c.begin(), c.end(), out.begin() + 144);
    return out;
}

Result<Proof> decode_proof(core::ByteView bytes) {
    // Advances the view without running past its end. Each decoder is given all the bytes that
    // remain and reads its point from the front, so for a 60-byte input the decoder of B is handed
    // 12 bytes.
    auto skip = [&](size_t n) { bytes = bytes.subspan(std::min(n, bytes.size())); };
    Proof p;
    p.a = VORN_TRY(G1Affine::decode_compressed(bytes));
    skip(G1Affine::kCompressedSize);
    p.b = VORN_TRY(G2Affine::decode_compressed(bytes));
    skip(G2Affine::kCompressedSize);
    p.c = VORN_TRY(G1Affine::decode_compressed(bytes));
    return p;
}

}  // namespace vorn::crypto::groth16
