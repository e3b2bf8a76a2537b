#pragma once
// Execution of committed transactions against the node's ledger store: the parallel batch executor
// and the per-slot grouping, ledger commit, snapshot and executed-slot record.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "node/context.h"

namespace vorn::node {

// Runs body(i) for i in [0, n) as tasks on `ex` and resumes the caller when all have finished.
boost::asio::awaitable<void> parallel_for_async(boost::asio::any_io_executor ex, size_t n,
                                                std::function<void(size_t)> body);

// One batch: a base copy of the store, the leader of the slot, speculative execution of every
// transaction in parallel, merge in batch order (the outcome of executing them one after another),
// then under the store's write lock the writes, the supply and solvency checks and a rollback when
// either fails. Holds the context's execution lock from the base copy to the merge.
boost::asio::awaitable<void> execute_batch_parallel(NodeContext ctx, std::vector<core::Transaction> batch,
                                                    uint64_t slot);

// Groups of positions whose transactions name disjoint account keys (first-fit passes).
std::vector<std::vector<size_t>> group_conflict_free(const std::vector<core::Transaction>& commit_list);

// Executes the commit list group by group, commits the slot, writes the snapshot every 1000 slots
// and records the executed slot.
boost::asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                                     const std::vector<core::Transaction>& commit_list,
                                                     uint64_t slot, const std::string& data_dir);

}  // namespace vorn::node
