/*
 * Splits index ranges over one process-wide oneTBB arena, created at the first parallel call, and
 * runs small jobs directly on the caller's thread.
 */
#include "crypto/bls/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstdlib>

#include "core/decimal.h"

namespace vorn::crypto::bls {
namespace {

// An unset, unparsable or zero value, or one above 4096, falls back to TBB's own concurrency; 4096
// itself is accepted.
size_t threads_from_env() {
    const char* v = std::getenv("VORN_PROOF_THREADS");
    if (v != nullptr) {
        const auto n = core::parse_decimal<size_t>(v);
        if (n && *n > 0 && *n <= 4096) return *n;
    }
    return static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

tbb::task_arena& arena() {
    static tbb::task_arena a(static_cast<int>(threads_from_env()));
    return a;
}

}  // namespace

size_t proof_threads() {
    static const size_t n = threads_from_env();
    return n;
}

void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    if (n <= grain || proof_threads() == 1) {
        body(0, n);
        return;
    }
    // execute() returns only when the loop is done, so body may be captured by reference.
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                          [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
    });
}

}  // namespace vorn::crypto::bls
