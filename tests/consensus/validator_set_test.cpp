/*
 * Checks the validator set, the supply invariant and margin solvency, first on hand-made account
 * tables and then on a ledger store. Accounts and SortedScan both wrap an ordered map as a scan,
 * so the checks visit accounts in ascending key order. The tables pin exact error messages and the
 * boundary between passing and failing. The random test drives one store through many kinds of
 * change and compares the answers given for the store itself with those computed from a fresh copy
 * of all its accounts.
 */
#include "consensus/validator_set.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "consensus/block.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"
#include "vm/supply_measure.h"

namespace vorn::consensus {
namespace {

using vm::repeated_id;

struct Accounts {
    std::map<core::Pubkey, core::Account> m;
    AccountScan scan() const {
        // The scan holds a pointer to this object and reads the map when it is called. It must not
        // outlive the object, and it sees accounts added after it was made.
        return [this](const auto& visit) {
            for (const auto& [k, a] : m) visit(k, a);
        };
    }
    void add(const core::Pubkey& k, uint64_t lamports, const core::Pubkey& owner, core::Bytes data = {}) {
        core::Account a;
        a.lamports = lamports;
        a.owner = owner;
        a.data = std::move(data);
        // An existing account under the same key is replaced, which the tables use to change one
        // balance between two checks.
        m[k] = a;
    }
};

TEST(ValidatorSet, SortedAndLeader) {
    Accounts s;
    s.add(repeated_id(0xFF), 1, vm::VALIDATOR_PROGRAM_ID);
    s.add(repeated_id(0x00), 1, vm::VALIDATOR_PROGRAM_ID);
    // Owned by another program, so it must be left out. If it were counted, the set would have
    // four keys and slot 7 would pick index 3.
    s.add(repeated_id(0x10), 1, vm::SYSTEM_PROGRAM);
    s.add(repeated_id(0x80), 1, vm::VALIDATOR_PROGRAM_ID);
    auto v = collect_validator_set(s.scan());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], repeated_id(0x00));
    EXPECT_EQ(v[2], repeated_id(0xFF));
    EXPECT_EQ(leader_for_slot(v, 7), repeated_id(0x80));  // 7 mod 3 = 1
    // An empty set has no index to take slot 7 modulo, so the answer is a default key.
    EXPECT_EQ(leader_for_slot({}, 7), core::Pubkey{});
}

TEST(SupplyInvariant, Table) {
    auto record = [](uint64_t burned, size_t size = 24) {
        core::Bytes d = state::encode_burned_supply({burned, 7, 9});
        // 24 bytes hold the whole record. A size of 40 adds zero bytes and still decodes, while 23
        // loses the last byte and does not.
        d.resize(size);
        return d;
    };
    {
        Accounts s;
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "CRITICAL: Global supply invariant violated! Genesis: 1000000000, Accounted: 0 "
                  "(Circulation: 0, Burned: 0). "
                  "Potential double-spend or unauthorized minting detected!");
        EXPECT_TRUE(check_margin_solvency(s.scan()));
    }
    {
        Accounts s;
        // 999999000 in circulation plus the 1000 burned below make exactly 1000000000.
        s.add(repeated_id(1), 999999000, vm::SYSTEM_PROGRAM);
        s.add(repeated_id(2), 12345, vm::VORN_BURN_PROGRAM_ID, record(1000, 40));  // lamports not counted
        // These three bytes are too short for a burn record, yet the check passes: the data of the
        // burn program's own account is not decoded.
        s.add(vm::VORN_BURN_PROGRAM_ID, 0, vm::VORN_BURN_PROGRAM_ID, {1, 2, 3});
        EXPECT_TRUE(check_supply_invariant(s.scan()));
        // One lamport more in the same account takes the total to 1000000001.
        s.add(repeated_id(1), 999999001, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "CRITICAL: Global supply invariant violated! Genesis: 1000000000, Accounted: 1000000001 "
                  "(Circulation: "
                  "999999001, Burned: 1000). Potential double-spend or unauthorized minting detected!");
        // The record is now one byte short, and the decoding error is reported instead of a supply
        // mismatch.
        s.add(repeated_id(2), 0, vm::VORN_BURN_PROGRAM_ID, record(1, 23));
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "Deserialization error: io error: unexpected end of file");
    }
    {
        Accounts s;
        // The system program owns this account, so the rule goes by the account's key and not by
        // its owner.
        s.add(vm::VORN_BURN_PROGRAM_ID, 5, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "Security Violation: Burn Program ID account holds non-zero balance: 5");
        Accounts o;
        // The two balances overflow while circulation is being summed.
        o.add(repeated_id(1), UINT64_MAX, vm::SYSTEM_PROGRAM);
        o.add(repeated_id(2), 1, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(o.scan()).error().message,
                  "Overflow in active circulation calculation");
        Accounts t;
        // Circulation fits exactly here. Adding the one burned unit is what overflows, which gives
        // the other message.
        t.add(repeated_id(1), UINT64_MAX, vm::SYSTEM_PROGRAM);
        t.add(repeated_id(2), 0, vm::VORN_BURN_PROGRAM_ID, record(1));
        EXPECT_EQ(check_supply_invariant(t.scan()).error().message,
                  "Overflow in total accounted supply calculation");
    }
}

TEST(MarginSolvency, Table) {
    auto margin = [](uint64_t c, uint64_t d) {
        core::Writer w;
        w.u64(c);
        w.u64(d);
        return w.take();
    };
    Accounts s;
    // One byte short of the two 64-bit values, so the account is skipped and not reported.
    s.add(repeated_id(0x0a), 0, vm::MARGIN_PROGRAM_ID, core::Bytes(15, 0xFF));
    // Debt equal to collateral is still solvent; 5 against 6 below is not.
    s.add(repeated_id(0x0b), 0, vm::MARGIN_PROGRAM_ID, margin(5, 5));
    EXPECT_TRUE(check_margin_solvency(s.scan()));
    s.add(repeated_id(0x0c), 0, vm::MARGIN_PROGRAM_ID, margin(5, 6));
    EXPECT_EQ(check_margin_solvency(s.scan()).error().message,
              "Consensus Security Halting: Insolvency detected for margin account [0c, 0c, 0c, 0c]. "
              "Collateral: 5, Debt: 6. "
              "Bad debt is banned at the consensus layer!");
}

// ---- Running totals of a ledger store ----------------------------------------------------------

// The scans over the store's accounts in ascending key order: the order in which the totals pick
// among several accounts that fail one check.
struct SortedScan {
    std::map<core::Pubkey, core::Account> m;
    explicit SortedScan(const core::LedgerStore& store) {
        // Copies every account at construction, so later writes to the store do not reach this
        // scan.
        ledger_scan(store)([&](const core::Pubkey& k, const core::Account& a) { m[k] = a; });
    }
    AccountScan scan() const {
        return [this](const auto& visit) {
            for (const auto& [k, a] : m) visit(k, a);
        };
    }
};

// Random writes, flushes, commits, evictions, forks (dropped or made the store) and reopenings of a
// disk-backed store; after every step the totals answer exactly as the scans do. Accounts of every
// kind the checks look at come and go: validators, burned-supply records (some too short to
// decode), margin positions (some insolvent, some too short to count), the burn program's own
// account (now and then holding lamports), and a reserve that now and then balances the supply.
TEST(RunningTotals, EqualTheScansOnRandomLedgersWithEvictedAccounts) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-ledger-totals-" + std::to_string(::getpid()));
    // The fixed seed repeats the same draws in each run, so the round and step of a failure can be
    // reached again.
    std::mt19937_64 rng(20260520);
    auto pick = [&](uint64_t n) { return rng() % n; };
    std::vector<core::Pubkey> keys;
    // With so few keys, writes often replace an existing account, possibly with one of another
    // kind, so totals must drop the old share as well as add the new one.
    for (uint8_t i = 1; i <= 24; ++i) keys.push_back(repeated_id(i));
    keys.push_back(vm::VORN_BURN_PROGRAM_ID);
    keys.push_back(vm::BURNED_SUPPLY_ACCOUNT_ID);
    const core::Pubkey reserve = repeated_id(0x21);
    auto random_account = [&](const core::Pubkey& key) {
        core::Account a;
        a.lamports = pick(1'000'000);
        a.nonce = pick(3);
        if (key == vm::VORN_BURN_PROGRAM_ID) {
            // One time in six the account holds 1 to 10 lamports. The early return leaves its
            // owner at the default.
            a.lamports = pick(6) == 0 ? 1 + pick(10) : 0;
            return a;
        }
        switch (pick(5)) {
            case 0:
                a.owner = vm::VALIDATOR_PROGRAM_ID;
                break;
            case 1: {
                a.owner = vm::VORN_BURN_PROGRAM_ID;
                a.data = state::encode_burned_supply({pick(1'000'000), 1, 2});
                if (pick(8) == 0) a.data.resize(23);
                break;
            }
            case 2: {
                a.owner = vm::MARGIN_PROGRAM_ID;
                core::Writer w;
                const uint64_t collateral = pick(100);
                w.u64(collateral);
                // One time in four the debt passes the collateral by 1 to 10; otherwise it lies
                // between 0 and the collateral, both included.
                w.u64(pick(4) == 0 ? collateral + 1 + pick(10) : pick(collateral + 1));
                a.data = w.take();
                if (pick(6) == 0) a.data.resize(15);
                break;
            }
            default:
                a.owner = vm::SYSTEM_PROGRAM;
        }
        return a;
    };
    size_t compared = 0, balanced = 0, evicted_seen = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(dir);
        auto opened = core::LedgerStore::vorndb_new(dir);
        ASSERT_TRUE(opened);
        core::LedgerStore store = std::move(*opened);
        store.set_segment_roll_size(4096);  // several segments, so compaction runs too
        uint64_t slot = 1;
        // Comparisons begin at a random step from 0 to 19, so the first one can meet a store that
        // already has a history.
        const int attach_at = static_cast<int>(pick(20));
        for (int step = 0; step < 120; ++step) {
            SCOPED_TRACE(step);
            switch (pick(10)) {
                case 0:
                    store.vorndb_flush_pending();
                    break;
                case 1:
                case 2:
                    slot += pick(3) == 0 ? 1001 : 1;  // now and then everything idle is evicted
                    ASSERT_TRUE(store.vorndb_maintain(slot));
                    break;
                case 3: {  // a fork that writes, then is dropped or replaces the store
                    core::LedgerStore fork = store.vorndb_fork();
                    for (int w = 0; w < 3; ++w) {
                        const auto& k = keys[pick(keys.size())];
                        fork.vorndb_put_account(k, random_account(k));
                    }
                    // A fork that is not moved into the store is destroyed here, and its three
                    // writes must leave no trace in the store's totals.
                    if (pick(2)) store = std::move(fork);
                    break;
                }
                case 4:
                    // Pending writes are not on disk yet, so a reopening is tried only when there
                    // are none.
                    if (pick(3) == 0 && store.pending_writes().empty()) {  // reopened from disk
                        auto again = core::LedgerStore::vorndb_new(dir);
                        ASSERT_TRUE(again) << again.error().message;
                        store = std::move(*again);
                    }
                    break;
                case 5: {  // the reserve makes the supply whole
                    // The random accounts add less than a million each to either sum, so neither
                    // can overflow.
                    uint64_t others = 0, burned = 0;
                    bool decodable = true;
                    for (const auto& [k, a] : SortedScan(store).m) {
                        if (k == reserve) continue;
                        auto share = vm::supply_share(k, a);
                        if (!share) {
                            // With an undecodable record the supply check fails whatever the
                            // reserve holds, so the reserve is left alone.
                            decodable = false;
                            continue;
                        }
                        others += share->circulation;
                        burned += share->burned;
                    }
                    if (decodable && others + burned <= GENESIS_SUPPLY) {
                        core::Account funds;
                        // With 3,000,000 in other accounts and 500,000 burned, the reserve gets
                        // 996,500,000.
                        funds.lamports = GENESIS_SUPPLY - others - burned;
                        store.vorndb_put_account(reserve, funds);
                        ++balanced;
                    }
                    break;
                }
                default: {
                    const auto& k = keys[pick(keys.size())];
                    store.vorndb_put_account(k, random_account(k));
                }
            }
            if (step < attach_at) continue;
            // Counts accounts that are indexed on disk but not held in memory, which the totals
            // still have to include.
            for (const auto& [k, loc] : store.cold_index())
                if (!store.resident_accounts().contains(k)) ++evicted_seen;
            const SortedScan reference(store);
            ASSERT_EQ(collect_validator_set(store), collect_validator_set(reference.scan()));
            // Whole results are compared, so when a check fails, both sides must also report the
            // same error.
            ASSERT_EQ(check_supply_invariant(store), check_supply_invariant(reference.scan()));
            ASSERT_EQ(check_margin_solvency(store), check_margin_solvency(reference.scan()));
            ++compared;
        }
    }
    std::filesystem::remove_all(dir);
    // Each round compares at least 101 of its 120 steps, so twelve rounds give at least 1212.
    EXPECT_GT(compared, 1000u);
    EXPECT_GT(balanced, 10u);
    EXPECT_GT(evicted_seen, 1000u);
}

}  // namespace
}  // namespace vorn::consensus
