#pragma once
// Records of the fee path: the fee state (base fee and compute units used) in the fee-state
// account and the burned-supply record kept by the burn program.

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec.h"

namespace vorn::state {

// The first 16 bytes of the fee-state account's data; fewer bytes hold no FeeState.
struct FeeState {
    uint64_t base_fee = 0;
    uint64_t compute_units_used = 0;
    bool operator==(const FeeState&) const = default;
};
std::optional<FeeState> read_fee_state(core::ByteView data);
core::Bytes encode_fee_state(const FeeState& s);

// 24 bytes: total_burned, direct_burned, last_burn_slot. Bytes after the 24th are ignored.
struct BurnedSupplyRecord {
    uint64_t total_burned = 0;
    uint64_t direct_burned = 0;
    uint64_t last_burn_slot = 0;
    bool operator==(const BurnedSupplyRecord&) const = default;
};
Result<BurnedSupplyRecord> decode_burned_supply(core::ByteView data);
core::Bytes encode_burned_supply(const BurnedSupplyRecord& r);

// "Deserialization error: {}" around a decoder's text.
std::string deserialization_error(const Error& e);

}  // namespace vorn::state
