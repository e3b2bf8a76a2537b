/*
 * Carries out a program's request to invoke another program. `sol_invoke_signed_c` checks the
 * depth, has `read_call` copy the request out of guest memory, and sends it by target key to
 * account creation, token transfer or a nested run of a deployed program. All three work on the
 * same `WorkingState`. After success the caller's input image is refreshed from that state, so the
 * caller sees the changes when it resumes. An error goes back through the syscall result and stops
 * the calling run.
 */
#include "vm/bpf_runtime/cpi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/hex.h"
#include "vm/bpf_runtime/input.h"
#include "vm/bpf_runtime/runner.h"
#include "vm/program_address.h"
#include "vm/programs/ids.h"

namespace vorn::vm::bpf_runtime {

using bpf::MemoryMapping;
using bpf::SyscallArgs;
using bpf::VmError;
using bpf::VmResult;

namespace {

// One request in host form. Since the target is appended to `keys`, the list is one longer than
// the account metas, and the handlers' test for three keys means two accounts plus the target.
// `signers` applies to this call alone.
struct NestedCall {
    core::Pubkey target{};
    core::Bytes data;
    std::vector<core::Pubkey> keys;  // metas, then the target
    core::CompiledInstruction instruction;
    SignerSet signers;
};

std::unexpected<VmError> syscall_error(std::string text) {
    return std::unexpected(VmError::syscall(std::move(text)));
}

core::Pubkey key_at(std::span<const uint8_t> b) {
    core::Pubkey k{};
    std::memcpy(k.data(), b.data(), 32);
    return k;
}

// Loads `count` descriptors of 16 bytes each. Without the overflow test a count of 2^60 would wrap
// to a length of 0 and pass as an empty range.
VmResult<std::span<const uint8_t>> load_array(const MemoryMapping& m, uint64_t addr, uint64_t count) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, uint64_t{16}, &bytes))
        return syscall_error(fmt::format("Descriptor count {} overflows", count));
    return m.load_range(addr, bytes);
}

// The nested instruction read from the program's memory (program id, account metas, data), and its
// signer set: the caller's signers plus one program address for each seed list it signs with.
VmResult<NestedCall> read_call(const BpfInvokeContext& ctx, const SyscallArgs& a, const MemoryMapping& m) {
    NestedCall call;
    // Five 8-byte words: program address, metas address and count, data address and length.
    auto record = VORN_TRY(m.load_range(a[0], 40));
    const uint64_t program_addr = read_u64(record.data());
    const uint64_t metas_addr = read_u64(record.data() + 8);
    const uint64_t meta_count = read_u64(record.data() + 16);
    const uint64_t data_addr = read_u64(record.data() + 24);
    const uint64_t data_len = read_u64(record.data() + 32);
    call.target = key_at(VORN_TRY(m.load_range(program_addr, 32)));
    // With no data the address is not looked at, so it may be unmapped.
    if (data_len != 0) {
        auto data = VORN_TRY(m.load_range(data_addr, data_len));
        call.data.assign(data.begin(), data.end());
    }
    if (meta_count != 0) {
        auto metas = VORN_TRY(load_array(m, metas_addr, meta_count));
        call.keys.reserve(metas.size() / 16 + 1);
        call.instruction.accounts.reserve(metas.size() / 16);
        for (size_t i = 0; i < metas.size() / 16; ++i) {
            // Each meta begins with the guest address of a key, so the key takes a second checked
            // load.
            call.keys.push_back(key_at(VORN_TRY(m.load_range(read_u64(metas.data() + 16 * i), 32))));
            call.instruction.accounts.push_back(static_cast<uint8_t>(i));
        }
    }
    // Taken before the push, so it is the position the target is about to get.
    call.instruction.program_id_index = static_cast<uint8_t>(call.keys.size());
    call.keys.push_back(call.target);
    call.instruction.data = call.data;

    // A copy: the addresses added below do not reach the transaction's own set.
    call.signers = ctx.signer_set;
    if (a[4] != 0) {
        auto descriptors = VORN_TRY(load_array(m, a[3], a[4]));
        for (size_t d = 0; d < descriptors.size(); d += 16) {
            const uint64_t seeds_addr = read_u64(descriptors.data() + d);
            const uint64_t seed_count = read_u64(descriptors.data() + d + 8);
            // An empty seed list adds no signer.
            if (seed_count == 0) continue;
            auto seed_descriptors = VORN_TRY(load_array(m, seeds_addr, seed_count));
            std::vector<core::ByteView> seeds;
            seeds.reserve(seed_descriptors.size() / 16);
            for (size_t s = 0; s < seed_descriptors.size(); s += 16) {
                // The seeds stay views of guest memory and are hashed before anything else runs.
                seeds.push_back(VORN_TRY(m.load_range(read_u64(seed_descriptors.data() + s),
                                                      read_u64(seed_descriptors.data() + s + 8))));
            }
            // Hashing with the calling program's id ties the signature to addresses derived from
            // that id; the target's id plays no part.
            call.signers.push_back(hash_program_address(seeds, ctx.program_id));
        }
    }
    return call;
}

// Creates an account funded by the first key at the second key. Requests of another shape return
// success with no change, while a missing signature, an existing account, a foreign owner or too
// much space is an error. All tests come before the first `put_account`, so an error leaves the
// state as it was.
VmResult<void> native_create(BpfInvokeContext& ctx, const NestedCall& call) {
    const core::Bytes& d = call.data;
    // 52 bytes are a 4-byte tag, lamports at 4, space at 12 and the owner at 20. The remainder
    // modulo 2^32 keeps the low half of the first word, so only the tag has to be zero.
    if (d.size() < 52 || read_u64(d.data()) % (uint64_t{1} << 32) != 0 || call.keys.size() < 3) return {};
    const uint64_t lamports = read_u64(d.data() + 4);
    const uint64_t space = read_u64(d.data() + 12);
    const core::Pubkey owner = key_at(core::ByteView(d).subspan(20, 32));
    const core::Pubkey& funder_key = call.keys[0];
    const core::Pubkey& new_key = call.keys[1];

    auto funder = ctx.state.get_account(funder_key);
    if (!funder || funder->lamports < lamports) return {};
    if (!in_signer_set(call.signers, funder_key))
        return syscall_error(fmt::format("Funding account {} did not sign the account creation",
                                         core::key_prefix(funder_key)));
    // This also stops a request that names the funder as the new account, since the funder was
    // just found.
    if (ctx.state.get_account(new_key))
        return syscall_error(fmt::format("Account {} already exists", core::key_prefix(new_key)));
    if (!in_signer_set(call.signers, new_key))
        return syscall_error(
            fmt::format("New account {} did not sign its creation", core::key_prefix(new_key)));
    if (owner != ctx.program_id && owner != SYSTEM_PROGRAM)
        return syscall_error(
            fmt::format("Account {} may only be created for the calling program or the system program",
                        core::key_prefix(new_key)));
    // Must come before the data is sized below, because `space` is chosen by the program.
    if (space > kMaxCreatedAccountSpace)
        return syscall_error(fmt::format("Account {} space {} exceeds {} bytes", core::key_prefix(new_key),
                                         space, kMaxCreatedAccountSpace));
    // The same amount leaves the funder and enters the new account, so the total is unchanged.
    funder->lamports -= lamports;
    ctx.state.put_account(funder_key, std::move(*funder));
    core::Account created;
    created.lamports = lamports;
    created.data.assign(space, 0);
    created.owner = owner;
    ctx.state.put_account(new_key, std::move(created));
    return {};
}

// Moves tokens between the first two keys by editing the account data directly: mint at byte 0,
// owner at 32, balance at 64. Both new balances are worked out before either account is written
// back.
VmResult<void> native_token_transfer(BpfInvokeContext& ctx, const NestedCall& call) {
    const core::Bytes& d = call.data;
    // One tag byte and an 8-byte amount need at least 9 bytes.
    if (d.size() <= 8 || d[0] != 3 || call.keys.size() < 3) return {};
    const uint64_t amount = read_u64(d.data() + 1);
    const core::Pubkey& source_key = call.keys[0];
    const core::Pubkey& dest_key = call.keys[1];
    auto source = ctx.state.get_account(source_key);
    auto dest = ctx.state.get_account(dest_key);
    // The balance ends at byte 72, so this test covers the fixed offsets read below.
    if (!source || !dest || source->data.size() < 72 || dest->data.size() < 72) return {};
    const uint64_t source_balance = read_u64(source->data.data() + 64);
    // Source and destination are written back one after the other, so with equal keys the second
    // write would replace the first. This test also keeps the subtraction below from wrapping.
    if (source_balance < amount || source_key == dest_key) return {};

    // The bytes count as a token balance only if the token program owns the account, so both sides
    // are tested.
    for (const auto& [key, account] : {std::pair{&source_key, &*source}, std::pair{&dest_key, &*dest}}) {
        if (account->owner != CPI_TOKEN_PROGRAM_ID)
            return syscall_error(
                fmt::format("Token account {} is not owned by the token program", core::key_prefix(*key)));
    }
    // The signature needed is that of the owner recorded in the token data, not that of the token
    // account's key.
    const core::Pubkey source_owner = key_at(core::ByteView(source->data).subspan(32, 32));
    if (!in_signer_set(call.signers, source_owner))
        return syscall_error(
            fmt::format("Owner of token account {} did not sign the transfer", core::key_prefix(source_key)));
    if (!std::equal(source->data.begin(), source->data.begin() + 32, dest->data.begin()))
        return syscall_error(fmt::format("Token transfer from {} to {} between different mints",
                                         core::key_prefix(source_key), core::key_prefix(dest_key)));
    uint64_t dest_balance = 0;
    // A destination holding 2^64 - 10 can take 9 more, but 10 would wrap to 0 and is refused.
    if (__builtin_add_overflow(read_u64(dest->data.data() + 64), amount, &dest_balance))
        return syscall_error(
            fmt::format("Token transfer of {} from {} to {} overflows the destination balance", amount,
                        core::key_prefix(source_key), core::key_prefix(dest_key)));
    write_u64(source->data.data() + 64, source_balance - amount);
    write_u64(dest->data.data() + 64, dest_balance);
    ctx.state.put_account(source_key, std::move(*source));
    ctx.state.put_account(dest_key, std::move(*dest));
    return {};
}

// Runs a deployed program one level deeper. The input image is built with the call's signers,
// including derived addresses, while the callee's context gets the transaction's set, so a derived
// signature is not passed on through the context.
VmResult<void> nested_run(BpfInvokeContext& ctx, const NestedCall& call) {
    auto program = ctx.state.get_account(call.target);
    if (!program) return syscall_error("Target CPI program account not found");
    if (!program->executable) return syscall_error("Target CPI program is not executable");
    auto input = serialize_bpf_input(call.target, call.instruction, call.keys, ctx.state, call.signers);
    if (!input) return syscall_error(std::move(input.error().message));
    // The callee shares the state by reference but has its own copy of the compute counter,
    // starting at what the caller has left.
    BpfInvokeContext callee{
        .leader_key = ctx.leader_key,
        .program_id = call.target,
        .remaining_compute = ctx.remaining_compute,
        .state = ctx.state,
        .cpi_depth = ctx.cpi_depth + 1,
        .slot = ctx.slot,
        .caller_input = {},
        .unix_timestamp = ctx.unix_timestamp,
        .signer_set = ctx.signer_set,
    };
    auto result = run_bpf_program(callee, program->data, *input);
    if (!result) return syscall_error(std::move(result.error().message));
    // Charges the caller for the nested run: if it entered with 150,000 units and the callee left
    // 148,500, the caller goes on with 148,500.
    ctx.remaining_compute = callee.remaining_compute;
    return {};
}

}  // namespace

VmResult<uint64_t> sol_invoke_signed_c(BpfInvokeContext& ctx, const SyscallArgs& args,
                                       const MemoryMapping& memory) {
    // A top-level run has depth 0 and each nested run adds one, so a run at depth 4 can exist but
    // cannot invoke.
    if (ctx.cpi_depth >= kMaxCpiDepth) return syscall_error("Max CPI call depth exceeded");
    const NestedCall call = VORN_TRY(read_call(ctx, args, memory));
    if (call.target == ZERO_KEY) {
        VORN_CHECK(native_create(ctx, call));
    } else if (call.target == CPI_TOKEN_PROGRAM_ID) {
        VORN_CHECK(native_token_transfer(ctx, call));
    } else {
        VORN_CHECK(nested_run(ctx, call));
    }
    // Must follow the handler, since it copies the new state into the image. A failed call returns
    // earlier and leaves the image alone.
    refresh_caller_input(ctx.caller_input, ctx.state);
    return 0;
}

}  // namespace vorn::vm::bpf_runtime
