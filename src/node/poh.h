#pragma once
// The Proof of History clock: a SHA-256 chain advanced by one step, and a tick counter by one,
// every 100 ms for as long as the process runs. slot = tick_count / 4.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "core/records.h"
#include "node/rwlock.h"

namespace vorn::node {

inline constexpr uint64_t POH_TICK_MS = 100;
inline constexpr uint64_t TICKS_PER_SLOT = 4;

struct PohState {
    core::Hash hash{};
    uint64_t tick_count = 0;

    uint64_t slot() const { return tick_count / TICKS_PER_SLOT; }
};

// One tick: count + 1 (overflow is a broken invariant), hash = SHA-256 of the 32 hash bytes; logs
// "[PoH Clock] Slot Tick - Count: {}, Hash prefix: {}" every 10 ticks.
void poh_tick(PohState& state);

// Never returns: sleeps `interval` (a fresh delay after each cycle), then ticks under the write lock.
boost::asio::awaitable<void> poh_clock_task(
    std::shared_ptr<RwLocked<PohState>> poh,
    std::chrono::milliseconds interval = std::chrono::milliseconds(POH_TICK_MS));

}  // namespace vorn::node
