// The steps of a handled slot on a one-validator node: the own vertex built from the drained
// mempool, the commit rule's worked example, a commit list run in its commit order, and a transfer
// followed from the mempool through execution into the ledger and the node's block.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/peer_queue.h"
#include "consensus/commit_progress.h"
#include "consensus/distributed_dag.h"
#include "consensus/mempool.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/ledger/write_fault.h"
#include "core/log.h"
#include "node/scheduler.h"
#include "node/slot_execution.h"
#include "node/slot_steps.h"
#include "node/slot_test_util.h"
#include "node/snapshot.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

using consensus::test::transfer_tx;
using namespace test;

// A transaction told apart by its nonce, naming the given keys in one instruction's accounts.
core::Transaction tagged(uint64_t tag, std::vector<core::Pubkey> keys = {}) {
    core::Transaction tx;
    tx.nonce = tag;
    tx.signatures = {core::Signature(64, static_cast<uint8_t>(tag))};
    tx.account_keys = std::move(keys);
    core::CompiledInstruction ix;
    for (size_t i = 0; i < tx.account_keys.size(); ++i) ix.accounts.push_back(static_cast<uint8_t>(i));
    tx.instructions.push_back(ix);
    return tx;
}

core::Pubkey key(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

class SlotSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        Chain chain;
        chain.add_validator(me_.public_key);
        chain.put(funded_.public_key, consensus::test::account(1'000'000));
        ctx_ = node_over(chain);
    }

    void add_pending(core::Transaction tx) {
        auto pool = ctx_->mempool->try_write();
        ASSERT_TRUE(consensus::dag_mempool_add(**pool, std::move(tx)));
    }

    core::DagVertex own_vertex(uint64_t round) {
        auto dag = ctx_->dag->try_read();
        const auto* vertices = (*dag)->round(round);
        if (vertices == nullptr || !vertices->contains(me_.public_key)) {
            ADD_FAILURE() << "no own vertex in round " << round;
            return {};
        }
        return consensus::clone_dag_vertex(vertices->at(me_.public_key));
    }

    core::Ed25519Keypair me_ = keypair(9);
    core::Ed25519Keypair funded_ = keypair(10);
    NodeContext ctx_;
    Runtime rt_{2};
};

TEST_F(SlotSteps, OwnVertexTakesTheLayeredBatchAndSignsItsId) {
    const auto a = keypair(30), b = keypair(31);
    const auto first_a = transfer_tx(a, key(0xA0), 1, 0);
    const auto second_a = transfer_tx(a, key(0xA0), 1, 1);
    const auto only_b = transfer_tx(b, key(0xB0), 1, 0);
    add_pending(first_a);
    add_pending(second_a);
    add_pending(only_b);

    rt_.block_on(own_vertex_step(ctx_, me_, 1));
    rt_.block_on(own_vertex_step(ctx_, me_, 2));

    const auto v1 = own_vertex(1);
    EXPECT_EQ(v1.transactions, (std::vector{first_a, only_b, second_a}));
    EXPECT_TRUE(v1.parents.empty());
    const auto v2 = own_vertex(2);
    EXPECT_TRUE(v2.transactions.empty());
    EXPECT_EQ(v2.parents, std::vector<core::Hash>{v1.id});
    for (const auto* v : {&v1, &v2}) {
        EXPECT_EQ(v->id, consensus::dag_vertex_id(v->round, me_.public_key, v->parents, v->transactions));
        EXPECT_TRUE(core::ed25519_check(me_.public_key, v->signature, v->id));
    }
    EXPECT_EQ(consensus::dag_mempool_len(**ctx_->mempool->try_read()), 0u);
}

TEST_F(SlotSteps, SingleNodeCommitsTwoRoundsAtEveryOddSlotFromThree) {
    const std::vector<std::vector<uint64_t>> expected = {{}, {}, {1, 2}, {}, {3, 4}};
    log::Capture capture;
    for (uint64_t slot = 1; slot <= 5; ++slot) {
        SCOPED_TRACE(slot);
        add_pending(tagged(slot));
        rt_.block_on(own_vertex_step(ctx_, me_, slot));
        const auto committed = rt_.block_on(dag_commit_step(ctx_, slot));
        std::vector<uint64_t> tags;
        for (const auto& anchor : committed) {
            EXPECT_EQ(anchor.slot(), slot);
            for (const auto& tx : anchor.transactions) tags.push_back(tx.nonce);
        }
        EXPECT_EQ(tags, expected[slot - 1]);
    }
    EXPECT_TRUE(capture.contains(
        log::Level::Info,
        "[Slot Scheduler] Bullshark Consensus agreed on 2 transactions for round 3. Executing..."));
    EXPECT_TRUE(capture.contains(
        log::Level::Info,
        "[Slot Scheduler] Bullshark Consensus agreed on 2 transactions for round 5. Executing..."));
    EXPECT_FALSE(capture.contains("for round 4"));
}

// The commit list runs in its commit order, one transaction after another: the third transfer
// spends what the second brought, although it shares no account with the first (so no grouping by
// accounts may run it ahead of the second).
TEST_F(SlotSteps, TheCommitListRunsInItsCommitOrder) {
    const auto a = keypair(30), x = keypair(31), c = keypair(32);
    const auto d = key(0xD0);
    Chain chain;
    chain.add_validator(me_.public_key);
    chain.put(vm::FEE_STATE_ACCOUNT_ID,
              consensus::test::account(0, core::Pubkey{}, state::encode_fee_state({0, 0})));
    chain.put(a.public_key, consensus::test::account(1000));
    chain.put(x.public_key, consensus::test::account(90));
    chain.put(c.public_key, consensus::test::account(1));
    ctx_ = node_over(chain);
    const std::vector<core::Transaction> list = {
        transfer_tx(a, x.public_key, 10, 0), transfer_tx(x, c.public_key, 100, 0), transfer_tx(c, d, 100, 0)};
    rt_.block_on(execute_and_commit_slot(ctx_, list, 3, "unused"));

    auto ledger = ctx_->ledger->try_read();
    const auto lamports = [&](const core::Pubkey& k) {
        const auto acc = (*ledger)->vorndb_get_account(k);
        return acc ? acc->lamports : 0;
    };
    EXPECT_EQ(lamports(a.public_key), 990u);
    EXPECT_EQ(lamports(x.public_key), 0u);
    EXPECT_EQ(lamports(c.public_key), 1u);
    EXPECT_EQ(lamports(d), 100u);
}

TEST_F(SlotSteps, ATransferGoesFromTheMempoolIntoTheLedgerAndTheBlock) {
    ensure_zk_global_keys();
    const auto recipient = key(0x55);
    const auto tx = transfer_tx(funded_, recipient, 1234, 0);
    add_pending(tx);
    const std::string unused_data_dir =
        (std::filesystem::temp_directory_path() / "vorn-slot-steps-unused").string();
    for (uint64_t slot = 1; slot <= 3; ++slot) rt_.block_on(handle_slot(ctx_, me_, slot, unused_data_dir));

    {
        auto ledger = ctx_->ledger->try_read();
        const auto received = (*ledger)->vorndb_get_account(recipient);
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->lamports, 1234u);
        const auto sender = (*ledger)->vorndb_get_account(funded_.public_key);
        ASSERT_TRUE(sender.has_value());
        EXPECT_EQ(sender->nonce, 1u);
    }
    EXPECT_EQ(**ctx_->executed_slot->try_read(), 3u);
    const core::Block tip = tip_of(ctx_);
    EXPECT_EQ(tip.slot, 3u);
    EXPECT_EQ(tip.transactions, std::vector{tx});
    EXPECT_FALSE(std::filesystem::exists(unused_data_dir));
}

// Every account of the node's ledger in its binary encoding.
std::map<core::Pubkey, core::Bytes> encoded_ledger(const NodeContext& ctx) {
    std::map<core::Pubkey, core::Bytes> out;
    auto ledger = ctx->ledger->try_read();
    (*ledger)->vorndb_accounts([&](const core::Pubkey& k, const core::Account& a) {
        core::Writer w;
        core::encode(w, a);
        out[k] = w.take();
    });
    return out;
}

// Committed lists that carry transactions once per validator's vertex, in the same list and across
// lists of one slot and of the next: each transaction runs once, its copies leave neither a line at
// ERROR nor a fee, and the ledger is byte for byte that of the lists without their copies, which the
// anchors are left holding (what the chain record holds and the blocks carry).
TEST_F(SlotSteps, EachTransactionOfTheCommittedListsRunsOnce) {
    const auto s1 = keypair(60), s2 = keypair(61), s3 = keypair(62);
    auto fresh_node = [&] {
        Chain chain;
        chain.add_validator(me_.public_key);
        chain.put(vm::FEE_STATE_ACCOUNT_ID,
                  consensus::test::account(0, core::Pubkey{}, state::encode_fee_state({1, 0})));
        chain.put(
            vm::BURNED_SUPPLY_ACCOUNT_ID,
            consensus::test::account(0, vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({0, 0, 0})));
        for (const auto* s : {&s1, &s2, &s3}) chain.put(s->public_key, consensus::test::account(10'000'000));
        return node_over(chain);
    };
    const auto a = transfer_tx(s1, key(0xA1), 10, 0), b = transfer_tx(s2, key(0xA2), 20, 0),
               c = transfer_tx(s3, key(0xA3), 30, 0), d = transfer_tx(s1, key(0xA4), 40, 1),
               e = transfer_tx(s2, key(0xA5), 50, 1);
    using Lists = std::vector<std::vector<core::Transaction>>;
    // Handled slots 5 (anchors of slots 3 and 5) and 7 (the anchor of slot 7).
    auto run = [&](const NodeContext& ctx, const Lists& lists) {
        std::vector<consensus::CommittedAnchor> first{{2, lists[0]}, {4, lists[1]}};
        std::vector<consensus::CommittedAnchor> second{{6, lists[2]}};
        rt_.block_on(execute_and_commit_slot(ctx, first, 5, "unused"));
        rt_.block_on(execute_and_commit_slot(ctx, second, 7, "unused"));
        return Lists{first[0].transactions, first[1].transactions, second[0].transactions};
    };
    const Lists with_copies = {{a, b, a, c, b, a}, {b, d, a, c, d}, {e, d, c, e, a}};
    const Lists without = {{a, b, c}, {d}, {e}};

    const NodeContext copies = fresh_node(), once = fresh_node();
    std::vector<log::Record> lines;
    Lists left;
    {
        log::Capture cap;
        left = run(copies, with_copies);
        lines = cap.records();
    }
    EXPECT_EQ(left, without);
    EXPECT_EQ(run(once, without), without);
    EXPECT_EQ(encoded_ledger(copies), encoded_ledger(once));
    std::vector<std::string> debug;
    for (const auto& r : lines) {
        EXPECT_NE(r.level, log::Level::Error) << r.message;
        if (r.level == log::Level::Debug && r.message.find("copies") != std::string::npos)
            debug.push_back(r.message);
    }
    EXPECT_EQ(debug,
              (std::vector<std::string>{
                  "[Parallel SVM] 3 copies of transactions executed before left out of the list of slot 3",
                  "[Parallel SVM] 4 copies of transactions executed before left out of the list of slot 5",
                  "[Parallel SVM] 4 copies of transactions executed before left out of the list of slot 7"}));
}

// What a list leaves out depends on the ledger, not on what the node remembers: a node that has lost
// its record of executed transactions (a restart) leaves out the same transactions, a copy of one
// that executed and another transaction of a used nonce, and keeps the same ledger. Only the log
// differs: a transaction refused for its nonce is reported, and so is a copy the node cannot tell
// from one.
TEST_F(SlotSteps, AListLeavesOutTheSameWhetherOrNotTheNodeRemembersWhatExecuted) {
    const auto s1 = keypair(63), s2 = keypair(64), s3 = keypair(65);
    const auto a = transfer_tx(s1, key(0xB1), 10, 0), b = transfer_tx(s2, key(0xB2), 20, 0),
               c = transfer_tx(s3, key(0xB3), 30, 0);
    const auto refused = transfer_tx(s1, key(0xB4), 11, 0);  // another transaction of a used nonce
    struct Case {
        bool forgets;
        size_t nonce_errors;
    };
    std::optional<std::map<core::Pubkey, core::Bytes>> first_ledger;
    for (const Case& k : {Case{false, 1}, Case{true, 2}}) {
        Chain chain;
        chain.add_validator(me_.public_key);
        for (const auto* s : {&s1, &s2, &s3}) chain.put(s->public_key, consensus::test::account(10'000'000));
        const NodeContext ctx = node_over(chain);
        std::vector<consensus::CommittedAnchor> first{{0, {a, b}}}, second{{2, {b, refused, c}}};
        rt_.block_on(execute_and_commit_slot(ctx, first, 1, "unused"));
        if (k.forgets)
            ctx->executed_transactions->with(
                [](DigestFifoSet& s) { s = DigestFifoSet(kExecutedTransactionsKept); });
        log::Capture cap;
        rt_.block_on(execute_and_commit_slot(ctx, second, 3, "unused"));
        EXPECT_EQ(first[0].transactions, (std::vector{a, b})) << k.forgets;
        EXPECT_EQ(second[0].transactions, std::vector{c}) << k.forgets;
        size_t errors = 0;
        for (const auto& r : cap.records()) {
            if (r.level != log::Level::Error) continue;
            ++errors;
            EXPECT_NE(r.message.find("Transaction execution failed: Nonce mismatch for sender"),
                      std::string::npos)
                << r.message;
        }
        EXPECT_EQ(errors, k.nonce_errors) << k.forgets;
        EXPECT_TRUE(cap.contains(
            log::Level::Error, fmt::format("[Parallel SVM] Transaction execution failed: Nonce mismatch for "
                                           "sender {}: expected 1, got 0",
                                           core::key_prefix(s1.public_key))))
            << k.forgets;
        if (!first_ledger) first_ledger = encoded_ledger(ctx);
        EXPECT_EQ(encoded_ledger(ctx), *first_ledger) << k.forgets;
    }
}

// A transaction the node executed does not go into its own vertex again (a client that posts it again,
// a copy that waited in the mempool while another validator's copy ran).
TEST_F(SlotSteps, AnExecutedTransactionStaysOutOfTheOwnVertex) {
    const auto executed = transfer_tx(funded_, key(0x71), 5, 0),
               other = transfer_tx(funded_, key(0x72), 6, 1);
    rt_.block_on(execute_and_commit_slot(ctx_, std::vector{executed}, 1, "unused"));
    add_pending(executed);
    add_pending(other);
    rt_.block_on(own_vertex_step(ctx_, me_, 2));
    EXPECT_EQ(own_vertex(2).transactions, std::vector{other});
}

// A transaction of the node's own vertex that no list run here has run 8 slots later (its vertex was
// passed over) goes into the mempool again, and so into the next vertex; not one that ran (executed
// or refused), nor one whose sender has used its nonce meanwhile.
TEST_F(SlotSteps, AnAcceptedTransactionNoListRanIsQueuedAgainAfterEightSlots) {
    const auto passed_over = transfer_tx(funded_, key(0x81), 5, 0);
    const auto refused = transfer_tx(funded_, key(0x82), 5, 7);  // a nonce far ahead
    const auto used = keypair(11);
    const auto nonce_used = transfer_tx(used, key(0x83), 5, 0);
    Chain chain;
    chain.add_validator(me_.public_key);
    chain.put(funded_.public_key, consensus::test::account(1'000'000));
    chain.put(used.public_key, consensus::test::account(1'000'000));
    ctx_ = node_over(chain);
    for (const auto& tx : {passed_over, refused, nonce_used}) add_pending(tx);
    rt_.block_on(own_vertex_step(ctx_, me_, 1));
    EXPECT_EQ(own_vertex(1).transactions.size(), 3u);
    // The refused one runs in a list; the sender of the third uses its nonce in another transaction.
    rt_.block_on(execute_and_commit_slot(ctx_, std::vector{refused}, 3, "unused"));
    rt_.block_on(execute_and_commit_slot(ctx_, std::vector{transfer_tx(used, key(0x84), 6, 0)}, 5, "unused"));
    auto pending = [&] { return consensus::dag_mempool_len(**ctx_->mempool->try_read()); };
    for (uint64_t slot = 2; slot <= 8; ++slot) {
        rt_.block_on(requeue_unexecuted_step(ctx_, slot));
        EXPECT_EQ(pending(), 0u) << slot;
    }
    log::Capture cap;
    rt_.block_on(requeue_unexecuted_step(ctx_, 9));
    EXPECT_EQ(pending(), 1u);
    EXPECT_TRUE(
        cap.contains(log::Level::Info,
                     "[Slot Scheduler] 1 transactions not executed 8 slots after their vertex queued again"));
    rt_.block_on(own_vertex_step(ctx_, me_, 10));
    EXPECT_EQ(own_vertex(10).transactions, std::vector{passed_over});
    // Held again from its new vertex on; once a list runs it, it is done with.
    rt_.block_on(execute_and_commit_slot(ctx_, std::vector{passed_over}, 11, "unused"));
    rt_.block_on(requeue_unexecuted_step(ctx_, 18));
    EXPECT_EQ(pending(), 0u);
}

// Three validators and a DAG that reaches every node alike: each validator's vertex of rounds 1 to 7
// names every vertex of the round before, and its vertices of rounds 2 to 5 carry transfers of its
// own sender (nonces 0 to 3). Nodes that handle different slots, skipping some, must commit the same
// anchors, execute them in the same order and each as the commit of the same slot (whose leader takes
// the fees), and so reach the same ledger.
class MissedSlots : public ::testing::Test {
  protected:
    MissedSlots() {
        std::vector<core::Hash> previous;
        for (uint64_t round = 1; round <= 7; ++round) {
            std::vector<core::Hash> current;
            for (size_t i = 0; i < validators_.size(); ++i) {
                core::DagVertex v;
                v.round = round;
                v.author = validators_[i].public_key;
                v.parents = previous;
                if (round >= 2 && round <= 5)
                    v.transactions = {
                        transfer_tx(senders_[i], key(static_cast<uint8_t>(0x60 + i)), 10 + round, round - 2)};
                v.id = consensus::dag_vertex_id(v.round, v.author, v.parents, v.transactions);
                const auto sig = core::ed25519_sign(validators_[i], v.id);
                v.signature.assign(sig.begin(), sig.end());
                current.push_back(v.id);
                vertices_.push_back(std::move(v));
            }
            previous = std::move(current);
        }
    }

    NodeContext node() {
        Chain chain;
        for (const auto& v : validators_) chain.add_validator(v.public_key);
        for (const auto& s : senders_) chain.put(s.public_key, consensus::test::account(1'000'000));
        NodeContext ctx = node_over(chain, validators_.size());
        auto dag = ctx->dag->try_write();
        for (const auto& v : vertices_) {
            const auto inserted = consensus::dag_insert_vertex(
                **dag, v, [](const core::Pubkey&) { return true; }, v.round);
            EXPECT_TRUE(inserted && !*inserted);
        }
        return ctx;
    }

    // The commit step and execution of each handled slot; the committed anchors' (slot, nonces).
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> run(const NodeContext& ctx,
                                                                const std::vector<uint64_t>& slots) {
        std::vector<std::pair<uint64_t, std::vector<uint64_t>>> executed;
        for (uint64_t slot : slots) {
            auto committed = rt_.block_on(dag_commit_step(ctx, slot));
            for (const auto& anchor : committed) {
                std::vector<uint64_t> nonces;
                for (const auto& tx : anchor.transactions) nonces.push_back(tx.nonce);
                executed.emplace_back(anchor.slot(), nonces);
            }
            rt_.block_on(execute_and_commit_slot(ctx, committed, slot, "unused"));
            EXPECT_EQ(**ctx->executed_slot->try_read(), slot);
        }
        return executed;
    }

    static std::map<core::Pubkey, core::Account> ledger_of(const NodeContext& ctx) {
        std::map<core::Pubkey, core::Account> accounts;
        auto ledger = ctx->ledger->try_read();
        (*ledger)->vorndb_accounts([&](const core::Pubkey& k, const core::Account& a) { accounts[k] = a; });
        return accounts;
    }

    std::vector<core::Ed25519Keypair> validators_ = {keypair(40), keypair(41), keypair(42)};
    std::vector<core::Ed25519Keypair> senders_ = {keypair(50), keypair(51), keypair(52)};
    std::vector<core::DagVertex> vertices_;
    Runtime rt_{2};
};

TEST_F(MissedSlots, ANodeThatSkipsSlotsCommitsAndExecutesAsOneThatDoesNot) {
    const NodeContext steady = node();
    const auto reference = run(steady, {1, 2, 3, 4, 5, 6, 7, 8});
    // Anchors of rounds 2, 4 and 6, each run as the commit of the slot after it.
    ASSERT_EQ(reference.size(), 3u);
    EXPECT_EQ(reference[0].first, 3u);
    EXPECT_EQ(reference[1].first, 5u);
    EXPECT_EQ(reference[2].first, 7u);
    const auto reference_ledger = ledger_of(steady);
    for (size_t i = 0; i < senders_.size(); ++i)
        EXPECT_EQ(reference_ledger.at(senders_[i].public_key).nonce, 4u);

    const std::vector<std::vector<uint64_t>> schedules = {
        {1, 2, 3, 4, 7, 8}, {1, 3, 8}, {2, 6, 8}, {8}, {5, 8}};
    for (const auto& slots : schedules) {
        SCOPED_TRACE(::testing::PrintToString(slots));
        const NodeContext skipping = node();
        EXPECT_EQ(run(skipping, slots), reference);
        EXPECT_EQ(ledger_of(skipping), reference_ledger);
    }
}

// Among three validators, a node builds a vertex only on a majority of the round before, and while
// its own vertex is the newest it holds it sends that vertex again every fourth slot (peers that
// connected after it was first sent would never get it otherwise); one that runs behind joins the
// newest round at once.
TEST(OwnVertexAmongThree, WaitsForAParentQuorumAndSendsItsVertexAgainWhileStuck) {
    ensure_zk_global_keys();
    Runtime rt{2};
    const auto me = keypair(9), peer_a = keypair(11), peer_b = keypair(12);
    Chain chain;
    for (const auto& v : {me, peer_a, peer_b}) chain.add_validator(v.public_key);
    const NodeContext ctx = node_over(chain, 3);
    auto peer = FakePeer::attach(ctx, "127.0.0.1:9101", 1);
    // The next `count` vertices sent (each awaited), then none more for a moment.
    auto sent_vertices = [&](size_t count) {
        std::vector<core::DagVertex> out;
        while (out.size() < count) {
            auto m = vorn::test::decoded(rt.block_on(peer.receiver.receive_for(std::chrono::seconds(30))));
            if (!m) break;
            if (const auto* v = m->get<core::DagVertex>()) out.push_back(*v);
        }
        EXPECT_FALSE(rt.block_on(peer.receiver.receive_for(std::chrono::milliseconds(200))).has_value());
        return out;
    };
    auto peer_vertex = [&](const core::Ed25519Keypair& author, uint64_t round,
                           std::vector<core::Hash> parents) {
        core::DagVertex v;
        v.round = round;
        v.author = author.public_key;
        v.parents = std::move(parents);
        v.id = consensus::dag_vertex_id(round, v.author, v.parents, v.transactions);
        auto dag = ctx->dag->try_write();
        EXPECT_TRUE(consensus::dag_insert_vertex(
            **dag, v, [](const core::Pubkey&) { return true; }, round));
        return v.id;
    };

    for (uint64_t slot = 1; slot <= 8; ++slot) rt.block_on(own_vertex_step(ctx, me, slot));
    const auto sent = sent_vertices(3);
    ASSERT_EQ(sent.size(), 3u);  // round 1 at slot 1, again at slots 4 and 8
    for (const auto& v : sent) {
        EXPECT_EQ(v.round, 1u);
        EXPECT_EQ(v.id, sent[0].id);
    }

    const core::Hash a1 = peer_vertex(peer_a, 1, {});
    rt.block_on(own_vertex_step(ctx, me, 9));
    auto next = sent_vertices(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].round, 2u);
    EXPECT_EQ(std::set<core::Hash>(next[0].parents.begin(), next[0].parents.end()),
              (std::set<core::Hash>{sent[0].id, a1}));

    // The others are at round 6: the node's next vertex is of round 7 whatever its slot; it also names
    // its round 2 vertex, which no vertex names yet.
    const core::Hash own2 = next[0].id;
    const core::Hash a6 = peer_vertex(peer_a, 6, {});
    const core::Hash b6 = peer_vertex(peer_b, 6, {});
    rt.block_on(own_vertex_step(ctx, me, 10));
    next = sent_vertices(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].round, 7u);
    EXPECT_EQ(std::set<core::Hash>(next[0].parents.begin(), next[0].parents.end()),
              (std::set<core::Hash>{a6, b6, own2}));
}

// A slot whose commit fails stops the node at once, before the slot counts as executed: the failed
// commit's ERROR line, then a FATAL line naming the cause, exit status 1.
TEST(SlotCommit, AFailedCommitStopsTheNode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-slot-commit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto disk = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(disk);
    auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
    auto ctx = make_node_context(NodeContextParts{std::move(*disk), p2p.state, 1});
    Runtime rt(2);
    rt.block_on(execute_and_commit_slot(ctx, std::vector<core::Transaction>{}, 4, dir.string()));
    ASSERT_EQ(**ctx->executed_slot->try_read(), 4u);
    EXPECT_EXIT(
        {
            core::ledger::set_write_fault_source([](core::ledger::WriteStep) { return ENOSPC; });
            rt.block_on(execute_and_commit_slot(ctx, std::vector<core::Transaction>{}, 5, dir.string()));
        },
        ::testing::ExitedWithCode(1),
        "FATAL: Failed to commit slot 5 to the ledger store: No space left on device \\(os error 28\\)");
    std::filesystem::remove_all(dir);
}

// Executed lists reach the disk-backed ledger and its files: each list's result becomes the node's
// ledger (the next list and the slot's commit build on it), a list refused in full leaves it as it
// was, and the store opened again from its directory holds what the node holds.
TEST(SlotCommit, ExecutedListsReachTheLedgerOnDisk) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-slot-lists-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto disk = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(disk);
    const core::Ed25519Keypair me = keypair(9), payer = keypair(10);
    const core::Pubkey payee = key(0x44);
    Chain chain;
    chain.store = std::move(*disk);
    chain.add_validator(me.public_key);
    chain.put(payer.public_key, consensus::test::account(1'000'000));
    NodeContext ctx = node_over(chain);
    Runtime rt(2);
    const auto run = [&](std::vector<core::Transaction> list, uint64_t slot) {
        rt.block_on(execute_and_commit_slot(ctx, list, slot, dir.string()));
        ASSERT_EQ(**ctx->executed_slot->try_read(), slot);
    };
    const auto live = [&](const core::Pubkey& k) {
        return (*ctx->ledger->try_read())->vorndb_get_account(k);
    };

    run({transfer_tx(payer, payee, 100, 0), transfer_tx(payer, payee, 200, 1)}, 3);
    run({transfer_tx(payer, payee, 400, 2)}, 5);
    const auto payer_after = live(payer.public_key);
    ASSERT_TRUE(payer_after);
    EXPECT_EQ(payer_after->nonce, 3u);
    // Nothing in this list runs (a nonce already used, a bad signature): the ledger stays.
    core::Transaction forged = transfer_tx(payer, payee, 800, 3);
    forged.signatures[0][0] ^= 1;
    run({transfer_tx(payer, payee, 1600, 0), forged}, 7);
    ASSERT_TRUE(live(payee));
    EXPECT_EQ(live(payee)->lamports, 700u);
    EXPECT_EQ(live(payer.public_key), payer_after);

    const std::vector<core::Pubkey> keys = {payer.public_key, payee, me.public_key, chain.reserve};
    std::vector<std::optional<core::Account>> held;
    for (const core::Pubkey& k : keys) held.push_back(live(k));
    ctx.reset();
    auto reopened = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(reopened);
    for (size_t n = 0; n < keys.size(); ++n)
        EXPECT_EQ(reopened->vorndb_get_account(keys[n]), held[n]) << core::key_prefix(keys[n]);
    std::filesystem::remove_all(dir);
}

// The last anchor a slot executed reaches the disk in the same commit as its lists' writes, in the
// ledger's commit-progress account; a slot without an anchor leaves it as it was.
TEST(SlotCommit, TheLastExecutedAnchorIsCommittedWithItsList) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-slot-progress-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto disk = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(disk);
    const core::Ed25519Keypair me = keypair(9), payer = keypair(10);
    const core::Pubkey payee = key(0x44);
    Chain chain;
    chain.store = std::move(*disk);
    chain.add_validator(me.public_key);
    chain.put(payer.public_key, consensus::test::account(1'000'000));
    NodeContext ctx = node_over(chain);
    Runtime rt(2);
    const auto progress = [&] {
        auto read = consensus::read_commit_progress(**ctx->ledger->try_read());
        EXPECT_TRUE(read.has_value());
        return read.value_or(std::nullopt);
    };
    ASSERT_EQ(progress(), std::nullopt);

    core::Hash id4{}, id6{};
    id4.fill(4);
    id6.fill(6);
    std::vector<consensus::CommittedAnchor> anchors = {{4, {transfer_tx(payer, payee, 100, 0)}, id4},
                                                       {6, {transfer_tx(payer, payee, 200, 1)}, id6}};
    rt.block_on(execute_and_commit_slot(ctx, anchors, 9, dir.string()));
    EXPECT_EQ(progress(), std::optional(consensus::CommitProgress{6, id6}));
    std::vector<consensus::CommittedAnchor> none;
    rt.block_on(execute_and_commit_slot(ctx, none, 10, dir.string()));
    EXPECT_EQ(progress(), std::optional(consensus::CommitProgress{6, id6}));
    EXPECT_TRUE((*ctx->ledger->try_read())->dirty_keys().empty());

    ctx.reset();
    auto reopened = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(consensus::read_commit_progress(*reopened).value_or(std::nullopt),
              std::optional(consensus::CommitProgress{6, id6}));
    const auto paid = reopened->vorndb_get_account(payee);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->lamports, 300u);
    std::filesystem::remove_all(dir);
}

// The snapshot of a slot holds every account of the state: the evicted ones as well as those in
// memory.
TEST(SlotCommit, TheSnapshotHoldsEvictedAccounts) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-slot-snapshot-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto disk = core::LedgerStore::vorndb_new(dir / "vorn-ledger");
    ASSERT_TRUE(disk);
    disk->vorndb_put_account(key(1), consensus::test::account(11));
    disk->vorndb_put_account(key(2), consensus::test::account(22));
    ASSERT_TRUE(disk->vorndb_maintain(1));
    disk->vorndb_put_account(key(2), consensus::test::account(23));
    ASSERT_TRUE(disk->vorndb_maintain(1500));  // key 1 idle for 1499 slots: evicted
    ASSERT_FALSE(disk->resident_accounts().contains(key(1)));
    auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
    auto ctx = make_node_context(NodeContextParts{std::move(*disk), p2p.state, 1});
    Runtime rt(2);
    rt.block_on(execute_and_commit_slot(ctx, std::vector<core::Transaction>{}, 2000, dir.string()));
    auto newest = find_newest_snapshot(dir.string());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->slot, 2000u);
    auto bytes = core::read_file(newest->path, 1 << 20);
    ASSERT_TRUE(bytes);
    auto entries = decode_snapshot(*bytes);
    ASSERT_TRUE(entries);
    std::map<core::Pubkey, core::Account> got(entries->begin(), entries->end());
    const std::map<core::Pubkey, core::Account> want = {{key(1), consensus::test::account(11)},
                                                        {key(2), consensus::test::account(23)}};
    EXPECT_EQ(got, want);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::node
