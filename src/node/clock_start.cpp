/*
 * Picks a node's starting clock by taking the largest slot found in its signing marks and its
 * store and advancing one past it.
 */
#include "node/clock_start.h"

#include <algorithm>

#include "core/error.h"

namespace vorn::node {

uint64_t last_committed_slot(const core::LedgerStore& store) {
    uint64_t last = 0;
    for (const auto& [key, slot] : store.last_modified_slot()) last = std::max(last, slot);
    return last;
}

RecordedSlots recorded_slots(const SigningMarks& signed_marks, const core::LedgerStore& store) {
    return RecordedSlots{std::max(signed_marks.block_slot, signed_marks.vote_slot),
                         last_committed_slot(store)};
}

PohState clock_start(const RecordedSlots& recorded) {
    PohState state;
    const uint64_t highest = recorded.highest();
    if (highest == 0) return state;
    // The maximum is tested first because adding 1 would wrap to 0. A highest recorded slot of 41
    // advances the clock to 42.
    if (highest == UINT64_MAX || !poh_advance_to_slot(state, highest + 1))
        VORN_FATAL("recorded slot too large for the clock");
    return state;
}

}  // namespace vorn::node
