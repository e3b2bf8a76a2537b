#pragma once
// The commit queue shared by a ledger store and its forks: the list of commit jobs and the writer
// lock that serialises every append to the segment files (per-slot commits and compaction).
//
// A committer queues its job, takes the writer lock, and writes every queued job (its own and any
// other committer's) in one append with one flush; each job gets back its own outcome: the
// location of each of its records and the segments the append sealed, or the append's error. A
// job's accounts only ever reach the store that submitted it.
//
// Locking: `jobs_mutex` guards only the job list and is held for a few lines; `writer` guards
// `segments` (the active segment and its id) and is held for one append.

#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ledger/append_vec.h"

namespace vorn::core::ledger {

// The entries point into the submitter's resident map, which it does not change while it waits.
struct CommitJob {
    std::vector<AppendEntry> entries;
    std::promise<Result<AppendOutcome>> reply;
};

class CommitQueue {
  public:
    explicit CommitQueue(SegmentWriter segments) : segments_(std::move(segments)) {}

    // Queues the job, writes every queued job under the writer lock and returns this job's outcome.
    Result<AppendOutcome> submit(std::vector<AppendEntry> entries);

    // Runs `f(SegmentWriter&)` under the writer lock (compaction, opening, inspection).
    template <class F>
    auto with_writer(F&& f) {
        std::lock_guard lock(writer_);
        return f(segments_);
    }

  private:
    void drain_locked();

    std::mutex jobs_mutex_;
    std::vector<std::shared_ptr<CommitJob>> jobs_;
    std::mutex writer_;
    SegmentWriter segments_;
};

}  // namespace vorn::core::ledger
