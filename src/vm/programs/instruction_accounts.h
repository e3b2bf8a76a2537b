#pragma once
// The accounts an instruction names: count checks and the checked index accessor.
//
// The i-th entry of `ix.accounts` is an index into the transaction's `account_keys`; both the
// position i and the index it holds are checked, so no instruction content reaches past either
// list. A handler checks the count first, with its need text, then resolves the keys:
//
//     VORN_CHECK(require_accounts(ix, "Transfer", {"src_pda", "dest_pda", "signer_key", "mint_pda"}));
//     auto [src, dest, signer, mint] = VORN_TRY(account_keys<4>(env, ix, "Transfer"));
//
// Entries after those a handler uses are ignored.

#include <array>
#include <initializer_list>
#include <string_view>

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

// Fewer than names.size() accounts: "{instruction}: need [{names, separated by ", "}]".
Status require_accounts(const core::CompiledInstruction& ix, std::string_view instruction,
                        std::initializer_list<std::string_view> names);
// Fewer than `n` accounts: the program's own text (the older programs word theirs "requires ...").
Status require_account_count(const core::CompiledInstruction& ix, size_t n, std::string_view text);

// The key of the instruction's i-th account. Errors, naming the instruction:
// "{instruction}: account index {idx} out of bounds ({n} account keys)" for an entry past the keys,
// "{instruction}: no account at position {i}" for a position past the instruction's list (a count
// check should have refused the instruction before).
Result<core::Pubkey> account_key(const InstructionEnv& env, const core::CompiledInstruction& ix, size_t i,
                                 std::string_view instruction);

// The keys of the first N accounts, each as `account_key` gives it.
template <size_t N>
Result<std::array<core::Pubkey, N>> account_keys(const InstructionEnv& env,
                                                 const core::CompiledInstruction& ix,
                                                 std::string_view instruction) {
    std::array<core::Pubkey, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = VORN_TRY(account_key(env, ix, i, instruction));
    return out;
}

}  // namespace vorn::vm::programs
