#pragma once
// The Proof of History clock: a SHA-256 chain advanced by one step, and a tick counter by one,
// every 100 ms for as long as the process runs. slot = tick_count / 4. Ticks fall due at a fixed rate
// from the start of the clock; a tick that comes late (a busy process) is made as soon as the clock
// runs again, so the count follows the time and not the load of its process: clocks that a block
// brought together stay together.
//
// The count moves by more than a tick in two cases only, and only forward: a restarted node's clock
// starts after the highest slot the node has recorded (clock_start.h), and a node that takes a
// valid block for a slot ahead of its clock moves the count to that slot's first tick, so that the
// nodes of a network count the same slots. The hash chain counts the ticks this process made: it
// goes one step per tick, never along with such a move (only the clock's own log line shows it).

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

// Moves the count forward to the first tick of `slot` when the clock is at an earlier slot; never
// back. True when it moved. A slot whose first tick does not fit the count is a broken invariant
// (blocks and records that name a slot come from clocks that count ticks the same way).
bool poh_advance_to_slot(PohState& state, uint64_t slot);

// Never returns: ticks under the write lock every `interval`, each tick due `interval` after the one
// before, those overdue at once.
boost::asio::awaitable<void> poh_clock_task(
    std::shared_ptr<RwLocked<PohState>> poh,
    std::chrono::milliseconds interval = std::chrono::milliseconds(POH_TICK_MS));

}  // namespace vorn::node
