#include "consensus/validator_set.h"

#include <gtest/gtest.h>

#include <map>

#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::consensus {
namespace {

using vm::repeated_id;

struct Accounts {
    std::map<core::Pubkey, core::Account> m;
    AccountScan scan() const {
        return [this](const auto& visit) {
            for (const auto& [k, a] : m) visit(k, a);
        };
    }
    void add(const core::Pubkey& k, uint64_t lamports, const core::Pubkey& owner, core::Bytes data = {}) {
        core::Account a;
        a.lamports = lamports;
        a.owner = owner;
        a.data = std::move(data);
        m[k] = a;
    }
};

TEST(ValidatorSet, SortedAndLeader) {
    Accounts s;
    s.add(repeated_id(0xFF), 1, vm::VALIDATOR_PROGRAM_ID);
    s.add(repeated_id(0x00), 1, vm::VALIDATOR_PROGRAM_ID);
    s.add(repeated_id(0x10), 1, vm::SYSTEM_PROGRAM);
    s.add(repeated_id(0x80), 1, vm::VALIDATOR_PROGRAM_ID);
    auto v = collect_validator_set(s.scan());
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], repeated_id(0x00));
    EXPECT_EQ(v[2], repeated_id(0xFF));
    EXPECT_EQ(leader_for_slot(v, 7), repeated_id(0x80));  // 7 mod 3 = 1
    EXPECT_EQ(leader_for_slot({}, 7), core::Pubkey{});
}

TEST(SupplyInvariant, Table) {
    auto record = [](uint64_t burned, size_t size = 24) {
        core::Bytes d = state::encode_burned_supply({burned, 7, 9});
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
        s.add(repeated_id(1), 999999000, vm::SYSTEM_PROGRAM);
        s.add(repeated_id(2), 12345, vm::VORN_BURN_PROGRAM_ID, record(1000, 40));  // lamports not counted
        s.add(vm::VORN_BURN_PROGRAM_ID, 0, vm::VORN_BURN_PROGRAM_ID, {1, 2, 3});
        EXPECT_TRUE(check_supply_invariant(s.scan()));
        s.add(repeated_id(1), 999999001, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "CRITICAL: Global supply invariant violated! Genesis: 1000000000, Accounted: 1000000001 "
                  "(Circulation: "
                  "999999001, Burned: 1000). Potential double-spend or unauthorized minting detected!");
        s.add(repeated_id(2), 0, vm::VORN_BURN_PROGRAM_ID, record(1, 23));
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "Deserialization error: io error: unexpected end of file");
    }
    {
        Accounts s;
        s.add(vm::VORN_BURN_PROGRAM_ID, 5, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(s.scan()).error().message,
                  "Security Violation: Burn Program ID account holds non-zero balance: 5");
        Accounts o;
        o.add(repeated_id(1), UINT64_MAX, vm::SYSTEM_PROGRAM);
        o.add(repeated_id(2), 1, vm::SYSTEM_PROGRAM);
        EXPECT_EQ(check_supply_invariant(o.scan()).error().message,
                  "Overflow in active circulation calculation");
        Accounts t;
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
    s.add(repeated_id(0x0a), 0, vm::MARGIN_PROGRAM_ID, core::Bytes(15, 0xFF));
    s.add(repeated_id(0x0b), 0, vm::MARGIN_PROGRAM_ID, margin(5, 5));
    EXPECT_TRUE(check_margin_solvency(s.scan()));
    s.add(repeated_id(0x0c), 0, vm::MARGIN_PROGRAM_ID, margin(5, 6));
    EXPECT_EQ(check_margin_solvency(s.scan()).error().message,
              "Consensus Security Halting: Insolvency detected for margin account [0c, 0c, 0c, 0c]. "
              "Collateral: 5, Debt: 6. "
              "Bad debt is banned at the consensus layer!");
}

}  // namespace
}  // namespace vorn::consensus
