// The inbound message handler over a real NodeContext (memory-only ledger, a peer-to-peer state
// whose peers are stand-ins with queues the test reads): what each kind of message changes in the
// node state, what it logs and to whom it is passed on. Blocks carry real ZK-Burn proofs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "common/peer_queue.h"
#include "consensus/block_test_util.h"
#include "consensus/distributed_dag.h"
#include "consensus/zkb/zk_burn.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/inbound.h"
#include "node/slashing_tx.h"
#include "node/slot_execution.h"
#include "node/slot_steps.h"
#include "p2p/net.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using consensus::test::keypair;

// A peer stand-in: its table entry's queue, read by the test.
struct FakePeer {
    p2p::SocketAddress addr;
    p2p::PeerReceiver receiver;
};

core::Account account_with(uint64_t lamports, uint64_t nonce,
                           const core::Pubkey& owner = vm::SYSTEM_PROGRAM) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    a.nonce = nonce;
    return a;
}

class Inbound : public ::testing::Test {
  protected:
    Inbound() {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Inbound() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // A node over `ledger` without peers.
    static NodeContext make_node(core::LedgerStore ledger) {
        ledger.vorndb_flush_pending();
        auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
        return make_node_context(NodeContextParts{std::move(ledger), p2p.state, 4});
    }
    void start(core::LedgerStore ledger) { ctx_ = make_node(std::move(ledger)); }
    void start() { start(core::LedgerStore::vorndb_new_in_memory()); }

    FakePeer add_peer(const std::string& addr) {
        auto q = p2p::make_peer_queue(*ctx_->p2p->options);
        p2p::PeerEntry e;
        e.sender = std::move(q.sender);
        e.link = std::make_shared<p2p::PeerLink>(++link_id_, nullptr);
        const auto a = *p2p::SocketAddress::parse(addr);
        ctx_->p2p->peer_table->insert(a, e);
        return FakePeer{a, std::move(q.receiver)};
    }

    // Runs one handler task of `node` (this fixture's node when not given) to its end (bounded).
    void handle(p2p::NetworkMessage message, const p2p::SocketAddress& from) {
        handle_on(ctx_, std::move(message), from);
    }
    void handle_on(const NodeContext& node, p2p::NetworkMessage message, const p2p::SocketAddress& from) {
        auto f = asio::co_spawn(io_, handle_p2p_message(node, std::move(message), from, identity_),
                                asio::use_future);
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        f.get();
    }

    // Every message queued for the peer so far.
    std::vector<p2p::NetworkMessage> take(FakePeer& peer) {
        std::vector<p2p::NetworkMessage> out;
        while (peer.receiver.size() > 0) {
            auto f = asio::co_spawn(io_, peer.receiver.receive_for(0ms), asio::use_future);
            if (f.wait_for(5s) != std::future_status::ready) break;
            auto m = f.get();
            if (!m) break;
            if (auto d = vorn::test::decoded(m)) out.push_back(std::move(*d));
        }
        return out;
    }

    uint64_t mempool_len() { return consensus::dag_mempool_len(*ctx_->mempool->try_read().value()); }
    core::Block tip() { return tip_of(ctx_); }
    static core::Block tip_of(const NodeContext& node) { return *node->chain_tip->try_read().value(); }
    uint64_t executed_slot() { return *ctx_->executed_slot->try_read().value(); }
    std::optional<core::Account> account(const core::Pubkey& k) { return account_of(ctx_, k); }
    static std::optional<core::Account> account_of(const NodeContext& node, const core::Pubkey& k) {
        return node->ledger->try_read().value()->vorndb_get_account(k);
    }

    static size_t count_lines(const log::Capture& cap, std::string_view part) {
        size_t n = 0;
        for (const auto& r : cap.records())
            if (r.message.find(part) != std::string::npos) ++n;
        return n;
    }

    const core::Ed25519Keypair identity_ = keypair(0x60);
    NodeContext ctx_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::array<std::thread, 2> threads_;
    uint64_t link_id_ = 0;
};

p2p::NetworkMessage gossip(core::Transaction tx, bool fluff) {
    return p2p::GossipTransaction{std::move(tx), fluff};
}

const p2p::GossipTransaction* as_tx(const p2p::NetworkMessage& m) {
    return m.get<p2p::GossipTransaction>();
}

// ---- Transactions -----------------------------------------------------------------------------

TEST_F(Inbound, TransactionNonceFilter) {
    const auto sender = keypair(1), stranger = keypair(2);
    auto ledger = core::LedgerStore::vorndb_new_in_memory();
    ledger.vorndb_put_account(sender.public_key, account_with(1000, 5));
    start(std::move(ledger));
    const auto to = keypair(3).public_key;
    core::Transaction keyless;
    keyless.nonce = 9;

    const struct {
        const char* what;
        core::Transaction tx;
        bool queued;
    } cases[] = {
        {"stale nonce", consensus::test::transfer_tx(sender, to, 1, 4), false},
        {"the executable nonce", consensus::test::transfer_tx(sender, to, 1, 5), true},
        {"a later nonce", consensus::test::transfer_tx(sender, to, 1, 6), true},
        {"unknown sender", consensus::test::transfer_tx(stranger, to, 1, 0), true},
        {"no account keys", keyless, false},
    };
    uint64_t expected = 0;
    for (const auto& c : cases) {
        log::Capture cap;
        handle(gossip(c.tx, true), *p2p::SocketAddress::parse("10.0.0.1:9000"));
        if (c.queued) ++expected;
        EXPECT_EQ(mempool_len(), expected) << c.what;
        EXPECT_EQ(cap.contains(log::Level::Info, "[P2P Gossip] Queued transaction into DAG mempool. Total: " +
                                                     std::to_string(expected)),
                  c.queued)
            << c.what;
        if (!c.queued) {
            EXPECT_TRUE(cap.records().empty()) << c.what;
        }
    }
}

TEST_F(Inbound, StemFromTheOnlyPeerEndsThePath) {
    start();
    FakePeer a = add_peer("10.0.0.1:9000");
    log::Capture cap;
    handle(gossip(consensus::test::transfer_tx(keypair(1), keypair(2).public_key, 1, 0), false), a.addr);
    EXPECT_EQ(mempool_len(), 1u);
    EXPECT_TRUE(
        cap.contains(log::Level::Info, "P2P stem route path ended, fluffing transaction to all other peers"));
    EXPECT_TRUE(take(a).empty());
}

TEST_F(Inbound, StemGoesToOnePeerFluffToAllButTheSender) {
    start();
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000"), c = add_peer("[::1]:9000");
    const auto tx = consensus::test::transfer_tx(keypair(1), keypair(2).public_key, 1, 0);
    {
        log::Capture cap;
        handle(gossip(tx, false), a.addr);
        auto to_b = take(b), to_c = take(c);
        EXPECT_TRUE(take(a).empty());
        ASSERT_EQ(to_b.size() + to_c.size(), 1u);
        const auto& sent = to_b.empty() ? to_c.front() : to_b.front();
        ASSERT_NE(as_tx(sent), nullptr);
        EXPECT_FALSE(as_tx(sent)->fluff);
        EXPECT_EQ(as_tx(sent)->transaction, tx);
        const auto& chosen = to_b.empty() ? c.addr : b.addr;
        EXPECT_TRUE(
            cap.contains(log::Level::Info, "P2P forwarded stem transaction to peer " + chosen.to_string()));
    }
    const auto other = consensus::test::transfer_tx(keypair(1), keypair(2).public_key, 1, 1);
    handle(gossip(other, true), a.addr);
    EXPECT_TRUE(take(a).empty());
    for (FakePeer* p : {&b, &c}) {
        auto got = take(*p);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_NE(as_tx(got[0]), nullptr);
        EXPECT_TRUE(as_tx(got[0])->fluff);
        EXPECT_EQ(as_tx(got[0])->transaction, other);
    }

    // Both come back, in either phase: the node keeps one copy of each and sends neither on again.
    log::Capture cap;
    handle(gossip(tx, true), b.addr);
    handle(gossip(other, false), c.addr);
    EXPECT_EQ(mempool_len(), 2u);
    EXPECT_EQ(count_lines(cap, "[P2P Gossip] Queued transaction into DAG mempool."), 0u);
    for (FakePeer* p : {&a, &b, &c}) EXPECT_TRUE(take(*p).empty());
}

// Copies of one transaction, however many and from whichever peer: one is queued. A copy that
// arrives after the node executed the transaction (its sender still unknown to the ledger, so the
// nonce filter lets it through) is not queued either; a copy that differs in anything its signature
// covers is another transaction.
TEST_F(Inbound, OneCopyOfATransactionIsKept) {
    start();
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000");
    const auto sender = keypair(1);
    const auto tx = consensus::test::transfer_tx(sender, keypair(2).public_key, 1, 0);
    for (int copy = 0; copy < 5; ++copy) handle(gossip(tx, copy % 2 == 0), copy % 2 ? a.addr : b.addr);
    EXPECT_EQ(mempool_len(), 1u);

    // Drained into a vertex and executed (the sender has no account, so it fails and the ledger
    // keeps no nonce for it).
    const std::vector<core::Transaction> list =
        consensus::mempool_batch(consensus::drain_dag_mempool(*ctx_->mempool->try_write().value()));
    ASSERT_EQ(list.size(), 1u);
    const std::string unused_data_dir = "unused";
    auto run = asio::co_spawn(io_, execute_and_commit_slot(ctx_, list, 3, unused_data_dir), asio::use_future);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    run.get();
    ASSERT_FALSE(account(sender.public_key));
    handle(gossip(tx, true), a.addr);
    EXPECT_EQ(mempool_len(), 0u);

    const auto next = consensus::test::transfer_tx(sender, keypair(2).public_key, 1, 1);
    handle(gossip(next, true), a.addr);
    handle(gossip(next, true), b.addr);
    EXPECT_EQ(mempool_len(), 1u);
}

// Gossiped transactions handled together end as each would alone: stale and keyless ones dropped,
// one copy queued per transaction with its own line and running total in arrival order, each sent
// on once (stem to one peer but its sender, fluff to all but its sender); other messages in the
// batch are left to their own handlers.
TEST_F(Inbound, ABatchOfTransactionsEndsAsEachAlone) {
    const auto sender = keypair(1), stranger = keypair(2);
    auto ledger = core::LedgerStore::vorndb_new_in_memory();
    ledger.vorndb_put_account(sender.public_key, account_with(1000, 5));
    start(std::move(ledger));
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000");
    const auto to = keypair(3).public_key;
    const auto stale = consensus::test::transfer_tx(sender, to, 1, 4);
    const auto now = consensus::test::transfer_tx(sender, to, 1, 5);
    const auto next = consensus::test::transfer_tx(sender, to, 1, 6);
    const auto other = consensus::test::transfer_tx(stranger, to, 1, 0);
    core::Transaction keyless;
    keyless.nonce = 9;
    core::StrategySignal signal;
    signal.id = "not a transaction";

    std::vector<p2p::InboundMessage> batch;
    batch.push_back({gossip(stale, true), a.addr});
    batch.push_back({gossip(now, true), a.addr});
    batch.push_back({gossip(now, false), b.addr});
    batch.push_back({gossip(keyless, true), a.addr});
    batch.push_back({p2p::NetworkMessage(signal), a.addr});
    batch.push_back({gossip(next, false), b.addr});
    batch.push_back({gossip(other, true), a.addr});
    log::Capture cap;
    auto f = asio::co_spawn(io_, handle_gossip_transactions(ctx_, std::move(batch)), asio::use_future);
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    f.get();

    EXPECT_EQ(mempool_len(), 3u);
    std::vector<std::string> queued;
    for (const auto& r : cap.records())
        if (r.message.starts_with("[P2P Gossip] Queued transaction")) queued.push_back(r.message);
    EXPECT_EQ(queued,
              (std::vector<std::string>{"[P2P Gossip] Queued transaction into DAG mempool. Total: 1",
                                        "[P2P Gossip] Queued transaction into DAG mempool. Total: 2",
                                        "[P2P Gossip] Queued transaction into DAG mempool. Total: 3"}));
    const auto layers = consensus::drain_dag_mempool(*ctx_->mempool->try_write().value());
    const std::vector<core::Transaction> held = consensus::mempool_batch(layers);
    EXPECT_EQ(std::count(held.begin(), held.end(), now), 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), next), 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), other), 1);

    // To a: the stem copy of `next` (b sent it, a is the only other peer). To b: the fluff copies
    // of `now` and `other`, in arrival order; the stem copy of `now` from b was not sent on again.
    auto to_a = take(a), to_b = take(b);
    ASSERT_EQ(to_a.size(), 1u);
    ASSERT_NE(as_tx(to_a[0]), nullptr);
    EXPECT_EQ(as_tx(to_a[0])->transaction, next);
    EXPECT_FALSE(as_tx(to_a[0])->fluff);
    EXPECT_TRUE(
        cap.contains(log::Level::Info, "P2P forwarded stem transaction to peer " + a.addr.to_string()));
    ASSERT_EQ(to_b.size(), 2u);
    for (const auto& m : to_b) {
        ASSERT_NE(as_tx(m), nullptr);
        EXPECT_TRUE(as_tx(m)->fluff);
    }
    EXPECT_EQ(as_tx(to_b[0])->transaction, now);
    EXPECT_EQ(as_tx(to_b[1])->transaction, other);
}

// The bound on gossiped transactions being handled counts transactions, not tasks: what goes
// beyond it is shed, and every admitted one is counted out when its task ends.
TEST_F(Inbound, TransactionsBeyondTheBoundAreShed) {
    start();
    std::atomic<size_t>& handling = *ctx_->transaction_tasks;
    handling = kMaxTransactionTasks - 2;
    std::vector<p2p::InboundMessage> burst;
    for (uint64_t n = 0; n < 5; ++n)
        burst.push_back({gossip(consensus::test::transfer_tx(keypair(1), keypair(2).public_key, 1, n), true),
                         *p2p::SocketAddress::parse("10.0.0.1:9000")});
    EXPECT_EQ(spawn_p2p_messages(io_.get_executor(), ctx_, std::move(burst), identity_), 3u);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handling.load() != kMaxTransactionTasks - 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handling.load(), kMaxTransactionTasks - 2);
    EXPECT_EQ(mempool_len(), 2u);
}

// ---- Blocks -----------------------------------------------------------------------------------

class InboundBlocks : public Inbound {
  protected:
    static void SetUpTestSuite() {
        const auto dir =
            std::filesystem::temp_directory_path() / ("vorn-inbound-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(consensus::zkb::init_global_keys(dir / "zk_trusted_setup.bin"));
        std::filesystem::remove_all(dir);
    }

    // Validators: the leader and this node; one funded payer; supply balanced.
    core::LedgerStore chain_store() const {
        consensus::test::Chain chain;
        chain.add_validator(leader_.public_key);
        chain.add_validator(identity_.public_key);
        chain.put(payer_.public_key, consensus::test::account(1'000'000));
        core::Account fees;  // as genesis seeding leaves it
        fees.data = state::encode_fee_state({0, 0});
        chain.put(vm::FEE_STATE_ACCOUNT_ID, fees);
        chain.balance_supply();
        return std::move(chain.store);
    }

    void SetUp() override {
        start(chain_store());
        const bool leader_first = leader_.public_key < identity_.public_key;
        for (uint64_t s = 1; s < consensus::SLOTS_PER_EPOCH; ++s)
            if ((s % 2 == 0) == leader_first) leader_slots_.push_back(s);
        a_ = add_peer("10.0.0.1:9000");
        b_ = add_peer("10.0.0.2:9000");
    }

    // A block of the leader after `parent`, with a real proof.
    core::Block block(const core::Block& parent, uint64_t slot, std::vector<core::Transaction> txs) {
        auto b = consensus::test::make_block(parent, slot, leader_, std::move(txs));
        auto proof = consensus::zkb::create_zk_burn_proof(slot, leader_.public_key, leader_.seed,
                                                          consensus::zkb::zk_global_keys().proving_key);
        EXPECT_TRUE(proof);
        if (proof) b.zk_burn_proof = core::Bytes(proof->begin(), proof->end());
        consensus::sign_block(b, leader_);
        return b;
    }
    core::Transaction pay(uint64_t amount, uint64_t nonce) {
        return consensus::test::transfer_tx(payer_, payee_, amount, nonce);
    }
    uint64_t payee_lamports() {
        auto a = account(payee_);
        return a ? a->lamports : 0;
    }
    static size_t count_kind(const std::vector<p2p::NetworkMessage>& ms, p2p::MessageKind k) {
        return std::count_if(ms.begin(), ms.end(), [&](const auto& m) { return m.kind() == k; });
    }

    const core::Ed25519Keypair leader_ = keypair(0x41), payer_ = keypair(0x42);
    const core::Pubkey payee_ = keypair(0x43).public_key;
    std::vector<uint64_t> leader_slots_;
    FakePeer a_, b_;
};

// A peer's block is checked and taken as the tip, never run: the ledger and the executed slot stay as
// the node's own commits left them. A refused block changes nothing; a block for the tip's slot is
// dropped without a word.
TEST_F(InboundBlocks, TakenRejectedOrDroppedButNeverRun) {
    const uint64_t s1 = leader_slots_[0], s2 = leader_slots_[1];
    const core::Block genesis = tip();

    // Refused: the leader's signature does not verify.
    {
        log::Capture cap;
        core::Block forged = block(genesis, s1, {pay(10, 0)});
        forged.signature[0] ^= 1;
        handle(forged, a_.addr);
        EXPECT_EQ(
            count_lines(cap, "[P2P] Rejected invalid block metadata: Block signature verification failed"),
            1u);
        EXPECT_EQ(tip(), genesis);
        EXPECT_TRUE(take(a_).empty());
        EXPECT_TRUE(take(b_).empty());
    }

    // Taken: the new tip, relayed but to the sender, voted for; its transfer is not run.
    const core::Block first = block(genesis, s1, {pay(10, 0)});
    {
        log::Capture cap;
        handle(first, a_.addr);
        EXPECT_TRUE(cap.contains(log::Level::Info,
                                 "[P2P] Gossiped block metadata validated successfully (its transactions are "
                                 "compared once this node has committed them)"));
        EXPECT_EQ(tip(), first);
        EXPECT_EQ(executed_slot(), 0u);
        EXPECT_EQ(payee_lamports(), 0u);
        auto to_a = take(a_), to_b = take(b_);
        EXPECT_EQ(count_kind(to_a, p2p::MessageKind::Block), 0u);
        EXPECT_EQ(count_kind(to_b, p2p::MessageKind::Block), 1u);
        // The node's own vote goes to every peer and is recorded.
        EXPECT_EQ(count_kind(to_a, p2p::MessageKind::GossipVote), 1u);
        EXPECT_EQ(count_kind(to_b, p2p::MessageKind::GossipVote), 1u);
        EXPECT_TRUE(ctx_->finality_votes->try_read().value()->at(s1).contains(identity_.public_key));
    }

    // The same slot again: dropped without a word.
    {
        log::Capture cap;
        handle(first, b_.addr);
        EXPECT_TRUE(cap.records().empty());
        EXPECT_TRUE(take(a_).empty());
        EXPECT_TRUE(take(b_).empty());
    }

    // Refused validation: nothing changes.
    auto forged = block(first, s2, {});
    forged.zk_burn_proof->at(40) ^= 1;
    consensus::sign_block(forged, leader_);
    {
        log::Capture cap;
        handle(forged, a_.addr);
        EXPECT_TRUE(cap.contains(log::Level::Error,
                                 "[P2P] Rejected invalid block metadata: Block validation "
                                 "failed: invalid ZK-Burn hashrate proof"));
        EXPECT_EQ(tip(), first);
        EXPECT_TRUE(take(a_).empty());
        EXPECT_TRUE(take(b_).empty());
    }
}

// Two blocks of one slot that both pass the first tip check: the tip is checked again when it is
// replaced, so only the first to take it is taken, relayed and voted for. Driven on a private
// single-threaded io_context, the ledger held, so that both are certainly past the first check and
// waiting to be validated when it is released.
TEST_F(InboundBlocks, TwoBlocksOfOneSlotOnlyOneIsTaken) {
    const uint64_t s1 = leader_slots_[0];
    const core::Block genesis = tip();
    const core::Block x = block(genesis, s1, {}), y = block(genesis, s1, {pay(10, 0)});
    log::Capture cap;
    asio::io_context local;
    auto held = ctx_->ledger->try_write();
    ASSERT_TRUE(held);
    auto fx = asio::co_spawn(local, handle_p2p_message(ctx_, x, a_.addr, identity_), asio::use_future);
    auto fy = asio::co_spawn(local, handle_p2p_message(ctx_, y, a_.addr, identity_), asio::use_future);
    local.poll();
    EXPECT_EQ(tip(), genesis);
    held->release();
    local.run();
    ASSERT_EQ(fx.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(fy.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(tip() == x || tip() == y);
    EXPECT_EQ(count_lines(cap, "[P2P] Gossiped block"), 1u);
    EXPECT_EQ(count_kind(take(b_), p2p::MessageKind::Block), 1u);
}

// The tip is the valid block with the highest slot: one on the tip, on another block the node holds
// (a fork) or on a parent it does not hold whose Proof of History it follows within 64 slots is
// taken; a block on a parent it cannot place, or too far ahead of the clock, is refused.
TEST_F(InboundBlocks, TheTipIsTheValidBlockWithTheHighestSlot) {
    const core::Block genesis = tip();
    const uint64_t s1 = leader_slots_[0], s2 = leader_slots_[1], s3 = leader_slots_[2];
    // A parent nobody here holds, `gap` slots below `slot`.
    auto unknown_parent = [](uint64_t slot, uint64_t gap) {
        core::Block p;
        p.slot = slot - gap;
        p.hash.fill(0x5C);
        return p;
    };
    struct Step {
        const char* name;
        core::Block block;
        const char* refusal;  // none: taken
    };
    const core::Block on_genesis = block(genesis, s1, {});
    const core::Block fork = block(genesis, s2, {});         // parent held, not the tip
    const core::Block on_first = block(on_genesis, s3, {});  // parent held again
    const uint64_t far = s3 + 100;                           // a leader slot: same parity as s3
    const core::Block placed = block(unknown_parent(far, 64), far, {});
    const core::Block unplaced = block(unknown_parent(far + 2, 65), far + 2, {});
    const uint64_t beyond = consensus::MAX_POH_SLOT_GAP + far + 2;
    const core::Block too_far = block(unknown_parent(beyond, 1), beyond, {});
    const std::vector<Step> steps = {
        {"on the tip", on_genesis, nullptr},
        {"on a held block, above the tip", fork, nullptr},
        {"on the block the tip left", on_first, nullptr},
        {"on an unknown parent 64 slots back", placed, nullptr},
        {"on an unknown parent 65 slots back", unplaced,
         "Block validation failed: parent block hash mismatch"},
        {"too far ahead of the clock", too_far, "lies more than 1048576 slots ahead of the local slot"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const core::Block before = tip();
        log::Capture cap;
        handle(step.block, a_.addr);
        if (step.refusal) {
            EXPECT_EQ(tip(), before);
            EXPECT_EQ(count_lines(cap, "[P2P] Rejected invalid block metadata: "), 1u);
            EXPECT_EQ(count_lines(cap, step.refusal), 1u);
        } else {
            EXPECT_EQ(tip(), step.block);
            EXPECT_EQ(count_lines(cap, "[P2P] Gossiped block metadata validated successfully"), 1u);
        }
    }
    // A block below the tip is dropped, even on the tip's own chain.
    log::Capture cap;
    handle(block(on_genesis, s3 + 2, {}), a_.addr);
    EXPECT_EQ(tip(), placed);
    EXPECT_TRUE(cap.records().empty());
}

// A taken block ahead of the clock moves it to that slot's first tick; one at or behind the clock
// leaves it.
TEST_F(InboundBlocks, ATakenBlockMovesTheClockForwardNeverBack) {
    const uint64_t a = leader_slots_[1], b = a + 4;
    auto clock = [&] { return ctx_->poh->try_read().value()->tick_count; };
    {
        log::Capture cap;
        handle(block(tip(), a, {}), a_.addr);
        EXPECT_EQ(clock(), 4 * a);
        EXPECT_TRUE(cap.contains(
            log::Level::Info,
            fmt::format("[PoH Clock] Moved forward from slot 0 to slot {}, the slot of a block taken", a)));
    }
    ctx_->poh->try_write().value()->tick_count = 4 * b + 2;
    handle(block(tip(), b, {}), a_.addr);
    EXPECT_EQ(tip().slot, b);
    EXPECT_EQ(clock(), 4 * b + 2);
    handle(block(tip(), b + 2, {}), a_.addr);
    EXPECT_EQ(tip().slot, b + 2);
    EXPECT_EQ(clock(), 4 * (b + 2));
}

// Every node executes the same committed lists in the same order; what blocks it sees meanwhile
// differs: it leads the first list's slot and produces the block, it receives the block after
// executing the slot, it refuses the block (a parent it does not hold), it receives the block before
// executing the slot, it takes an empty block of a slot without a list, or it sees none. Blocks
// never change the ledger, so every node ends with the same one. From base fee 0 (as genesis leaves
// it, no fee burned) a missed move of the fee state shows; from base fee 1000 a move made twice
// shows as well.
TEST_F(InboundBlocks, TheLedgerFollowsTheCommittedListsWhateverBlocksArrive) {
    const uint64_t s1 = leader_slots_[0], s2 = leader_slots_[1], s3 = leader_slots_[2];
    const std::vector<core::Transaction> first = {pay(10, 0)}, second = {pay(20, 1)};
    const core::Block genesis = tip();
    const core::Block produced = block(genesis, s1, first);
    core::Block elsewhere = genesis;
    elsewhere.hash[0] ^= 1;
    elsewhere.slot = s1 - 1;
    const core::Block orphan = block(elsewhere, s1 + 70, first);
    const core::Block empty = block(genesis, s2, {});

    const auto run = [&](asio::awaitable<void> work) {
        auto f = asio::co_spawn(io_, std::move(work), asio::use_future);
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        f.get();
    };
    const auto execute = [&](const NodeContext& node, const std::vector<core::Transaction>& list,
                             uint64_t slot) {
        std::vector<consensus::CommittedAnchor> lists = {{2 * slot, list}};
        run(execute_and_commit_slot(node, lists, slot, "unused"));
        run(record_committed_lists(node, std::move(lists)));
    };
    struct Way {
        const char* name;
        std::function<void(const NodeContext&)> before, between;  // the first list's slot
    };
    const auto nothing = [](const NodeContext&) {};
    const std::vector<Way> ways = {
        {"no block", nothing, nothing},
        {"produced", nothing,
         [&](const NodeContext& n) {
             // The block of the slot before is there: the leader makes its block at once.
             core::Block before = genesis;
             before.slot = s1 - 1;
             before.hash.fill(0x77);
             *n->chain_tip->try_write().value() = before;
             n->chain->with([&](ChainRecord& c) { c.add_own_block(before, std::nullopt); });
             run(block_production_step(n, leader_, s1));
             ASSERT_EQ(tip_of(n).slot, s1);
         }},
        {"validated after the slot", nothing, [&](const NodeContext& n) { handle_on(n, produced, a_.addr); }},
        {"refused", nothing, [&](const NodeContext& n) { handle_on(n, orphan, a_.addr); }},
        {"taken before the slot", [&](const NodeContext& n) { handle_on(n, produced, a_.addr); }, nothing},
        {"empty block taken", nothing, [&](const NodeContext& n) { handle_on(n, empty, a_.addr); }},
    };

    for (const uint64_t base_fee : {0u, 1000u}) {
        SCOPED_TRACE(base_fee);
        std::optional<std::map<core::Pubkey, core::Account>> reference;
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            const NodeContext node = make_node(chain_store());
            {
                auto ledger = node->ledger->try_write().value();
                auto fees = *ledger->vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
                fees.data = state::encode_fee_state({base_fee, 0});
                ledger->vorndb_put_account(vm::FEE_STATE_ACCOUNT_ID, fees);
            }
            way.before(node);
            execute(node, first, s1);
            way.between(node);
            execute(node, second, s3);

            std::map<core::Pubkey, core::Account> ledger;
            node->ledger->try_read().value()->vorndb_accounts(
                [&](const core::Pubkey& k, const core::Account& a) { ledger[k] = a; });
            const auto fees = state::read_fee_state(ledger.at(vm::FEE_STATE_ACCOUNT_ID).data);
            ASSERT_TRUE(fees);
            EXPECT_EQ(fees->compute_units_used, 0u);
            EXPECT_LT(ledger.at(payer_.public_key).lamports, 1'000'000u - 30u);  // the second list paid
            if (!reference) {
                reference = ledger;
                continue;
            }
            for (const auto& [key, account] : *reference) {
                const auto here = ledger.find(key);
                EXPECT_TRUE(here != ledger.end() && here->second == account) << core::key_prefix(key);
            }
            EXPECT_EQ(ledger.size(), reference->size());
        }
    }
}

// A block is compared with the lists this node committed: at once when it has committed them, else
// once it has. A block that carries other lists is taken (its metadata is valid) and the difference
// is reported, since the two ledgers may no longer agree.
TEST_F(InboundBlocks, ABlockThatDiffersFromTheCommittedListsIsReported) {
    const uint64_t s1 = leader_slots_[0], s2 = leader_slots_[1];
    const auto commit = [&](uint64_t round, std::vector<core::Transaction> list) {
        auto f =
            asio::co_spawn(io_, record_committed_lists(ctx_, {{round, std::move(list)}}), asio::use_future);
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        f.get();
    };
    commit(2, {pay(10, 0)});
    const core::Block other = block(tip(), s1, {pay(20, 1)});
    {
        log::Capture cap;
        handle(other, a_.addr);
        EXPECT_TRUE(
            cap.contains(log::Level::Error,
                         fmt::format("[P2P] Block for slot {} carries transactions that differ from the "
                                     "lists this node committed (1 in the block, parting at the list "
                                     "of round 2)",
                                     s1)));
        EXPECT_EQ(tip(), other);
        EXPECT_EQ(payee_lamports(), 0u);  // nothing of the block is run
    }
    // Its coverage is not known, so the block after it is placed by its first transaction, and waits
    // until the node commits its list; then it is compared and differs.
    const core::Block later = block(other, s2, {pay(30, 2)});
    {
        log::Capture cap;
        handle(later, a_.addr);
        EXPECT_TRUE(cap.contains("compared once this node has committed them"));
        EXPECT_FALSE(cap.contains(log::Level::Error, "differ"));
    }
    {
        log::Capture cap;
        commit(4, {pay(30, 2)});
        EXPECT_FALSE(cap.contains("differ"));
        commit(6, {pay(40, 3)});
        EXPECT_FALSE(cap.contains("differ"));
    }
    const core::Block third = block(later, s2 + 2, {pay(50, 4)});
    log::Capture cap;
    handle(third, a_.addr);
    EXPECT_TRUE(
        cap.contains(log::Level::Error,
                     fmt::format("[P2P] Block for slot {} carries transactions that differ from the lists "
                                 "this node committed (1 in the block, parting at the list of round 6)",
                                 s2 + 2)));
}

// ---- DAG vertices -----------------------------------------------------------------------------

using consensus::test::signed_vertex;

TEST_F(Inbound, VerticesCheckedInsertedAndRelayedOnce) {
    const auto author = keypair(5), outsider = keypair(6);
    auto ledger = core::LedgerStore::vorndb_new_in_memory();
    ledger.vorndb_put_account(author.public_key, account_with(0, 0, vm::VALIDATOR_PROGRAM_ID));
    ledger.vorndb_put_account(identity_.public_key, account_with(5000, 7));
    start(std::move(ledger));
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000");
    const std::string who = core::key_prefix(author.public_key);

    // A bad signature: refused before the DAG sees it.
    auto bad = signed_vertex(author, 3, {});
    bad.signature[5] ^= 1;
    {
        log::Capture cap;
        handle(bad, a.addr);
        EXPECT_TRUE(
            cap.contains(log::Level::Error, "[P2P] Rejected invalid DAG vertex signature from author " + who +
                                                ": DagVertex signature verification failed: "));
        EXPECT_EQ(ctx_->dag->try_read().value()->vertex_count(), 0u);
    }

    // The first vertex, twice from two peers: logged each time, relayed once.
    const auto first = signed_vertex(author, 3, {});
    log::Capture cap;
    handle(first, a.addr);
    handle(first, b.addr);
    const std::string received = "[P2P Gossip] Received DAG vertex for round 3 from author " + who;
    EXPECT_EQ(count_lines(cap, received), 2u);
    EXPECT_TRUE(take(a).empty());
    auto to_b = take(b);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(*to_b[0].get<core::DagVertex>(), first);

    // A second vertex of the author for round 3: one slashing transaction, paid by this node, for
    // that vertex however often it arrives; the first vertex stays; the new one is passed on (once).
    core::Transaction carried;
    carried.signatures.assign(1, core::Signature(64, 0xAB));
    const auto second = signed_vertex(author, 3, {}, {carried});
    handle(second, a.addr);
    EXPECT_EQ(
        count_lines(cap, "[Slashing] Double-propose detected for validator " + who + ", slashing TX queued"),
        1u);
    ASSERT_EQ(mempool_len(), 1u);
    EXPECT_EQ(ctx_->mempool->try_read().value()->node(0)->transaction,
              build_slashing_transaction(first, second, identity_, 7));
    {
        auto dag = ctx_->dag->try_read().value();
        EXPECT_NE(dag->find(first.id), nullptr);
        EXPECT_EQ(dag->find(second.id), nullptr);
    }
    EXPECT_EQ(take(b).size(), 1u);
    handle(second, b.addr);
    EXPECT_EQ(mempool_len(), 1u);
    EXPECT_EQ(count_lines(cap, received), 4u);
    EXPECT_TRUE(take(a).empty());
    EXPECT_TRUE(take(b).empty());

    // An author that is no validator: refused by the DAG, not passed on.
    handle(signed_vertex(outsider, 3, {}), a.addr);
    EXPECT_TRUE(cap.contains(log::Level::Error, "[P2P] Rejected DAG vertex from author " +
                                                    core::key_prefix(outsider.public_key) +
                                                    ": DAG vertex refused"));
    EXPECT_TRUE(take(b).empty());
}

// ---- Strategy signals and agent messages ------------------------------------------------------

core::StrategySignal signed_signal(const core::Ed25519Keypair& provider, std::string id, double confidence,
                                   std::string strategy = "momentum", std::string decision = "BUY") {
    core::StrategySignal s{std::move(id), std::move(strategy), "VRN/USD",           std::move(decision),
                           confidence,    1700000000,          provider.public_key, {}};
    const auto sig = core::ed25519_sign(provider, core::strategy_signal_signed_bytes(s));
    s.signature.assign(sig.begin(), sig.end());
    return s;
}

core::AgentMessage signed_agent_message(const core::Ed25519Keypair& from, const core::Pubkey& to,
                                        std::string id, std::string type) {
    core::AgentMessage m{std::move(id), from.public_key, to, std::move(type), {1, 2, 3}, {}};
    const auto sig = core::ed25519_sign(from, core::agent_message_signed_bytes(m));
    m.signature.assign(sig.begin(), sig.end());
    return m;
}

TEST_F(Inbound, StrategySignalsSeenOnceEscapedAndRelayed) {
    start();
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000");
    const auto provider = keypair(9);
    log::Capture cap;

    const auto signal = signed_signal(provider, "sig-1", 0.5, "mom\nentum", "BUY\x1b[31m");
    handle(signal, a.addr);
    handle(signal, b.addr);
    const std::string line =
        "[P2P] Received strategy signal for mom\\nentum on VRN/USD: BUY\\u{1b}[31m (confidence: 0.5)";
    EXPECT_EQ(count_lines(cap, line), 1u);
    EXPECT_TRUE(take(a).empty());
    auto to_b = take(b);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(*to_b[0].get<core::StrategySignal>(), signal);

    auto short_sig = signed_signal(provider, "sig-2", 0.5);
    short_sig.signature.pop_back();
    handle(short_sig, a.addr);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             "[P2P] Rejected invalid strategy signal: Signature must be exactly 64 bytes"));
    EXPECT_FALSE(ctx_->seen_signals->with([](SeenIdSet& s) { return s.contains("sig-2"); }));
    EXPECT_TRUE(take(b).empty());

    // The confidence: shortest round-trip decimal, never an exponent, integral values bare.
    const struct {
        double value;
        const char* text;
    } confidences[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {1.0 / 3, "0.3333333333333333"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {123456789012.5, "123456789012.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    int n = 0;
    for (const auto& c : confidences) {
        handle(signed_signal(provider, "conf-" + std::to_string(++n), c.value), a.addr);
        EXPECT_TRUE(
            cap.contains(log::Level::Info, std::string("on VRN/USD: BUY (confidence: ") + c.text + ")"))
            << c.text;
    }
}

TEST_F(Inbound, AgentMessagesSeenOnceEscapedAndRelayed) {
    start();
    FakePeer a = add_peer("10.0.0.1:9000"), b = add_peer("10.0.0.2:9000");
    const auto sender = keypair(10);
    const auto to = keypair(11).public_key;
    log::Capture cap;

    const auto msg = signed_agent_message(sender, to, "m-1\r\nFAKE", "ask\xc2\x9b");
    handle(msg, a.addr);
    handle(msg, b.addr);
    const std::string line = "[P2P] Received agent message m-1\\r\\nFAKE from " +
                             core::key_prefix(sender.public_key) + " to " + core::key_prefix(to) +
                             ": type=ask\\u{9b}";
    EXPECT_EQ(count_lines(cap, line), 1u);
    EXPECT_TRUE(take(a).empty());
    EXPECT_EQ(take(b).size(), 1u);

    auto forged = signed_agent_message(sender, to, "m-2", "ask");
    forged.payload.push_back(4);
    handle(forged, a.addr);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             "[P2P] Rejected invalid agent message: Agent message signature "
                             "verification failed: "));
    EXPECT_TRUE(take(b).empty());
}

TEST(BoundedSets, EvictTheOldestEntryFirst) {
    DigestFifoSet set(2);
    core::Hash x{}, y{}, z{};
    y[0] = 1;
    z[0] = 2;
    EXPECT_TRUE(set.insert(x));
    EXPECT_TRUE(set.insert(y));
    EXPECT_FALSE(set.insert(x));
    EXPECT_TRUE(set.insert(z));  // evicts x, the oldest
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(set.contains(x));
    EXPECT_TRUE(set.contains(y));
    EXPECT_TRUE(set.insert(x));  // new again
    EXPECT_FALSE(set.contains(y));

    SeenIdSet ids(1);
    EXPECT_TRUE(ids.insert(std::string(100000, 'i')));
    EXPECT_FALSE(ids.insert(std::string(100000, 'i')));
    EXPECT_TRUE(ids.insert("other"));
    EXPECT_EQ(ids.size(), 1u);
}

core::Hash digest_no(uint64_t i) {
    core::Hash h{};
    for (int b = 0; b < 8; ++b) h[b] = static_cast<uint8_t>(i >> (8 * b));
    return h;
}

// With a maximum age an entry counts as absent once older than that, and the next insertion drops
// every expired entry: a set fed slowly holds what the age covers, not its capacity.
TEST(BoundedSets, EntriesExpireAfterTheirAge) {
    auto now = DigestFifoSet::Clock::time_point{} + std::chrono::hours(1);
    DigestFifoSet set(1000, std::chrono::seconds(10), [&] { return now; });
    for (uint64_t i = 0; i < 100; ++i) {
        EXPECT_TRUE(set.insert(digest_no(i)));
        now += std::chrono::seconds(1);  // one a second
        EXPECT_LE(set.size(), 11u) << i;
    }
    EXPECT_TRUE(set.contains(digest_no(99)));
    EXPECT_TRUE(set.contains(digest_no(90)));   // inserted 10 s ago
    EXPECT_FALSE(set.contains(digest_no(89)));  // 11 s ago: expired, though still held
    EXPECT_FALSE(set.contains(digest_no(50)));  // dropped long ago
    EXPECT_TRUE(set.insert(digest_no(89)));     // new again
    EXPECT_EQ(set.size(), 11u);                 // 90..99 and 89 again

    now += std::chrono::minutes(5);
    EXPECT_FALSE(set.contains(digest_no(99)));
    EXPECT_TRUE(set.insert(digest_no(7)));
    EXPECT_EQ(set.size(), 1u);
}

// The node's sets of ids and digests stay at their capacities whatever is fed to them; the
// transaction sets forget after their age.
TEST(BoundedSets, TheNodeSetsStayWithinTheirBounds) {
    auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
    const NodeContext ctx =
        make_node_context(NodeContextParts{core::LedgerStore::vorndb_new_in_memory(), p2p.state});
    struct Case {
        const char* name;
        std::shared_ptr<Guarded<DigestFifoSet>> set;
        size_t capacity;
        std::chrono::milliseconds max_age;
    };
    const Case cases[] = {
        {"known transactions", ctx->known_transactions, kKnownTransactionsKept, kTransactionSetsMaxAge},
        {"forwarded transactions", ctx->forwarded_transactions, kForwardedTransactionsKept,
         kTransactionSetsMaxAge},
        {"relayed vertices", ctx->relayed_vertices, kRelayedVerticesKept, DigestFifoSet::kNoMaxAge},
        {"executed transactions", ctx->executed_transactions, kExecutedTransactionsKept,
         kTransactionSetsMaxAge},
    };
    for (const auto& c : cases) {
        c.set->with([&](DigestFifoSet& s) {
            EXPECT_EQ(s.capacity(), c.capacity) << c.name;
            EXPECT_EQ(s.max_age(), c.max_age) << c.name;
            for (uint64_t i = 0; i < c.capacity + 1000; ++i) s.insert(digest_no(i));
            EXPECT_EQ(s.size(), c.capacity) << c.name;
            EXPECT_FALSE(s.contains(digest_no(999))) << c.name;
            EXPECT_TRUE(s.contains(digest_no(c.capacity + 999))) << c.name;
        });
    }
    for (const auto& ids : {ctx->seen_signals, ctx->seen_agent_messages}) {
        ids->with([](SeenIdSet& s) {
            EXPECT_EQ(s.capacity(), kSeenSetCapacity);
            for (size_t i = 0; i < kSeenSetCapacity + 10; ++i) s.insert(std::to_string(i));
            EXPECT_EQ(s.size(), kSeenSetCapacity);
        });
    }
    EXPECT_EQ(kTransactionSetsMaxAge, std::chrono::minutes(2));
}

}  // namespace
}  // namespace vorn::node
