// Catch-up after a restart, as the slot scheduler drives it: a validator that went down while the
// others went on starts again with an empty DAG; its peer's catch-up stream (the rounds it keeps,
// oldest first, a few vertices per slot) and the peer's gossip of the newest rounds arrive together.
// The node runs its commit rule only once the stream has met the gossip, executes exactly the anchors
// the others committed after its last executed one, and only then counts as caught up. A node down
// longer than its peers keep rounds says which rounds its ledger misses; one whose peers hold nothing
// waits a bounded number of slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "consensus/dag_test_network.h"
#include "core/log.h"
#include "node/catch_up.h"

namespace vorn::node {
namespace {

using consensus::CommitProgress;
using consensus::CommittedAnchor;
using consensus::DistributedDag;

// The restarted validator: its DAG, its catch-up and what it executed, one handled slot at a time.
struct Restarted {
    Restarted(std::optional<CommitProgress> resume, consensus::DagLimits limits = {})
        : dag(consensus::distributed_dag_new(3, limits)), catch_up(true) {
        catch_up.set_resume_point(resume);
    }

    // One handled slot after `arrivals` reached the node: true when its commit rule ran.
    bool slot(const std::vector<core::DagVertex>& arrivals, const std::vector<core::Pubkey>& validators) {
        for (const auto& v : arrivals)
            if (v.round >= dag.lowest_kept_round()) consensus::test::dag_test_put(dag, v);
        ++handled;
        const bool commit = catch_up.before_commit(dag);
        std::vector<CommittedAnchor> committed;
        if (commit) committed = consensus::bullshark_commit_through(dag, handled, validators);
        executed.insert(executed.end(), committed.begin(), committed.end());
        catch_up.after_commit(dag, committed, commit, handled);
        return commit;
    }

    DistributedDag dag;
    CatchUp catch_up;
    uint64_t handled = 0;
    std::vector<CommittedAnchor> executed;
};

// The peer's kept vertices split into its gossip of the newest `gossip_rounds` rounds (arriving at
// once) and the stream of all of them, oldest first.
struct PeerView {
    std::vector<core::DagVertex> gossip;
    std::vector<core::DagVertex> stream;
};

PeerView peer_view(const DistributedDag& peer, uint64_t gossip_rounds) {
    PeerView view;
    view.stream = consensus::test::dag_test_kept_vertices(peer);
    for (const auto& v : view.stream)
        if (v.round + gossip_rounds > peer.highest_round()) view.gossip.push_back(v);
    return view;
}

TEST(CatchUp, ExecutesWhatTheOthersCommittedAfterItsLastAnchorOnceTheStreamHasMetTheGossip) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const auto net =
            consensus::test::run_dag_test_network(seed, 80, {}, consensus::test::DagTestDowntime{0, 30});
        const auto& before = net.sequences[0];
        const auto& peer = net.sequences[1];
        ASSERT_GE(before.size(), 2u);
        const CommittedAnchor& last = before[before.size() - 2];  // its final one never reached the disk
        Restarted node(CommitProgress{last.round, last.id});
        const PeerView view = peer_view(net.dags[1], 3);

        // Gossip first, then the stream, ten vertices a slot.
        bool first = true;
        size_t next = 0;
        size_t slots_with_gap = 0;
        while (!node.catch_up.caught_up() && node.handled < 200) {
            std::vector<core::DagVertex> arrivals = first ? view.gossip : std::vector<core::DagVertex>{};
            first = false;
            for (size_t n = 0; n < 10 && next < view.stream.size(); ++n)
                arrivals.push_back(view.stream[next++]);
            const bool stream_done = next == view.stream.size();
            const bool commit = node.slot(arrivals, net.authors);
            // The rule does not run while the history between the anchor and the newest rounds has a gap.
            if (!stream_done && node.dag.first_missing_round(last.round).has_value()) {
                EXPECT_FALSE(commit) << "slot " << node.handled;
                ++slots_with_gap;
            }
        }
        ASSERT_TRUE(node.catch_up.caught_up());
        EXPECT_GT(slots_with_gap, 0u);
        // The stream had reached the gossip's rounds (what follows there, the node holds already).
        const uint64_t gossip_from = view.gossip.front().round;
        ASSERT_GT(next, 0u);
        EXPECT_GE(view.stream[next - 1].round + 1, gossip_from)
            << "caught up before the stream met the gossip";
        const std::vector<CommittedAnchor> expected(peer.begin() + static_cast<ptrdiff_t>(before.size()) - 1,
                                                    peer.end());
        EXPECT_EQ(node.executed, expected);
    }
}

// With or without the rounds it kept on its own disk: those end where it stopped, and the gap above
// them that no peer fills is what it misses.
TEST(CatchUp, ANodeDownLongerThanItsPeersKeepRoundsNamesTheRoundsItMisses) {
    const consensus::DagLimits short_history{.prune_depth = 10};
    const auto net =
        consensus::test::run_dag_test_network(3, 80, short_history, consensus::test::DagTestDowntime{0, 20});
    const auto& before = net.sequences[0];
    ASSERT_FALSE(before.empty());
    const CommittedAnchor& last = before.back();
    const uint64_t oldest = net.dags[1].lowest_round();
    ASSERT_GT(oldest, last.round + 1);
    for (const bool own_disk : {false, true}) {
        SCOPED_TRACE(own_disk);
        Restarted node(CommitProgress{last.round, last.id}, short_history);
        std::vector<core::DagVertex> arrivals;
        if (own_disk) arrivals = consensus::test::dag_test_kept_vertices(net.dags[0]);
        const PeerView view = peer_view(net.dags[1], 0);
        arrivals.insert(arrivals.end(), view.stream.begin(), view.stream.end());
        log::Capture capture;
        node.slot(arrivals, net.authors);
        for (int i = 0; i < 40 && !node.catch_up.caught_up(); ++i) node.slot({}, net.authors);
        ASSERT_TRUE(node.catch_up.caught_up());
        EXPECT_TRUE(capture.contains(log::Level::Error,
                                     fmt::format("[Catch-up] The ledger misses the rounds from {} to {}:",
                                                 last.round + 1, oldest - 1)));
        // What it can still execute: the anchors the peer committed from the oldest round it keeps on.
        ASSERT_FALSE(node.executed.empty());
        EXPECT_GE(node.executed.front().round, oldest);
        const auto& peer = net.sequences[1];
        const auto from_here = std::find_if(peer.begin(), peer.end(), [&](const CommittedAnchor& a) {
            return a.round == node.executed.back().round;
        });
        ASSERT_NE(from_here, peer.end());
        EXPECT_EQ(node.executed.back(), *from_here);
    }
}

// A whole network stopped: a validator whose ledger executed up to some anchor finds the rounds it kept
// on its own disk and no peer that sends any; it executes exactly the anchors after its own that those
// rounds commit, as the others committed them.
TEST(CatchUp, ANodeAloneGoesOnFromTheRoundsItKeptOnDisk) {
    const auto net = consensus::test::run_dag_test_network(5, 80);
    const auto& seq = net.sequences[0];
    ASSERT_GE(seq.size(), 6u);
    const CommittedAnchor& executed = seq[seq.size() - 4];
    Restarted node(CommitProgress{executed.round, executed.id});
    node.slot(consensus::test::dag_test_kept_vertices(net.dags[0]), net.authors);
    for (int i = 0; i < 40 && !node.catch_up.caught_up(); ++i) node.slot({}, net.authors);
    ASSERT_TRUE(node.catch_up.caught_up());
    const std::vector<CommittedAnchor> expected(seq.end() - 3, seq.end());
    EXPECT_EQ(node.executed, expected);
}

// A restarted node whose ledger names an anchor (or none) and whose peers hold no rounds, or that has
// no peers at all.
TEST(CatchUp, WithNothingToReceiveItTakesPartAfterABoundedWait) {
    struct Case {
        std::optional<CommitProgress> resume;
        uint64_t slots;
    };
    for (const Case& c :
         {Case{CommitProgress{40, {}}, kCatchUpEmptyWaitSlots}, Case{std::nullopt, kCatchUpSettleSlots}}) {
        Restarted node(c.resume);
        for (uint64_t s = 1; s < c.slots; ++s) {
            EXPECT_FALSE(node.slot({}, {}));
            EXPECT_FALSE(node.catch_up.caught_up());
        }
        EXPECT_TRUE(node.slot({}, {}));
        EXPECT_TRUE(node.catch_up.caught_up());
    }
    EXPECT_TRUE(CatchUp(false).caught_up());
}

}  // namespace
}  // namespace vorn::node
