// Burn program: destroys a signer's lamports and counts them in a burned-supply record.
#include "state/fee_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

Status burn_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Burn";
    VORN_CHECK(require_account_count(ix, 2, "Burn instruction requires at least 2 accounts"));
    const auto [user_key, record_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    InstructionData data(ix.data, "Invalid burn instruction data size");  // no tag byte
    const uint64_t amount = VORN_TRY(data.u64());
    if (amount == 0) return fail("Burn amount must be greater than zero");
    auto user = VORN_TRY(load_account(env.state, user_key, "User account does not exist"));
    VORN_CHECK(require_signer(env, user_key, kName, "user"));
    if (user.lamports < amount) return fail("Insufficient token balance to burn");

    state::BurnedSupplyRecord rec;
    if (auto existing = env.state.get_account(record_key)) {
        if (existing->owner != VORN_BURN_PROGRAM_ID) return fail("Invalid burn registration account owner");
        auto decoded = state::decode_burned_supply(existing->data);
        if (!decoded) return fail(state::deserialization_error(decoded.error()));
        rec = *decoded;
    }
    user.lamports -= amount;
    env.state.put_account(user_key, std::move(user));

    auto total = checked_add(rec.total_burned, amount);
    auto direct = checked_add(rec.direct_burned, amount);
    if (!total || !direct) return fail("Burned supply overflow");
    rec = {*total, *direct, env.slot};
    // The registration is rewritten whole: lamports it held are dropped (the supply does not count
    // the lamports of burn-owned accounts), rent epoch and nonce start again at 0.
    core::Account out = new_account(0, VORN_BURN_PROGRAM_ID);
    out.data = state::encode_burned_supply(rec);
    env.state.put_account(record_key, std::move(out));
    return {};
}

}  // namespace vorn::vm::programs
