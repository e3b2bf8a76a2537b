#pragma once
// Helpers shared by the built-in programs: account resolution, signer checks, little-endian
// reads of instruction data and checked arithmetic.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/hex.h"
#include "core/log.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

// The key of the i-th account of the instruction; an index past the account keys fails with a
// text naming the instruction.
Result<core::Pubkey> account_key(const InstructionEnv& env, const core::CompiledInstruction& ix, size_t i,
                                 std::string_view instruction_name);

bool is_signer(const InstructionEnv& env, const core::Pubkey& key);
// "{name}: {role} {key prefix} must sign the transaction"
// Adds `amount` to the total of the burned-supply record, creating the record when it is absent.
// Errors: the record's "Deserialization error: {}", "Burned supply overflow".
Status add_to_burned_supply(WorkingState& state, uint64_t amount);

Status require_signer(const InstructionEnv& env, const core::Pubkey& key, std::string_view name,
                      std::string_view role);

inline uint64_t read_u64_le(const core::Bytes& d, size_t off) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(d[off + i]) << (8 * i);
    return v;
}
inline uint32_t read_u32_le(const core::Bytes& d, size_t off) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(d[off + i]) << (8 * i);
    return v;
}

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// A new account as records and credits create it: no data, owner given, everything else zero.
inline core::Account new_account(uint64_t lamports, const core::Pubkey& owner) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    return a;
}

// Whether a record may be created in `existing` (none, or empty and owned by the system program,
// and a signer when it holds lamports), so that no funded account or record of another program
// can be taken over by writing a record into it.
bool may_create_record_in(const InstructionEnv& env, const core::Pubkey& key,
                          const std::optional<core::Account>& existing);

}  // namespace vorn::vm::programs
