#pragma once
// The execution of one slot's transactions: the one routine by which a node's own slot execution
// and block application change the ledger, so that nodes that run one commit list from one state
// reach one state, whichever way the list reached them.
//
// The list runs in its commit order with the outcome of running its transactions one after another
// (a transaction whose signatures or execution fail changes nothing, and each starts from the
// executor's one default fee state, vm/batch.h); the transactions are executed speculatively in
// parallel and merged in order. The leader that receives the fees is the slot's entry of the
// validator set of the state the list starts from. After the list the caller may adjust the result
// (block application moves the fee state on to the next block); then the supply and margin
// invariants are checked, and the caller keeps the result only when both hold.
//
// Use, on the caller's working copy `work` (a fork of the ledger that nothing else changes meanwhile):
//   SlotExecution run(work, list, slot);
//   parallel_for(run.size(), [&](size_t i) { run.speculate(i); });  // any threads, each i once
//   const InvariantChecks checks = run.finish(adjust);                // after every speculate
//   if (checks.hold()) ...keep: make `work` the ledger
// The checks cost what the list wrote: they read the running totals of the store (validator_set.h),
// which the working copy shares with the ledger it was forked from.

#include <functional>
#include <optional>
#include <vector>

#include "core/ledger/ledger_store.h"
#include "core/records.h"
#include "vm/account_state.h"
#include "vm/batch.h"

namespace vorn::consensus {

struct InvariantChecks {
    Status supply;
    Status solvency;
    bool hold() const { return supply && solvency; }
    // The supply error, else the solvency error, else success.
    Status first() const { return !supply ? supply : solvency; }
};

class SlotExecution {
  public:
    using Adjust = std::function<void(core::LedgerStore& work)>;

    // `work` and `list` must outlive the execution.
    SlotExecution(core::LedgerStore& work, const std::vector<core::Transaction>& list, uint64_t slot);
    SlotExecution(const SlotExecution&) = delete;
    SlotExecution& operator=(const SlotExecution&) = delete;

    size_t size() const { return list_.size(); }
    const core::Pubkey& leader() const { return leader_; }

    // Speculative execution of transaction i against the working copy as it was before the list.
    void speculate(size_t i);
    // The merge in commit order, its writes put into the working copy, `adjust`, the invariants.
    InvariantChecks finish(const Adjust& adjust = {});
    // Counts of the merge (valid after finish).
    const vm::BatchOutcome& outcome() const { return outcome_; }
    // The speculative results, of no further use after finish: a list's worth takes a while to
    // free, which a caller may do on another thread (else they go with the execution).
    std::vector<vm::SpeculativeResult> take_spent() { return std::move(spent_); }

  private:
    core::LedgerStore& work_;
    const std::vector<core::Transaction>& list_;
    uint64_t slot_;
    core::Pubkey leader_;
    vm::FunctionSource source_;
    std::vector<size_t> first_copy_;          // vm::first_copies of the list: later copies are not speculated
    std::optional<core::Account> fee_state_;  // vm::settled_fee_state of the working copy
    std::vector<vm::SpeculativeResult> speculative_;
    std::vector<vm::SpeculativeResult> spent_;  // speculative_ after the merge
    vm::BatchOutcome outcome_;
};

// The whole routine on one thread's terms: `parallel_for` runs the speculation.
InvariantChecks execute_slot_transactions(core::LedgerStore& work, const std::vector<core::Transaction>& list,
                                          uint64_t slot, const vm::ParallelFor& parallel_for,
                                          const SlotExecution::Adjust& adjust = {});

}  // namespace vorn::consensus
