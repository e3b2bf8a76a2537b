#pragma once
// What keeps the node from executing, said in the log: a node whose commit rule has committed no
// anchor for `kProgressReportEvery` says why at INFO, again every `kProgressReportEvery` while that
// lasts (still catching up; the round it would build on was signed before the start; too few
// validators running to fill the next round; an anchor waiting for its history; otherwise the DAG's
// figures); one that has accepted transactions and committed nothing for `kStalledWarnAfter` says so
// at WARN, again every `kStalledWarnAfter` while that lasts. A running network commits an anchor every two
// rounds (empty ones too), so neither line appears while it executes.
//
// No locking inside: the node keeps it behind a short mutex; the slot scheduler's task feeds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace vorn::node {

inline constexpr std::chrono::seconds kProgressReportEvery{5};
inline constexpr std::chrono::seconds kStalledWarnAfter{60};

// The figures of one handled slot, taken after its commit step.
struct ProgressView {
    bool caught_up = true;
    size_t committed_anchors = 0;  // anchors the slot committed
    uint64_t lowest_round = 0;
    uint64_t highest_round = 0;
    uint64_t quorum_round = 0;       // the newest round holding a majority of vertices
    size_t next_round_vertices = 0;  // vertices held for quorum_round + 1
    uint64_t parent_quorum = 1;
    uint64_t validators = 1;
    std::optional<uint64_t> waiting_for_history;
    size_t pending_transactions = 0;  // accepted here, not executed yet
};

struct ProgressLine {
    log::Level level = log::Level::Info;
    std::string text;
};

class ProgressReport {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressReport(Clock::time_point start) : last_commit_(start), last_info_(start) {}

    // The own vertex step found its next round at or below the round the signing record holds.
    void round_signed_before(uint64_t offered, uint64_t signed_round);
    // Whether a slot without a commit may draw a line at `now` (anchors have been missing for
    // `kProgressReportEvery`): until then its figures need not be gathered.
    bool may_report(Clock::time_point now) const { return now - last_commit_ >= kProgressReportEvery; }
    // One handled slot; the lines to log now, if any.
    std::vector<ProgressLine> slot_handled(const ProgressView& view, Clock::time_point now);

  private:
    Clock::time_point last_commit_;
    Clock::time_point last_info_;
    std::optional<Clock::time_point> last_warn_;
    // The newest refusal of the own vertex step by the signing record since the last commit.
    std::optional<std::pair<uint64_t, uint64_t>> signed_before_;
};

}  // namespace vorn::node
