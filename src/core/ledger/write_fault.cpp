/*
 * Holds the process-wide fault source that write steps consult.
 */
#include "core/ledger/write_fault.h"

#include <atomic>

namespace vorn::core::ledger {
namespace {

std::atomic<WriteFaultSource> g_source{nullptr};

}  // namespace

void set_write_fault_source(WriteFaultSource source) {
    g_source.store(source, std::memory_order_release);
}

int write_fault(WriteStep step) {
    // One load, so a concurrent removal cannot null it between test and call.
    const WriteFaultSource source = g_source.load(std::memory_order_acquire);
    return source ? source(step) : 0;
}

}  // namespace vorn::core::ledger
