/*
 * Turns the figures of each handled slot into log lines about a halt in execution. slot_handled
 * measures the time since the last commit and the last line of each kind, and reason words the
 * INFO line. The pair stored by round_signed_before lasts until a slot commits an anchor.
 */
#include "node/progress_report.h"

#include <fmt/format.h>

namespace vorn::node {

namespace {

// Part seconds are cut off, so 5.9 s prints as 5.
long long whole_seconds(ProgressReport::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The first condition that holds gives the text, so the order of the checks is their priority.
std::string reason(const ProgressView& v, const std::optional<std::pair<uint64_t, uint64_t>>& signed_before,
                   ProgressReport::Clock::duration idle) {
    if (!v.caught_up)
        return fmt::format(
            "[Catch-up] Not executing yet: catching up on the rounds the peers keep (rounds {} to {} held, "
            "round {} the newest with a majority of vertices)",
            v.lowest_round, v.highest_round, v.quorum_round);
    // With quorum_round 7, two vertices in round 8 and a parent quorum of 3, the text says 2 of
    // the 3 needed are held for round 8.
    if (v.next_round_vertices < v.parent_quorum)
        return fmt::format(
            "[Slot Scheduler] Not executing: DAG round {} holds the vertices of {} validators and {} of the "
            "{} are needed to go on; waiting for a majority of the validators to run",
            v.quorum_round + 1, v.next_round_vertices, v.parent_quorum, v.validators);
    if (v.waiting_for_history)
        return fmt::format(
            "[Slot Scheduler] Not executing: the anchor of round {} waits for vertices of its history that "
            "are still arriving",
            *v.waiting_for_history);
    if (signed_before)
        return fmt::format(
            "[Slot Scheduler] Not executing: this validator signed a vertex for round {} before its start "
            "and builds its next one once the DAG's rounds pass it (round {} offered)",
            signed_before->second, signed_before->first);
    return fmt::format(
        "[Slot Scheduler] Not executing: no anchor committed for {} s (DAG rounds {} to {} held, round {} "
        "the newest with a majority of vertices)",
        whole_seconds(idle), v.lowest_round, v.highest_round, v.quorum_round);
}

}  // namespace

void ProgressReport::round_signed_before(uint64_t offered, uint64_t signed_round) {
    signed_before_ = std::pair{offered, signed_round};
}

std::vector<ProgressLine> ProgressReport::slot_handled(const ProgressView& view, Clock::time_point now) {
    std::vector<ProgressLine> lines;
    // A commit restarts both waits and drops the stored refusal, so a later halt is not explained
    // by an old one.
    if (view.committed_anchors != 0) {
        last_commit_ = now;
        last_info_ = now;
        last_warn_.reset();
        signed_before_.reset();
        return lines;
    }
    const Clock::duration idle = now - last_commit_;
    // After a commit at 0 s, a slot handled at 5.2 s draws a line; the next needs a slot at 10.2 s
    // or later.
    if (idle >= kProgressReportEvery && now - last_info_ >= kProgressReportEvery) {
        lines.push_back({log::Level::Info, reason(view, signed_before_, idle)});
        last_info_ = now;
    }
    // Independent of the INFO check, so one slot can draw both lines.
    if (view.pending_transactions != 0 && idle >= kStalledWarnAfter &&
        (!last_warn_ || now - *last_warn_ >= kStalledWarnAfter)) {
        lines.push_back(
            {log::Level::Warn,
             fmt::format("[Slot Scheduler] {} accepted transactions cannot execute: no anchor has "
                         "been committed for {} s",
                         view.pending_transactions, whole_seconds(idle))});
        last_warn_ = now;
    }
    return lines;
}

}  // namespace vorn::node
