#pragma once
// The account of an accounting channel, derived with the program-address derivation
// (program_address.h) from seeds "channel", channel_id; program CHANNEL_PROGRAM. Nobody holds a
// signing key for it, so the margins it escrows leave it only through a settlement, and one
// channel_id names one channel.

#include <array>
#include <cstdint>

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey channel_key(const std::array<uint8_t, 32>& channel_id);

}  // namespace vorn::vm::programs
