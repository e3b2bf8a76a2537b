/*
 * Runs one deployed program over a copy of its input image and commits what it left there.
 * run_bpf_program prepares the virtual machine and its meter, then hands the edited copy and the
 * untouched original to write_back_accounts. That function pairs the entries of both images, has
 * check_entry judge each account against the state, and stores the accounts in a last pass that
 * has no failure exit. The context carries the compute budget, the state and the current image
 * between nested runs.
 */
#include "vm/bpf_runtime/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/hex.h"
#include "core/log.h"
#include "vm/bpf/executable.h"
#include "vm/bpf/interpreter.h"
#include "vm/bpf_runtime/input.h"
#include "vm/bpf_runtime/syscalls.h"
#include "vm/programs/ids.h"

namespace vorn::vm::bpf_runtime {

namespace {

// The interpreter's meter is the context's budget itself, so syscalls and nested runs that lower
// `remaining_compute` lower what the program's own instructions may still use.
class ContextMeter final : public bpf::InstructionMeter {
  public:
    explicit ContextMeter(BpfInvokeContext& ctx) : ctx_(ctx) {}
    uint64_t remaining() const override { return ctx_.remaining_compute; }
    void consume(uint64_t units) override {
        // Stops at zero instead of wrapping: 10 units against 7 remaining leave 0, not a huge
        // budget.
        ctx_.remaining_compute = units > ctx_.remaining_compute ? 0 : ctx_.remaining_compute - units;
    }

  private:
    BpfInvokeContext& ctx_;
};

using u128 = unsigned __int128;

// One full entry copied out of the image. The write-back keeps these in order of first occurrence,
// so a duplicate's position is also an index into its list.
struct ReadBack {
    core::Pubkey key{};
    uint64_t lamports = 0;
    core::Pubkey owner{};
    core::Bytes data;
    uint64_t rent_epoch = 0;
};

// True for empty data as well, so an account without data passes the owner change test.
bool all_zero(const core::Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The before argument is the state's account, or a default one when the state has none. The data
// comparison covers length as well as content.
Status check_entry(const BpfInvokeContext& ctx, const ReadBack& now, const core::Account& before) {
    const std::string name = core::key_prefix(now.key);
    if (before.owner != ctx.program_id) {
        if (now.owner != before.owner)
            return fail(fmt::format("Account {} changed owner but is not owned by the program", name));
        if (now.data != before.data)
            return fail(fmt::format("Account {} changed data but is not owned by the program", name));
        // A gain passes here; the sum check in write_back_accounts then requires that it was taken
        // from another account of the image.
        if (now.lamports < before.lamports)
            return fail(fmt::format("Account {} lost lamports but is not owned by the program", name));
        return {};
    }
    if (now.owner != before.owner) {
        // A program may only give its account back to the system program, and only empty: it can
        // never hand a built-in program an account with contents it chose.
        if (now.owner != SYSTEM_PROGRAM)
            return fail(fmt::format("Account {} assigned to an owner other than the system program", name));
        if (!all_zero(now.data))
            return fail(fmt::format("Account {} changed owner over non-zero data", name));
    }
    return {};
}

}  // namespace

Status write_back_accounts(BpfInvokeContext& ctx, core::ByteView image, core::ByteView serialized) {
    const ImageWalk walk = walk_image(image);
    if (walk.error) return fail(walk.error);
    const ImageWalk expected = walk_image(serialized);
    // The runtime built this image itself, so a failed walk is a bug in the host and not something
    // a program can be blamed for.
    if (expected.error) VORN_FATAL("bpf: the runtime serialized an image it cannot walk");

    // Both walks ended without error, so equal counts also mean equally long entry lists, and one
    // index serves both below.
    if (walk.count != expected.count) return fail("Account count changed in the serialized buffer");
    std::vector<ReadBack> accounts;
    for (size_t i = 0; i < walk.entries.size(); ++i) {
        const ImageEntry& got = walk.entries[i];
        const ImageEntry& want = expected.entries[i];
        // Fields that a kind of entry does not use keep their defaults on both sides, so one
        // condition covers both kinds. A data length edited by the program moves the offsets of
        // later entries, whose keys must still match.
        if (got.duplicate != want.duplicate || got.position != want.position || got.key != want.key) {
            const core::Pubkey& named = want.duplicate ? accounts.at(want.position).key : want.key;
            return fail(
                fmt::format("Account {} redirected in the serialized buffer", core::key_prefix(named)));
        }
        // The account was read at its first occurrence. Adding it again would count its lamports
        // twice in the sums.
        if (got.duplicate) continue;
        const uint8_t* entry = image.data() + got.offset;
        ReadBack rb;
        rb.key = got.key;
        std::copy(entry + 40, entry + 72, rb.owner.begin());
        rb.lamports = read_u64(entry + 72);
        rb.data.assign(entry + kEntryHeaderSize, entry + kEntryHeaderSize + got.data_len);
        rb.rent_epoch = read_u64(image.data() + got.rent_offset);
        accounts.push_back(std::move(rb));
    }

    std::vector<core::Account> before;
    before.reserve(accounts.size());
    u128 sum_before = 0, sum_after = 0;
    for (const ReadBack& rb : accounts) {
        // Nested calls may have changed the state since the input was serialized, so the
        // comparison reads it afresh. The copies are kept for the fields that the last loop takes
        // from the state.
        before.push_back(ctx.state.get_account(rb.key).value_or(core::Account{}));
        VORN_CHECK(check_entry(ctx, rb, before.back()));
        // Two accounts of 2^63 lamports add up to 2^64, which 64 bits would hold as 0.
        sum_before += before.back().lamports;
        sum_after += rb.lamports;
    }
    if (sum_before != sum_after) return fail("Sum of account lamports changed by the program");

    for (size_t i = 0; i < accounts.size(); ++i) {
        ReadBack& rb = accounts[i];
        core::Account a;
        a.lamports = rb.lamports;
        // Moves the data out of the list, so no check that needs it may follow.
        a.data = std::move(rb.data);
        a.owner = rb.owner;
        a.executable = before[i].executable;
        a.rent_epoch = rb.rent_epoch;
        a.nonce = before[i].nonce;
        ctx.state.put_account(rb.key, std::move(a));
    }
    return {};
}

Status run_bpf_program(BpfInvokeContext& ctx, core::ByteView program, core::ByteView input) {
    // The registered functions refer to ctx, so neither the registry nor the executable may
    // outlive it.
    auto registry = std::make_shared<bpf::SyscallRegistry>();
    register_syscalls(*registry, ctx);

    const bool elf = bpf::Executable::is_elf(program);
    auto exe =
        elf ? bpf::Executable::from_elf(program, registry) : bpf::Executable::from_text(program, registry);
    if (!exe) {
        if (elf) return fail(fmt::format("Failed to load BPF ELF: {}", exe.error().debug()));
        return fail(fmt::format("Failed to load BPF text bytes: {}", exe.error().debug()));
    }
    if (auto v = exe->verify(); !v)
        return fail(fmt::format("BPF Verification failed: {}", v.error().debug()));

    std::vector<uint8_t> stack(bpf::kStackSize);
    // The program edits this copy, and input stays as the reference for the write-back.
    core::Bytes image(input.begin(), input.end());
    auto memory = bpf::standard_memory(*exe, stack, image);
    if (!memory) return fail(fmt::format("Failed to create memory mapping: {}", memory.error().debug()));

    const uint64_t start = ctx.remaining_compute;
    const auto saved_input = ctx.caller_input;
    ctx.caller_input = image;
    ContextMeter meter(ctx);
    bpf::Vm vm(*exe, *memory, meter);
    auto result = vm.run();
    // Restored before any return below, so a failed nested run does not leave its caller's context
    // tied to an image that is about to be destroyed.
    ctx.caller_input = saved_input;

    // Includes syscall prices and nested runs, since they draw on the same budget: from 200000
    // down to 150000 logs 50000.
    const uint64_t consumed = start > ctx.remaining_compute ? start - ctx.remaining_compute : 0;
    log::info(kLogTarget, "[BPF Executor] Executed {} instructions at depth {}", consumed, ctx.cpi_depth);
    if (!result) return fail(fmt::format("BPF VM runtime error: {}", result.error().debug()));
    // A failed run returns before the write-back, so the edits in its image copy are dropped.
    if (*result != 0) return fail(fmt::format("BPF program exited with non-zero code: {}", *result));
    return write_back_accounts(ctx, image, input);
}

}  // namespace vorn::vm::bpf_runtime
