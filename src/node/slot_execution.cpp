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
#include "consensus/mempool.h"
#include "consensus/slot_execution.h"
#include "consensus/validator_set.h"
#include "core/hex.h"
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

asio::awaitable<ListRun> execute_batch_parallel(NodeContext ctx,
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
    ListRun result{run.outcome().outcomes, true};
    if (run.outcome().writes.empty()) co_return result;
    if (!checks.supply)
        log::error(log::target::node, "[Parallel SVM] Supply invariant failed: {}",
                   checks.supply.error().message);
    if (!checks.solvency)
        log::error(log::target::node, "[Parallel SVM] Solvency check failed: {}",
                   checks.solvency.error().message);
    if (!checks.hold()) {
        log::error(log::target::node, "[Parallel SVM] Global invariants check failed. Batch rolled back.");
        result.kept = false;
        co_return result;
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
    co_return result;
}

namespace {

// A list and the slot it executes as.
struct SlotList {
    uint64_t slot;
    std::vector<core::Transaction>* transactions;
};

// The fee state moves on to the next list's, from what this list used, whatever its outcome: once per
// committed list.
asio::awaitable<void> move_fee_state_after(const NodeContext& ctx) {
    auto ledger = co_await ctx->ledger->write();
    consensus::reset_fee_state(*ledger);
}

// Keeps the transactions `i` of `list` (and their digests) for which keep(i) holds, in their order;
// keep(i) is asked in order, while transaction i is still at list[i].
template <class Keep>
void keep_where(std::vector<core::Transaction>& list, std::vector<core::Hash>& digests, Keep&& keep) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!keep(i)) continue;
        if (kept != i) {
            list[kept] = std::move(list[i]);
            digests[kept] = digests[i];
        }
        ++kept;
    }
    list.resize(kept);
    digests.resize(kept);
}

// Runs one committed list with each transaction once (execute_and_commit_slot) and leaves it as it
// ran. Left out before it runs: a transaction whose sender's nonce on the ledger has passed its own,
// which could only be refused on its nonce and leave no trace. What is left out so depends only on
// the list and the ledger before it, alike on every node that runs the list, whatever this node
// remembers; the executed transactions (NodeState::executed_transactions) only tell a copy of one
// that executed, left out silently, from a transaction refused for a used nonce, whose refusal is
// logged as its run would have logged it. While the list runs, the later copies of a transaction it
// has executed itself are left out too (vm::TxOutcome::Copy).
asio::awaitable<void> execute_list(const NodeContext& ctx, std::vector<core::Transaction>& list,
                                   uint64_t list_slot) {
    const size_t committed = list.size();
    std::vector<core::Hash> digests;
    digests.reserve(committed);
    for (const auto& tx : list) digests.push_back(consensus::transaction_signatures_digest(tx));
    note_ran(ctx, digests);
    // The nonce each sender is at before the list (none: no sender account, or no sender).
    std::vector<std::optional<uint64_t>> sender_nonce(committed);
    {
        auto ledger = co_await ctx->ledger->read();
        for (size_t i = 0; i < committed; ++i) {
            if (list[i].account_keys.empty()) continue;
            if (auto sender = ledger->vorndb_get_account(list[i].account_keys[0]))
                sender_nonce[i] = sender->nonce;
        }
    }
    size_t copies = 0;
    ctx->executed_transactions->with([&](const DigestFifoSet& executed) {
        keep_where(list, digests, [&](size_t i) {
            const std::optional<uint64_t>& nonce = sender_nonce[i];
            if (!nonce || *nonce <= list[i].nonce) return true;
            if (executed.contains(digests[i])) {
                ++copies;
            } else {
                log::error(
                    log::target::node,
                    "[Parallel SVM] Transaction execution failed: Nonce mismatch for sender {}: expected "
                    "{}, got {}",
                    core::key_prefix(list[i].account_keys[0]), *nonce, list[i].nonce);
            }
            return false;
        });
    });
    const ListRun run = co_await execute_batch_parallel(ctx, list, list_slot);
    if (run.kept) note_executed(ctx, digests, run.outcomes);
    const size_t before_run = list.size();
    keep_where(list, digests, [&](size_t i) { return run.outcomes[i] != vm::TxOutcome::Copy; });
    copies += before_run - list.size();
    if (copies != 0)
        log::debug(log::target::node,
                   "[Parallel SVM] {} copies of transactions executed before left out of the list of slot {}",
                   copies, list_slot);
}

// `progress`: the last anchor among `lists`, recorded with the slot's commit.
asio::awaitable<void> execute_lists_and_commit(NodeContext ctx, std::vector<SlotList> lists, uint64_t slot,
                                               const std::string& data_dir,
                                               std::optional<consensus::CommitProgress> progress) {
    auto execution = co_await ctx->execution->write();
    for (const SlotList& list : lists) {
        if (list.transactions->empty()) continue;
        co_await execute_list(ctx, *list.transactions, list.slot);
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
                                              std::vector<consensus::CommittedAnchor>& committed,
                                              uint64_t slot, const std::string& data_dir) {
    std::vector<SlotList> lists;
    lists.reserve(committed.size() + 1);
    for (auto& anchor : committed) lists.push_back(SlotList{anchor.slot(), &anchor.transactions});
    std::optional<consensus::CommitProgress> progress;
    if (!committed.empty()) progress = consensus::CommitProgress{committed.back().round, committed.back().id};
    co_await execute_lists_and_commit(std::move(ctx), std::move(lists), slot, data_dir, progress);
}

asio::awaitable<void> execute_and_commit_slot(NodeContext ctx, std::vector<core::Transaction> commit_list,
                                              uint64_t slot, const std::string& data_dir) {
    std::vector<SlotList> lists;
    lists.push_back(SlotList{slot, &commit_list});
    co_await execute_lists_and_commit(std::move(ctx), std::move(lists), slot, data_dir, std::nullopt);
}

}  // namespace vorn::node
