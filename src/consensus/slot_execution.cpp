/*
 * Runs one slot's transaction list on a working copy: the constructor takes the leader, fee state
 * and copy table from the state before the list, speculate fills one result per index, and finish
 * merges those results in list order.
 */
#include "consensus/slot_execution.h"

#include "consensus/validator_set.h"

namespace vorn::consensus {

// Members initialise in declaration order, and fee_state_ reads through source_, so source_ must
// stay declared ahead of it.
SlotExecution::SlotExecution(core::LedgerStore& work, const std::vector<core::Transaction>& list,
                             uint64_t slot)
    : work_(work),
      list_(list),
      slot_(slot),
      leader_(leader_for_slot(collect_validator_set(work), slot)),
      source_([&work](const core::Pubkey& k) { return work.vorndb_get_account(k); }),
      first_copy_(vm::first_copies(list)),
      fee_state_(vm::settled_fee_state(source_)),
      speculative_(list.size()) {}

void SlotExecution::speculate(size_t i) {
    if (first_copy_.at(i) != i) return;  // merged with its first copy's result
    speculative_[i] = vm::speculate(source_, list_[i], slot_, leader_, fee_state_);
}

InvariantChecks SlotExecution::finish(const Adjust& adjust) {
    outcome_ = vm::merge_in_order(source_, list_, speculative_, slot_, leader_, first_copy_);
    spent_ = std::move(speculative_);
    speculative_.clear();
    // source_ reads work_ live, so the writes wait until the merge is done with it.
    for (const auto& [key, account] : outcome_.writes) work_.vorndb_put_account(key, account);
    if (adjust) adjust(work_);
    // Checked after adjust, so its changes are covered too.
    return InvariantChecks{check_supply_invariant(work_), check_margin_solvency(work_)};
}

InvariantChecks execute_slot_transactions(core::LedgerStore& work, const std::vector<core::Transaction>& list,
                                          uint64_t slot, const vm::ParallelFor& parallel_for,
                                          const SlotExecution::Adjust& adjust) {
    SlotExecution run(work, list, slot);
    parallel_for(run.size(), [&run](size_t i) { run.speculate(i); });
    return run.finish(adjust);
}

}  // namespace vorn::consensus
