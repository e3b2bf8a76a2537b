#include "node/slot_execution.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "consensus/block.h"
#include "consensus/commit_progress.h"
#include "consensus/slot_execution.h"
#include "consensus/validator_set.h"
#include "core/log.h"
#include "node/ledger_commit.h"
#include "node/snapshot.h"

namespace vorn::node {

namespace asio = boost::asio;

asio::awaitable<void> parallel_for_async(asio::any_io_executor ex, size_t n,
                                         std::function<void(size_t)> body) {
    if (n == 0) co_return;
    const size_t chunks = std::min<size_t>(n, std::max<size_t>(1, std::thread::hardware_concurrency()) * 2);
    // The chunk that finishes last puts one message into a channel with room for it, so the wake-up
    // is kept whether the caller already waits or has not reached its wait yet.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(ex, 1);
    auto remaining = std::make_shared<std::atomic<size_t>>(chunks);
    auto shared_body = std::make_shared<std::function<void(size_t)>>(std::move(body));
    for (size_t c = 0; c < chunks; ++c) {
        asio::post(ex, [=] {
            for (size_t i = c; i < n; i += chunks) (*shared_body)(i);
            if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1)
                if (!done->try_send(boost::system::error_code{}))
                    VORN_FATAL("parallel execution could not signal its end");
        });
    }
    co_await done->async_receive(asio::use_awaitable);
}

asio::awaitable<void> execute_batch_parallel(NodeContext ctx,
                                             const std::vector<core::Transaction>& commit_list,
                                             uint64_t slot) {
    // The running totals go on the ledger before the fork, which then shares them.
    std::optional<core::LedgerStore> work;
    {
        auto ledger = co_await ctx->ledger->read();
        consensus::attach_ledger_totals(*ledger);
        work.emplace(ledger->vorndb_fork());
    }
    consensus::SlotExecution run(*work, commit_list, slot);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::function<void(size_t)> speculate = [&run](size_t i) { run.speculate(i); };
    co_await parallel_for_async(ex, run.size(), speculate);
    const consensus::InvariantChecks checks = run.finish();
    // Freed beside the rest of the slot rather than before it.
    asio::post(ex, [spent = run.take_spent()] {});
    if (run.outcome().writes.empty()) co_return;
    if (!checks.supply)
        log::error(log::target::node, "[Parallel SVM] Supply invariant failed: {}",
                   checks.supply.error().message);
    if (!checks.solvency)
        log::error(log::target::node, "[Parallel SVM] Solvency check failed: {}",
                   checks.solvency.error().message);
    if (!checks.hold()) {
        log::error(log::target::node, "[Parallel SVM] Global invariants check failed. Batch rolled back.");
        co_return;
    }
    {
        auto ledger = co_await ctx->ledger->write();
        // Nothing has written the ledger since the fork (the execution lock), so the working copy is
        // the ledger with the list's writes: it takes the ledger's place, and the ledger as it was
        // is dropped once the lock is released.
        std::swap(*ledger, *work);
    }
    log::info(log::target::node,
              "[Parallel SVM] Transaction executed successfully and merged in parallel execution thread");
}

namespace {

// A list and the slot it executes as.
struct SlotList {
    uint64_t slot;
    const std::vector<core::Transaction>* transactions;
};

// The fee state moves on to the next list's, from what this list used, whatever its outcome: once per
// committed list.
asio::awaitable<void> move_fee_state_after(const NodeContext& ctx) {
    auto ledger = co_await ctx->ledger->write();
    consensus::reset_fee_state(*ledger);
}

// `progress`: the last anchor among `lists`, recorded with the slot's commit.
asio::awaitable<void> execute_lists_and_commit(NodeContext ctx, std::vector<SlotList> lists, uint64_t slot,
                                               const std::string& data_dir,
                                               std::optional<consensus::CommitProgress> progress) {
    auto execution = co_await ctx->execution->write();
    for (const SlotList& list : lists) {
        if (list.transactions->empty()) continue;
        co_await execute_batch_parallel(ctx, *list.transactions, list.slot);
        co_await move_fee_state_after(ctx);
        remember_executed(ctx, *list.transactions);
    }
    {
        auto ledger = co_await ctx->ledger->write();
        // The anchor executed last goes to disk in the same commit as its list's writes: after a
        // restart the node neither skips a list nor runs one again.
        if (progress) consensus::write_commit_progress(*ledger, *progress);
        // Nothing is built on a slot that is not on disk: a failed commit stops the node here,
        // before the slot's block, vote or snapshot.
        auto st = ledger->vorndb_maintain(slot);
        if (!st) stop_after_failed_commit(slot, st.error());
        log::info(log::target::node, "[VornDb] Slot {} state successfully committed to disk", slot);
    }
    if (slot != 0 && slot % SNAPSHOT_INTERVAL_SLOTS == 0) {
        // Every account of the state, the evicted ones read from their records. The execution lock
        // keeps every writer out until the slot is done, so the shared side suffices and lets
        // readers in while the accounts are gathered.
        std::vector<AccountEntry> snapshot;
        {
            auto ledger = co_await ctx->ledger->read();
            ledger->vorndb_accounts(
                [&](const core::Pubkey& k, const core::Account& a) { snapshot.emplace_back(k, a); });
        }
        write_snapshot(data_dir, slot, snapshot);
    }
    auto executed = co_await ctx->executed_slot->write();
    *executed = slot;
}

}  // namespace

asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                              const std::vector<consensus::CommittedAnchor>& committed,
                                              uint64_t slot, const std::string& data_dir) {
    std::vector<SlotList> lists;
    lists.reserve(committed.size() + 1);
    for (const auto& anchor : committed) lists.push_back(SlotList{anchor.slot(), &anchor.transactions});
    std::optional<consensus::CommitProgress> progress;
    if (!committed.empty()) progress = consensus::CommitProgress{committed.back().round, committed.back().id};
    co_await execute_lists_and_commit(std::move(ctx), std::move(lists), slot, data_dir, progress);
}

asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                              const std::vector<core::Transaction>& commit_list,
                                              uint64_t slot, const std::string& data_dir) {
    std::vector<SlotList> lists;
    lists.push_back(SlotList{slot, &commit_list});
    co_await execute_lists_and_commit(std::move(ctx), std::move(lists), slot, data_dir, std::nullopt);
}

}  // namespace vorn::node
