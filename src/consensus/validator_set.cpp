/*
 * Derives from the accounts the validator list, the leader of a slot, and the supply and margin
 * verdicts. The list and the two checks each come in two forms: one walks an account scan, the
 * other reads a LedgerTotals tally that the ledger store keeps as accounts change. Both forms
 * share the supply share, margin position and message helpers, so a rule changed there changes for
 * both. The validator owner test is written out in each form and has to be kept equal by hand.
 */
#include "consensus/validator_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/hex.h"
#include "vm/programs/ids.h"
#include "vm/supply_measure.h"

namespace vorn::consensus {

using vm::MARGIN_PROGRAM_ID;
using vm::VALIDATOR_PROGRAM_ID;

namespace {

// The verdict on the sums of the supply rule, once no account failed on its own.
template <class Sum>
Status supply_verdict(Sum circulation, Sum burned) {
    // Each sum is bounded before the two are added, so the addition cannot wrap in 128 bits. With
    // burned at UINT64_MAX and circulation at 1, both single tests pass and the third one fails.
    if (burned > UINT64_MAX) return fail("Overflow in burned supply calculation");
    if (circulation > UINT64_MAX) return fail("Overflow in active circulation calculation");
    if (burned + circulation > UINT64_MAX) return fail("Overflow in total accounted supply calculation");
    const uint64_t total = static_cast<uint64_t>(burned + circulation);
    if (total != GENESIS_SUPPLY)
        return fail(fmt::format(
            "CRITICAL: Global supply invariant violated! Genesis: {}, Accounted: {} "
            "(Circulation: {}, Burned: {}). "
            "Potential double-spend or unauthorized minting detected!",
            GENESIS_SUPPLY, total, static_cast<uint64_t>(circulation), static_cast<uint64_t>(burned)));
    return {};
}

// A margin position (owner, at least 16 data bytes): its collateral and debt.
std::optional<std::pair<uint64_t, uint64_t>> margin_position(const core::Account& a) {
    // The size test is what lets both reads below be dereferenced unchecked: two u64 values take
    // exactly 16 bytes, collateral first.
    if (a.owner != MARGIN_PROGRAM_ID || a.data.size() < 16) return std::nullopt;
    core::Reader r(a.data);
    const uint64_t collateral = *r.u64(), debt = *r.u64();
    return std::pair{collateral, debt};
}

Error insolvency(const core::Pubkey& key, uint64_t collateral, uint64_t debt) {
    return Error(
        fmt::format("Consensus Security Halting: Insolvency detected for margin account {}. Collateral: "
                    "{}, Debt: {}. Bad debt is banned at the consensus layer!",
                    core::key_prefix(key), collateral, debt));
}

// The running totals of a ledger store. Every account counted in was counted out with the same
// content before (the store passes the state's previous account), so the sums never go below zero.
class LedgerTotals final : public core::ledger::AccountTally {
  public:
    std::unique_ptr<AccountTally> clone() const override { return std::make_unique<LedgerTotals>(*this); }

    void update(const core::Pubkey& key, const core::Account* before, const core::Account& after) override {
        // The old content must go out before the new comes in. The sets are keyed by account, so
        // in the other order a validator that stays a validator would be inserted and then erased.
        if (before) count(key, *before, false);
        count(key, after, true);
    }

    std::vector<core::Pubkey> validators() const { return {validators_.begin(), validators_.end()}; }

    Status supply() const {
        // A faulty account is left out of the sums, so they are judged only when no fault is
        // recorded. The map is ordered, so the fault reported is that of the lowest key.
        if (!supply_faults_.empty()) return std::unexpected(supply_faults_.begin()->second);
        return supply_verdict(circulation_, burned_);
    }

    Status solvency() const {
        if (insolvent_.empty()) return {};
        const auto& [key, position] = *insolvent_.begin();
        return std::unexpected(insolvency(key, position.first, position.second));
    }

  private:
    // Adds or removes one account's whole contribution. Both directions derive it from the content
    // alone, so they cancel exactly: an account whose circulation share goes from 100 to 70 takes
    // 100 out and puts 70 in.
    void count(const core::Pubkey& key, const core::Account& a, bool in) {
        if (a.owner == VALIDATOR_PROGRAM_ID) {
            if (in)
                validators_.insert(key);
            else
                validators_.erase(key);
        }
        if (auto share = vm::supply_share(key, a); !share) {
            if (in)
                supply_faults_.insert_or_assign(key, std::move(share.error()));
            else
                supply_faults_.erase(key);
        } else if (in) {
            circulation_ += share->circulation;
            burned_ += share->burned;
        } else {
            circulation_ -= share->circulation;
            burned_ -= share->burned;
        }
        // Debt equal to collateral is still solvent: 100 against 100 is not recorded, 101 against
        // 100 is.
        if (auto position = margin_position(a); position && position->second > position->first) {
            if (in)
                insolvent_.insert_or_assign(key, *position);
            else
                insolvent_.erase(key);
        }
    }

    std::set<core::Pubkey> validators_;
    // Sums over the accounts that pass the supply rule on their own; 128 bits never wrap.
    unsigned __int128 circulation_ = 0;
    unsigned __int128 burned_ = 0;
    std::map<core::Pubkey, Error> supply_faults_;
    std::map<core::Pubkey, std::pair<uint64_t, uint64_t>> insolvent_;
};

const LedgerTotals& totals_of(const core::LedgerStore& store) {
    // The store hands back the base type; the cast below stops the process if the tally is not a
    // LedgerTotals.
    const auto& tally = store.vorndb_tally([] { return std::make_unique<LedgerTotals>(); });
    const auto* totals = dynamic_cast<const LedgerTotals*>(&tally);
    if (totals == nullptr) VORN_FATAL("the ledger store carries a tally of another kind");
    return *totals;
}

}  // namespace

std::vector<core::Pubkey> collect_validator_set(const AccountScan& scan) {
    std::vector<core::Pubkey> out;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        if (a.owner == VALIDATOR_PROGRAM_ID) out.push_back(k);
    });
    // A scan promises no order here. Sorting gives the same ascending list as the tally's set,
    // which matters because leader_for_slot picks by position.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<core::Pubkey> collect_validator_set(const core::LedgerStore& store) {
    return totals_of(store).validators();
}

// Rotates through the list by slot: with 4 validators, slot 10 gives index 2. An empty list yields
// a value-initialised key instead of a division by zero.
core::Pubkey leader_for_slot(const std::vector<core::Pubkey>& validators, uint64_t slot) {
    if (validators.empty()) return core::Pubkey{};
    return validators[slot % validators.size()];
}

Status check_supply_invariant(const AccountScan& scan) {
    uint64_t circulation = 0, burned = 0;
    std::optional<Error> error;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        // The scan cannot be stopped from inside the callback, so later accounts are skipped once
        // an error is set. The error kept is therefore the first in scan order, while the tally
        // reports the lowest key.
        if (error) return;
        auto share = vm::supply_share(k, a);
        if (!share) {
            error = std::move(share.error());
            return;
        }
        if (__builtin_add_overflow(burned, share->burned, &burned))
            error = Error("Overflow in burned supply calculation");
        else if (__builtin_add_overflow(circulation, share->circulation, &circulation))
            error = Error("Overflow in active circulation calculation");
    });
    if (error) return std::unexpected(std::move(*error));
    // Both sums already fit in 64 bits; widening them keeps their addition inside supply_verdict
    // from wrapping before it is tested.
    return supply_verdict<unsigned __int128>(circulation, burned);
}

Status check_supply_invariant(const core::LedgerStore& store) {
    return totals_of(store).supply();
}

Status check_margin_solvency(const AccountScan& scan) {
    std::optional<Error> error;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        // As in the supply scan, the first insolvent position met is the one reported.
        if (error) return;
        if (auto position = margin_position(a); position && position->second > position->first)
            error = insolvency(k, position->first, position->second);
    });
    if (error) return std::unexpected(std::move(*error));
    return {};
}

Status check_margin_solvency(const core::LedgerStore& store) {
    return totals_of(store).solvency();
}

void attach_ledger_totals(const core::LedgerStore& store) {
    // Called only for its effect on the store and the type check; the totals themselves are not
    // needed.
    totals_of(store);
}

Status load_ledger_totals(const core::LedgerStore& store) {
    auto tally = store.vorndb_load_tally([] { return std::make_unique<LedgerTotals>(); });
    // Unlike totals_of, this path hands a failed load back to the caller as an error; only a tally
    // of the wrong type is fatal.
    if (!tally) return std::unexpected(std::move(tally.error()));
    if (dynamic_cast<const LedgerTotals*>(&tally->get()) == nullptr)
        VORN_FATAL("the ledger store carries a tally of another kind");
    return {};
}

}  // namespace vorn::consensus
