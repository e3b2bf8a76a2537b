#pragma once
// The data-parallel pool of the proving library: one oneTBB arena for the whole process, sized by
// the environment variable VORN_PROOF_THREADS when it holds a positive number, otherwise by the
// number of processors. Work submitted here runs on the arena's threads and the caller waits.

#include <cstddef>
#include <functional>

namespace vorn::crypto::bls {

// Number of threads of the proving pool.
size_t proof_threads();

// Calls body(begin, end) on disjoint sub-ranges covering [0, n), each at least `grain` long
// (except the last), in parallel on the proving pool.
void parallel_for(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace vorn::crypto::bls
