#include "vm/batch.h"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>
#include <map>
#include <random>
#include <tuple>

#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "exec_fixture.h"
#include "vm/cost_table.h"

namespace vorn::vm {
namespace {

using namespace test;

// A persistent pool (TBB): speculative runs really overlap.
ParallelFor pool_for() {
    return [](size_t n, const std::function<void(size_t)>& body) {
        tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); });
    };
}

// The fee state's unit counter in `state`, 0 when it holds none.
uint64_t units_used(const AccountSource& state) {
    auto fs = state.get_account(FEE_STATE_ACCOUNT_ID);
    auto parsed = fs ? state::read_fee_state(fs->data) : std::nullopt;
    return parsed ? parsed->compute_units_used : 0;
}

// The reference: each transaction alone, in order, kept only when it succeeds. One that would take
// the units its piece of the batch has used past a block's 2,000,000 (by its cost-table estimate)
// runs on the fee state's counter set back to 0, which then begins the next piece.
WorkingState::WriteMap one_by_one(const AccountSource& base, const std::vector<core::Transaction>& batch,
                                  uint64_t slot, const core::Pubkey& leader, size_t* new_pieces = nullptr) {
    WorkingState merged(base);
    uint64_t piece_start = units_used(base);
    for (const auto& tx : batch) {
        if (!core::verify_transaction_signatures(tx)) continue;
        WorkingState ws(as_source(merged));
        const uint64_t used = units_used(merged) - std::min(units_used(merged), piece_start);
        uint64_t estimate = 0;
        for (const auto& i : tx.instructions) estimate += instruction_compute_cost(i, tx.account_keys);
        const auto fs = merged.get_account(FEE_STATE_ACCOUNT_ID);
        const auto parsed = fs ? state::read_fee_state(fs->data) : std::nullopt;
        const bool new_piece = parsed && used > 0 && used + estimate > 2'000'000;
        if (new_piece) {
            core::Account reset = *fs;
            reset.data = state::encode_fee_state({parsed->base_fee, 0});
            ws.put_account(FEE_STATE_ACCOUNT_ID, std::move(reset));
        }
        state::FeeState fee = kBatchInitialFeeState;
        if (!execute_transaction(ws, tx, slot, leader, fee)) continue;
        if (new_piece) {
            piece_start = 0;
            if (new_pieces) ++*new_pieces;
        }
        for (auto& [k, v] : ws.take_writes()) merged.put_account(k, std::move(v));
    }
    return merged.take_writes();
}

TEST(BatchExecutor, EqualsOneByOneOnRandomBatches) {
    std::mt19937_64 rng(12345);
    std::vector<Keypair> users;
    for (uint8_t i = 1; i <= 8; ++i) users.push_back(keypair(i));
    const core::Pubkey hot = repeated_id(0x77), leader = repeated_id(0x1E);
    auto pfor = pool_for();
    size_t reexecuted = 0, succeeded = 0;
    // Signing dominates the cost: sign every (sender, recipient, amount, nonce) once.
    const uint64_t amounts[] = {0, 700, 1500, 2999};
    std::map<std::tuple<size_t, size_t, size_t, uint64_t>, core::Transaction> signed_pool;
    auto make = [&](size_t from, size_t to, size_t amount, uint64_t nonce) -> const core::Transaction& {
        auto key = std::make_tuple(from, to, amount, nonce);
        auto it = signed_pool.find(key);
        if (it != signed_pool.end()) return it->second;
        const core::Pubkey dest = to == users.size() ? hot : users[to].pub();
        return signed_pool[key] = signed_tx({users[from]}, {dest, SYSTEM_PROGRAM},
                                            {ix(2, {0, 1}, transfer_data(amounts[amount]))}, nonce);
    };
    struct Quiet {
        Quiet() { log::set_filter("off"); }
        ~Quiet() { log::set_filter(""); }
    } quiet;
    for (int round = 0; round < 1000; ++round) {
        MapSource ledger;
        for (const auto& u : users)
            ledger.accounts[u.pub()] = account(rng() % 5000, SYSTEM_PROGRAM, rng() % 2);
        const int fee_mode = round % 5;  // absent, base 0, base 1, base 3, base 2000 (a prepaid fee)
        if (fee_mode > 0) {
            core::Account fs = account(0, ZERO_KEY);
            const uint64_t base_fee[] = {0, 0, 1, 3, 2000};
            // Units used anywhere, or just below the point where the base fee doubles.
            const uint64_t used = rng() % 2 ? rng() % 30000000 : 24000000 - rng() % 12000;
            fs.data = state::encode_fee_state({base_fee[fee_mode], used});
            ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
        }
        if (rng() % 2) {  // a burned-supply record, now and then near its top
            core::Account rec = account(0, VORN_BURN_PROGRAM_ID);
            const uint64_t total = rng() % 4 == 0 ? UINT64_MAX - rng() % 20000 : rng() % 1000000;
            rec.data = state::encode_burned_supply({total, 5, 6});
            ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = rec;
        }
        std::vector<core::Transaction> batch;
        const size_t n = 1 + rng() % 12;
        for (size_t t = 0; t < n; ++t) {
            const size_t from = rng() % users.size();
            const size_t to = rng() % 4 == 0 ? users.size() : rng() % users.size();
            auto tx = make(from, to, rng() % 4, rng() % 3);
            if (rng() % 20 == 0) tx.signatures[0][5] ^= 1;  // a bad signature now and then
            batch.push_back(std::move(tx));
        }
        auto expected = one_by_one(ledger, batch, 10, leader);
        auto got = execute_batch(ledger, batch, 10, leader, pfor);
        ASSERT_EQ(got.writes, expected) << "round " << round;
        reexecuted += got.reexecuted;
        succeeded += got.succeeded;
    }
    EXPECT_GT(succeeded, 0u);
    EXPECT_GT(reexecuted, 0u);  // conflicts happened and were resolved
}

// A speculative run that turns out stale writes none of its lines: the transaction's lines are those
// of its run on the merged state, whether the first run succeeded and the second fails or the reverse.
TEST(BatchExecutor, AStaleRunLogsNothingOfItsOwn) {
    const auto a = keypair(1), b = keypair(2);
    const core::Pubkey x = repeated_id(0x0A), c = repeated_id(0x0C), leader = repeated_id(0x1E);
    const std::string conflict = "4 [Parallel SVM] OCC conflict: transaction re-executed on the merged state";
    auto moved = [](uint64_t amount, const core::Pubkey& from, const core::Pubkey& to) {
        return fmt::format("3 [VVM] System transfer executed: {} from {} to {}", amount,
                           core::key_prefix(from), core::key_prefix(to));
    };
    struct Case {
        const char* name;
        uint64_t b_balance;
        core::Transaction first;  // changes b's balance before b's own transfer
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the first run succeeded, the second fails",
         100,
         // a's transaction, signed by b too, moves 80 of b's 100 away: b's transfer of 50 fails.
         signed_tx({a, b}, {x, SYSTEM_PROGRAM}, {ix(3, {1, 2}, transfer_data(80))}, 0),
         {moved(80, b.pub(), x), conflict,
          "1 [Parallel SVM] Transaction execution failed: Insufficient balance for transfer"}},
        {"the first run failed, the second succeeds",
         20,
         signed_tx({a}, {b.pub(), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(100))}, 0),
         {moved(100, a.pub(), b.pub()), conflict, moved(50, b.pub(), c)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        MapSource ledger;
        ledger.accounts[a.pub()] = account(10000);
        ledger.accounts[b.pub()] = account(k.b_balance);
        core::Account fs = account(0, ZERO_KEY);
        fs.data = state::encode_fee_state({0, 0});
        ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
        const std::vector<core::Transaction> batch{
            k.first, signed_tx({b}, {c, SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(50))}, 0)};
        log::Capture cap;
        const auto out = execute_batch(ledger, batch, 3, leader, pool_for());
        EXPECT_EQ(out.reexecuted, 1u);
        std::vector<std::string> lines;
        for (const auto& r : cap.records())
            lines.push_back(fmt::format("{} {}", static_cast<int>(r.level), r.message));
        EXPECT_EQ(lines, k.lines);
    }
}

// Forty senders pay one recipient in one batch, so every transfer after the first read a balance
// that an earlier one changed: each runs again on the merged state and executes, and none of that is
// an error. One sender may also send a second transfer it cannot pay: its speculative run is refused
// on the nonce, its second run on the balance, and only that last refusal is logged, once.
TEST(BatchExecutor, TransfersToOneAccountAllExecuteWithoutAnErrorLine) {
    constexpr uint8_t kSenders = 40;
    constexpr uint64_t kAmount = 10;
    const core::Pubkey recipient = repeated_id(0x77), leader = repeated_id(0x1E);
    struct Case {
        const char* name;
        state::FeeState fee;
        bool overspend;  // sender 1 follows with a transfer it cannot pay
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"no base fee", {0, 5}, false, {}},
        {"a base fee", {1, 5}, false, {}},
        {"a second transfer that cannot be paid",
         {0, 5},
         true,
         {"[Parallel SVM] Transaction execution failed: Insufficient balance for transfer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapSource ledger;
        core::Account fs = account(0, ZERO_KEY);
        fs.data = state::encode_fee_state(c.fee);
        ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
        ledger.accounts[recipient] = account(1);
        // Each sender holds exactly one transfer and its burn (the base fee times 1,000 units).
        const uint64_t funds = kAmount + c.fee.base_fee * 1000;
        std::vector<core::Transaction> batch;
        for (uint8_t i = 1; i <= kSenders; ++i) {
            auto u = keypair(i);
            ledger.accounts[u.pub()] = account(funds);
            batch.push_back(
                signed_tx({u}, {recipient, SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(kAmount))}, 0));
        }
        if (c.overspend)
            batch.push_back(signed_tx({keypair(1)}, {recipient, SYSTEM_PROGRAM},
                                      {ix(2, {0, 1}, transfer_data(kAmount))}, 1));

        log::Capture cap;
        const auto out = execute_batch(ledger, batch, 3, leader, pool_for());
        std::vector<std::string> errors;
        size_t warnings = 0, reruns = 0;
        for (const auto& r : cap.records()) {
            if (r.level == log::Level::Error) errors.push_back(r.message);
            if (r.level == log::Level::Warn) ++warnings;
            if (r.level == log::Level::Debug &&
                r.message == "[Parallel SVM] OCC conflict: transaction re-executed on the merged state")
                ++reruns;
        }
        EXPECT_EQ(out.succeeded, kSenders);
        EXPECT_EQ(out.failed, c.overspend ? 1u : 0u);
        EXPECT_EQ(std::count(out.outcomes.begin(), out.outcomes.end(), TxOutcome::Executed), kSenders);
        EXPECT_EQ(out.writes.at(recipient).lamports, 1 + kSenders * kAmount);
        EXPECT_EQ(out.writes, one_by_one(ledger, batch, 3, leader));
        // Every transfer but the first, and the unpaid one, ran again: one DEBUG line each.
        EXPECT_EQ(out.reexecuted, kSenders - 1u + (c.overspend ? 1u : 0u));
        EXPECT_EQ(reruns, out.reexecuted);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(warnings, 0u);
        EXPECT_FALSE(cap.contains("OCC Conflict detected"));
    }
}

// Twenty transfers between distinct accounts, each sender funded with `balance`, over a ledger
// holding the fee state `fee` and a burned-supply record.
std::pair<MapSource, std::vector<core::Transaction>> twenty_transfers(state::FeeState fee, uint64_t balance,
                                                                      bool burned_record = true) {
    MapSource ledger;
    core::Account fs = account(0, ZERO_KEY);
    fs.data = state::encode_fee_state(fee);
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
    core::Account rec = account(0, VORN_BURN_PROGRAM_ID);
    rec.data = state::encode_burned_supply({100, 0, 0});
    if (burned_record) ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = rec;
    std::vector<core::Transaction> batch;
    for (uint8_t i = 1; i <= 20; ++i) {
        auto u = keypair(i);
        ledger.accounts[u.pub()] = account(balance);
        batch.push_back(signed_tx({u}, {repeated_id(static_cast<uint8_t>(0x80 + i)), SYSTEM_PROGRAM},
                                  {ix(2, {0, 1}, transfer_data(10))}, 0));
    }
    return {std::move(ledger), std::move(batch)};
}

// Every transfer pays into the fee state and, with a base fee, the burned supply: with those merged
// as counter deltas, transfers between distinct accounts never conflict, also in the batch whose
// first burn creates the burned-supply record.
TEST(BatchExecutor, IndependentTransfersNeedNoReexecution) {
    for (const uint64_t base_fee : {0, 1})
        for (const bool burned_record : {true, false}) {
            SCOPED_TRACE(::testing::Message() << base_fee << " " << burned_record);
            auto [ledger, batch] = twenty_transfers({base_fee, 5}, 10000, burned_record);
            log::Capture cap;
            auto out = execute_batch(ledger, batch, 3, repeated_id(0x1E), pool_for());
            EXPECT_EQ(out.succeeded, 20u);
            EXPECT_EQ(out.reexecuted, 0u);
            EXPECT_FALSE(cap.contains("OCC Conflict"));
            EXPECT_EQ(state::read_fee_state(out.writes.at(FEE_STATE_ACCOUNT_ID).data)->compute_units_used,
                      5u + 20 * 1000);
            if (base_fee == 0)
                EXPECT_FALSE(out.writes.contains(BURNED_SUPPLY_ACCOUNT_ID));
            else
                EXPECT_EQ(
                    state::decode_burned_supply(out.writes.at(BURNED_SUPPLY_ACCOUNT_ID).data)->total_burned,
                    (burned_record ? 100u : 0u) + base_fee * 20 * 1000);
            EXPECT_EQ(out.writes, one_by_one(ledger, batch, 3, repeated_id(0x1E)));
        }
}

// A list that starts from an unsettled base fee: the fee state moves at every transaction until
// the base fee settles, and the transactions speculated on the settled value need no second run.
TEST(BatchExecutor, TransfersAfterTheBaseFeeSettlesNeedNoReexecution) {
    struct Case {
        uint64_t base_fee, used;
        size_t max_reexecuted;
    } cases[] = {
        {8, 5, 3},  // halves to 1 in three transactions
        {1, 5, 0},  // settled already
        // Doubles to the ceiling in one, then every transfer prepays into the leader's balance,
        // which each later one read: each runs again, with the same outcome.
        {999999, 30000000, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_fee);
        auto [ledger, batch] = twenty_transfers({c.base_fee, c.used}, 100000000);
        // The leader is known only when the fee is prepaid: every transfer then credits it.
        const core::Pubkey leader = c.used > 24000000 ? repeated_id(0x1E) : ZERO_KEY;
        log::Capture cap;
        auto out = execute_batch(ledger, batch, 3, leader, pool_for());
        EXPECT_EQ(out.succeeded, 20u);
        EXPECT_EQ(out.writes, one_by_one(ledger, batch, 3, leader));
        EXPECT_LE(out.reexecuted, c.max_reexecuted);
    }
}

TEST(BatchExecutor, FailuresAreLoggedAndChangeNothing) {
    MapSource ledger;
    auto u = keypair(1);
    ledger.accounts[u.pub()] = account(100);
    auto bad_sig = signed_tx({u}, {repeated_id(2), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(1))}, 0);
    bad_sig.signatures[0][0] ^= 1;
    auto too_much = signed_tx({u}, {repeated_id(2), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(1000))}, 0);
    log::Capture cap;
    auto out = execute_batch(ledger, {bad_sig, too_much}, 3, ZERO_KEY, sequential_for());
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(out.failed, 2u);
    EXPECT_TRUE(cap.contains(
        log::Level::Error,
        "[Parallel SVM] Signature verification failed: Signature verification failed for signer at index 0"));
    EXPECT_TRUE(cap.contains(
        log::Level::Error, "[Parallel SVM] Transaction execution failed: Insufficient balance for transfer"));
    EXPECT_TRUE(execute_batch(ledger, {}, 3, ZERO_KEY, sequential_for()).writes.empty());
}

TEST(BatchExecutor, FirstCopiesFindEqualTransactionsOnly) {
    auto u = keypair(1), v = keypair(2);
    auto a = signed_tx({u}, {repeated_id(3), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(5))}, 0);
    auto b = signed_tx({v}, {repeated_id(3), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(5))}, 0);
    auto a_other_amount = a;  // a's signatures over another message
    a_other_amount.instructions[0].data = transfer_data(6);
    auto a_other_nonce = a;
    a_other_nonce.nonce = 1;
    const struct {
        std::vector<core::Transaction> batch;
        std::vector<size_t> first;
    } cases[] = {
        {{}, {}},
        {{a}, {0}},
        {{a, a, a}, {0, 0, 0}},
        {{a, b, a, a_other_amount, b, a_other_nonce, a_other_amount}, {0, 1, 0, 3, 1, 5, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(first_copies(c.batch), c.first);
}

// A list that carries transactions once per validator's vertex: later copies are not speculated, and
// the copies of a transaction that executed are left out (no line, no fee: they could only fail on
// the nonce), while a copy of a refused one runs as any transaction does. The writes are those of the
// list without its copies, and those of every copy running in its turn.
TEST(BatchExecutor, CopiesOfExecutedTransactionsAreLeftOut) {
    MapSource ledger;
    auto u = keypair(1), v = keypair(2);
    ledger.accounts[u.pub()] = account(10000);
    ledger.accounts[v.pub()] = account(10000);
    core::Account fs = account(0, ZERO_KEY);
    fs.data = state::encode_fee_state({0, 0});
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
    auto a = signed_tx({u}, {repeated_id(3), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(5))}, 0);
    auto b = signed_tx({v}, {repeated_id(4), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(7))}, 0);
    auto stale = signed_tx({v}, {repeated_id(4), SYSTEM_PROGRAM}, {ix(2, {0, 1}, transfer_data(7))}, 5);
    auto forged = a;  // a's signature over another amount
    forged.instructions[0].data = transfer_data(9000);
    const std::vector<core::Transaction> batch{a, b, a, stale, forged, b, stale, a};
    const std::vector<core::Transaction> without_copies{a, b, stale, forged};
    const core::Pubkey leader = repeated_id(0x1E);

    BatchOutcome got;
    std::vector<std::string> errors;
    {
        log::Capture cap;
        got = execute_batch(ledger, batch, 4, leader, pool_for());
        for (const auto& r : cap.records())
            if (r.level == log::Level::Error) errors.push_back(r.message);
    }
    using enum TxOutcome;
    EXPECT_EQ(got.outcomes, (std::vector{Executed, Executed, Copy, Failed, Failed, Copy, Failed, Copy}));
    EXPECT_EQ(std::make_tuple(got.succeeded, got.failed, got.copies),
              std::make_tuple(size_t{2}, size_t{3}, size_t{3}));
    EXPECT_EQ(got.writes, execute_batch(ledger, without_copies, 4, leader, pool_for()).writes);
    EXPECT_EQ(got.writes, one_by_one(ledger, batch, 4, leader));
    // The refusals, each in its turn: the stale transfer twice, the forged one once; nothing of the
    // copies of a and b.
    const std::string stale_refusal = fmt::format(
        "[Parallel SVM] Transaction execution failed: Nonce mismatch for sender {}: expected 1, got 5",
        core::key_prefix(v.pub()));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), stale_refusal), 2);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.starts_with("[Parallel SVM] Signature"); }),
              1);
    for (const auto& e : errors) EXPECT_EQ(e.find("got 0"), std::string::npos) << e;
}

// Batches far above one block's units, with refusals among them: the merge keeps the fee counter
// over block-sized pieces exactly as the transactions run one by one, a refused transaction
// (a bad signature, too little to pay, a stale nonce) beginning no piece.
TEST(BatchExecutor, FeeCounterRunsOverBlockSizedPieces) {
    std::mt19937_64 rng(4242);
    std::vector<Keypair> users;
    for (uint8_t i = 1; i <= 6; ++i) users.push_back(keypair(i));
    const core::Pubkey leader = repeated_id(0x1E);
    // Transactions of 100 to 190 one-lamport transfers (100,000 to 190,000 units) to a recipient of
    // the sender's own, signed once each.
    std::map<std::tuple<size_t, size_t, uint64_t>, core::Transaction> signed_pool;
    auto make = [&](size_t from, size_t tens, uint64_t nonce) -> const core::Transaction& {
        auto key = std::make_tuple(from, tens, nonce);
        if (auto it = signed_pool.find(key); it != signed_pool.end()) return it->second;
        std::vector<core::CompiledInstruction> ixs(10 * tens, ix(2, {0, 1}, transfer_data(1)));
        const core::Pubkey to = repeated_id(static_cast<uint8_t>(0x60 + from));
        return signed_pool[key] = signed_tx({users[from]}, {to, SYSTEM_PROGRAM}, std::move(ixs), nonce);
    };
    struct Quiet {
        Quiet() { log::set_filter("off"); }
        ~Quiet() { log::set_filter(""); }
    } quiet;
    size_t new_pieces = 0;
    for (int round = 0; round < 40; ++round) {
        MapSource ledger;
        for (const auto& u : users) ledger.accounts[u.pub()] = account(rng() % 4 ? 100'000'000 : 150'000);
        core::Account fs = account(0, ZERO_KEY);
        const uint64_t base_fee[] = {0, 1, 3, 1000};
        const uint64_t used[] = {0, 1'950'000, 30'000'000};
        fs.data = state::encode_fee_state({base_fee[rng() % 4], used[rng() % 3]});
        ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
        if (rng() % 2) {
            core::Account rec = account(0, VORN_BURN_PROGRAM_ID);
            rec.data = state::encode_burned_supply({1000, 0, 0});
            ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = rec;
        }
        std::vector<core::Transaction> batch;
        std::vector<uint64_t> nonces(users.size(), 0);
        for (size_t t = 0, n = 15 + rng() % 25; t < n; ++t) {
            const size_t from = rng() % users.size();
            const uint64_t nonce = rng() % 8 == 0 ? nonces[from] + 1 : nonces[from]++;  // a gap now and then
            auto tx = make(from, 10 + rng() % 10, nonce);
            if (rng() % 15 == 0) tx.signatures[0][9] ^= 1;
            batch.push_back(std::move(tx));
        }
        const auto expected = one_by_one(ledger, batch, 10, leader, &new_pieces);
        const auto got = execute_batch(ledger, batch, 10, leader, pool_for());
        ASSERT_EQ(got.writes, expected) << "round " << round;
    }
    EXPECT_GT(new_pieces, 10u);  // the counter started again (a round's refusals may leave one piece)
}

// 150 transactions of 190,000 units (28,500,000 in all) from a counter at 0: the counter starts again
// whenever the next one would pass 2,000,000, so the base fee only halves as in any block and every
// sender pays the burn of a base fee of 1. By the per-transaction rule alone the base fee would
// double with every transaction past 24,000,000 units and take the later senders' whole balances.
TEST(BatchExecutor, ManyBlocksWorthOfUnitsPayAsOneBlock) {
    constexpr uint8_t kSenders = 150;
    constexpr uint64_t kUnits = 190'000, kFunds = 1'000'000;
    MapSource ledger;
    core::Account fs = account(0, ZERO_KEY);
    fs.data = state::encode_fee_state({1, 0});
    ledger.accounts[FEE_STATE_ACCOUNT_ID] = fs;
    core::Account rec = account(0, VORN_BURN_PROGRAM_ID);
    rec.data = state::encode_burned_supply({0, 0, 0});
    ledger.accounts[BURNED_SUPPLY_ACCOUNT_ID] = rec;
    std::vector<core::Transaction> batch;
    for (uint8_t i = 1; i <= kSenders; ++i) {
        auto u = keypair(i);
        ledger.accounts[u.pub()] = account(kFunds);
        std::vector<core::CompiledInstruction> ixs(kUnits / 1000, ix(2, {0, 1}, transfer_data(1)));
        core::Pubkey to = repeated_id(0x66);
        to[0] = i;
        batch.push_back(signed_tx({u}, {to, SYSTEM_PROGRAM}, std::move(ixs), 0));
    }
    log::Capture cap;
    const auto out = execute_batch(ledger, batch, 3, ZERO_KEY, pool_for());
    EXPECT_EQ(out.succeeded, kSenders);
    EXPECT_EQ(out.reexecuted, 0u);  // a counter set back is merged as any counter
    // Fifteen pieces of ten transactions.
    EXPECT_EQ(state::read_fee_state(out.writes.at(FEE_STATE_ACCOUNT_ID).data),
              (state::FeeState{1, 10 * kUnits}));
    for (uint8_t i = 1; i <= kSenders; ++i)
        EXPECT_EQ(out.writes.at(keypair(i).pub()).lamports, kFunds - kUnits / 1000 - kUnits) << int(i);
    EXPECT_EQ(out.writes, one_by_one(ledger, batch, 3, ZERO_KEY));
}

}  // namespace
}  // namespace vorn::vm
