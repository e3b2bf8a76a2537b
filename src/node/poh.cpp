#include "node/poh.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/hash.h"
#include "core/log.h"

namespace vorn::node {

void poh_tick(PohState& state) {
    if (state.tick_count == UINT64_MAX) VORN_FATAL("PoH tick count overflow");
    state.tick_count += 1;
    state.hash = core::sha256(state.hash);
    if (state.tick_count % 10 == 0)
        log::info(log::target::node, "[PoH Clock] Slot Tick - Count: {}, Hash prefix: {}", state.tick_count,
                  core::key_prefix(state.hash));
}

bool poh_advance_to_slot(PohState& state, uint64_t slot) {
    if (slot <= state.slot()) return false;
    uint64_t first_tick = 0;
    if (__builtin_mul_overflow(slot, TICKS_PER_SLOT, &first_tick)) VORN_FATAL("PoH tick count overflow");
    state.tick_count = first_tick;
    return true;
}

boost::asio::awaitable<void> poh_clock_task(std::shared_ptr<RwLocked<PohState>> poh,
                                            std::chrono::milliseconds interval) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    auto due = std::chrono::steady_clock::now() + interval;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Every tick that has come due, the late ones at once: the count keeps the pace of time, not
        // of this process's load, so the clocks of a network stay in step between blocks.
        auto guard = co_await poh->write();
        const auto now = std::chrono::steady_clock::now();
        while (due <= now) {
            poh_tick(*guard);
            due += interval;
        }
    }
}

}  // namespace vorn::node
