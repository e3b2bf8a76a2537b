#pragma once
// Records of the stable-token program (VUSD, counted in µVUSD: 1 VUSD = 1,000,000 µVUSD).
//
// StableBalance (40 bytes), the data of a balance account whose lamports are its backing reserve:
//   0    owner              32 bytes  may burn and transfer; zero for a balance created by a transfer
//   32   balance            u64       µVUSD held
//
// VusdOracle (48 bytes), the price that mints and burns convert at:
//   0    lamports_per_vusd  u64       lamports per VUSD; never 0 once written
//   8    updated_slot       u64       slot of the last update (not read)
//   16   authority          32 bytes  the only key that may update the price
//
// Bytes after a record are ignored when decoding.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

inline constexpr size_t STABLE_BALANCE_SIZE = 40;
inline constexpr size_t VUSD_ORACLE_SIZE = 48;

struct StableBalance {
    core::Pubkey owner{};
    uint64_t balance = 0;
    bool operator==(const StableBalance&) const = default;
};

struct VusdOracle {
    uint64_t lamports_per_vusd = 0;
    uint64_t updated_slot = 0;
    core::Pubkey authority{};
    bool operator==(const VusdOracle&) const = default;
};

core::Bytes encode_stable_balance(const StableBalance& b);
// Error: "io error: unexpected end of file".
Result<StableBalance> decode_stable_balance(core::ByteView data);

core::Bytes encode_vusd_oracle(const VusdOracle& o);
// Error: "io error: unexpected end of file".
Result<VusdOracle> decode_vusd_oracle(core::ByteView data);

}  // namespace vorn::state
