#include "node/poh.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

boost::asio::awaitable<void> poh_clock_task(std::shared_ptr<RwLocked<PohState>> poh,
                                            std::chrono::milliseconds interval) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        boost::asio::steady_timer timer(ex, interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto guard = co_await poh->write();
        poh_tick(*guard);
    }
}

}  // namespace vorn::node
