#pragma once
// Read-only scans over every account of a ledger state: the validator set (the leader schedule)
// and the supply and margin invariants that a state must meet before it is committed.

#include <functional>
#include <vector>

#include "core/records.h"

namespace vorn::consensus {

inline constexpr uint64_t GENESIS_SUPPLY = 1000000000;

// Calls its argument once per account of the state (resident and evicted alike).
using AccountScan =
    std::function<void(const std::function<void(const core::Pubkey&, const core::Account&)>&)>;

// Keys of the accounts owned by the validator registry, ascending byte order.
std::vector<core::Pubkey> collect_validator_set(const AccountScan& scan);
// The leader of `slot`: entry slot mod n, or 32 zero bytes with no validator.
core::Pubkey leader_for_slot(const std::vector<core::Pubkey>& validators, uint64_t slot);

// Circulation plus burned supply equals GENESIS_SUPPLY.
Status check_supply_invariant(const AccountScan& scan);
// No margin account owes more than it holds.
Status check_margin_solvency(const AccountScan& scan);

}  // namespace vorn::consensus
