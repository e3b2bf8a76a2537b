#include "node/scheduler.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/slot_execution.h"
#include "node/slot_steps.h"

namespace vorn::node {

namespace asio = boost::asio;

asio::awaitable<void> handle_slot(NodeContext ctx, const core::Ed25519Keypair& identity, uint64_t slot,
                                  const std::string& data_dir) {
    co_await own_vertex_step(ctx, identity, slot);
    auto committed = co_await dag_commit_step(ctx, slot);
    // The leader makes its block before the slot's execution, from the lists executed in earlier
    // slots, so that a slot whose execution runs long never makes its block late for the next
    // leader; this slot's lists are recorded once they ran and go into a later block.
    co_await block_production_step(ctx, identity, slot);
    co_await execute_and_commit_slot(ctx, committed, slot, data_dir);
    // Execution leaves each list as it ran, without the copies it left out: what the record holds
    // and later blocks carry.
    co_await record_committed_lists(ctx, std::move(committed));
    co_await requeue_unexecuted_step(ctx, slot);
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
