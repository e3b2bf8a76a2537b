#pragma once
// The shielded pool's record, kept in the pool account's data: one entry per deposit (in deposit
// order, duplicates included, never removed) and the set of nullifiers spent.
//
// A deposit's entry is not its bare commitment but its leaf, `shielded_pool_leaf` of the
// commitment and the lamports the deposit paid. A withdrawal looks up the leaf of its commitment
// and its amount, so a note pays out exactly what was paid in for it: a note made for a large
// amount and deposited with a small one has no leaf for the large amount. (Pools written by
// earlier builds list bare commitments, which no leaf equals; their notes were withdrawable only
// with the keys of the process that ran then, which a restart replaces, so nothing withdrawable is
// lost.)
//
// Encoding: u64 count and the 32-byte leaves in order, then u64 count and the 32-byte
// nullifiers. The nullifiers are always written in ascending byte order, so every node holding
// the same set writes the same bytes; decoding accepts any order and keeps a repeated value once.
// c leaves and m nullifiers take 16 + 32c + 32m bytes. An account with empty data stands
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

// SHA-256 of the tag "vorn-shielded-leaf", the 32-byte commitment and the amount as u64
// little-endian.
Hash32 shielded_pool_leaf(const Hash32& commitment, uint64_t amount);

struct ShieldedPoolState {
    std::vector<Hash32> commitments;  // the deposits' leaves
    std::set<Hash32> nullifiers;      // iterates in ascending byte order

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
