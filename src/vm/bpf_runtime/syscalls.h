#pragma once
// The eighteen syscalls of deployed programs, registered in this order under the Murmur3 hash of
// their names: sol_log_, sol_log_64_, sol_memcpy_, sol_memcmp_, sol_memset_, sol_sha256_,
// sol_keccak256_, sol_get_clock_sysvar, sol_get_rent_sysvar, sol_invoke_signed_c,
// sol_create_program_address, sol_try_find_program_address, sol_fhe_add_c, sol_fhe_mul_c,
// sol_fhe_bootstrap_c, sol_dkg_verify_share_c, sol_pre_reencrypt_c, sol_zk_view_key_verify_c.
//
// Every syscall is entered with the meter synchronised (the context's `remaining_compute` already
// lowered by the instructions before it). A priced syscall refuses to start below its price with
// its out-of-units text, reported as an access violation of a zero-length store at address 0 whose
// region name is that text; otherwise it pays before reading any argument and the price stays paid
// whatever happens next. Guest ranges are translated in the order the arguments are used, so an
// earlier failure leaves later ranges unchecked.

#include <cstdint>
#include <string_view>

#include "core/codec.h"
#include "vm/bpf/registry.h"
#include "vm/bpf_runtime/context.h"

namespace vorn::vm::bpf_runtime {

struct SyscallPrice {
    std::string_view name;
    uint64_t units;
    std::string_view out_of_units;
};
inline constexpr SyscallPrice kFheAddPrice{"sol_fhe_add_c", 5'000, "Out of gas in FHE Add syscall"};
inline constexpr SyscallPrice kFheMulPrice{"sol_fhe_mul_c", 50'000, "Out of gas in FHE Mul syscall"};
inline constexpr SyscallPrice kFheBootstrapPrice{"sol_fhe_bootstrap_c", 150'000,
                                                 "Out of gas in FHE Bootstrap syscall"};
inline constexpr SyscallPrice kDkgVerifyPrice{"sol_dkg_verify_share_c", 30'000,
                                              "Out of gas in DKG Verify Share syscall"};
inline constexpr SyscallPrice kPreReencryptPrice{"sol_pre_reencrypt_c", 40'000,
                                                 "Out of gas in PRE Reencrypt syscall"};
inline constexpr SyscallPrice kViewKeyPrice{"sol_zk_view_key_verify_c", 100'000,
                                            "Out of gas in ZK View Key Verify syscall"};

// Adds the eighteen syscalls, bound to `ctx`, which must outlive the registry's use.
void register_syscalls(bpf::SyscallRegistry& registry, BpfInvokeContext& ctx);

// The check behind sol_zk_view_key_verify_c: proof bytes and public input to verified or not
// (`crypto::verify_view_key_proof` unless a test installs another).
using ViewKeyProofCheck = bool (*)(core::ByteView proof, uint64_t public_input);
void install_view_key_proof_check(ViewKeyProofCheck check);

}  // namespace vorn::vm::bpf_runtime
