// ELF loading: real programs compiled from C and linked by the test linker, and the loader's
// refusals on shared objects written by the same linker.

#include <gtest/gtest.h>

#include <cstring>

#include "bpf_asm.h"
#include "bpf_linker.h"
#include "bpf_test_programs.h"

namespace vorn::vm::bpf::test {
namespace {

// Syscalls the C programs use: logging is recorded, sol_memcpy_ copies through the memory map.
struct Host {
    // Two of the handlers capture this, so a Host must stay where it was built for as long as its
    // registry can be called.
    std::vector<std::string> logs;
    std::vector<SyscallArgs> log64;
    std::shared_ptr<SyscallRegistry> registry = std::make_shared<SyscallRegistry>();

    Host() {
        EXPECT_TRUE(registry->register_syscall(
            "sol_log_",
            [this](const SyscallArgs& a, MemoryMapping& m, InstructionMeter&) -> VmResult<uint64_t> {
                // The guest passes an address and a length. A range the memory map refuses ends
                // the call with that error, and nothing is logged.
                auto text = m.load_range(a[0], a[1]);
                if (!text) return std::unexpected(text.error());
                logs.emplace_back(text->begin(), text->end());
                return 0;
            }));
        EXPECT_TRUE(registry->register_syscall(
            "sol_log_64_", [this](const SyscallArgs& a, MemoryMapping&, InstructionMeter&) {
                log64.push_back(a);
                return VmResult<uint64_t>(0);
            }));
        EXPECT_TRUE(registry->register_syscall(
            "sol_memcpy_",
            [](const SyscallArgs& a, MemoryMapping& m, InstructionMeter&) -> VmResult<uint64_t> {
                // Both ranges are checked before a byte moves, the destination first, so a bad
                // source leaves the destination untouched.
                auto dst = m.store_range(a[0], a[2]);
                if (!dst) return std::unexpected(dst.error());
                auto src = m.load_range(a[1], a[2]);
                if (!src) return std::unexpected(src.error());
                // A zero length skips the copy, so the span pointers are not used then. memmove
                // also keeps overlapping ranges well defined.
                if (a[2]) std::memmove(dst->data(), src->data(), a[2]);
                return 0;
            }));
        // The fixed 100 makes this call's share easy to spot in the sum the hand-written object
        // returns.
        EXPECT_TRUE(registry->register_syscall(
            "bump",
            [](const SyscallArgs&, MemoryMapping&, InstructionMeter&) { return VmResult<uint64_t>(100); }));
    }
};

// Only the runner's input and budget matter here: the executable is loaded with the host's
// registry, so the runner's own registry and function table are not consulted.
Outcome run_elf(const Host& host, const std::vector<uint8_t>& elf, std::vector<uint8_t> input,
                uint64_t budget = 10'000'000) {
    auto exe = Executable::from_elf(elf, host.registry);
    if (!exe) return Outcome{std::unexpected(exe.error())};
    Runner r;
    r.input = std::move(input);
    r.budget = budget;
    return r.run_exe(*exe);
}

// Shifting byte by byte gives the same layout on any build machine: 1000 becomes e8 03 followed by
// six zeros.
std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

TEST(BpfElfPrograms, ArithmeticLoop) {
    NEED_CLANG();
    Host host;
    const uint64_t n = 1000;
    std::vector<uint8_t> input = le64(n);
    // The first eight bytes carry n and the next eight are zeroed room where the program writes
    // its answer.
    input.resize(16);
    auto out = run_elf(host, linked("loop"), input);
    ASSERT_TRUE(out.result) << out.result.error().debug();
    // The same arithmetic is done natively, wrapping modulo 2^64, so the expected value does not
    // depend on the interpreter.
    uint64_t x = 0x9E3779B97F4A7C15ull, acc = 0;
    for (uint64_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        acc += x * (i | 1);
    }
    EXPECT_EQ(*out.result, acc);
    // The answer must arrive by three routes: the return value, the second half of the input, and
    // the logged arguments.
    EXPECT_EQ(std::vector<uint8_t>(out.input.begin() + 8, out.input.end()), le64(acc));
    ASSERT_EQ(host.log64.size(), 1u);
    EXPECT_EQ(host.log64[0][0], n);
    EXPECT_EQ(host.log64[0][1], acc);
    // A lower bound only: 1000 rounds must cost more than 17000 instructions, which leaves room
    // for setup code and for changes in what the compiler emits.
    EXPECT_GT(out.executed, 17 * n);
}

TEST(BpfElfPrograms, MemcpyHeavy) {
    NEED_CLANG();
    Host host;
    const uint64_t len = 100;
    std::vector<uint8_t> input = le64(len);
    // The pattern wraps at a byte, so i = 36 gives 255 and i = 37 gives 6.
    for (uint64_t i = 0; i < len; ++i) input.push_back(static_cast<uint8_t>(i * 7 + 3));
    // The layout is 8 bytes of length, 100 of data and 100 zeroed bytes for the output, 208 in
    // all.
    input.resize(8 + 2 * len);
    auto out = run_elf(host, linked("memcpy"), input);
    ASSERT_TRUE(out.result) << out.result.error().debug();
    std::vector<uint8_t> expect(input.begin(), input.begin() + 8 + static_cast<long>(len));
    // The tail is the data reversed: i = 0 picks byte 107, the last one, and i = 99 picks byte 8,
    // the first.
    for (uint64_t i = 0; i < len; ++i) expect.push_back(input[8 + len - 1 - i]);
    EXPECT_EQ(out.input, expect);
    uint64_t h = 0xcbf29ce484222325ull;
    // The hash starts at byte 8, so it covers the data and its reversed copy but not the length
    // field.
    for (uint64_t i = 8; i < expect.size(); ++i) {
        h ^= expect[i];
        h *= 0x100000001b3ull;
    }
    EXPECT_EQ(*out.result, h);
    // Too long for its buffers: the program refuses with 1.
    auto refused = run_elf(host, linked("memcpy"), le64(129));
    // The refusal is an ordinary return, so the run itself succeeds and the 1 is its value.
    ASSERT_TRUE(refused.result);
    EXPECT_EQ(*refused.result, 1u);
}

TEST(BpfElfPrograms, InternalCallsMeterAndStackFrames) {
    NEED_CLANG();
    Host host;
    const auto elf = linked("calls");
    auto out = run_elf(host, elf, {10, 20});
    ASSERT_TRUE(out.result) << out.result.error().debug();
    const uint64_t table[8] = {3, 1, 4, 1, 5, 9, 2, 6};
    uint64_t weigh = 0;
    // The index wraps at 8, so a start of 10 reads from entry 2 onward: 4 + 2 + 15 + 36 + 10 + 36
    // + 21 + 8 = 132.
    for (uint64_t i = 0; i < 8; ++i) weigh += table[(10 + i) & 7] * (i + 1);
    // Each part has its own decimal place, so a wrong total shows which call went astray: 55000000
    // + 132000 + 20 = 55132020.
    EXPECT_EQ(*out.result, 55u * 1000000 + weigh * 1000 + 20);
    // This check has to come before the reruns below, because they share the host and a completed
    // run logs its line again.
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0], "hello from calls");

    // The meter on a real program: exactly the instructions it executed, not one less.
    auto exact = run_elf(host, elf, {10, 20}, out.executed);
    EXPECT_TRUE(exact.result);
    auto short_run = run_elf(host, elf, {10, 20}, out.executed - 1);
    ASSERT_FALSE(short_run.result);
    EXPECT_EQ(short_run.result.error().kind, VmErrorKind::ExceededMaxInstructions);

    // descend(n) runs in frame n + 2: frame 32 still lies in the stack, frame 33 does not.
    EXPECT_TRUE(run_elf(host, elf, {1, 30}).result);
    // One level deeper than the passing case above: n = 31 needs frame 33. The error must name the
    // stack, so a fault in another region would not pass.
    auto deep = run_elf(host, elf, {1, 31});
    ASSERT_FALSE(deep.result);
    EXPECT_EQ(deep.result.error().kind, VmErrorKind::AccessViolation);
    EXPECT_EQ(deep.result.error().text, "stack");
}

// A hand-written shared object: reads two constants from .rodata (one relative, one through a
// global symbol), calls a function of its own and a syscall by name.
SharedObject sample() {
    SharedObject so;
    so.rodata = le64(1000);
    auto second = le64(20000);
    so.rodata.insert(so.rodata.end(), second.begin(), second.end());
    so.rodata.resize(24);  // a pointer to the second constant, relocated
    Program p;
    so.text.resize(14 * 8);  // fixes where .rodata goes
    const uint64_t ro = so.rodata_addr();
    const uint64_t t = SharedObject::kTextAddr;
    // The slots hold the address as linked; the relative relocation on slot 0 makes the loader
    // turn it into a guest address.
    lddw(p, 1, ro);                               // 0-1 relative
    lddw(p, 2, 0);                                // 2-3 against "obj"
    p.push_back(ldx(op::kLdxDw, 6, 1, 0));        // 4
    p.push_back(ldx(op::kLdxDw, 7, 2, 0));        // 5
    // r6 carries the running sum, since each call returns in r0: 1000 + 20000 = 21000, then 5 from
    // fn and 100 from bump make 21105.
    p.push_back(alu64r(op::kAdd, 6, 7));          // 6
    // The -1 is a placeholder in both calls. The relocations on slots 7 and 9 supply the real
    // targets, and src is 1 for the internal call and 0 for the syscall.
    p.push_back(insn(op::kCallOp, 0, 1, 0, -1));  // 7 fn
    p.push_back(alu64r(op::kAdd, 6, 0));          // 8
    p.push_back(insn(op::kCallOp, 0, 0, 0, -1));  // 9 bump
    p.push_back(alu64r(op::kAdd, 0, 6));          // 10
    p.push_back(exit_insn());                     // 11
    p.push_back(mov(0, 5));                       // 12 fn
    p.push_back(exit_insn());                     // 13
    so.text = assemble(p);
    // The rodata address depends only on the text size, which is unchanged.
    for (int i = 0; i < 8; ++i)
        so.rodata[16 + static_cast<size_t>(i)] = static_cast<uint8_t>((ro + 8) >> (8 * i));
    // The returned indices start at 1, as ELF reserves symbol 0, while the symbols vector starts
    // at 0: bump is index 3 but symbols[2]. The refusal cases edit by both numbers, so keep this
    // order.
    const uint32_t obj = so.symbol({"obj", 1, true, ro + 8});
    const uint32_t fn = so.symbol({"fn", 2, true, t + 12 * 8});
    const uint32_t bump = so.symbol({"bump", 0, false, 0});
    // Each entry is offset, type and symbol. Type 8 is relative and needs no symbol, type 1 fills
    // an lddw from a symbol, and type 10 resolves a call. The refusal cases pick entries by
    // position, so new ones belong at the end.
    so.relocs = {
        {t + 0, 8, 0}, {t + 16, 1, obj}, {t + 7 * 8, 10, fn}, {t + 9 * 8, 10, bump}, {ro + 16, 8, 0}};
    so.entry = t;
    return so;
}

TEST(BpfElfLoader, LoadsRelocatesAndRuns) {
    Host host;
    // Both machine numbers must load and behave the same.
    for (uint16_t machine : {uint16_t{247}, uint16_t{263}}) {
        SharedObject so = sample();
        so.machine = machine;
        const auto elf = write_shared_object(so);
        auto exe = Executable::from_elf(elf, host.registry);
        ASSERT_TRUE(exe) << exe.error().debug();
        EXPECT_EQ(exe->text_vaddr(), kProgramStart + SharedObject::kTextAddr);
        EXPECT_EQ(exe->entry_pc(), 0u);
        // Functions map a key to an instruction index, not an address: the entry point is found by
        // its name's key at slot 0, and fn by the key of its slot, 12.
        EXPECT_EQ(exe->functions().find(name_key(kEntrypointName)), 0u);
        EXPECT_EQ(exe->functions().find(function_key(12)), 12u);
        // The pointer in .rodata now holds a guest address.
        uint64_t ptr = 0;
        // The image starts at the text address, so subtracting that turns the .rodata address into
        // an offset; 16 more skips the two constants.
        std::memcpy(&ptr, exe->ro_image().data() + (so.rodata_addr() - SharedObject::kTextAddr) + 16, 8);
        EXPECT_EQ(ptr, kProgramStart + so.rodata_addr() + 8);
        auto out = run_elf(host, elf, {});
        ASSERT_TRUE(out.result) << out.result.error().debug();
        EXPECT_EQ(*out.result, 100u + 1000 + 20000 + 5);
    }
}

TEST(BpfElfLoader, RefusesWhatIsOutsideTheProfile) {
    Host host;
    const uint64_t t = SharedObject::kTextAddr;
    // A case edits the object before it is written, or the finished bytes afterwards for faults
    // the writer has no field for. A null function skips that step.
    struct Case {
        const char* name;
        std::function<void(SharedObject&)> edit_so;
        std::function<void(std::vector<uint8_t>&)> edit_bytes;
        std::string text;
    };
    // Messages are compared in full, so their offsets depend on the sample's layout. Text starts
    // at 0x100 and a slot is 8 bytes, hence slot 4 is 0x120 and slot 8 is 0x140.
    const std::vector<Case> cases = {
        {"class", nullptr, [](auto& b) { b[4] = 1; }, "not ELFCLASS64"},
        {"endianness", nullptr, [](auto& b) { b[5] = 2; }, "not little-endian"},
        {"executable type", nullptr, [](auto& b) { b[16] = 2; }, "ELF type 2 is not a shared object"},
        {"text misaligned", nullptr,
         [](auto& b) {
             // sh_addr of section 1 (.text), after the header's e_shoff.
             uint64_t shoff = 0;
             std::memcpy(&shoff, b.data() + 40, 8);
             // The 64 skips the null section's header, and 16 is where sh_addr sits in the next.
             // Adding 4 breaks the 8-byte alignment with a one-byte change.
             b[shoff + 64 + 16] += 4;
         },
         ".text is not 8-aligned"},
        {"machine", [](auto& so) { so.machine = 62; }, nullptr, "machine 62 is not BPF"},
        {"flags", [](auto& so) { so.flags = 1; }, nullptr, "flags 0x1 are not 0"},
        {"writable data", [](auto& so) { so.writable_data = true; }, nullptr, "writable section .data"},
        {"unregistered syscall", [](auto& so) { so.symbols[2].name = "nope"; }, nullptr,
         "unresolved symbol nope"},
        {"relocation type", [](auto& so) { so.relocs[0].type = 3; }, nullptr,
         "unsupported relocation type 3 at 0x100"},
        {"rela", nullptr,
         [](auto& b) {
             // Turn the DT_REL tag into DT_RELA.
             for (size_t i = 0; i + 16 <= b.size(); i += 8)
                 if (b[i] == 17 && b[i + 16] == 18 && b[i + 32] == 19) {
                     b[i] = 7;
                     break;
                 }
         },
         "RELA relocations are not supported"},
        {"64-bit relocation off an lddw", [t](auto& so) { so.relocs[1].offset = t + 4 * 8; }, nullptr,
         "64-bit relocation at 0x120 is not on an lddw"},
        {"64-bit relocation on an undefined symbol", [](auto& so) { so.relocs[1].symbol = 3; }, nullptr,
         "unresolved data symbol bump"},
        {"relative relocation outside the image", [](auto& so) { so.relocs[0].offset = 0x10; }, nullptr,
         "relative relocation at 0x10 outside the read-only data"},
        {"relative relocation mid-instruction", [t](auto& so) { so.relocs[0].offset = t + 4; }, nullptr,
         "relative relocation at 0x104 outside the read-only data"},
        {"call relocation off a call", [t](auto& so) { so.relocs[2].offset = t + 8 * 8; }, nullptr,
         "call relocation at 0x140 is not on a call"},
        {"call to an object", [](auto& so) { so.relocs[2].symbol = 1; }, nullptr,
         "call to obj, which is not a function"},
        {"function outside the text", [](auto& so) { so.symbols[1].value = so.rodata_addr(); }, nullptr,
         "function fn outside the text"},
        {"symbol index", [](auto& so) { so.relocs[2].symbol = 9; }, nullptr, "symbol index 9 out of range"},
        {"entry in data", [](auto& so) { so.entry = so.rodata_addr(); }, nullptr,
         "entry point outside the text"},
        {"entry misaligned", [t](auto& so) { so.entry = t + 4; }, nullptr, "entry point outside the text"},
    };
    for (const auto& c : cases) {
        // A new sample for each case keeps one edit from leaking into the next.
        SharedObject so = sample();
        if (c.edit_so) c.edit_so(so);
        auto elf = write_shared_object(so);
        if (c.edit_bytes) c.edit_bytes(elf);
        auto exe = Executable::from_elf(elf, host.registry);
        // This must stop the test, as reading the error of a successful load is not allowed.
        ASSERT_FALSE(exe) << c.name;
        EXPECT_EQ(exe.error().kind, VmErrorKind::ElfError) << c.name;
        EXPECT_EQ(exe.error().text, c.text) << c.name;
    }
}

TEST(BpfElfLoader, EveryTruncationFailsCleanly) {
    Host host;
    const auto elf = write_shared_object(sample());
    // Covers the empty file up to one byte short of the whole, so even the last byte written must
    // matter to the loader.
    for (size_t len = 0; len < elf.size(); ++len) {
        std::vector<uint8_t> cut(elf.begin(), elf.begin() + static_cast<long>(len));
        EXPECT_FALSE(Executable::from_elf(cut, host.registry)) << len;
    }
    // Three magic bytes are too few, and a wrong fourth byte must be refused even when enough
    // bytes follow.
    EXPECT_FALSE(Executable::is_elf(std::vector<uint8_t>{0x7f, 'E', 'L'}));
    EXPECT_FALSE(Executable::is_elf(std::vector<uint8_t>{0x7f, 'E', 'L', 'G', 0, 0, 0, 0}));
    EXPECT_TRUE(Executable::is_elf(elf));
}

}  // namespace
}  // namespace vorn::vm::bpf::test
