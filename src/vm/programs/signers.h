#pragma once
// Signer checks. Only the transaction's verified signers (`signer_set`, the first n account keys
// for n signatures) count, at every depth of nesting: a program accepts an account as the
// authorised party, or moves lamports or tokens out of it, only when its key is in that set.

#include <string_view>

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

bool is_signer(const InstructionEnv& env, const core::Pubkey& key);

// "{instruction}: {role} {key prefix} must sign the transaction" when `key` did not sign; for
// programs whose Part gives no text of their own.
Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view instruction,
                      std::string_view role);

}  // namespace vorn::vm::programs
