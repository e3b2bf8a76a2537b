/*
 * Loads, credits and writes accounts for the programs, turning each failure into the instruction's
 * own text. Accounts are handled as copies: a function reads one from the working state, changes
 * it, and the change counts only once put_account stores it. The creation checks only judge and
 * write nothing, so a handler calls them before write_record, which does no check itself.
 */
#include "vm/programs/record_access.h"

#include <fmt/format.h>

#include "core/checked_math.h"
#include "core/hex.h"
#include "vm/programs/ids.h"
#include "vm/programs/signers.h"

namespace vorn::vm::programs {

std::string bad_record_error(std::string_view instruction, std::string_view record, const Error& e) {
    return fmt::format("{}: bad {}: {}", instruction, record, e.message);
}

Result<core::Account> load_account(const WorkingState& state, const core::Pubkey& key, const RecordRef& ref) {
    auto account = state.get_account(key);
    if (account) return std::move(*account);
    // An empty override means the conventional text below is used.
    if (!ref.not_found_text.empty()) return fail(std::string(ref.not_found_text));
    return fail(fmt::format("{}: {} not found", ref.instruction, ref.account));
}

Result<core::Account> load_account(const WorkingState& state, const core::Pubkey& key,
                                   std::string_view not_found_text) {
    auto account = state.get_account(key);
    if (!account) return fail(std::string(not_found_text));
    return std::move(*account);
}

// Nothing is stored unless the sum fits: an account holding 2^64 - 1 lamports refuses a credit of
// 1 and keeps its balance. Each call reads the state afresh, so two credits to the same key add
// up.
Status credit_lamports(WorkingState& state, const core::Pubkey& key, uint64_t amount,
                       std::string_view not_found_text, std::string_view overflow_text) {
    auto account = VORN_TRY(load_account(state, key, not_found_text));
    const auto lamports = core::checked_add(account.lamports, amount);
    if (!lamports) return fail(std::string(overflow_text));
    account.lamports = *lamports;
    state.put_account(key, std::move(account));
    return {};
}

Status require_owner(const core::Account& account, const core::Pubkey& owner, const RecordRef& ref) {
    if (account.owner == owner) return {};
    if (!ref.wrong_owner_text.empty()) return fail(std::string(ref.wrong_owner_text));
    return fail(fmt::format("{}: {} not owned by {}", ref.instruction, ref.account, ref.owner_name));
}

core::Account new_account(uint64_t lamports, const core::Pubkey& owner) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    return a;
}

// Overwrites just the owner and the data of the earlier account, or of a default one, and leaves
// storing the result to the caller.
core::Account record_account(std::optional<core::Account> before, const core::Pubkey& owner,
                             core::Bytes data) {
    core::Account a = before ? std::move(*before) : core::Account{};
    a.owner = owner;
    a.data = std::move(data);
    return a;
}

void write_record(WorkingState& state, const core::Pubkey& key, const core::Pubkey& owner, core::Bytes data) {
    // Starts from the account in the state, so lamports changed on a caller's own copy are missed
    // unless that copy was put first.
    state.put_account(key, record_account(state.get_account(key), owner, std::move(data)));
}

bool may_create_record_in(const InstructionEnv& env, const core::Pubkey& key,
                          const std::optional<core::Account>& existing) {
    if (!existing) return true;
    // Any one of these rules the account out, even if its key signed.
    if (!existing->data.empty() || existing->owner != SYSTEM_PROGRAM || existing->executable) return false;
    // A signature is needed only when there is a balance: with 0 lamports the account passes
    // unsigned, with 1 it must have signed.
    return existing->lamports == 0 || is_signer(env, key);
}

Status require_creatable(const InstructionEnv& env, const core::Pubkey& key,
                         const std::optional<core::Account>& existing, std::string_view instruction,
                         std::string_view account) {
    if (may_create_record_in(env, key, existing)) return {};
    return fail(
        fmt::format("{}: {} {} cannot hold a new record", instruction, account, core::key_prefix(key)));
}

Status require_unoccupied(const InstructionEnv& env, const core::Pubkey& key, std::string_view instruction,
                          std::string_view account, std::string_view occupied_text) {
    const auto existing = env.state.get_account(key);
    // Data are tested first so that an existing record gets the caller's text; an empty account
    // that fails for another reason, such as a foreign owner, gets the text of require_creatable.
    if (existing && !existing->data.empty()) return fail(std::string(occupied_text));
    return require_creatable(env, key, existing, instruction, account);
}

}  // namespace vorn::vm::programs
