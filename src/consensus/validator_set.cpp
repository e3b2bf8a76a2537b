#include "consensus/validator_set.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hex.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::consensus {

using vm::MARGIN_PROGRAM_ID;
using vm::VALIDATOR_PROGRAM_ID;
using vm::VORN_BURN_PROGRAM_ID;

std::vector<core::Pubkey> collect_validator_set(const AccountScan& scan) {
    std::vector<core::Pubkey> out;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        if (a.owner == VALIDATOR_PROGRAM_ID) out.push_back(k);
    });
    std::sort(out.begin(), out.end());
    return out;
}

core::Pubkey leader_for_slot(const std::vector<core::Pubkey>& validators, uint64_t slot) {
    if (validators.empty()) return core::Pubkey{};
    return validators[slot % validators.size()];
}

Status check_supply_invariant(const AccountScan& scan) {
    uint64_t circulation = 0, burned = 0;
    std::optional<Error> error;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        if (error) return;
        if (k == VORN_BURN_PROGRAM_ID) {
            if (a.lamports != 0)
                error = Error(fmt::format(
                    "Security Violation: Burn Program ID account holds non-zero balance: {}", a.lamports));
            return;
        }
        if (a.owner == VORN_BURN_PROGRAM_ID) {
            auto rec = state::decode_burned_supply(a.data);
            if (!rec) {
                error = Error(state::deserialization_error(rec.error()));
                return;
            }
            if (__builtin_add_overflow(burned, rec->total_burned, &burned))
                error = Error("Overflow in burned supply calculation");
            return;
        }
        if (__builtin_add_overflow(circulation, a.lamports, &circulation))
            error = Error("Overflow in active circulation calculation");
    });
    if (error) return std::unexpected(std::move(*error));
    uint64_t total;
    if (__builtin_add_overflow(burned, circulation, &total))
        return fail("Overflow in total accounted supply calculation");
    if (total != GENESIS_SUPPLY)
        return fail(
            fmt::format("CRITICAL: Global supply invariant violated! Genesis: {}, Accounted: {} "
                        "(Circulation: {}, Burned: {}). "
                        "Potential double-spend or unauthorized minting detected!",
                        GENESIS_SUPPLY, total, circulation, burned));
    return {};
}

Status check_margin_solvency(const AccountScan& scan) {
    std::optional<Error> error;
    scan([&](const core::Pubkey& k, const core::Account& a) {
        if (error || a.owner != MARGIN_PROGRAM_ID || a.data.size() < 16) return;
        core::Reader r(a.data);
        const uint64_t collateral = *r.u64(), debt = *r.u64();
        if (debt > collateral)
            error = Error(fmt::format(
                "Consensus Security Halting: Insolvency detected for margin account {}. Collateral: "
                "{}, Debt: {}. Bad debt is banned at the consensus layer!",
                core::key_prefix(k), collateral, debt));
    });
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace vorn::consensus
