#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <limits>

#include "block_test_util.h"
#include "consensus/block.h"
#include "core/signatures.h"
#include "state/fee_records.h"

namespace vorn::consensus {
namespace {

using namespace test;

// One validator (the leader of every slot), five funded senders and a recipient.
struct Application : ::testing::Test {
    Chain chain;
    core::Ed25519Keypair leader = keypair(1);
    std::vector<core::Ed25519Keypair> senders;
    core::Pubkey recipient = vm::repeated_id(0x33);
    core::Block parent = genesis_block(3);

    void SetUp() override {
        chain.add_validator(leader.public_key);
        for (uint8_t i = 0; i < 5; ++i) {
            senders.push_back(keypair(static_cast<uint8_t>(10 + i)));
            chain.put(senders.back().public_key, account(1000000));
        }
        chain.balance_supply();
    }
    Status apply(const core::Block& b, const BlockOptions& o = test_options()) {
        return apply_block(b, parent, chain.store, o);
    }
    std::optional<state::FeeState> fee_state() const {
        auto a = chain.store.vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
        if (!a) return std::nullopt;
        return state::read_fee_state(a->data);
    }
};

TEST_F(Application, TransfersLandAndTheSlotIsCommitted) {
    std::vector<core::Transaction> txs;
    for (size_t i = 0; i < senders.size(); ++i) txs.push_back(transfer_tx(senders[i], recipient, 100 + i, 0));
    const auto block = make_block(parent, 4, leader, txs);
    ASSERT_TRUE(apply(block));
    EXPECT_EQ(chain.lamports(recipient), 100u + 101 + 102 + 103 + 104);
    EXPECT_EQ(chain.store.vorndb_get_account(senders[2].public_key)->nonce, 1u);
    EXPECT_TRUE(chain.store.pending_writes().empty());
    EXPECT_TRUE(chain.store.dirty_keys().empty());
    EXPECT_EQ(chain.store.last_modified_slot().at(recipient), 4u);
    EXPECT_EQ(fee_state(), (state::FeeState{1, 0}));
}

// A transfer into the burned-supply account in the same block as an unrelated transfer: the first
// fails as an instruction and leaves no trace, the second lands, and the block is accepted (the
// transfer used to pass and break the supply invariant of every node that applied the block).
TEST_F(Application, BlockWithATransferIntoTheBurnedSupplyIsAccepted) {
    core::Account burned = account(0, vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({0, 0, 0}));
    chain.put(vm::BURNED_SUPPLY_ACCOUNT_ID, burned);
    chain.balance_supply();
    const auto block = make_block(parent, 4, leader,
                                  {transfer_tx(senders[0], vm::BURNED_SUPPLY_ACCOUNT_ID, 5, 0),
                                   transfer_tx(senders[1], recipient, 7, 0)});
    ASSERT_TRUE(apply(block));
    EXPECT_EQ(chain.lamports(recipient), 7u);
    EXPECT_EQ(chain.store.vorndb_get_account(senders[0].public_key)->nonce, 0u);
    EXPECT_EQ(chain.lamports(senders[0].public_key), 1000000u);
    EXPECT_EQ(chain.store.vorndb_get_account(vm::BURNED_SUPPLY_ACCOUNT_ID), burned);
    EXPECT_TRUE(check_supply_invariant(ledger_scan(chain.store)));
}

// A block carries what the DAG committed for its slot, and nodes that executed the slot themselves
// only validate it: a node that applies it judges it the same way, whatever its compute total (here
// 2,001 transfer instructions of 1,000 units each), and runs every transaction as the others did.
TEST_F(Application, ABlockIsJudgedAlikeWhateverItsComputeTotal) {
    std::vector<core::Transaction> txs;
    for (size_t i = 0; i < 10; ++i) txs.push_back(transfer_tx(senders[i % 5], recipient, 1, i / 5, 200));
    txs.push_back(transfer_tx(senders[0], recipient, 1, 2, 1));
    const auto block = make_block(parent, 4, leader, txs);
    EXPECT_TRUE(validate_block(block, parent, chain.store, test_options()));
    ASSERT_TRUE(apply(block));
    EXPECT_EQ(chain.lamports(recipient), 2001u);
}

// A block carries every transaction its leader committed, also those the leader's executor refused
// (a copy whose nonce was used, a bad signature, a failed instruction): such a transaction leaves no
// trace, no fee and no nonce step, and the rest of the block lands.
TEST_F(Application, FailedTransactionsLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<void(core::Transaction&)> spoil;
    };
    const std::vector<Case> cases = {
        {"stale nonce", [&](core::Transaction& tx) { tx = transfer_tx(senders[2], recipient, 1, 5); }},
        {"bad signature", [](core::Transaction& tx) { tx.signatures[0][10] ^= 1; }},
        {"overdrawn", [&](core::Transaction& tx) { tx = transfer_tx(senders[2], recipient, 2000000, 0); }},
    };
    uint64_t slot = 4, nonce = 0;  // the other senders' nonces move once per block
    for (const auto& c : cases) {
        std::vector<core::Transaction> txs;
        for (size_t i = 0; i < 5; ++i) txs.push_back(transfer_tx(senders[i], recipient, 7, nonce));
        c.spoil(txs[2]);
        const auto spoiled_before = chain.store.vorndb_get_account(senders[2].public_key);
        const uint64_t received = chain.lamports(recipient);
        const auto block = make_block(parent, slot, leader, txs);
        ASSERT_TRUE(apply(block)) << c.name;
        EXPECT_EQ(chain.store.vorndb_get_account(senders[2].public_key), spoiled_before) << c.name;
        EXPECT_EQ(chain.lamports(recipient), received + 4 * 7) << c.name;
        parent = block;
        slot += 2;
        ++nonce;
    }
}

TEST_F(Application, ValidationErrorComesFirstAndUnchanged) {
    auto block = make_block(parent, 4, leader, {transfer_tx(senders[0], recipient, 1, 0)});
    block.zk_burn_proof.reset();
    sign_block(block, leader);
    EXPECT_EQ(apply(block).error().message, "Block validation failed: missing ZK-Burn hashrate proof");
    EXPECT_EQ(chain.lamports(recipient), 0u);
}

TEST_F(Application, SupplyViolationRejectsTheBlock) {
    chain.balance_supply(1);  // one lamport too many in the genesis state
    const auto before = chain.snapshot();
    const auto block = make_block(parent, 4, leader, {transfer_tx(senders[0], recipient, 1, 0)});
    EXPECT_EQ(apply(block).error().message,
              "CRITICAL: Global supply invariant violated! Genesis: 1000000000, Accounted: 1000000001 "
              "(Circulation: "
              "1000000001, Burned: 0). Potential double-spend or unauthorized minting detected!");
    EXPECT_EQ(chain.snapshot(), before);
}

TEST_F(Application, InsolventMarginAccountRejectsTheBlock) {
    core::Pubkey margin{};
    margin.fill(0x0A);
    chain.put(margin, account(0, vm::MARGIN_PROGRAM_ID, [] {
                  auto d = u64_le(5);
                  auto debt = u64_le(6);
                  d.insert(d.end(), debt.begin(), debt.end());
                  return d;
              }()));
    EXPECT_EQ(
        apply(make_block(parent, 4, leader)).error().message,
        "Consensus Security Halting: Insolvency detected for margin account [0a, 0a, 0a, 0a]. Collateral: 5, "
        "Debt: 6. Bad debt is banned at the consensus layer!");
}

TEST_F(Application, EmptyBlockResetsTheFeeState) {
    struct Case {
        std::optional<state::FeeState> before;
        uint64_t expected_base_fee;
    };
    const Case cases[] = {
        {state::FeeState{1000, 0}, 875},
        {state::FeeState{1000, 2000000}, 1125},
        {state::FeeState{7, 0}, 7},
        {state::FeeState{8, 0}, 7},
        {state::FeeState{1, 8999999}, 1},
        {state::FeeState{1, 9000000}, 2},
        {std::nullopt, 1},
    };
    for (const auto& c : cases) {
        chain = Chain{};
        chain.add_validator(leader.public_key);
        core::Account fee = account(0, core::Pubkey{});
        if (c.before) {
            fee = account(12, vm::SYSTEM_PROGRAM, state::encode_fee_state(*c.before));
            fee.data.push_back(0xEE);  // bytes after the record are replaced
            fee.rent_epoch = 3;
            fee.nonce = 4;
            chain.put(vm::FEE_STATE_ACCOUNT_ID, fee);
        }
        chain.balance_supply();
        ASSERT_TRUE(apply(make_block(parent, 4, leader)));
        auto after = chain.store.vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->data, state::encode_fee_state({c.expected_base_fee, 0}));
        if (c.before) {
            EXPECT_EQ(after->lamports, 12u);
            EXPECT_EQ(after->owner, vm::SYSTEM_PROGRAM);
            EXPECT_EQ(after->rent_epoch, 3u);
            EXPECT_EQ(after->nonce, 4u);
        } else {
            EXPECT_EQ(*after, account(0, core::Pubkey{}, state::encode_fee_state({1, 0})));
        }
    }
}

TEST(NextBlockBaseFee, Table) {
    struct Case {
        core::Bytes data;
        int64_t expected;
    };
    auto fs = [](uint64_t b, uint64_t u) { return state::encode_fee_state({b, u}); };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {fs(1000, 0), 875},
        {fs(1000, 2000000), 1125},
        {fs(7, 0), 7},
        {fs(8, 0), 7},
        {fs(1, 0), 1},
        {fs(1, 8999999), 1},
        {fs(1, 9000000), 2},
        {fs(0, 0), 1},
        {{}, 1},                                          // no account: base fee 1, no units
        {core::Bytes(15, 0xFF), 1},                       // too short: the same
        {fs(uint64_t{1} << 62, uint64_t{1} << 62), max},  // beyond the signed range: held at its largest
        {fs(UINT64_MAX, 0), 1},                           // a base fee that reads as -1
        {fs(1000, UINT64_MAX), 875},                      // units that read as -1
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_block_base_fee(c.data), c.expected) << testing::PrintToString(c.data);
}

TEST_F(Application, FeesKeepTheSupplyAndReachTheLeader) {
    chain.put(vm::FEE_STATE_ACCOUNT_ID, account(0, core::Pubkey{}, state::encode_fee_state({1, 0})));
    chain.balance_supply();
    // Three transfers with a priority price of 2 per unit, 2,000 units each: 2,000 lamports burned
    // and 4,000 paid to the leader per transaction.
    std::vector<core::Transaction> txs;
    for (size_t i = 0; i < 3; ++i) {
        core::Transaction tx;
        tx.account_keys = {senders[i].public_key, recipient, vm::SYSTEM_PROGRAM, vm::COMPUTE_BUDGET_PROGRAM};
        core::Bytes price{3};
        auto p = u64_le(2);
        price.insert(price.end(), p.begin(), p.end());
        tx.instructions = {{3, {}, price}, {2, {0, 1}, transfer_data(50)}};
        sign_tx(tx, senders[i]);
        txs.push_back(tx);
    }
    ASSERT_TRUE(apply(make_block(parent, 4, leader, txs)));
    EXPECT_EQ(chain.lamports(recipient), 150u);
    EXPECT_EQ(chain.lamports(leader.public_key), 12000u);
    EXPECT_EQ(chain.lamports(senders[0].public_key), 1000000u - 50 - 6000);
    auto burned = chain.store.vorndb_get_account(vm::BURNED_SUPPLY_ACCOUNT_ID);
    ASSERT_TRUE(burned);
    EXPECT_EQ(state::decode_burned_supply(burned->data)->total_burned, 6000u);
    EXPECT_EQ(fee_state()->compute_units_used, 0u);
}

TEST(ApplicationOnDisk, CommittedBlockSurvivesReopen) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-block-apply-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto leader = keypair(1);
    const auto sender = keypair(2);
    const core::Pubkey recipient = vm::repeated_id(0x33);
    {
        auto store = core::LedgerStore::vorndb_new(dir);
        ASSERT_TRUE(store);
        store->vorndb_put_account(leader.public_key, account(0, vm::VALIDATOR_PROGRAM_ID));
        store->vorndb_put_account(sender.public_key, account(GENESIS_SUPPLY));
        ASSERT_TRUE(store->vorndb_maintain(0));
        const auto parent = genesis_block(0);
        const auto first = make_block(parent, 1, leader, {transfer_tx(sender, recipient, 9, 0)});
        ASSERT_TRUE(apply_block(first, parent, *store, test_options()));
        // Idle accounts are evicted to disk; the leader check and the supply still see them.
        ASSERT_TRUE(store->vorndb_maintain(1500));
        ASSERT_FALSE(store->resident_accounts().contains(leader.public_key));
        ASSERT_FALSE(store->resident_accounts().contains(sender.public_key));
        ASSERT_TRUE(apply_block(make_block(first, 1501, leader), first, *store, test_options()));
    }
    auto reopened = core::LedgerStore::vorndb_new(dir);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->vorndb_get_account(recipient)->lamports, 9u);
    EXPECT_EQ(state::read_fee_state(reopened->vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID)->data),
              (state::FeeState{1, 0}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::consensus
