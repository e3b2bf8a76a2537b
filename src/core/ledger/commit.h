#pragma once
// The commit queue shared by a ledger store and its forks: the list of commit jobs and the writer
// lock that serialises every append to the segment files (per-slot commits and compaction).
//
// A committer queues its job, takes the writer lock, and writes every queued job (its own and any
// other committer's) in one append with one flush; each job gets back its own outcome: the
// location of each of its records and the segments the append sealed, or the append's error. A
// job's accounts only ever reach the store that submitted it. The committer's follow-up records
// (its compaction's) go in the same append, after the jobs' records and before the flush.
//
// Locking: `jobs_mutex` guards only the job list and is held for a few lines; `writer` guards
// `segments` (the active segment and its id) and is held for one append.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/ledger/append_vec.h"

namespace vorn::core::ledger {

// The entries point into the submitter's resident map, which it does not change while it waits.
struct CommitJob {
    std::vector<AppendEntry> entries;
    std::promise<Result<AppendOutcome>> reply;
};

// Records a committer appends right after its own. `plan` runs under the writer lock once the
// committer's own records are written (given their outcome) and returns the entries to append
// (empty for none), which stay valid until submit returns; `outcome` then holds their locations
// once they are durable, or the error that kept them from it (left empty when plan did not run).
struct FollowUp {
    std::function<std::vector<AppendEntry>(const AppendOutcome& own)> plan;
    std::optional<Result<AppendOutcome>> outcome;
};

class CommitQueue {
  public:
    explicit CommitQueue(SegmentWriter segments) : segments_(std::move(segments)) {}

    // Queues the job, writes every queued job under the writer lock and returns this job's outcome.
    // With `follow`, its records go in the same append and flush when this call writes the job
    // itself, or in an append of their own when another committer wrote the job first.
    // With `defer`, when this call's append holds this job alone (and its follow-up), its flushes
    // are added to `defer` instead of being run (the records are durable only once the caller has
    // waited for them); an append that holds other committers' jobs, or that wrote this job
    // before, flushes before it returns.
    Result<AppendOutcome> submit(std::vector<AppendEntry> entries, FollowUp* follow = nullptr,
                                 DeferredSyncs* defer = nullptr);

    // Runs `f(SegmentWriter&)` under the writer lock (compaction, opening, inspection).
    template <class F>
    auto with_writer(F&& f) {
        std::lock_guard lock(writer_);
        return f(segments_);
    }

  private:
    // Writes every queued job; `own` (with `follow`) is the caller's job.
    void drain_locked(const CommitJob* own, FollowUp* follow, DeferredSyncs* defer);
    // Puts the follow-up's records after `own` (the outcome of the committer's records).
    void put_follow_up(FollowUp& follow, const AppendOutcome& own);

    std::mutex jobs_mutex_;
    std::vector<std::shared_ptr<CommitJob>> jobs_;
    std::mutex writer_;
    SegmentWriter segments_;
};

}  // namespace vorn::core::ledger
