#include "vm/program_address.h"

#include <array>
#include <cstring>

#include "core/hash.h"

namespace vorn::vm {

core::Pubkey hash_program_address(std::span<const core::ByteView> seeds, const core::Pubkey& program_id) {
    static constexpr std::string_view kMarker = "ProgramDerivedAddress";
    core::Sha256 h;
    for (const auto& seed : seeds) h.update(seed);
    h.update(program_id);
    h.update(core::ByteView(reinterpret_cast<const uint8_t*>(kMarker.data()), kMarker.size()));
    return h.finish();
}

namespace {

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, little-endian. Values stay below 2^256
// between operations; `canonical` brings one below p. Only used for a public-data test, so it
// need not run in constant time.
using Fe = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

constexpr Fe kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                   0x7fffffffffffffffULL};
// d = -121665 / 121666 mod p.
constexpr Fe kD = {0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL,
                   0x52036cee2b6ffe73ULL};
// (p - 1) / 2 = 2^254 - 10.
constexpr Fe kHalf = {0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                      0x3fffffffffffffffULL};

bool geq(const Fe& a, const Fe& b) {
    for (int i = 3; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

Fe sub_raw(const Fe& a, const Fe& b) {
    Fe r{};
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<uint64_t>(t);
        borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    return r;
}

Fe canonical(Fe a) {
    while (geq(a, kP)) a = sub_raw(a, kP);
    return a;
}

// Folds a value of 4 limbs plus a carry word: 2^256 = 38 (mod p).
Fe fold(const Fe& lo, uint64_t carry) {
    Fe r = lo;
    u128 c = static_cast<u128>(carry) * 38;
    for (int round = 0; round < 2 && c != 0; ++round) {
        for (int i = 0; i < 4; ++i) {
            const u128 t = static_cast<u128>(r[i]) + static_cast<uint64_t>(c);
            r[i] = static_cast<uint64_t>(t);
            c = (c >> 64) + (t >> 64);
        }
        c *= 38;
    }
    return r;
}

Fe add(const Fe& a, const Fe& b) {
    Fe r{};
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(a[i]) + b[i];
        r[i] = static_cast<uint64_t>(c);
        c >>= 64;
    }
    return fold(r, static_cast<uint64_t>(c));
}

Fe sub(const Fe& a, const Fe& b) {
    // a - b = a + (2p - canonical(b)), which stays non-negative.
    const Fe b2 = canonical(b);
    const Fe two_p = {0xffffffffffffffdaULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                      0xffffffffffffffffULL};
    return add(a, sub_raw(two_p, b2));
}

Fe mul(const Fe& a, const Fe& b) {
    uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        u128 c = 0;
        for (int j = 0; j < 4; ++j) {
            c += static_cast<u128>(a[i]) * b[j] + t[i + j];
            t[i + j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        t[i + 4] = static_cast<uint64_t>(c);
    }
    Fe lo{};
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(t[i]) + static_cast<u128>(t[i + 4]) * 38;
        lo[i] = static_cast<uint64_t>(c);
        c >>= 64;
    }
    return fold(lo, static_cast<uint64_t>(c));
}

Fe pow(const Fe& base, const Fe& e) {
    Fe r = {1, 0, 0, 0};
    for (int i = 255; i >= 0; --i) {
        r = mul(r, r);
        if ((e[static_cast<size_t>(i / 64)] >> (i % 64)) & 1) r = mul(r, base);
    }
    return r;
}

}  // namespace

bool is_curve_point(const core::Pubkey& bytes) {
    Fe y{};
    for (int i = 0; i < 4; ++i) {
        uint64_t limb = 0;
        for (int b = 7; b >= 0; --b) limb = limb << 8 | bytes[static_cast<size_t>(i * 8 + b)];
        y[static_cast<size_t>(i)] = limb;
    }
    y[3] &= 0x7fffffffffffffffULL;  // the sign bit of x
    const Fe one = {1, 0, 0, 0};
    const Fe y2 = mul(y, y);
    const Fe u = sub(y2, one);
    const Fe v = add(mul(kD, y2), one);
    // u / v is a square exactly when u * v is (v is never 0: -1/d is not a square).
    const Fe w = canonical(mul(u, v));
    if (w == Fe{}) return true;
    return canonical(pow(w, kHalf)) == one;
}

}  // namespace vorn::vm
