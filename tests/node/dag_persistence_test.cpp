// What a node keeps across a stop besides its ledger, and what it says while it cannot execute:
//   - the file of accepted, unexecuted transactions written at a stop reads back exactly, and any
//     damage to it is refused with its reason;
//   - a node's own vertices go to its vertex store before they leave it, and the DAG restored from
//     the store at the next start holds them, so the next round offered lies above them; the commit
//     rule of a node without peers takes up the sequence after the anchor its ledger executed;
//   - the progress report stays silent while anchors commit and says why, every few seconds, when
//     they do not, with a WARN once accepted transactions have waited a minute.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "consensus/commit_progress.h"
#include "consensus/dag_test_network.h"
#include "consensus/mempool.h"
#include "consensus/vertex_store.h"
#include "node/dag_persistence.h"
#include "node/progress_report.h"
#include "node/slot_steps.h"
#include "node/slot_test_util.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;
using consensus::test::keypair;
using namespace std::chrono_literals;

core::Transaction transfer(const core::Ed25519Keypair& from, uint8_t to, uint64_t nonce) {
    core::Pubkey dest{};
    dest.fill(to);
    return consensus::test::transfer_tx(from, dest, 1, nonce);
}

TEST(PendingTransactionsFile, ReadsBackWhatWasWrittenAndRefusesDamage) {
    const std::vector<core::Transaction> txs = {transfer(keypair(1), 0xA1, 0), transfer(keypair(2), 0xA2, 7)};
    const core::Bytes bytes = encode_pending_transactions(txs);
    auto back = decode_pending_transactions(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, txs);
    auto none = decode_pending_transactions(encode_pending_transactions({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    struct Case {
        const char* name;
        core::Bytes bytes;
        const char* error;
    };
    core::Bytes flipped = bytes;
    flipped[20] ^= 0x01;
    core::Bytes magic = bytes;
    magic[0] = 'X';
    const core::Bytes cut(bytes.begin(), bytes.end() - 1);
    for (const Case& c :
         {Case{"bit flip", flipped, "checksum mismatch"}, Case{"magic", magic, "unknown format"},
          Case{"cut", cut, "checksum mismatch"}, Case{"empty", {}, "unknown format"}}) {
        SCOPED_TRACE(c.name);
        auto r = decode_pending_transactions(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

class DagAcrossAStop : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ensure_zk_global_keys();
        dir_ = fs::temp_directory_path() / ("vorn-dag-persistence-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A single validator over a funded memory ledger, with the store of `dir_` (its vertices put in
    // `loaded`).
    NodeContext node(std::vector<core::DagVertex>& loaded) {
        auto store = consensus::VertexStore::open(dir_ / "vorn-dag", loaded);
        EXPECT_TRUE(store) << store.error().message;
        consensus::test::Chain chain;
        chain.add_validator(me_.public_key);
        chain.put(funded_.public_key, consensus::test::account(1'000'000));
        chain.balance_supply();
        auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
        NodeContextParts parts{std::move(chain.store), p2p.state, 1};
        parts.vertex_store = std::move(*store);
        return make_node_context(std::move(parts));
    }

    fs::path dir_;
    core::Ed25519Keypair me_ = keypair(9);
    core::Ed25519Keypair funded_ = keypair(10);
    Runtime rt_{2};
};

TEST_F(DagAcrossAStop, OwnVerticesAreOnDiskAndTheRestoredRuleGoesOnAfterTheExecutedAnchor) {
    std::vector<core::DagVertex> loaded;
    std::vector<consensus::CommittedAnchor> first_run;
    {
        NodeContext ctx = node(loaded);
        ASSERT_TRUE(loaded.empty());
        for (uint64_t slot = 1; slot <= 7; ++slot) {
            {
                auto pool = ctx->mempool->try_write();
                ASSERT_TRUE(consensus::dag_mempool_add(**pool, transfer(funded_, 0xB0, slot - 1)));
            }
            rt_.block_on(own_vertex_step(ctx, me_, slot));
            for (auto& a : rt_.block_on(dag_commit_step(ctx, slot))) first_run.push_back(std::move(a));
        }
        // Every vertex the node signed is on disk, and the signing record took its round after that.
        EXPECT_EQ(rt_.block_on(ctx->signing_record->marks()).vertex_round, 7u);
    }
    ASSERT_EQ(loaded.size(), 0u);
    ASSERT_GE(first_run.size(), 2u);

    // The ledger executed up to the anchor before the last one: the restored rule commits exactly
    // the last one again, none of the earlier ones.
    const consensus::CommittedAnchor& executed = first_run[first_run.size() - 2];
    NodeContext ctx = node(loaded);
    ASSERT_EQ(loaded.size(), 7u);
    for (uint64_t r = 1; r <= 7; ++r) EXPECT_EQ(loaded[r - 1].round, r);
    {
        auto ledger = ctx->ledger->try_write();
        consensus::write_commit_progress(**ledger, {executed.round, executed.id});
    }
    rt_.block_on(restore_dag(ctx, loaded, me_.public_key, 8, /*resume=*/true));
    std::vector<consensus::CommittedAnchor> again;
    for (uint64_t slot = 9; slot <= 11; ++slot)
        for (auto& a : rt_.block_on(dag_commit_step(ctx, slot)))
            if (!a.transactions.empty() || a.round <= 7) again.push_back(std::move(a));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().round, first_run.back().round);
    EXPECT_EQ(again.front().transactions, first_run.back().transactions);
    for (const auto& a : again) EXPECT_GT(a.round, executed.round);
}

TEST(ProgressReport, SaysWhyNothingExecutesEveryFewSecondsAndWarnsAfterAMinute) {
    using Clock = ProgressReport::Clock;
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        ProgressView view;
        const char* line;
    };
    ProgressView catching_up{.caught_up = false, .lowest_round = 3, .highest_round = 40, .quorum_round = 39};
    ProgressView alone{.quorum_round = 517, .next_round_vertices = 1, .parent_quorum = 2, .validators = 3};
    ProgressView history{.quorum_round = 20,
                         .next_round_vertices = 2,
                         .parent_quorum = 2,
                         .validators = 3,
                         .waiting_for_history = 18};
    ProgressView other{.highest_round = 21, .quorum_round = 20, .next_round_vertices = 2, .parent_quorum = 2};
    for (const Case& c : {
             Case{"catching up", catching_up,
                  "[Catch-up] Not executing yet: catching up on the rounds the peers keep "
                  "(rounds 3 to 40 held, round 39 the newest with a majority of vertices)"},
             Case{"no majority", alone,
                  "[Slot Scheduler] Not executing: DAG round 518 holds the vertices of 1 validators and 2 of "
                  "the 3 "
                  "are needed to go on; waiting for a majority of the validators to run"},
             Case{"history", history,
                  "[Slot Scheduler] Not executing: the anchor of round 18 waits for vertices"},
             Case{"other", other, "[Slot Scheduler] Not executing: no anchor committed for 5 s"},
         }) {
        SCOPED_TRACE(c.name);
        ProgressReport report(t0);
        EXPECT_TRUE(report.slot_handled(c.view, t0 + 4s).empty());
        const auto lines = report.slot_handled(c.view, t0 + 5s);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_NE(lines[0].text.find(c.line), std::string::npos) << lines[0].text;
        EXPECT_TRUE(report.slot_handled(c.view, t0 + 9s).empty());  // not again within 5 s
        EXPECT_EQ(report.slot_handled(c.view, t0 + 10s).size(), 1u);
    }

    // A committed anchor ends the stretch; accepted transactions that wait a minute draw a WARN, once
    // a minute.
    ProgressReport report(t0);
    ProgressView committing = other;
    committing.committed_anchors = 1;
    EXPECT_TRUE(report.slot_handled(committing, t0 + 30s).empty());
    ProgressView waiting = alone;
    waiting.pending_transactions = 12;
    std::vector<std::string> warns;
    for (auto t = t0 + 31s; t <= t0 + 30s + 150s; t += 1s)
        for (const auto& line : report.slot_handled(waiting, t))
            if (line.level == log::Level::Warn) warns.push_back(line.text);
    const std::string prefix =
        "[Slot Scheduler] 12 accepted transactions cannot execute: no anchor has been "
        "committed for ";
    EXPECT_EQ(warns, (std::vector{prefix + "60 s", prefix + "120 s"}));
}

}  // namespace
}  // namespace vorn::node
