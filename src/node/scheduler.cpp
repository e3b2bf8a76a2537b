#include "node/scheduler.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/commit_progress.h"
#include "consensus/mempool.h"
#include "core/log.h"
#include "node/catch_up.h"
#include "node/entry.h"
#include "node/slot_execution.h"
#include "node/slot_steps.h"

namespace vorn::node {

namespace asio = boost::asio;

namespace {

// The anchor the ledger executed last, as recorded with its commits; none when it records none (or
// a record that does not read, which is reported).
asio::awaitable<std::optional<consensus::CommitProgress>> ledger_commit_progress(const NodeContext& ctx) {
    auto ledger = co_await ctx->ledger->read();
    auto progress = consensus::read_commit_progress(*ledger);
    if (progress) co_return *progress;
    log::warn(log::target::node, "[Catch-up] The ledger's commit progress does not read ({}); taken as none",
              progress.error().message);
    co_return std::nullopt;
}

// Says at INFO what keeps the node from executing (and at WARN when accepted transactions have
// waited a minute), from the figures after the slot's commit step (progress_report.h).
asio::awaitable<void> report_progress(const NodeContext& ctx, size_t committed_anchors) {
    const ProgressReport::Clock::time_point now = ProgressReport::Clock::now();
    // A running network commits every other slot: the figures are gathered only once it has not for
    // a while.
    if (committed_anchors == 0 &&
        !ctx->progress->with([&](const ProgressReport& p) { return p.may_report(now); }))
        co_return;
    ProgressView view;
    view.committed_anchors = committed_anchors;
    view.caught_up = ctx->catch_up->caught_up();
    if (committed_anchors == 0) {
        {
            auto dag = co_await ctx->dag->read();
            view.lowest_round = dag->lowest_round();
            view.highest_round = dag->highest_round();
            view.quorum_round = dag->newest_quorum_round();
            const auto* next = dag->round(view.quorum_round + 1);
            view.next_round_vertices = next ? next->size() : 0;
            view.parent_quorum = dag->parent_quorum();
            view.waiting_for_history = dag->waiting_for_history();
        }
        view.validators = (co_await ledger_validators(ctx)).size();
        {
            auto mempool = co_await ctx->mempool->read();
            view.pending_transactions = consensus::dag_mempool_len(*mempool);
        }
        view.pending_transactions +=
            ctx->own_vertex_transactions->with([](const OwnVertexTransactions& o) { return o.size(); });
    }
    const std::vector<ProgressLine> lines =
        ctx->progress->with([&](ProgressReport& p) { return p.slot_handled(view, now); });
    for (const ProgressLine& line : lines) log::event(line.level, log::target::node, "{}", line.text);
}

}  // namespace

asio::awaitable<void> handle_slot(NodeContext ctx, const core::Ed25519Keypair& identity, uint64_t slot,
                                  const std::string& data_dir) {
    // Until the node has caught up with its peers, it signs nothing (no vertex, no block) and its
    // commit rule runs only once the history it needs is there.
    CatchUp& catch_up = *ctx->catch_up;
    const bool caught_up = catch_up.caught_up();
    bool commit = true;
    if (!caught_up) {
        if (!catch_up.resume_point_set()) {
            std::optional<consensus::CommitProgress> resume = co_await ledger_commit_progress(ctx);
            catch_up.set_resume_point(resume);
        }
        auto dag = co_await ctx->dag->write();
        commit = catch_up.before_commit(*dag);
    }
    if (caught_up) co_await own_vertex_step(ctx, identity, slot);
    std::vector<consensus::CommittedAnchor> committed;
    if (commit) committed = co_await dag_commit_step(ctx, slot);
    // The slot's execution and ledger commit come before its block: nothing is announced for a slot
    // that is not on disk (a failed commit stops the node inside this step).
    co_await execute_and_commit_slot(ctx, committed, slot, data_dir);
    if (!caught_up) {
        auto dag = co_await ctx->dag->read();
        catch_up.after_commit(*dag, committed, commit, slot);
    }
    // Execution leaves each list as it ran, without the copies it left out: what the record holds
    // and the blocks carry. The lists are recorded while catching up too: the chain record then
    // knows which lists the peers' blocks carry, so that the node's first block after the catch-up
    // follows its tip's chain.
    co_await report_progress(ctx, committed.size());
    co_await record_committed_lists(ctx, std::move(committed));
    if (caught_up) co_await block_production_step(ctx, identity, slot);
    co_await requeue_unexecuted_step(ctx, slot);
    if (slot % kReturnFreeMemorySlots == 0) return_free_memory();
}

asio::awaitable<void> slot_scheduler_task(NodeContext ctx, core::Ed25519Keypair identity,
                                          std::string data_dir) {
    auto ex = co_await asio::this_coro::executor;
    uint64_t last_slot = 0;
    for (;;) {
        asio::steady_timer timer(ex, SLOT_POLL_MS);
        co_await timer.async_wait(asio::use_awaitable);
        uint64_t ticks = 0;
        {
            auto poh = co_await ctx->poh->read();
            ticks = poh->tick_count;
        }
        const uint64_t slot = ticks >> 2;
        if (slot <= last_slot) continue;
        co_await handle_slot(ctx, identity, slot, data_dir);
        last_slot = slot;
    }
}

}  // namespace vorn::node
