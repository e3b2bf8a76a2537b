#include "node/catch_up.h"

#include <algorithm>

#include "core/log.h"

namespace vorn::node {

namespace {
constexpr auto kTarget = log::target::node;
}  // namespace

CatchUp::CatchUp(bool needed) : caught_up_(!needed) {}

void CatchUp::set_resume_point(std::optional<consensus::CommitProgress> resume) {
    resume_ = resume;
    resume_set_ = true;
}

void CatchUp::set_restored(size_t vertices) {
    restored_ = vertices;
}

bool CatchUp::before_commit(consensus::DistributedDag& dag) {
    if (caught_up()) return true;
    ++handled_;
    // The peers' vertices: those beyond the ones restored from this node's own disk.
    if (!first_vertex_ && dag.vertex_count() > restored_) first_vertex_ = handled_;
    if (!first_vertex_ && !alone_) {
        const uint64_t wait = resume_ ? kCatchUpEmptyWaitSlots : kCatchUpSettleSlots;
        if (handled_ < wait) return false;
        if (dag.vertex_count() == 0) {
            log::info(kTarget, "[Catch-up] No peer holds DAG rounds to catch up on; taking part at once");
            caught_up_.store(true, std::memory_order_release);
            return true;
        }
        // The whole network stopped, or the peers are not up yet: the rounds kept on disk are all
        // there is to go on from.
        log::info(kTarget,
                  "[Catch-up] No peer sends DAG rounds; going on from the rounds {} to {} kept on disk",
                  dag.lowest_round(), dag.highest_round());
        alone_ = true;
    }
    // How far the history received reaches without a gap: it grows while the peers' streams arrive.
    const uint64_t oldest = dag.lowest_round();
    const std::optional<uint64_t> gap = dag.first_missing_round(oldest);
    const std::pair<uint64_t, uint64_t> received{oldest, gap ? *gap - 1 : dag.newest_quorum_round()};
    if (received != received_) {
        received_ = received;
        last_growth_ = handled_;
    }
    settled_ = alone_ || handled_ - *first_vertex_ >= kCatchUpSettleSlots;
    stalled_ = handled_ - last_growth_ >= kCatchUpStallSlots;
    if (skip_missing_rounds(dag)) return true;
    if (phase_ == Phase::Waiting) {
        if (!try_resume(dag)) return false;
        phase_ = Phase::Replaying;
    }
    // Rounds below the starting point may have been pruned since; none above it may be missing.
    return !dag.first_missing_round(std::max(base_, dag.lowest_round())).has_value() || stalled_;
}

bool CatchUp::skip_missing_rounds(consensus::DistributedDag& dag) {
    // The rounds kept on this node's disk end where it stopped, the peers' may begin well above them:
    // a gap above the point the rule takes up from that their streams have stopped filling is history
    // no peer keeps any more.
    const uint64_t executed = resume_ ? resume_->anchor_round : 0;
    const uint64_t from = std::max(phase_ == Phase::Replaying ? base_ : executed, dag.lowest_round());
    const auto gap = dag.first_missing_round(from);
    if (!gap || !stalled_) return false;
    const uint64_t resume_at = dag.rounds().upper_bound(*gap)->first;
    const uint64_t missed_from = std::max(executed, dag.last_committed_anchor()) + 1;
    log::error(kTarget,
               "[Catch-up] The ledger misses the rounds from {} to {}: the network committed them while "
               "this node was down and no peer keeps them any more; executing from round {} on",
               missed_from, resume_at - 1, resume_at);
    consensus::dag_resume_from(dag, resume_at);
    base_ = resume_at;
    phase_ = Phase::Replaying;
    return true;
}

bool CatchUp::try_resume(consensus::DistributedDag& dag) {
    if (resume_ && consensus::dag_resume_after_anchor(dag, resume_->anchor_round, resume_->anchor_id)) {
        base_ = resume_->anchor_round;
        log::info(kTarget,
                  "[Catch-up] The peers' vertices reach back to round {}: executing what was committed after "
                  "round {}, the last anchor this ledger executed",
                  dag.lowest_round(), base_);
        return true;
    }
    // The anchor's vertex may still be on its way in a peer's stream.
    if (resume_ && !settled_) return false;
    const uint64_t executed = resume_ ? resume_->anchor_round : 0;
    const uint64_t oldest = dag.lowest_round();
    // Nothing older than the round right after the executed anchor is needed (for a ledger that never
    // executed one, round 1): no need to wait.
    if (oldest == executed + 1) {
        consensus::dag_resume_from(dag, oldest);
        base_ = oldest;
        log::info(kTarget,
                  "[Catch-up] The peers' vertices begin at round {}: executing what is committed from there",
                  oldest);
        return true;
    }
    if (!settled_) return false;
    if (oldest > executed + 1) {
        log::error(kTarget,
                   "[Catch-up] The ledger misses the rounds from {} to {}: the network committed them while "
                   "this node was down and no peer keeps them any more; executing from round {} on",
                   executed + 1, oldest - 1, oldest);
        consensus::dag_resume_from(dag, oldest);
        base_ = oldest;
        return true;
    }
    // Rounds up to the anchor's are held, but not its vertex: once they reach past it, what is held up
    // to it counts as executed.
    if (received_.second <= executed && !stalled_) return false;
    log::warn(
        kTarget,
        "[Catch-up] The vertex of the last anchor this ledger executed (round {}) is not among the peers' "
        "vertices; the vertices held up to that round count as executed",
        executed);
    consensus::dag_resume_after_round(dag, executed);
    base_ = executed;
    return true;
}

void CatchUp::after_commit(const consensus::DistributedDag& dag,
                           const std::vector<consensus::CommittedAnchor>& executed, bool commit_ran,
                           uint64_t slot) {
    if (caught_up()) return;
    for (const consensus::CommittedAnchor& anchor : executed) {
        if (lists_ == 0) first_anchor_ = anchor.round;
        last_anchor_ = anchor.round;
        ++lists_;
    }
    // A ledger that never executed an anchor and a DAG that holds round 1: the whole history is
    // there to be committed as usual, there is nothing older to wait for.
    const bool from_the_first_round = !resume_ && base_ <= 1;
    if (phase_ != Phase::Replaying || !commit_ran || !(settled_ || from_the_first_round)) return;
    if (dag.waiting_for_history()) return;
    finish(slot);
}

void CatchUp::finish(uint64_t slot) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (lists_ == 0)
        log::info(kTarget,
                  "[Catch-up] Caught up at slot {}, {:.1f} s after the start: no committed list to execute",
                  slot, seconds);
    else
        log::info(kTarget,
                  "[Catch-up] Caught up at slot {}, {:.1f} s after the start: executed {} committed lists "
                  "(anchor rounds {} to {})",
                  slot, seconds, lists_, first_anchor_, last_anchor_);
    caught_up_.store(true, std::memory_order_release);
}

}  // namespace vorn::node
