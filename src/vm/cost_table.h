#pragma once
// Compute-unit price of one top-level instruction: a function of the program id and the first data
// byte only. Ids of 32 copies of one byte have prices of their own; everything else costs 1,000.

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace vorn::vm {

uint32_t instruction_compute_cost(const core::CompiledInstruction& ix,
                                  const std::vector<core::Pubkey>& account_keys);

}  // namespace vorn::vm
