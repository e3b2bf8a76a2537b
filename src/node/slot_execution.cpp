#include "node/slot_execution.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <unordered_set>

#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "core/log.h"
#include "node/ledger_commit.h"
#include "node/snapshot.h"
#include "vm/batch.h"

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

asio::awaitable<void> execute_batch_parallel(NodeContext ctx, std::vector<core::Transaction> batch,
                                             uint64_t slot) {
    if (batch.empty()) co_return;
    auto exec_guard = co_await ctx->execution->write();

    // Base copy and leader.
    std::optional<core::LedgerStore> base;
    {
        auto ledger = co_await ctx->ledger->read();
        base.emplace(ledger->vorndb_fork());
    }
    base->vorndb_flush_pending();
    const auto leader =
        consensus::leader_for_slot(consensus::collect_validator_set(consensus::ledger_scan(*base)), slot);

    vm::FunctionSource source([&](const core::Pubkey& k) { return base->vorndb_get_account(k); });
    std::vector<vm::SpeculativeResult> speculative(batch.size());
    co_await parallel_for_async(co_await asio::this_coro::executor, batch.size(), [&](size_t i) {
        speculative[i] = vm::speculate(source, batch[i], slot, leader);
    });
    auto outcome = vm::merge_in_order(source, batch, speculative, slot, leader);
    if (outcome.writes.empty()) co_return;

    auto ledger = co_await ctx->ledger->write();
    auto backup = ledger->vorndb_fork();
    for (auto& [key, account] : outcome.writes) ledger->vorndb_put_account(key, std::move(account));
    ledger->vorndb_flush_pending();
    auto supply = consensus::check_supply_invariant(consensus::ledger_scan(*ledger));
    if (!supply)
        log::error(log::target::node, "[Parallel SVM] Supply invariant failed: {}", supply.error().message);
    auto solvency = consensus::check_margin_solvency(consensus::ledger_scan(*ledger));
    if (!solvency)
        log::error(log::target::node, "[Parallel SVM] Solvency check failed: {}", solvency.error().message);
    if (!supply || !solvency) {
        *ledger = std::move(backup);
        log::error(log::target::node, "[Parallel SVM] Global invariants check failed. Batch rolled back.");
    } else {
        log::info(log::target::node,
                  "[Parallel SVM] Transaction executed successfully and merged in parallel execution thread");
    }
}

std::vector<std::vector<size_t>> group_conflict_free(const std::vector<core::Transaction>& list) {
    std::vector<std::vector<core::Pubkey>> keys(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& tx = list[i];
        for (const auto& ix : tx.instructions)
            for (uint8_t a : ix.accounts)
                if (a < tx.account_keys.size()) keys[i].push_back(tx.account_keys[a]);
    }
    std::vector<std::vector<size_t>> groups;
    std::vector<size_t> remaining(list.size());
    for (size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
    while (!remaining.empty()) {
        std::set<core::Pubkey> claimed;
        std::vector<size_t> group, deferred;
        for (size_t pos : remaining) {
            bool clash = std::any_of(keys[pos].begin(), keys[pos].end(),
                                     [&](const auto& k) { return claimed.contains(k); });
            if (clash) {
                deferred.push_back(pos);
            } else {
                group.push_back(pos);
                claimed.insert(keys[pos].begin(), keys[pos].end());
            }
        }
        groups.push_back(std::move(group));
        remaining = std::move(deferred);
    }
    return groups;
}

asio::awaitable<void> execute_and_commit_slot(NodeContext ctx,
                                              const std::vector<core::Transaction>& commit_list,
                                              uint64_t slot, const std::string& data_dir) {
    if (!commit_list.empty()) {
        for (const auto& group : group_conflict_free(commit_list)) {
            std::vector<core::Transaction> batch;
            batch.reserve(group.size());
            for (size_t pos : group) batch.push_back(commit_list[pos]);
            co_await execute_batch_parallel(ctx, std::move(batch), slot);
        }
    }
    std::vector<AccountEntry> snapshot;
    {
        auto ledger = co_await ctx->ledger->write();
        // Nothing is built on a slot that is not on disk: a failed commit stops the node here,
        // before the slot's block, vote or snapshot.
        auto st = ledger->vorndb_maintain(slot);
        if (!st) stop_after_failed_commit(slot, st.error());
        log::info(log::target::node, "[VornDb] Slot {} state successfully committed to disk", slot);
        if (slot != 0 && slot % SNAPSHOT_INTERVAL_SLOTS == 0)
            for (const auto& [k, a] : ledger->resident_accounts()) snapshot.emplace_back(k, a);
    }
    if (slot != 0 && slot % SNAPSHOT_INTERVAL_SLOTS == 0) write_snapshot(data_dir, slot, snapshot);
    auto executed = co_await ctx->executed_slot->write();
    *executed = slot;
}

}  // namespace vorn::node
