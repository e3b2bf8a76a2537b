#pragma once
// The validator set (the leader schedule) and the supply and margin invariants that a state must
// meet before it is committed, over every account of a ledger state.
//
// Two forms give the same answers. The scans visit every account they are given (the reference,
// and the form for states that are not a ledger store). The store forms answer from running totals
// that the store keeps current as accounts are written (core/ledger/tally.h): an index of the
// validator accounts by owner, the circulating and burned sums, the accounts that break the supply
// rule and the insolvent margin accounts. The first call on a store attaches the totals with one
// scan of every account, resident and evicted; after that an answer costs what the writes since
// changed. Where several accounts would fail one check, the scans report the first they meet in
// their (unfixed) order; the totals report the one with the lowest key.

#include <functional>
#include <vector>

#include "core/ledger/ledger_store.h"
#include "core/records.h"

namespace vorn::consensus {

inline constexpr uint64_t GENESIS_SUPPLY = 1000000000;

// Calls its argument once per account of the state (resident and evicted alike).
using AccountScan =
    std::function<void(const std::function<void(const core::Pubkey&, const core::Account&)>&)>;

// Keys of the accounts owned by the validator registry, ascending byte order.
std::vector<core::Pubkey> collect_validator_set(const AccountScan& scan);
std::vector<core::Pubkey> collect_validator_set(const core::LedgerStore& store);
// The leader of `slot`: entry slot mod n, or 32 zero bytes with no validator.
core::Pubkey leader_for_slot(const std::vector<core::Pubkey>& validators, uint64_t slot);

// Circulation plus burned supply equals GENESIS_SUPPLY.
Status check_supply_invariant(const AccountScan& scan);
Status check_supply_invariant(const core::LedgerStore& store);
// No margin account owes more than it holds.
Status check_margin_solvency(const AccountScan& scan);
Status check_margin_solvency(const core::LedgerStore& store);

// Attaches the running totals to `store` now, when it has none. A fork starts with its origin's
// totals: attach them to a store before forking it, or every fork scans the state for its own.
void attach_ledger_totals(const core::LedgerStore& store);
// attach_ledger_totals that returns the error of an account record that cannot be read (the scan
// reads every account) instead of stopping the process: for the start, which ends with it.
Status load_ledger_totals(const core::LedgerStore& store);

}  // namespace vorn::consensus
