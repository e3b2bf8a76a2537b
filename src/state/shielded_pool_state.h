#pragma once
// The shielded pool's record, kept in the pool account's data: every commitment deposited (in
// deposit order, duplicates included, never removed) and the set of nullifiers spent.
//
// Encoding: u64 count and the 32-byte commitments in order, then u64 count and the 32-byte
// nullifiers. The nullifiers are always written in ascending byte order, so every node holding
// the same set writes the same bytes; decoding accepts any order and keeps a repeated value once.
// c commitments and m nullifiers take 16 + 32c + 32m bytes. An account with empty data stands
// for the empty pool (the callers decide where that applies: the decoder fails on it).

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "core/hash.h"

namespace vorn::state {

using core::Hash32;

struct ShieldedPoolState {
    std::vector<Hash32> commitments;
    std::set<Hash32> nullifiers;  // iterates in ascending byte order

    bool has_commitment(const Hash32& c) const;
    bool has_nullifier(const Hash32& n) const { return nullifiers.contains(n); }
    // No effect when the value is already present.
    void insert_nullifier(const Hash32& n) { nullifiers.insert(n); }
    bool operator==(const ShieldedPoolState&) const = default;
};

core::Bytes encode_shielded_pool_state(const ShieldedPoolState& s);
// Bytes after the record are ignored; data that end early fail with "io error: unexpected end of
// file".
Result<ShieldedPoolState> decode_shielded_pool_state(core::ByteView data);

}  // namespace vorn::state
