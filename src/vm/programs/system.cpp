// System program: tag 0 moves lamports from a signing, system-owned sender (or from an agent
// account that the agent registry vouches for, signers.h) to a recipient.
#include <fmt/format.h>

#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

Status system_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "System transfer";
    VORN_CHECK(require_account_count(ix, 2, "System program transfer requires at least 2 accounts"));
    const auto [sender_key, recipient_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    InstructionData data(ix.data, "Invalid system program instruction data size");
    VORN_CHECK(data.require(9));
    if (VORN_TRY(data.u8()) != 0) return fail("Unsupported system program instruction type");
    const uint64_t amount = VORN_TRY(data.u64());

    auto sender = VORN_TRY(load_account(env.state, sender_key, "Sender account not found"));
    if (!is_vouched(env, sender_key)) {
        VORN_CHECK(require_signer(env, sender_key, kName, "sender"));
        if (sender.owner != SYSTEM_PROGRAM)
            return fail(fmt::format("System transfer: sender {} is not owned by the system program",
                                    core::key_prefix(sender_key)));
    }
    if (sender.lamports < amount) return fail("Insufficient balance for transfer");
    sender.lamports -= amount;
    env.state.put_account(sender_key, std::move(sender));

    // Read after the debit, so a transfer to itself leaves the balance as it was.
    auto recipient = env.state.get_account(recipient_key);
    core::Account r = recipient ? std::move(*recipient) : new_account(0, SYSTEM_PROGRAM);
    auto credited = checked_add(r.lamports, amount);
    if (!credited) return fail("System transfer: recipient balance overflow");
    r.lamports = *credited;
    env.state.put_account(recipient_key, std::move(r));
    log::info(log::target::programs, "[VVM] System transfer executed: {} from {} to {}", amount,
              core::key_prefix(sender_key), core::key_prefix(recipient_key));
    return {};
}

}  // namespace vorn::vm::programs
