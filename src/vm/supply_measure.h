#pragma once
// The accounted supply, account by account: what the ledger's supply invariant adds up over every
// account, and what the lamport guard compares over the accounts one instruction wrote.
//
// An account counts as follows:
//   - the account whose key is the burn program's id: nothing, and it must hold 0 lamports;
//   - an account owned by the burn program: the `total_burned` of its burned-supply record (its
//     lamports do not count);
//   - any other account: its lamports.
// The two parts are kept apart because the supply check reports them apart.

#include <cstdint>

#include "core/records.h"

namespace vorn::vm {

struct SupplyShare {
    uint64_t circulation = 0;
    uint64_t burned = 0;
};

// Errors: "Security Violation: Burn Program ID account holds non-zero balance: {}" (the
// lamports), and "Deserialization error: {}" for a burn-owned account whose record does not decode.
Result<SupplyShare> supply_share(const core::Pubkey& key, const core::Account& account);

}  // namespace vorn::vm
