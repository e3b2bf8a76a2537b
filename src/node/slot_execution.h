#pragma once
// Execution of a slot's committed transactions against the node's ledger store, the ledger
// commit, the snapshot and the executed-slot record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "consensus/distributed_dag.h"
#include "core/records.h"
#include "node/context.h"

namespace vorn::node {

// Runs body(i) for i in [0, n) as tasks on `ex` and resumes the caller when all have finished.
boost::asio::awaitable<void> parallel_for_async(boost::asio::any_io_executor ex, size_t n,
                                                std::function<void(size_t)> body);

// What became of a list run by execute_batch_parallel: each transaction's outcome, and whether the
// list's writes were kept (not when an invariant failed and the list was rolled back).
struct ListRun {
    std::vector<vm::TxOutcome> outcomes;
    bool kept = false;
};

// The commit list through the execution routine that block application uses too
// (consensus/slot_execution.h): on a fork of the ledger taken under its read lock, the speculation
// of every transaction in parallel on the runtime, the merge in commit order, the supply and
// solvency checks; then, under the ledger's write lock, the fork with the list's writes takes the
// ledger's place when both checks hold, nothing changes when either fails ("[Parallel SVM] ... Batch
// rolled back."). The caller holds the execution lock (context.h), so the ledger does not change
// between the fork and its replacement.
boost::asio::awaitable<ListRun> execute_batch_parallel(NodeContext ctx,
                                                       const std::vector<core::Transaction>& commit_list,
                                                       uint64_t slot);

// One handled slot under the execution lock, held for the whole of it: the transactions of each
// committed anchor executed in commit order, each anchor's as the commit of its own slot (whichever
// slot this node was handling when it decided the anchor), each list that committed any transaction
// (whether or not any is left to run once its copies are left out) followed by the move of the fee
// state to the next list's (consensus::reset_fee_state, from that list's usage), so that the fee
// state a list pays by follows from the lists before it alone; then the slot committed with the last
// committed anchor as the ledger's commit progress (consensus/commit_progress.h), the snapshot every
// 1000 slots and the executed slot. Blocks never change the ledger: they are checked
// against the committed lists (chain.h).
//
// Each transaction runs once: a list leaves out, before it runs, the transactions whose sender's
// nonce on the ledger has passed theirs (the copies of ones executed in an earlier list among them),
// and while it runs, the later copies of a transaction it has executed itself (vm::TxOutcome::Copy).
// Either could only fail on its nonce, so leaving it out changes no account, and what is left out
// depends on the list and the ledger alone, as on every other node. A copy of a transaction executed
// here (NodeState::executed_transactions) is left out without a line at ERROR; one DEBUG line per
// list counts them. Each anchor's list is left in `committed` as it ran, without what was left out:
// what the chain record holds and the blocks carry (record_committed_lists).
boost::asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                                     std::vector<consensus::CommittedAnchor>& committed,
                                                     uint64_t slot, const std::string& data_dir);

// The same for one list that executes as the slot's own commit.
boost::asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                                     std::vector<core::Transaction> commit_list,
                                                     uint64_t slot, const std::string& data_dir);

}  // namespace vorn::node
