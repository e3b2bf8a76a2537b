#pragma once
// Cross-program invocation (`sol_invoke_signed_c`). Targets: the all-zero id, for which the runtime
// creates an account; `CPI_TOKEN_PROGRAM_ID`, for which it moves a balance between two accounts of
// the common token layout (mint 0..32, owner 32..64, balance u64 64..72); any other id must be an
// executable account whose program then runs nested at depth + 1 on the caller's remaining units.
// The callee sees the transaction's signers plus the addresses the caller derives from its own id
// (`hash_program_address`, no curve test). After a native operation, a refusal in which nothing
// happens, or a successful nested run, the caller's image is refreshed from the state.
//
// Native creation may only name the calling program or the system program as owner and needs both
// the funder and the new account in the nested signer set; the token transfer needs equal mints.

#include "vm/bpf/memory.h"
#include "vm/bpf/registry.h"
#include "vm/bpf_runtime/context.h"

namespace vorn::vm::bpf_runtime {

// 06ddf6e1d765a193d9cbe146ceeb79ac1cb485ed5f5b37913a8cf5857eff00a9; not the built-in token program.
inline constexpr core::Pubkey CPI_TOKEN_PROGRAM_ID = {
    0x06, 0xdd, 0xf6, 0xe1, 0xd7, 0x65, 0xa1, 0x93, 0xd9, 0xcb, 0xe1, 0x46, 0xce, 0xeb, 0x79, 0xac,
    0x1c, 0xb4, 0x85, 0xed, 0x5f, 0x5b, 0x37, 0x91, 0x3a, 0x8c, 0xf5, 0x85, 0x7e, 0xff, 0x00, 0xa9};

// Largest data of an account created by a native creation.
inline constexpr uint64_t kMaxCreatedAccountSpace = 10 * 1024 * 1024;

bpf::VmResult<uint64_t> sol_invoke_signed_c(BpfInvokeContext& ctx, const bpf::SyscallArgs& args,
                                            const bpf::MemoryMapping& memory);

}  // namespace vorn::vm::bpf_runtime
