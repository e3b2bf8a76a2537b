// The two ways a slot's transactions reach a node's ledger: the node executes its own commit list
// (slot execution, which moves the fee state on after the list), or it applies the leader's block
// carrying that list. From one ledger, both must leave byte-identical ledgers,
// whatever the list holds: transactions that share accounts, fail (funds, nonces, signatures) or
// change the fee state.

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "consensus/block.h"
#include "core/log.h"
#include "node/runtime.h"
#include "node/slot_execution.h"
#include "node/slot_test_util.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

using consensus::test::account;
using consensus::test::Chain;
using consensus::test::keypair;
using consensus::test::transfer_tx;

constexpr uint64_t kSlot = 3;

// Every account of the ledger in its binary encoding.
std::map<core::Pubkey, core::Bytes> encoded_accounts(const core::LedgerStore& store) {
    std::map<core::Pubkey, core::Bytes> out;
    consensus::ledger_scan(store)([&](const core::Pubkey& k, const core::Account& a) {
        core::Writer w;
        core::encode(w, a);
        out[k] = w.take();
    });
    return out;
}

class ExecutionPaths : public ::testing::Test {
  protected:
    // The ledger both paths start from: the leader as the only validator, `funds` as given, the
    // fee state and burned-supply record as given, the supply balanced by a reserve.
    Chain chain(const std::map<core::Pubkey, uint64_t>& funds, std::optional<state::FeeState> fees,
                bool burned_record) const {
        Chain c;
        c.add_validator(leader_.public_key);
        for (const auto& [key, lamports] : funds) c.put(key, account(lamports));
        if (fees) c.put(vm::FEE_STATE_ACCOUNT_ID, account(0, core::Pubkey{}, state::encode_fee_state(*fees)));
        if (burned_record)
            c.put(vm::BURNED_SUPPLY_ACCOUNT_ID,
                  account(0, vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({0, 0, 0})));
        return c;
    }

    // The node's own execution of the slot.
    std::map<core::Pubkey, core::Bytes> by_slot_execution(Chain c,
                                                          const std::vector<core::Transaction>& list) {
        const NodeContext ctx = test::node_over(c);
        const std::string unused_data_dir = "unused";
        rt_.block_on(execute_and_commit_slot(ctx, list, kSlot, unused_data_dir));
        auto ledger = ctx->ledger->try_read();
        return encoded_accounts(**ledger);
    }

    // Application of the leader's block carrying the list.
    std::map<core::Pubkey, core::Bytes> by_block_application(Chain c,
                                                             const std::vector<core::Transaction>& list) {
        c.balance_supply();
        const core::Block parent = consensus::test::genesis_block();
        const core::Block block = consensus::test::make_block(parent, kSlot, leader_, list);
        const Status applied =
            consensus::apply_block(block, parent, c.store, consensus::test::test_options());
        EXPECT_TRUE(applied) << applied.error().message;
        return encoded_accounts(c.store);
    }

    const core::Ed25519Keypair leader_ = keypair(0x50);
    Runtime rt_{2};
};

// The list of the divergence that a grouping by accounts caused: the third transfer spends what the
// second brings, so run in commit order C ends with 1 lamport and D with 100.
TEST_F(ExecutionPaths, ThreeTransfersInCommitOrder) {
    const auto a = keypair(1), x = keypair(2), c = keypair(3);
    const core::Pubkey d = vm::repeated_id(0xD0);
    const std::vector<core::Transaction> list = {
        transfer_tx(a, x.public_key, 10, 0), transfer_tx(x, c.public_key, 100, 0), transfer_tx(c, d, 100, 0)};
    const auto own = by_slot_execution(
        chain({{a.public_key, 1000}, {x.public_key, 90}, {c.public_key, 1}}, state::FeeState{0, 0}, false),
        list);
    const auto applied = by_block_application(
        chain({{a.public_key, 1000}, {x.public_key, 90}, {c.public_key, 1}}, state::FeeState{0, 0}, false),
        list);
    EXPECT_EQ(own, applied);
    const auto lamports = [&](const core::Pubkey& k) {
        core::Reader r(own.at(k));
        return *r.u64();
    };
    EXPECT_EQ(lamports(c.public_key), 1u);
    EXPECT_EQ(lamports(d), 100u);
}

TEST_F(ExecutionPaths, RandomCommitListsLeaveByteIdenticalLedgers) {
    struct Quiet {
        Quiet() { log::set_filter("off"); }
        ~Quiet() { log::set_filter(""); }
    } quiet;
    std::mt19937_64 rng(7);
    auto pick = [&](uint64_t n) { return rng() % n; };
    std::vector<core::Ed25519Keypair> signers;
    for (uint8_t i = 1; i <= 4; ++i) signers.push_back(keypair(i));
    std::vector<core::Pubkey> targets;
    for (const auto& s : signers) targets.push_back(s.public_key);
    targets.push_back(vm::repeated_id(0xA1));
    targets.push_back(vm::repeated_id(0xA2));
    targets.push_back(leader_.public_key);
    const uint64_t amounts[] = {0, 5, 50, 500, 5000};

    size_t changed = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::map<core::Pubkey, uint64_t> funds;
        for (const auto& s : signers)
            if (pick(5) != 0) funds[s.public_key] = pick(8000);
        std::optional<state::FeeState> fees;
        if (pick(4) != 0) {
            const uint64_t base_fees[] = {0, 1, 3, 1000};
            fees = state::FeeState{base_fees[pick(4)], pick(2) ? pick(3'000'000) : 24'000'000 - pick(20'000)};
        }
        const bool burned_record = pick(2) == 0;

        std::vector<core::Transaction> list;
        for (uint64_t n = 1 + pick(10); list.size() < n;) {
            const auto& from = signers[pick(signers.size())];
            auto tx =
                transfer_tx(from, targets[pick(targets.size())], amounts[pick(5)], pick(3), 1 + pick(2));
            if (pick(15) == 0) tx.signatures[0][7] ^= 1;
            list.push_back(std::move(tx));
        }
        const auto own = by_slot_execution(chain(funds, fees, burned_record), list);
        const auto applied = by_block_application(chain(funds, fees, burned_record), list);
        ASSERT_EQ(own, applied);
        // Rounds in which some transaction landed (its sender's nonce moved on).
        Chain start = chain(funds, fees, burned_record);
        start.balance_supply();
        const auto before = encoded_accounts(start.store);
        if (std::any_of(signers.begin(), signers.end(), [&](const auto& s) {
                return before.contains(s.public_key) && own.at(s.public_key) != before.at(s.public_key);
            }))
            ++changed;
    }
    EXPECT_GT(changed, 150u);
}

// A committed list of 40,000 funded transfers, twenty blocks' worth of units: the fee counter starts
// again after each block's worth, so every sender pays what the sender in the same place of a list of
// 1,000 pays (once the base fee has settled, what the last of those pays), on both paths. By the
// per-transaction rule alone the base fee would double with every transfer past the 24,000th, until
// each later sender lost its whole balance to the fee.
TEST_F(ExecutionPaths, LargeListChargesEverySenderAsASmallOne) {
    constexpr size_t kLarge = 40'000, kSmall = 1'000;
    constexpr uint64_t kFunds = 20'000, kAmount = 1;
    std::vector<core::Ed25519Keypair> senders(kLarge);
    std::vector<core::Transaction> list(kLarge);
    tbb::parallel_for(size_t{0}, kLarge, [&](size_t i) {
        std::array<uint8_t, 32> seed{};
        core::Pubkey to{};
        for (int b = 0; b < 8; ++b) seed[b] = to[b] = static_cast<uint8_t>(i >> (8 * b));
        seed[31] = 0xE5;
        to[31] = 0xC7;
        senders[i] = core::ed25519_keypair_from_seed(seed);
        list[i] = transfer_tx(senders[i], to, kAmount, 0);
    });
    auto funded = [&](size_t n) {
        std::map<core::Pubkey, uint64_t> funds;
        for (size_t i = 0; i < n; ++i) funds[senders[i].public_key] = kFunds;
        return funds;
    };
    // The base fee halves from 8 to 1 over the first transfers of a list, as in any block.
    const state::FeeState fees{8, 0};
    const auto own = by_slot_execution(chain(funded(kLarge), fees, true), list);
    const auto applied = by_block_application(chain(funded(kLarge), fees, true), list);
    ASSERT_TRUE(own == applied);
    const auto small = by_slot_execution(chain(funded(kSmall), fees, true),
                                         std::vector<core::Transaction>(list.begin(), list.begin() + kSmall));
    const auto fee_paid = [](const std::map<core::Pubkey, core::Bytes>& ledger, const core::Pubkey& key) {
        core::Reader r(ledger.at(key));
        return kFunds - kAmount - *r.u64();
    };
    EXPECT_EQ(fee_paid(small, senders[0].public_key), 8'000u);
    EXPECT_EQ(fee_paid(small, senders[kSmall - 1].public_key), 1'000u);
    size_t differing = 0;
    for (size_t i = 0; i < kLarge; ++i)
        differing += fee_paid(own, senders[i].public_key) !=
                     fee_paid(small, senders[std::min(i, kSmall - 1)].public_key);
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace vorn::node
