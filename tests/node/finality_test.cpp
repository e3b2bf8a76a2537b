// Finality votes over a real NodeContext (memory-only ledger holding the validator accounts, one
// peer stand-in whose queue the test reads): the two-thirds rule, what is counted, what is relayed,
// and the slashing transaction a node builds from two vertices of one author and round.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "consensus/block_test_util.h"
#include "consensus/distributed_dag.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/finality.h"
#include "node/slashing_tx.h"
#include "p2p/net.h"
#include "state/fee_records.h"
#include "vm/account_state.h"
#include "vm/executor.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;

core::Ed25519Keypair key_of(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return core::ed25519_keypair_from_seed(seed);
}

core::Account validator_account() {
    core::Account a;
    a.lamports = 1000;
    a.owner = vm::VALIDATOR_PROGRAM_ID;
    return a;
}

class Finality : public ::testing::Test {
  protected:
    // A node whose ledger registers `validators` validator keys (seeds 1..n).
    void start(uint8_t validators) {
        auto ledger = core::LedgerStore::vorndb_new_in_memory();
        for (uint8_t i = 1; i <= validators; ++i)
            ledger.vorndb_put_account(key_of(i).public_key, validator_account());
        ledger.vorndb_flush_pending();
        auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
        ctx_ = make_node_context(NodeContextParts{std::move(ledger), p2p.state});
        auto q = p2p::make_peer_queue(*ctx_->p2p->options);
        p2p::PeerEntry e;
        e.sender = std::move(q.sender);
        e.link = std::make_shared<p2p::PeerLink>(1, nullptr);
        ctx_->p2p->peer_table->insert(other_, e);
        receiver_.emplace(std::move(q.receiver));
    }

    void vote(p2p::GossipVote v, std::optional<p2p::SocketAddress> from) {
        asio::co_spawn(io_, handle_gossip_vote(ctx_, std::move(v), from), asio::use_future).get();
    }
    void vote(uint8_t voter, uint64_t slot) { vote(make_gossip_vote(key_of(voter), slot, hash_), sender_); }

    uint64_t finalized() { return *ctx_->finalized_slot->try_read().value(); }
    size_t relayed() { return receiver_->size(); }

    Finality() {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Finality() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    core::Hash hash_ = core::sha256(core::ByteView());
    const p2p::SocketAddress sender_ = *p2p::SocketAddress::parse("127.0.0.1:9100");
    const p2p::SocketAddress other_ = *p2p::SocketAddress::parse("127.0.0.1:9200");
    NodeContext ctx_;
    std::optional<p2p::PeerReceiver> receiver_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::array<std::thread, 2> threads_;
};

TEST_F(Finality, TwoThirdsOfTheValidatorSet) {
    struct Case {
        uint8_t validators;
        std::vector<uint8_t> voters;  // in arrival order, for slot 7
        uint64_t final_after;         // finalized slot afterwards
    };
    const Case cases[] = {
        {4, {1, 2}, 0},     // 6 < 8
        {4, {1, 2, 3}, 7},  // 9 >= 8
        {3, {1, 2}, 7},     // 6 >= 6
        {1, {1}, 7},        // a single validator finalizes by its own vote
        {4, {1, 1, 1}, 0},  // one voter counts once
    };
    for (const auto& c : cases) {
        start(c.validators);
        for (uint8_t v : c.voters) vote(v, 7);
        EXPECT_EQ(finalized(), c.final_after)
            << int(c.validators) << " validators, " << c.voters.size() << " votes";
    }
}

TEST_F(Finality, FinalizesOnceAndNeverMovesBack) {
    start(4);
    log::Capture cap;
    for (uint8_t v : {1, 2, 3, 4}) vote(v, 9);
    EXPECT_EQ(finalized(), 9u);
    size_t lines = 0;
    for (const auto& r : cap.records())
        if (r.message.find("[Finality] Slot 9 finalized") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[Finality] Slot 9 finalized (3/4 votes)"));
    // Enough votes for a lower slot afterwards change nothing and are not kept.
    for (uint8_t v : {1, 2, 3}) vote(v, 8);
    EXPECT_EQ(finalized(), 9u);
    EXPECT_TRUE(ctx_->finality_votes->try_read().value()->empty());
    vote(1, 0);
    EXPECT_EQ(finalized(), 9u);
}

TEST_F(Finality, WhatIsCountedAndRelayed) {
    start(4);
    log::Capture cap;
    vote(1, 5);
    EXPECT_EQ(relayed(), 1u);  // a new voter goes to every peer but its sender
    vote(1, 5);
    EXPECT_EQ(relayed(), 1u);  // the same voter again is not relayed again

    vote(9, 5);  // a valid signature of a key that is no validator
    EXPECT_EQ(relayed(), 1u);

    auto bad = make_gossip_vote(key_of(2), 5, hash_);
    bad.signature.pop_back();  // 63 bytes
    vote(bad, sender_);
    auto forged = make_gossip_vote(key_of(2), 5, hash_);
    forged.block_hash[0] ^= 1;
    vote(forged, sender_);
    EXPECT_EQ(relayed(), 1u);
    const std::string warn = "[Finality] Rejected vote for slot 5 with invalid signature from " +
                             core::key_prefix(key_of(2).public_key);
    EXPECT_TRUE(cap.contains(log::Level::Warn, warn));

    auto not_a_key = make_gossip_vote(key_of(3), 5, hash_);
    not_a_key.voter.fill(0);  // the all-zero key is no valid Ed25519 key
    vote(not_a_key, sender_);
    EXPECT_EQ(ctx_->finality_votes->try_read().value()->at(5).size(), 1u);

    // Votes beyond the window above the finalized slot are not kept.
    vote(2, uint64_t{1} << 40);
    vote(2, kVoteWindowSlots + 1);
    EXPECT_EQ(ctx_->finality_votes->try_read().value()->size(), 1u);
    vote(2, kVoteWindowSlots);
    EXPECT_EQ(ctx_->finality_votes->try_read().value()->size(), 2u);
}

TEST_F(Finality, OwnVoteIsRecordedAndBroadcast) {
    start(1);
    asio::co_spawn(io_, cast_own_vote(ctx_, key_of(1), 3, hash_), asio::use_future).get();
    EXPECT_EQ(finalized(), 3u);
    ASSERT_EQ(relayed(), 1u);
}

using consensus::test::signed_vertex;

// The evidence a node builds from two vertices is what the slashing program needs to burn the
// offender's stake; evidence naming two vertices that were not both signed is refused.
TEST(SlashingTransaction, EvidenceSlashesTheOffender) {
    const auto offender = key_of(1), reporter = key_of(2);
    core::Transaction carried;
    carried.signatures.assign(1, core::Signature(64, 0xAB));
    const core::Hash parent = core::sha256(core::ByteView());
    const auto a = signed_vertex(offender, 6, {parent}, {carried});
    const auto b = signed_vertex(offender, 6, {}, {});

    auto run = [&](const core::DagVertex& existing, const core::DagVertex& conflicting, bool accepted) {
        auto store = core::LedgerStore::vorndb_new_in_memory();
        store.vorndb_put_account(offender.public_key, validator_account());
        core::Account payer;
        payer.lamports = 1'000'000;
        payer.owner = vm::SYSTEM_PROGRAM;
        payer.nonce = 3;
        store.vorndb_put_account(reporter.public_key, payer);
        const auto tx = build_slashing_transaction(existing, conflicting, reporter, 3);
        EXPECT_TRUE(core::verify_transaction_signatures(tx));
        vm::FunctionSource source([&](const core::Pubkey& k) { return store.vorndb_get_account(k); });
        vm::WorkingState state(source);
        state::FeeState fees;
        auto r = vm::execute_transaction(state, tx, 10, core::Pubkey{}, fees);
        if (accepted) {
            EXPECT_TRUE(r) << (r ? "" : r.error().message);
        }
        return state.get_account(offender.public_key).value();
    };
    const auto slashed = run(a, b, true);
    EXPECT_EQ(slashed.lamports, 0u);
    EXPECT_EQ(slashed.owner, vm::SYSTEM_PROGRAM);

    auto forged = b;
    forged.transactions.push_back(carried);  // body no longer matches its id and signature
    const auto kept = run(a, forged, false);
    EXPECT_EQ(kept.lamports, 1000u);
    EXPECT_EQ(kept.owner, vm::VALIDATOR_PROGRAM_ID);
}

}  // namespace
}  // namespace vorn::node
