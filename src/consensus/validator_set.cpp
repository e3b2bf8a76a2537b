#include "consensus/validator_set.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/hex.h"
#include "vm/programs/ids.h"
#include "vm/supply_measure.h"

namespace vorn::consensus {

using vm::MARGIN_PROGRAM_ID;
using vm::VALIDATOR_PROGRAM_ID;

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
