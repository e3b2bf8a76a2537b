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
// merged state: a conflict never drops a transaction, so it logs one DEBUG line ("[Parallel SVM] OCC
// conflict: transaction re-executed on the merged state") and is counted in
// `BatchOutcome::reexecuted`; only a refusal of the second run is logged at ERROR, as every refusal
// is, once. No path drops a result without running it again. The program lines of
// a transaction are written by the merge, in batch order, for the run whose result it keeps: a
// speculative run's lines are held with its result, and a stale one's are dropped. The fee-state
// account, which every transaction updates, is merged as a delta when the base fee is 0 (then a
// transaction's outcome does not depend on the units used before it), so transactions that share
// nothing else do not conflict through it.
//
// The fee state's unit counter runs over block-sized pieces of a batch: a transaction that would take
// the units used by the successful transactions of its piece past MAX_BLOCK_COMPUTE_UNITS (counted
// with its own compute estimate) runs on a counter set back to 0, the base fee as it stands, and so
// begins the next piece, as a new block starts the counter again. A batch within one block's units
// is charged as if it ran in one block; a large one never drives the base fee up by its size alone.
// A transaction that fails leaves no trace, the counter's reset included, so a failed transaction
// (a refused copy among them) changes no fee of the others.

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

// What became of one transaction of a batch.
enum class TxOutcome : uint8_t {
    Executed,  // it ran and its writes were taken
    Failed,    // it was refused (signatures, execution): nothing of it was taken
    Copy,      // an earlier copy of it in the batch executed: left out without running or a log line
};

struct BatchOutcome {
    WorkingState::WriteMap writes;  // accepted writes, to be put into the store
    size_t succeeded = 0;
    size_t failed = 0;
    size_t reexecuted = 0;  // runs again on the merged state (each also counted executed or failed)
    size_t copies = 0;
    std::vector<TxOutcome> outcomes;  // one per transaction of the batch, in batch order
};

// The one fee-state default: every transaction of a slot's list, whether a node executes its own
// slot or applies a block, starts from this pair (it counts only while the fee-state account holds
// no fee state), so no result depends on timing or on the way the list reached the node.
inline constexpr state::FeeState kBatchInitialFeeState{1000, 0};

// The compute units of one block, the size of the pieces of a batch over which the fee state's unit
// counter runs.
inline constexpr uint64_t MAX_BLOCK_COMPUTE_UNITS = 2'000'000;

// The transaction's compute estimate: the cost table's sum over its instructions.
uint64_t compute_estimate(const core::Transaction& tx);

// The fee state that transaction `tx` runs on in a batch whose piece has used `piece_units` so far:
// none when it continues the piece, else the fee-state account of `state` with its counter set back
// to 0 (none as well when that account holds no fee state).
std::optional<core::Account> fee_state_for_new_piece(const AccountSource& state, const core::Transaction& tx,
                                                     uint64_t piece_units);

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
// `speculative[i]`); results of later copies are not read. A later copy of a transaction that one of
// its earlier copies executed is left out (`TxOutcome::Copy`): it could only fail on its nonce, so
// leaving it out changes nothing but the log. A copy of one that failed runs in its place as any
// transaction does.
BatchOutcome merge_in_order(const AccountSource& base, const std::vector<core::Transaction>& batch,
                            const std::vector<SpeculativeResult>& speculative, uint64_t slot,
                            const core::Pubkey& leader, const std::vector<size_t>& first_copy = {});

// Runs body(i) for every i in [0, n), possibly in parallel, and returns when all have finished.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& body)>;
ParallelFor sequential_for();

BatchOutcome execute_batch(const AccountSource& base, const std::vector<core::Transaction>& batch,
                           uint64_t slot, const core::Pubkey& leader, const ParallelFor& parallel_for);

}  // namespace vorn::vm
