#pragma once
// Signer checks. Only the transaction's verified signers (`signer_set`, the first n account keys
// for n signatures) count, at every depth of nesting: a program accepts an account as the
// authorised party, or moves lamports or tokens out of it, only when its key is in that set.
//
// One exception, the vouch: an agent's lamports sit in its account owned by the agent registry,
// whose key need not sign. The registry vouches for that account in the one nested call that an
// agent action makes, after it has checked the agent's key and counted the call's transfer against
// the agent's daily cap. The vouch holds at the depth of that call only (not in calls it makes in
// turn), and only the system transfer accepts it.

#include <string_view>

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

bool is_signer(const InstructionEnv& env, const core::Pubkey& key);

// Whether the running instruction is the nested call in which `key` is vouched for.
bool is_vouched(const InstructionEnv& env, const core::Pubkey& key);
// Runs `instruction` as a nested call (invoke_nested_instruction) with `account` vouched for.
Status invoke_nested_vouched(InstructionEnv& env, const core::CompiledInstruction& instruction,
                             const core::Pubkey& account);

// "{instruction}: {role} {key prefix} must sign the transaction" when `key` did not sign; for
// programs whose Part gives no text of their own.
Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view instruction,
                      std::string_view role);

// The wallet at `key` that pays: it exists (else `not_found_text`), signed (`require_signer`) and is
// an account of the system program, else "{instruction}: {role} {key prefix} is not owned by the
// system program" (the lamports of another program's record, an escrow or a bond, are that
// program's to account for, whoever holds the key).
Result<core::Account> load_payer(const InstructionEnv& env, const core::Pubkey& key,
                                 std::string_view instruction, std::string_view role,
                                 std::string_view not_found_text);

}  // namespace vorn::vm::programs
