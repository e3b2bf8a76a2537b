/*
 * Computes deposit leaves, looks them up and converts the whole pool to and from bytes. The size
 * of the record grows with every deposit and every newly spent nullifier.
 */
#include "state/shielded_pool_state.h"

#include <algorithm>
#include <string_view>

namespace vorn::state {

Hash32 shielded_pool_leaf(const Hash32& commitment, uint64_t amount) {
    // Hashed in front of the 40 bytes of commitment and amount, 58 in all. Changing the tag would
    // leave stored leaves unmatched.
    constexpr std::string_view tag = "vorn-shielded-leaf";
    core::Writer w(tag.size() + 32 + 8);
    w.raw(core::ByteView(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
    w.raw(commitment);
    w.u64(amount);
    return core::sha256(w.data());
}

// Compares with stored leaves, so the argument must come from shielded_pool_leaf; the scan is
// linear in the deposits.
bool ShieldedPoolState::has_commitment(const Hash32& c) const {
    return std::find(commitments.begin(), commitments.end(), c) != commitments.end();
}

core::Bytes encode_shielded_pool_state(const ShieldedPoolState& s) {
    core::Writer w(16 + 32 * (s.commitments.size() + s.nullifiers.size()));
    w.count(s.commitments.size());
    for (const auto& c : s.commitments) w.raw(c);
    w.count(s.nullifiers.size());
    for (const auto& n : s.nullifiers) w.raw(n);
    return w.take();
}

Result<ShieldedPoolState> decode_shielded_pool_state(core::ByteView data) {
    core::Reader r(data);
    ShieldedPoolState s;
    s.commitments = VORN_TRY(r.list<Hash32>([](core::Reader& r) { return r.array<32>(); }, 32));
    const uint64_t n = VORN_TRY(r.u64());
    // A count larger than the data ends with an error at the first missing entry.
    for (uint64_t i = 0; i < n; ++i) s.nullifiers.insert(VORN_TRY(r.array<32>()));
    return s;
}

}  // namespace vorn::state
