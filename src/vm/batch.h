#pragma once
// Batch execution with the outcome of running the batch's transactions one after another in batch
// order (a transaction that fails changes nothing), while independent transactions run in
// parallel.
//
// Phase 1 (`speculate`, one call per transaction, any threads): verify the signatures and execute
// the transaction on a private overlay of the base state, remembering every value it read.
// Phase 2 (`merge_in_order`, one thread): walk the batch in order over an overlay that collects the
// accepted writes. A speculative result whose reads all still hold is exactly what sequential
// execution gives, and its writes are taken. Otherwise the transaction is executed again on the
// merged state ("[Parallel SVM] OCC Conflict detected! ..." is logged for it). The program lines of
// a transaction are written by the merge, in batch order, for the run whose result it keeps: a
// speculative run's lines are held with its result, and a stale one's are dropped. The fee-state
// account, which every transaction updates, is merged as a delta when the base fee is 0 (then a
// transaction's outcome does not depend on the units used before it), so transactions that share
// nothing else do not conflict through it.

#include <functional>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/records.h"
#include "state/fee_records.h"
#include "vm/account_state.h"

namespace vorn::vm {

struct SpeculativeResult {
    std::optional<Error> signature_error;
    Status status;
    WorkingState::ReadMap reads;
    WorkingState::WriteMap writes;
    // The lines the run logged (vm/executor.h: none unless it succeeded), written by the merge only
    // when it takes the run's writes.
    std::vector<log::Record> log_lines;
};

struct BatchOutcome {
    WorkingState::WriteMap writes;  // accepted writes, to be put into the store
    size_t succeeded = 0;
    size_t failed = 0;
    size_t reexecuted = 0;
};

// The one fee-state default: every transaction of a slot's list, whether a node executes its own
// slot or applies a block, starts from this pair (it counts only while the fee-state account holds
// no fee state), so no result depends on timing or on the way the list reached the node.
inline constexpr state::FeeState kBatchInitialFeeState{1000, 0};

// The fee state that most transactions of a list starting from `base` will read: the base fee
// moves at every transaction (halving while few units are used, doubling while many are) until it
// settles, and a speculative run that read another base fee than the merged state holds has to run
// again. Speculating on the settled value spares that; the merge checks it like any read value.
// None when the base fee is settled already or the fee state is absent or does not parse.
std::optional<core::Account> settled_fee_state(const AccountSource& base);

// `fee_state`, when given, is read in place of the base's fee-state account.
SpeculativeResult speculate(const AccountSource& base, const core::Transaction& tx, uint64_t slot,
                            const core::Pubkey& leader, const std::optional<core::Account>& fee_state = {});

// Entry i: the position of the first transaction of the batch equal to transaction i (i itself
// for a first copy). A list committed by several validators carries one transaction once per
// vertex; its copies speculate alike, so only the first copy is run (`speculate` on the same base
// is deterministic). The lookup is bounded: a copy that hides among many transactions sharing its
// signatures is run again instead, which changes nothing but the work.
std::vector<size_t> first_copies(const std::vector<core::Transaction>& batch);

// `speculative[first_copy[i]]` is the speculative result of transaction i (`first_copy` empty:
// `speculative[i]`); results of later copies are not read.
BatchOutcome merge_in_order(const AccountSource& base, const std::vector<core::Transaction>& batch,
                            const std::vector<SpeculativeResult>& speculative, uint64_t slot,
                            const core::Pubkey& leader, const std::vector<size_t>& first_copy = {});

// Runs body(i) for every i in [0, n), possibly in parallel, and returns when all have finished.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& body)>;
ParallelFor sequential_for();

BatchOutcome execute_batch(const AccountSource& base, const std::vector<core::Transaction>& batch,
                           uint64_t slot, const core::Pubkey& leader, const ParallelFor& parallel_for);

}  // namespace vorn::vm
