// Burn program: destroys a signer's lamports and counts them in a burned-supply record.
#include <fmt/format.h>

#include "state/fee_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {

Status burn_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Burn";
    if (ix.accounts.size() < 2) return fail("Burn instruction requires at least 2 accounts");
    auto user_key = VORN_TRY(account_key(env, ix, 0, kName));
    auto record_key = VORN_TRY(account_key(env, ix, 1, kName));
    if (ix.data.size() < 8) return fail("Invalid burn instruction data size");
    const uint64_t amount = read_u64_le(ix.data, 0);
    if (amount == 0) return fail("Burn amount must be greater than zero");
    auto user = env.state.get_account(user_key);
    if (!user) return fail("User account does not exist");
    VORN_CHECK(require_signer(env, user_key, kName, "user"));
    if (user->lamports < amount) return fail("Insufficient token balance to burn");

    state::BurnedSupplyRecord rec;
    if (auto existing = env.state.get_account(record_key)) {
        if (existing->owner != VORN_BURN_PROGRAM_ID) return fail("Invalid burn registration account owner");
        auto decoded = state::decode_burned_supply(existing->data);
        if (!decoded) return fail(state::deserialization_error(decoded.error()));
        rec = *decoded;
    }
    user->lamports -= amount;
    env.state.put_account(user_key, std::move(*user));

    auto total = checked_add(rec.total_burned, amount);
    auto direct = checked_add(rec.direct_burned, amount);
    if (!total || !direct) return fail("Burned supply overflow");
    rec = {*total, *direct, env.slot};
    core::Account out = new_account(0, VORN_BURN_PROGRAM_ID);
    out.data = state::encode_burned_supply(rec);
    env.state.put_account(record_key, std::move(out));
    return {};
}

}  // namespace vorn::vm::programs
