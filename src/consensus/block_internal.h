#pragma once
// Shared by block validation and block application only.

#include <vector>

#include "consensus/block.h"

namespace vorn::consensus {

// validate_block, returning the validator set that the leader check used.
Result<std::vector<core::Pubkey>> validate_block_with_set(const core::Block& block, const core::Block& parent,
                                                          const core::LedgerStore& store,
                                                          const BlockOptions& options);

}  // namespace vorn::consensus
