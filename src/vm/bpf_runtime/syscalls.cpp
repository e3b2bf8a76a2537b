/*
 * Implements the host functions a program can call and registers them by name for one run. A call
 * gets raw register values, turns guest addresses into host ranges through the memory mapping,
 * does its work and writes its result back to guest memory. Failures travel as VmError values,
 * while ordinary negative answers are return codes or output bytes the program can read. The
 * functions with a price charge the context before they touch guest memory, so a malformed call
 * costs as much as a good one. The view key check is the one piece of process-wide state.
 */
#include "vm/bpf_runtime/syscalls.h"
#include "crypto/view_key.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/records.h"
#include "crypto/dkg.h"
#include "crypto/fhe/processor.h"
#include "vm/bpf_runtime/cpi.h"
#include "vm/bpf_runtime/input.h"
#include "vm/program_address.h"

namespace vorn::vm::bpf_runtime {

using bpf::AccessType;
using bpf::MemoryMapping;
using bpf::SyscallArgs;
using bpf::VmError;
using bpf::VmResult;

namespace {

bool verify_view_key(core::ByteView proof, uint64_t public_input) {
    return crypto::verify_view_key_proof(
        crypto::ZkViewKeyProof{core::Bytes(proof.begin(), proof.end()), public_input});
}
// Atomic, so that install_view_key_proof_check can swap it while runs on other threads load it.
std::atomic<ViewKeyProofCheck> g_view_key_check{&verify_view_key};

// Carries a core error message over into a VmError, so that VORN_TRY can pass decoding and crypto
// failures on from a syscall.
template <class T>
VmResult<T> lift(Result<T> r) {
    if (!r) return std::unexpected(VmError::syscall(std::move(r.error().message)));
    return std::move(*r);
}

// Deducts the whole price or nothing. With a price of 100, a budget of 100 goes to 0, while 99
// fails and stays 99. The shortage is reported as an access violation carrying the price's own
// text.
VmResult<void> charge(BpfInvokeContext& ctx, const SyscallPrice& price) {
    if (ctx.remaining_compute < price.units)
        return std::unexpected(
            VmError::access_violation(AccessType::Store, 0, 0, std::string(price.out_of_units)));
    ctx.remaining_compute -= price.units;
    return {};
}

// Each 16-byte descriptor is an address followed by a length, so the input size must be a multiple
// of 16, which translate_descriptors ensures. The results are views into guest memory, not copies:
// writing to guest memory while they are in use can change a seed.
VmResult<std::vector<core::ByteView>> translate_seeds(const MemoryMapping& m,
                                                      std::span<const uint8_t> descriptors) {
    std::vector<core::ByteView> seeds;
    seeds.reserve(descriptors.size() / 16);
    for (size_t off = 0; off < descriptors.size(); off += 16) {
        const uint64_t addr = read_u64(descriptors.data() + off);
        const uint64_t len = read_u64(descriptors.data() + off + 8);
        seeds.push_back(VORN_TRY(m.load_range(addr, len)));
    }
    return seeds;
}

// count × 16 bytes of descriptors; a byte size beyond 64 bits fails.
VmResult<std::span<const uint8_t>> translate_descriptors(const MemoryMapping& m, uint64_t addr,
                                                         uint64_t count) {
    uint64_t bytes = 0;
    // A count of 2^60 would wrap to 0 bytes and pass as an empty seed list.
    if (__builtin_mul_overflow(count, uint64_t{16}, &bytes))
        return std::unexpected(VmError::syscall(fmt::format("Descriptor count {} overflows", count)));
    return m.load_range(addr, bytes);
}

// Reads 32 bytes without a check; the callers load exactly that many.
core::Pubkey to_key(std::span<const uint8_t> b) {
    core::Pubkey k{};
    std::memcpy(k.data(), b.data(), 32);
    return k;
}

VmResult<uint64_t> sol_log(const SyscallArgs& a, const MemoryMapping& m) {
    auto text = VORN_TRY(m.load_range(a[0], a[1]));
    std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    // Bad text does not fail the call; the whole message is replaced, not just the faulty bytes.
    if (!core::utf8_error(s).empty()) s = "Invalid UTF-8";
    log::info(kLogTarget, "[BPF Log] {}", log::escape(s));
    return 0;
}

VmResult<uint64_t> sol_log_64(const SyscallArgs& a) {
    log::info(kLogTarget, "[BPF Log64] {:#x}, {:#x}, {:#x}, {:#x}, {:#x}", a[0], a[1], a[2], a[3], a[4]);
    return 0;
}

VmResult<uint64_t> sol_memcpy(const SyscallArgs& a, const MemoryMapping& m) {
    // Both ranges are translated before a byte moves, so a bad source leaves the destination as it
    // was. The copy is a memmove because the program may pass overlapping ranges, and the empty
    // test keeps null pointers out of it.
    auto dst = VORN_TRY(m.store_range(a[0], a[2]));
    auto src = VORN_TRY(m.load_range(a[1], a[2]));
    if (!dst.empty()) std::memmove(dst.data(), src.data(), dst.size());
    return 0;
}

// The outcome goes to guest memory at the fourth argument, and the return value is 0 for equal and
// unequal ranges alike. Bytes compare as unsigned, and the first difference decides: 01 05 against
// 01 09 gives -1. A length of 0 gives 0.
VmResult<uint64_t> sol_memcmp(const SyscallArgs& a, const MemoryMapping& m) {
    auto x = VORN_TRY(m.load_range(a[0], a[2]));
    auto y = VORN_TRY(m.load_range(a[1], a[2]));
    auto out = VORN_TRY(m.store_range(a[3], 4));
    int32_t r = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) {
            r = x[i] > y[i] ? 1 : -1;
            break;
        }
    }
    // As unsigned, -1 is 0xFFFFFFFF and is stored as four FF bytes, which a program reads back as
    // a signed 32-bit -1.
    const uint32_t u = static_cast<uint32_t>(r);
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
    return 0;
}

VmResult<uint64_t> sol_memset(const SyscallArgs& a, const MemoryMapping& m) {
    auto dst = VORN_TRY(m.store_range(a[0], a[2]));
    // Keeps the low byte of the register: 0x1FF fills with 0xFF.
    std::fill(dst.begin(), dst.end(), static_cast<uint8_t>(a[1]));
    return 0;
}

// The hash is a template argument, so each instance is an ordinary function that fits the Plain
// pointer type. It takes one contiguous range, and the digest is complete in a local before the
// output is written, so the two ranges may overlap.
template <core::Hash32 (*Hash)(core::ByteView)>
VmResult<uint64_t> sol_hash(const SyscallArgs& a, const MemoryMapping& m) {
    auto data = VORN_TRY(m.load_range(a[0], a[1]));
    auto out = VORN_TRY(m.store_range(a[2], 32));
    const core::Hash32 h = Hash(data);
    std::memcpy(out.data(), h.data(), 32);
    return 0;
}

VmResult<uint64_t> sol_clock(const BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    // The 56 bytes are the slot at 0, the slot divided by 1000 at 8, the leader key at 16 and the
    // timestamp at 48. Slot 12345 gives 12 in the second field. The cast keeps the bit pattern of
    // a negative timestamp.
    auto out = VORN_TRY(m.store_range(a[0], 56));
    write_u64(out.data(), ctx.slot);
    write_u64(out.data() + 8, ctx.slot / 1000);
    std::memcpy(out.data() + 16, ctx.leader_key.data(), 32);
    write_u64(out.data() + 48, static_cast<uint64_t>(ctx.unix_timestamp));
    return 0;
}

VmResult<uint64_t> sol_rent(const SyscallArgs& a, const MemoryMapping& m) {
    auto out = VORN_TRY(m.store_range(a[0], 16));
    write_u64(out.data(), 10);
    // Stores the bits of the double, 0x4000000000000000; a plain conversion would store the
    // integer 2.
    write_u64(out.data() + 8, std::bit_cast<uint64_t>(2.0));
    return 0;
}

VmResult<uint64_t> sol_create_program_address(const SyscallArgs& a, const MemoryMapping& m) {
    auto descriptors = VORN_TRY(translate_descriptors(m, a[0], a[1]));
    const core::Pubkey program_id = to_key(VORN_TRY(m.load_range(a[2], 32)));
    auto out = VORN_TRY(m.store_range(a[3], 32));
    const auto seeds = VORN_TRY(translate_seeds(m, descriptors));
    const core::Pubkey address = hash_program_address(seeds, program_id);
    // Returns 1 with the output untouched. This is an answer the program can act on by trying
    // other seeds, unlike a bad address, which is a VM error.
    if (is_curve_point(address)) return 1;
    std::memcpy(out.data(), address.data(), 32);
    return 0;
}

VmResult<uint64_t> sol_try_find_program_address(const SyscallArgs& a, const MemoryMapping& m) {
    auto descriptors = VORN_TRY(translate_descriptors(m, a[0], a[1]));
    const core::Pubkey program_id = to_key(VORN_TRY(m.load_range(a[2], 32)));
    auto out = VORN_TRY(m.store_range(a[3], 32));
    auto bump_out = VORN_TRY(m.store_range(a[4], 1));
    auto seeds = VORN_TRY(translate_seeds(m, descriptors));
    uint8_t bump = 255;
    // The last seed is a view of the local bump, so assigning bump in the loop changes the hashed
    // seeds without rebuilding the list. The variable must therefore outlive the search.
    seeds.push_back(core::ByteView(&bump, 1));
    // Counts in an int because an unsigned byte would wrap from 0 to 255 and the loop would not
    // end. If 255 gives a curve point and 254 does not, the address for 254 is written and 254 is
    // stored as the bump.
    for (int b = 255; b >= 0; --b) {
        bump = static_cast<uint8_t>(b);
        const core::Pubkey address = hash_program_address(seeds, program_id);
        if (is_curve_point(address)) continue;
        std::memcpy(out.data(), address.data(), 32);
        bump_out[0] = bump;
        return 0;
    }
    // Reached when each of the 256 bumps gave a curve point; both outputs are untouched.
    return 1;
}

// Returns the encoded length, which becomes the syscall's result, since no register is left to
// pass a capacity in. The program must provide enough room beforehand; the size is known here only
// after encoding, and store_range checks the range for that length.
VmResult<uint64_t> write_ciphertext(const MemoryMapping& m, uint64_t addr, const core::LweCiphertext& c) {
    const core::Bytes encoded = crypto::fhe::encode_lwe_ciphertext(c);
    auto out = VORN_TRY(m.store_range(addr, encoded.size()));
    std::memcpy(out.data(), encoded.data(), encoded.size());
    return encoded.size();
}

// A decoding failure comes back as a syscall error, not as a return code.
VmResult<core::LweCiphertext> read_ciphertext(const MemoryMapping& m, uint64_t addr, uint64_t len) {
    auto bytes = VORN_TRY(m.load_range(addr, len));
    core::Reader r(bytes);
    return lift(core::decode_lwe_ciphertext(r));
}

// The evaluation, bootstrapping and re-encryption keys share this encoding, a sequence of
// ciphertexts, and differ only in the type the caller wraps around it.
VmResult<std::vector<core::LweCiphertext>> read_key(const MemoryMapping& m, uint64_t addr, uint64_t len) {
    auto bytes = VORN_TRY(m.load_range(addr, len));
    core::Reader r(bytes);
    return lift(crypto::fhe::decode_lwe_ciphertext_seq(r));
}

// Two address and length pairs and the output address use up the five argument registers.
VmResult<uint64_t> sol_fhe_add(BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kFheAddPrice));
    const auto x = VORN_TRY(read_ciphertext(m, a[0], a[1]));
    const auto y = VORN_TRY(read_ciphertext(m, a[2], a[3]));
    const auto r = VORN_TRY(lift(crypto::fhe::lwe_add(x, y)));
    return write_ciphertext(m, a[4], r);
}

VmResult<uint64_t> sol_fhe_mul(BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kFheMulPrice));
    // Seven values do not fit in five registers, so the first argument points to a block of seven
    // u64: address and length of x, of y and of the key, then the output address.
    auto block = VORN_TRY(m.load_range(a[0], 56));
    uint64_t f[7];
    for (size_t i = 0; i < 7; ++i) f[i] = read_u64(block.data() + 8 * i);
    const auto x = VORN_TRY(read_ciphertext(m, f[0], f[1]));
    const auto y = VORN_TRY(read_ciphertext(m, f[2], f[3]));
    crypto::fhe::FheEvaluationKey key{VORN_TRY(read_key(m, f[4], f[5]))};
    const auto r = VORN_TRY(lift(crypto::fhe::lwe_mul(x, y, key)));
    return write_ciphertext(m, f[6], r);
}

// Registers 0 and 1 give the ciphertext, 2 and 3 the key, 4 the output address; sol_pre_reencrypt
// reads its arguments the same way.
VmResult<uint64_t> sol_fhe_bootstrap(BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kFheBootstrapPrice));
    const auto x = VORN_TRY(read_ciphertext(m, a[0], a[1]));
    crypto::fhe::FheBootstrappingKey key{VORN_TRY(read_key(m, a[2], a[3]))};
    const auto r = VORN_TRY(lift(crypto::fhe::lwe_bootstrap(x, key)));
    return write_ciphertext(m, a[4], r);
}

VmResult<uint64_t> sol_pre_reencrypt(BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kPreReencryptPrice));
    const auto x = VORN_TRY(read_ciphertext(m, a[0], a[1]));
    crypto::fhe::ReEncryptionKey key{VORN_TRY(read_key(m, a[2], a[3]))};
    const auto r = VORN_TRY(lift(crypto::fhe::lwe_reencrypt(x, key)));
    return write_ciphertext(m, a[4], r);
}

VmResult<uint64_t> sol_dkg_verify_share(BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kDkgVerifyPrice));
    auto share_bytes = VORN_TRY(m.load_range(a[0], a[1]));
    core::Reader share_reader(share_bytes);
    const auto share = VORN_TRY(lift(core::decode_dkg_share(share_reader)));
    auto commitment_bytes = VORN_TRY(m.load_range(a[2], a[3]));
    core::Reader commitment_reader(commitment_bytes);
    const auto commitments = VORN_TRY(lift(core::decode_dkg_commitments(commitment_reader)));
    const auto verified = crypto::verify_feldman_share(share, commitments.commitments);
    auto out = VORN_TRY(m.store_range(a[4], 1));
    // An error from the check itself also counts as not verified. The program must read this byte,
    // because the return value is 0 either way; shares or commitments that do not decode end in an
    // error instead.
    out[0] = verified.value_or(false) ? 1 : 0;
    return 0;
}

VmResult<uint64_t> sol_zk_view_key_verify(BpfInvokeContext& ctx, const SyscallArgs& a,
                                          const MemoryMapping& m) {
    VORN_CHECK(charge(ctx, kViewKeyPrice));
    auto proof_bytes = VORN_TRY(m.load_range(a[0], a[1]));
    core::Reader pr(proof_bytes);
    // Proof and public input share one guest range and are read in this order, so the program must
    // encode them the same way.
    const core::Bytes proof = VORN_TRY(lift(pr.bytes()));
    const uint64_t public_input = VORN_TRY(lift(pr.u64()));
    // The ciphertext takes no part in the check but must decode.
    VORN_CHECK(read_ciphertext(m, a[2], a[3]));
    auto out = VORN_TRY(m.store_range(a[4], 1));
    // Loaded once, so the pointer tested for null is the one called even if another is installed
    // in between. The acquire pairs with the release in the installer.
    const ViewKeyProofCheck check = g_view_key_check.load(std::memory_order_acquire);
    out[0] = check != nullptr && check(proof, public_input) ? 1 : 0;
    return 0;
}

}  // namespace

// Takes effect for the whole process from the next view key call on. Installing null makes each
// later proof count as not verified.
void install_view_key_proof_check(ViewKeyProofCheck check) {
    g_view_key_check.store(check, std::memory_order_release);
}

// The context-bound entries capture ctx by reference, so the registry must not be used after ctx
// is gone. The local helpers are captured by reference too, but they run only inside this
// function.
void register_syscalls(bpf::SyscallRegistry& registry, BpfInvokeContext& ctx) {
    using Plain = VmResult<uint64_t> (*)(const SyscallArgs&, const MemoryMapping&);
    using Priced = VmResult<uint64_t> (*)(BpfInvokeContext&, const SyscallArgs&, const MemoryMapping&);
    auto add = [&registry](std::string_view name, bpf::SyscallFn fn) {
        if (!registry.register_syscall(name, std::move(fn))) VORN_FATAL("bpf: syscall names collide");
    };
    auto plain = [&add](std::string_view name, Plain f) {
        // Captures f by value, because the stored function outlives this helper's parameter.
        add(name, [f](const SyscallArgs& a, MemoryMapping& m, bpf::InstructionMeter&) { return f(a, m); });
    };
    auto with_ctx = [&add, &ctx](std::string_view name, Priced f) {
        add(name, [f, &ctx](const SyscallArgs& a, MemoryMapping& m, bpf::InstructionMeter&) {
            return f(ctx, a, m);
        });
    };
    plain("sol_log_", sol_log);
    // Needs no memory mapping, so its signature does not fit Plain and it is wrapped by hand.
    add("sol_log_64_",
        [](const SyscallArgs& a, MemoryMapping&, bpf::InstructionMeter&) { return sol_log_64(a); });
    plain("sol_memcpy_", sol_memcpy);
    plain("sol_memcmp_", sol_memcmp);
    plain("sol_memset_", sol_memset);
    plain("sol_sha256_", sol_hash<core::sha256>);
    plain("sol_keccak256_", sol_hash<core::keccak256>);
    // sol_clock takes a const context, which makes its pointer type differ from Priced; the
    // captureless lambda bridges the two.
    with_ctx("sol_get_clock_sysvar", [](BpfInvokeContext& c, const SyscallArgs& a, const MemoryMapping& m) {
        return sol_clock(c, a, m);
    });
    plain("sol_get_rent_sysvar", sol_rent);
    with_ctx("sol_invoke_signed_c", sol_invoke_signed_c);
    plain("sol_create_program_address", sol_create_program_address);
    plain("sol_try_find_program_address", sol_try_find_program_address);
    // These names come from the price constants, so a syscall's name and its cost are defined in
    // one place.
    with_ctx(kFheAddPrice.name, sol_fhe_add);
    with_ctx(kFheMulPrice.name, sol_fhe_mul);
    with_ctx(kFheBootstrapPrice.name, sol_fhe_bootstrap);
    with_ctx(kDkgVerifyPrice.name, sol_dkg_verify_share);
    with_ctx(kPreReencryptPrice.name, sol_pre_reencrypt);
    with_ctx(kViewKeyPrice.name, sol_zk_view_key_verify);
}

}  // namespace vorn::vm::bpf_runtime
