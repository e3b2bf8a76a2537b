#pragma once
// Catch-up after a start: a validator that was down takes from its peers what the network committed
// meanwhile, executes it, and only then takes part again.
//
// Its DAG starts with the rounds it kept on its own disk (dag_persistence.h); every peer that sees it
// connect sends the vertices of the rounds it keeps, oldest first (kept_rounds.h), beside its
// ordinary gossip. The ledger names the last anchor it
// executed (consensus/commit_progress.h). Until the node has caught up it builds no vertex and no
// block and casts no vote (so it signs nothing that depends on the lists it still lacks), and sends
// no vertex on. It takes peers' blocks as usual (they move its tip and clock, never its ledger) and
// records the lists it commits for them (chain.h), so that its tip's chain is known once it leads.
// Its slot scheduler goes through these phases, one step per handled slot:
//
//   waiting     The commit rule does not run. As soon as the DAG holds the vertex of the last executed
//               anchor, everything that anchor reaches counts as committed and the rule takes up the
//               sequence after it (consensus::dag_resume_after_anchor). Otherwise, once vertices have
//               been arriving for `kCatchUpSettleSlots` handled slots, the oldest round held (F) tells:
//               F right after the anchor round: nothing to mark, the rule starts above it; F further
//               up: the rounds in between were committed while the node was down and no peer keeps
//               them any more: ERROR "[Catch-up] The ledger misses the rounds from {} to {}: ...", and
//               the rule starts at F; F at or below the anchor round without its vertex (the peers no
//               longer hold that vertex): the vertices held up to the anchor round count as executed
//               (WARN), once the rounds received reach past it. A ledger that never executed an anchor
//               counts as one whose anchor round is 0, and F = 1 needs no settling: nothing older
//               exists. A node that receives no vertex of its peers for `kCatchUpEmptyWaitSlots`
//               handled slots (`kCatchUpSettleSlots` for a ledger that never executed an anchor)
//               goes on from the rounds restored from its disk (the whole network restarted, or its
//               peers are not up yet), or, with none, has nothing to catch up. In either phase, a gap
//               above the point the rule takes up from that the streams have stopped filling (the
//               restored rounds end where the node stopped, the peers' begin above them) is history
//               no peer keeps: ERROR "[Catch-up] The ledger misses the rounds from {} to {}: ...",
//               and the rule starts above it.
//   replaying   The commit rule runs, and the node executes what it commits through the ordinary slot
//               execution, once the rounds from the starting point up to the newest round with a parent
//               quorum are all there (the peers' streams have met their gossip); a stream that makes
//               no progress for `kCatchUpStallSlots` handled slots is not waited for any longer.
//   caught up   After a slot whose commit rule ran, with vertices arriving for at least the settle
//               time (or the history taken from round 1 on), and with no anchor left waiting for
//               history: INFO "[Catch-up] Caught up ...".
//               From the next slot on the node builds, produces, votes and relays as usual.
//
// A node without peers has nothing to receive and is caught up from the start.
//
// Threads: `caught_up` may be read from any task; everything else belongs to the slot scheduler's
// task, which calls `before_commit` and `after_commit` in turn, with the DAG's write (before) or
// read (after) lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "consensus/commit_progress.h"
#include "consensus/distributed_dag.h"

namespace vorn::node {

// Handled slots for which vertices must have been arriving before the node judges what its peers
// keep, or declares itself caught up: enough for every peer's stream to have begun and for gossip of
// the newest rounds to have arrived.
inline constexpr uint64_t kCatchUpSettleSlots = 4;
// Handled slots without a vertex at all after which a node with an executed anchor goes on without
// catching up; a node that has never executed one waits only the settle time.
inline constexpr uint64_t kCatchUpEmptyWaitSlots = 10;
// Handled slots in which the received history does not grow before a gap in it is no longer waited
// for.
inline constexpr uint64_t kCatchUpStallSlots = 10;
// Vertices more than this many rounds below the newest round held are not sent on: they are history
// (another node's catch-up stream, a stale copy) that peers already hold or can no longer use.
inline constexpr uint64_t kRelayWindowRounds = 64;

class CatchUp {
  public:
    // `needed` false: caught up from the start.
    explicit CatchUp(bool needed);
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    bool caught_up() const { return caught_up_.load(std::memory_order_acquire); }

    // The anchor the ledger executed last (none: none yet); set once, before the first step.
    void set_resume_point(std::optional<consensus::CommitProgress> resume);
    bool resume_point_set() const { return resume_set_; }
    // The vertices put back into the DAG from the node's own disk before the first step: they are
    // not the peers', and a node whose peers send nothing goes on from them after a bounded wait.
    void set_restored(size_t vertices);

    // One handled slot's step before its commit step, with the DAG's write lock held: true when the
    // commit rule runs in this slot. May resume the DAG's commit rule (see above).
    bool before_commit(consensus::DistributedDag& dag);
    // After the slot's execution: the anchors executed in this slot, whether the commit rule ran.
    // Marks the node caught up when the conditions above hold.
    void after_commit(const consensus::DistributedDag& dag,
                      const std::vector<consensus::CommittedAnchor>& executed, bool commit_ran,
                      uint64_t slot);

  private:
    enum class Phase { Waiting, Replaying };

    bool try_resume(consensus::DistributedDag& dag);
    // A gap in the history that has stopped filling: named at ERROR and left behind.
    bool skip_missing_rounds(consensus::DistributedDag& dag);
    void finish(uint64_t slot);

    std::atomic<bool> caught_up_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    Phase phase_ = Phase::Waiting;
    bool resume_set_ = false;
    std::optional<consensus::CommitProgress> resume_;
    uint64_t handled_ = 0;                          // handled slots since the start
    std::optional<uint64_t> first_vertex_;          // `handled_` when the DAG first held a vertex
    std::pair<uint64_t, uint64_t> received_{0, 0};  // oldest round held, top of the run above it
    uint64_t last_growth_ = 0;                      // `handled_` when `received_` last changed
    uint64_t base_ = 0;                             // the round the commit rule took up from
    bool settled_ = false;
    size_t restored_ = 0;  // vertices restored from disk
    bool alone_ = false;   // no peer sent a vertex within the wait: going on from the restored ones
    bool stalled_ = false;
    size_t lists_ = 0;  // anchors executed while catching up
    uint64_t first_anchor_ = 0, last_anchor_ = 0;
};

}  // namespace vorn::node
