// System program: tag 0 moves lamports from a signing, system-owned sender to a recipient.
#include "vm/programs/builtin.h"

#include <fmt/format.h>

#include "vm/programs/common.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {

Status system_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "System transfer";
    if (ix.accounts.size() < 2) return fail("System program transfer requires at least 2 accounts");
    auto sender_key = VORN_TRY(account_key(env, ix, 0, kName));
    auto recipient_key = VORN_TRY(account_key(env, ix, 1, kName));
    if (ix.data.size() < 9) return fail("Invalid system program instruction data size");
    if (ix.data[0] != 0) return fail("Unsupported system program instruction type");
    const uint64_t amount = read_u64_le(ix.data, 1);
    auto sender = env.state.get_account(sender_key);
    if (!sender) return fail("Sender account not found");
    VORN_CHECK(require_signer(env, sender_key, kName, "sender"));
    if (sender->owner != SYSTEM_PROGRAM)
        return fail(fmt::format("System transfer: sender {} is not owned by the system program",
                                core::key_prefix(sender_key)));
    if (sender->lamports < amount) return fail("Insufficient balance for transfer");
    sender->lamports -= amount;
    env.state.put_account(sender_key, std::move(*sender));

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
