/*
 * Wraps blst's point routines for both BLS12-381 groups and builds bulk operations on top of them.
 * Encoded bytes enter through two decoding templates, which settle length and flag bits before
 * blst sees them, and come out as affine values. Arithmetic runs on projective values, which are
 * brought back to affine form for storage. The G1 and G2 halves mirror one another, so a change in
 * one usually needs its twin in the other. The bulk functions share one template per task,
 * parameterised by a struct of blst calls, and their parallel bodies write to separate slots, so
 * they take no lock.
 */
#include "crypto/bls/curve.h"

#include <algorithm>
#include <cstring>

#include "crypto/bls/parallel.h"

namespace vorn::crypto::bls {
namespace {

constexpr uint8_t kFlagCompressed = 0x80;
constexpr uint8_t kFlagInfinity = 0x40;
// The field prime has 381 bits, so a 48-byte coordinate leaves its top three bits free for flags.
// The mask includes 0x20, which the uncompressed form ignores: a first byte of 0x3a becomes 0x1a.
constexpr uint8_t kFlagMask = 0xe0;

// One text covers short input, coordinates blst refuses and points outside the subgroup, so a
// caller cannot tell these cases apart.
Error invalid_data() {
    return Error(std::string(kInvalidData));
}
Error unexpected_flags() {
    return Error(std::string(kUnexpectedFlags));
}

// Compressed form: the identity rule is ours (lenient), everything else is blst's.
template <class Affine, class Raw, size_t N>
Result<Affine> decode_compressed_impl(core::ByteView bytes, BLST_ERROR (*uncompress)(Raw*, const byte*),
                                      bool (*in_group)(const Raw*)) {
    // The length test comes first because the flags are read from byte 0. Longer input passes, and
    // the tail is left to the caller.
    if (bytes.size() < N) return std::unexpected(invalid_data());
    const uint8_t b0 = bytes[0];
    if ((b0 & kFlagCompressed) == 0) return std::unexpected(unexpected_flags());
    // Returns before blst runs, because blst refuses an infinity encoding whose other bits are not
    // zero, while here those bits are ignored.
    if (b0 & kFlagInfinity) return Affine();
    Raw p;
    if (uncompress(&p, bytes.data()) != BLST_SUCCESS) return std::unexpected(invalid_data());
    // Decompression shows only that the point is on the curve. Both curves have points outside the
    // order-r subgroup, so membership is a separate test.
    if (!in_group(&p)) return std::unexpected(invalid_data());
    return Affine(p);
}

// Uncompressed form: flags checked here; blst reads x with the flag bits cleared.
template <class Affine, class Raw, size_t N>
Result<Affine> decode_uncompressed_impl(core::ByteView bytes, BLST_ERROR (*deserialize)(Raw*, const byte*)) {
    if (bytes.size() < N) return std::unexpected(invalid_data());
    const uint8_t b0 = bytes[0];
    // With the compressed bit set, blst would take the bytes for the short form, so this is
    // settled before the flags are masked off.
    if (b0 & kFlagCompressed) return std::unexpected(unexpected_flags());
    if (b0 & kFlagInfinity) return Affine();
    // The input is a read-only view, so the flag bits are cleared in a local copy of exactly N
    // bytes.
    std::array<uint8_t, N> buf;
    std::memcpy(buf.data(), bytes.data(), N);
    buf[0] &= static_cast<uint8_t>(~kFlagMask);
    Raw p;
    BLST_ERROR err = deserialize(&p, buf.data());
    // blst calls the on-curve points with x = 0 "not in group"; those are refused by the
    // subgroup check anyway, which is where the caller looks.
    if (err == BLST_POINT_NOT_IN_GROUP) return Affine(p);
    // Covers a coordinate that is not below p and a point that is off the curve.
    if (err != BLST_SUCCESS) return std::unexpected(invalid_data());
    return Affine(p);
}

template <class T>
bool bytes_equal(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

// ---- G1Affine -------------------------------------------------------------------------------

G1Affine G1Affine::generator() {
    return G1Affine(*blst_p1_affine_generator());
}
bool G1Affine::is_identity() const {
    return blst_p1_affine_is_inf(&p_);
}

std::array<uint8_t, 48> G1Affine::compress() const {
    std::array<uint8_t, 48> out{};
    blst_p1_affine_compress(out.data(), &p_);
    return out;
}

std::array<uint8_t, 96> G1Affine::serialize() const {
    std::array<uint8_t, 96> out{};
    blst_p1_affine_serialize(out.data(), &p_);
    return out;
}

// The 48 must match the length blst_p1_uncompress reads, since the template's length test is what
// keeps that read inside the view.
Result<G1Affine> G1Affine::decode_compressed(core::ByteView bytes) {
    return decode_compressed_impl<G1Affine, blst_p1_affine, 48>(bytes, blst_p1_uncompress,
                                                                blst_p1_affine_in_g1);
}

// A success here says nothing about the subgroup. The caller has to run in_subgroup on the result
// before relying on its order.
Result<G1Affine> G1Affine::decode_uncompressed_on_curve(core::ByteView bytes) {
    return decode_uncompressed_impl<G1Affine, blst_p1_affine, 96>(bytes, blst_p1_deserialize);
}

Result<G1Affine> G1Affine::decode_uncompressed(core::ByteView bytes) {
    // Decoding and the subgroup test are split so that list readers can postpone the second,
    // slower step; this form does both at once.
    G1Affine p = VORN_TRY(decode_uncompressed_on_curve(bytes));
    if (!p.in_subgroup()) return std::unexpected(invalid_data());
    return p;
}

bool G1Affine::in_subgroup() const {
    // The identity belongs to the subgroup and is accepted up front, so the answer for it does not
    // depend on blst's test.
    return is_identity() || blst_p1_affine_in_g1(&p_);
}

G1 G1Affine::projective() const {
    blst_p1 out;
    blst_p1_from_affine(&out, &p_);
    return G1(out);
}

bool G1Affine::operator==(const G1Affine& o) const {
    return blst_p1_affine_is_equal(&p_, &o.p_);
}

// ---- G2Affine -------------------------------------------------------------------------------

G2Affine G2Affine::generator() {
    return G2Affine(*blst_p2_affine_generator());
}
bool G2Affine::is_identity() const {
    return blst_p2_affine_is_inf(&p_);
}

std::array<uint8_t, 96> G2Affine::compress() const {
    std::array<uint8_t, 96> out{};
    blst_p2_affine_compress(out.data(), &p_);
    return out;
}

std::array<uint8_t, 192> G2Affine::serialize() const {
    std::array<uint8_t, 192> out{};
    blst_p2_affine_serialize(out.data(), &p_);
    return out;
}

Result<G2Affine> G2Affine::decode_compressed(core::ByteView bytes) {
    return decode_compressed_impl<G2Affine, blst_p2_affine, 96>(bytes, blst_p2_uncompress,
                                                                blst_p2_affine_in_g2);
}

Result<G2Affine> G2Affine::decode_uncompressed_on_curve(core::ByteView bytes) {
    return decode_uncompressed_impl<G2Affine, blst_p2_affine, 192>(bytes, blst_p2_deserialize);
}

// Same two steps as for G1: the curve equation first, then membership, with the identity passing
// both.
Result<G2Affine> G2Affine::decode_uncompressed(core::ByteView bytes) {
    G2Affine p = VORN_TRY(decode_uncompressed_on_curve(bytes));
    if (!p.in_subgroup()) return std::unexpected(invalid_data());
    return p;
}

bool G2Affine::in_subgroup() const {
    return is_identity() || blst_p2_affine_in_g2(&p_);
}

G2 G2Affine::projective() const {
    blst_p2 out;
    blst_p2_from_affine(&out, &p_);
    return G2(out);
}

bool G2Affine::operator==(const G2Affine& o) const {
    return blst_p2_affine_is_equal(&p_, &o.p_);
}

// ---- G1 / G2 --------------------------------------------------------------------------------

G1 G1::generator() {
    return G1(*blst_p1_generator());
}
bool G1::is_identity() const {
    return blst_p1_is_inf(&p_);
}

G1Affine G1::affine() const {
    // Leaving projective form costs a field inversion per call; for many points, to_affine shares
    // that cost across a batch.
    blst_p1_affine out;
    blst_p1_to_affine(&out, &p_);
    return G1Affine(out);
}

G1 G1::operator+(const G1& o) const {
    blst_p1 out;
    // The add_or_double variant also handles equal operands, where the plain addition formula
    // breaks down. fixed_base_impl relies on this when it computes b + b.
    blst_p1_add_or_double(&out, &p_, &o.p_);
    return G1(out);
}

G1 G1::operator-() const {
    // blst negates in place, so the work is done on a copy and this object stays unchanged.
    blst_p1 out = p_;
    blst_p1_cneg(&out, true);
    return G1(out);
}

G1 G1::operator-(const G1& o) const {
    return *this + (-o);
}

G1 G1::operator*(const Fr& k) const {
    blst_scalar s = k.to_scalar();
    blst_p1 out;
    // The scalar is taken out of Montgomery form into little-endian bytes first. 255 bits are
    // enough because r is below 2^255.
    blst_p1_mult(&out, &p_, s.b, 255);
    return G1(out);
}

G1 G1::add_affine(const G1Affine& o) const {
    blst_p1 out;
    // Mixed addition: the affine operand has an implied Z of 1, which makes this cheaper than
    // adding two projective points. The window-table loop is built on it.
    blst_p1_add_or_double_affine(&out, &p_, &o.raw());
    return G1(out);
}

bool G1::operator==(const G1& o) const {
    // One point has many projective forms, so blst compares across the Z coordinates. A memcmp
    // here would report equal points as different.
    return blst_p1_is_equal(&p_, &o.p_);
}

G2 G2::generator() {
    return G2(*blst_p2_generator());
}
bool G2::is_identity() const {
    return blst_p2_is_inf(&p_);
}

G2Affine G2::affine() const {
    blst_p2_affine out;
    blst_p2_to_affine(&out, &p_);
    return G2Affine(out);
}

G2 G2::operator+(const G2& o) const {
    blst_p2 out;
    // As in G1, equal operands are allowed, so doubling may be written as a sum.
    blst_p2_add_or_double(&out, &p_, &o.p_);
    return G2(out);
}

G2 G2::operator-() const {
    blst_p2 out = p_;
    blst_p2_cneg(&out, true);
    return G2(out);
}

G2 G2::operator-(const G2& o) const {
    return *this + (-o);
}

G2 G2::operator*(const Fr& k) const {
    blst_scalar s = k.to_scalar();
    blst_p2 out;
    // The bit count depends on the scalar field, which both groups share, so it is 255 here too
    // although G2 coordinates are twice as large.
    blst_p2_mult(&out, &p_, s.b, 255);
    return G2(out);
}

G2 G2::add_affine(const G2Affine& o) const {
    blst_p2 out;
    blst_p2_add_or_double_affine(&out, &p_, &o.raw());
    return G2(out);
}

bool G2::operator==(const G2& o) const {
    return blst_p2_is_equal(&p_, &o.p_);
}

// ---- many points ----------------------------------------------------------------------------

namespace {

// msm_chunk hands blst the address of the first wrapper and lets it step through the array by its
// own struct size. An extra field or a virtual method in the wrapper would make it read the wrong
// bytes.
static_assert(sizeof(G1Affine) == sizeof(blst_p1_affine));
static_assert(sizeof(G2Affine) == sizeof(blst_p2_affine));
static_assert(sizeof(G1) == sizeof(blst_p1));
static_assert(sizeof(G2) == sizeof(blst_p2));

// Maps the shared templates to the G1 names of blst. The templates use no group-specific call
// directly, so a new bulk operation needs its blst call added here and in G2Ops.
struct G1Ops {
    using Affine = G1Affine;
    using Proj = G1;
    using RawAffine = blst_p1_affine;
    using RawProj = blst_p1;
    static size_t scratch_size(size_t n) { return blst_p1s_mult_pippenger_scratch_sizeof(n); }
    static void pippenger(RawProj* out, const RawAffine* const pts[], size_t n, const byte* const sc[],
                          limb_t* scratch) {
        blst_p1s_mult_pippenger(out, pts, n, sc, 255, scratch);
    }
    static void mult(RawProj* out, const RawProj* p, const byte* s) { blst_p1_mult(out, p, s, 255); }
    static void batch_affine(RawAffine* dst, const RawProj* const src[], size_t n) {
        blst_p1s_to_affine(dst, src, n);
    }
};

struct G2Ops {
    using Affine = G2Affine;
    using Proj = G2;
    using RawAffine = blst_p2_affine;
    using RawProj = blst_p2;
    static size_t scratch_size(size_t n) { return blst_p2s_mult_pippenger_scratch_sizeof(n); }
    static void pippenger(RawProj* out, const RawAffine* const pts[], size_t n, const byte* const sc[],
                          limb_t* scratch) {
        blst_p2s_mult_pippenger(out, pts, n, sc, 255, scratch);
    }
    static void mult(RawProj* out, const RawProj* p, const byte* s) { blst_p2_mult(out, p, s, 255); }
    static void batch_affine(RawAffine* dst, const RawProj* const src[], size_t n) {
        blst_p2s_to_affine(dst, src, n);
    }
};

// One chunk on one thread: blst's Pippenger needs at least two points.
template <class Ops>
typename Ops::Proj msm_chunk(const typename Ops::Affine* pts, const blst_scalar* sc, size_t n) {
    using RawProj = typename Ops::RawProj;
    // An empty sum is the identity, which is what a default projective value holds.
    if (n == 0) return {};
    if (n == 1) {
        RawProj p = pts[0].projective().raw(), out;
        Ops::mult(&out, &p, sc[0].b);
        return typename Ops::Proj(out);
    }
    // blst reports the scratch size in bytes. The division rounds down, so one extra limb ensures
    // that the buffer is large enough.
    std::vector<limb_t> scratch(Ops::scratch_size(n) / sizeof(limb_t) + 1);
    // In blst's pointer lists, a null entry means that the remaining items follow the previous one
    // in memory. One pointer and a null therefore describe n contiguous points, and the scalars
    // below are passed the same way.
    const typename Ops::RawAffine* ptrs[2] = {&pts[0].raw(), nullptr};
    const byte* sptrs[2] = {sc[0].b, nullptr};
    RawProj out;
    Ops::pippenger(&out, ptrs, n, sptrs, scratch.data());
    return typename Ops::Proj(out);
}

template <class Ops>
typename Ops::Proj msm_impl(std::span<const typename Ops::Affine> points, std::span<const Fr> scalars) {
    // Checked before any indexing: n comes from points alone, so a shorter scalars span would be
    // read past its end.
    if (points.size() != scalars.size()) VORN_FATAL("msm: points and scalars differ in length");
    const size_t n = points.size();
    std::vector<blst_scalar> sc(n);
    parallel_for(n, 4096, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) sc[i] = scalars[i].to_scalar();
    });
    const size_t threads = proof_threads();
    const size_t min_chunk = 256;
    // Aims for at least 256 points per chunk, with no more chunks than threads. With 8 threads and
    // n = 1000, 1000 / 256 gives 3 chunks; below 512 points the sum runs as one chunk on the
    // calling thread.
    size_t chunks = std::min(threads, std::max<size_t>(1, n / min_chunk));
    if (chunks <= 1) return msm_chunk<Ops>(points.data(), sc.data(), n);
    std::vector<typename Ops::Proj> partial(chunks);
    // Rounds up so that the chunks cover the whole input: 1000 points in 3 chunks give per = 334,
    // hence the ranges 0-334, 334-668 and 668-1000.
    const size_t per = (n + chunks - 1) / chunks;
    parallel_for(chunks, 1, [&](size_t b, size_t e) {
        for (size_t c = b; c < e; ++c) {
            size_t lo = c * per, hi = std::min(n, lo + per);
            // Rounding up can push a late chunk's start to n or beyond, where hi - lo would wrap
            // around. Such a slot keeps the identity and adds nothing to the sum.
            if (lo < hi) partial[c] = msm_chunk<Ops>(points.data() + lo, sc.data() + lo, hi - lo);
        }
    });
    typename Ops::Proj sum;
    for (const auto& p : partial) sum += p;
    return sum;
}

// blst's batch conversion must not see the identity (it shares one inversion): those points are
// left out of the batch and stay the default (identity) affine value.
template <class Ops>
std::vector<typename Ops::Affine> to_affine_impl(std::span<const typename Ops::Proj> points) {
    using RawProj = typename Ops::RawProj;
    using RawAffine = typename Ops::RawAffine;
    std::vector<typename Ops::Affine> out(points.size());
    parallel_for(points.size(), 2048, [&](size_t b, size_t e) {
        std::vector<const RawProj*> src;
        std::vector<size_t> idx;
        // The extra place is for the null that closes the pointer list.
        src.reserve(e - b + 1);
        idx.reserve(e - b);
        for (size_t i = b; i < e; ++i) {
            if (points[i].is_identity()) continue;
            src.push_back(&points[i].raw());
            // Remembers where each kept point came from. For P, identity, Q the list is {0, 2}, so
            // dst[1] is written to out[2] and out[1] stays the identity.
            idx.push_back(i);
        }
        // A range made up entirely of identities has nothing to convert, so blst is not called
        // with a count of zero.
        if (idx.empty()) return;
        std::vector<RawAffine> dst(idx.size());
        src.push_back(nullptr);
        Ops::batch_affine(dst.data(), src.data(), idx.size());
        for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = typename Ops::Affine(dst[k]);
    });
    return out;
}

// Window table: entry [w][d-1] = d · 2^(8w) · base, d = 1 … 255, for the 32 byte positions.
template <class Ops>
std::vector<typename Ops::Affine> fixed_base_impl(const typename Ops::Proj& base,
                                                  std::span<const Fr> scalars) {
    using Proj = typename Ops::Proj;
    constexpr size_t kWindows = 32, kDigits = 255;
    std::vector<Proj> table_proj(kWindows * kDigits);
    std::vector<Proj> window_base(kWindows);
    Proj b = base;
    // Runs serially because each window base is the previous one doubled eight times, that is,
    // multiplied by 256. Once these are known, the windows can be filled independently.
    for (size_t w = 0; w < kWindows; ++w) {
        window_base[w] = b;
        for (int i = 0; i < 8; ++i) b = b + b;
    }
    parallel_for(kWindows, 1, [&](size_t lo, size_t hi) {
        for (size_t w = lo; w < hi; ++w) {
            Proj acc = window_base[w];
            for (size_t d = 0; d < kDigits; ++d) {
                // At this point acc is (d + 1) times the window base, so index d holds digit d +
                // 1. Digit 0 has no entry.
                table_proj[w * kDigits + d] = acc;
                acc = acc + window_base[w];
            }
        }
    });
    // The 8160 entries are made affine in bulk so that the loop below can use the cheaper mixed
    // addition.
    std::vector<typename Ops::Affine> table = to_affine_impl<Ops>(table_proj);
    std::vector<Proj> out(scalars.size());
    parallel_for(scalars.size(), 256, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            blst_scalar s = scalars[i].to_scalar();
            Proj acc;
            for (size_t w = 0; w < kWindows; ++w) {
                uint8_t d = s.b[w];
                // Byte w of the little-endian scalar selects the multiple for weight 2^(8w). For k
                // = 515 the bytes are 3 and 2, giving table[2] + table[256] = 3·base + 512·base. A
                // zero byte must be skipped, since d - 1 would point outside its window.
                if (d != 0) acc = acc.add_affine(table[w * kDigits + d - 1]);
            }
            out[i] = acc;
        }
    });
    // A zero scalar leaves acc at the identity, which the conversion passes through at the same
    // index.
    return to_affine_impl<Ops>(out);
}

}  // namespace

G1 msm(std::span<const G1Affine> points, std::span<const Fr> scalars) {
    return msm_impl<G1Ops>(points, scalars);
}
G2 msm(std::span<const G2Affine> points, std::span<const Fr> scalars) {
    return msm_impl<G2Ops>(points, scalars);
}
// Length and order are kept, with identities staying in their places.
std::vector<G1Affine> to_affine(std::span<const G1> points) {
    return to_affine_impl<G1Ops>(points);
}
std::vector<G2Affine> to_affine(std::span<const G2> points) {
    return to_affine_impl<G2Ops>(points);
}

// The table is rebuilt on each call, whatever the number of scalars, so one call with many scalars
// costs far less than many calls with few.
std::vector<G1Affine> fixed_base_mul(const G1& base, std::span<const Fr> scalars) {
    return fixed_base_impl<G1Ops>(base, scalars);
}
std::vector<G2Affine> fixed_base_mul(const G2& base, std::span<const Fr> scalars) {
    return fixed_base_impl<G2Ops>(base, scalars);
}

}  // namespace vorn::crypto::bls
