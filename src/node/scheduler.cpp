#include "node/scheduler.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "consensus/commit_progress.h"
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
