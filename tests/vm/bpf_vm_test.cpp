// Running behaviour: the meter, frames and r10, calls, memory faults, syscalls.

#include <gtest/gtest.h>

#include "bpf_asm.h"

namespace vorn::vm::bpf::test {
namespace {

// Runs short programs through a Runner and compares the Outcome: result or error, instructions
// executed, units left and final registers. A test registers its syscalls and functions and sets
// budget or input on the Runner first, then calls run(), often several times on the same Runner.
// Calls find their target by a key made from a name or a pc, so the registered pc must match the
// slot where the callee sits in the program. Expected pcs count 8-byte slots, with two for an
// lddw, while the meter counts an lddw as one instruction.
Program concat(std::initializer_list<Program> parts) {
    Program out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Needs a failed run, since it reads the error without checking that there is one.
VmErrorKind kind_of(const Outcome& o) {
    return o.result.error().kind;
}

// A runner with a syscall "price" that charges r1 units and returns what was left at its entry,
// and "sum" that returns r1 + .. + r5.
Runner syscall_runner() {
    Runner r;
    // EXPECT_TRUE, because ASSERT_TRUE returns without a value and does not compile in a function
    // that returns a Runner.
    EXPECT_TRUE(
        r.syscalls->register_syscall("price", [](const SyscallArgs& a, MemoryMapping&, InstructionMeter& m) {
            // Read before the charge, so the result reflects the instructions already paid for but
            // not the price.
            const uint64_t left = m.remaining();
            // The price may exceed what is left; the run must then end with zero units, not a
            // wrapped count. With a budget of 5, the mov and the call leave 3, and a price of 10
            // takes them all.
            m.consume(a[0]);
            return VmResult<uint64_t>(left);
        }));
    EXPECT_TRUE(
        r.syscalls->register_syscall("sum", [](const SyscallArgs& a, MemoryMapping&, InstructionMeter&) {
            return VmResult<uint64_t>(a[0] + a[1] + a[2] + a[3] + a[4]);
        }));
    return r;
}

// Every program runs exactly `n` instructions: with any budget below n it stops with the
// meter's error after exactly that many, with n it succeeds and leaves nothing.
TEST(BpfMeter, ExactlyNUnits) {
    Runner runner = syscall_runner();
    // The slot of mov(0, 5), where the callee of the internal call case starts.
    const uint32_t fn_pc = 5;
    struct Case {
        const char* name;
        Program prog;
        uint64_t n;
        uint64_t syscall_units = 0;
    };
    Program with_lddw;
    lddw(with_lddw, 0, 7);
    with_lddw.push_back(exit_insn());
    // The loop runs two movs, ten rounds of three instructions and the exit: 33. Its jne at slot 4
    // goes to 4 + 1 - 3 = 2, the add. The internal call case runs mov and call, two instructions
    // in the callee, then add and exit: 6.
    const std::vector<Case> cases = {
        {"exit only", {exit_insn()}, 1},
        {"straight line", {mov(0, 1), mov(1, 2), alu64r(op::kAdd, 0, 1), mov(2, 3), exit_insn()}, 5},
        {"lddw is one instruction", with_lddw, 2},
        {"loop",
         {mov(0, 0), mov(1, 10), alu64i(op::kAdd, 0, 3), alu64i(op::kSub, 1, 1), jmpi(op::kJne, 1, 0, -3),
          exit_insn()},
         2 + 30 + 1},
        {"internal call",
         {mov(0, 1), call(function_key(fn_pc)), alu64i(op::kAdd, 0, 1), exit_insn(), exit_insn(), mov(0, 5),
          exit_insn()},
         1 + 1 + 2 + 1 + 1},
        {"syscall with a price", {mov(1, 10), call(name_key("price")), mov(0, 0), exit_insn()}, 4, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner.functions = {};
        // The verifier refuses a function whose pc is outside the text, so shorter programs go
        // without it. The loop, six slots long, gets it too, at its exit, but does not call it.
        if (c.prog.size() > fn_pc) {
            ASSERT_TRUE(runner.functions.register_pc("fn", fn_pc));
        }
        runner.budget = c.n + c.syscall_units;
        auto ok = runner.run(c.prog);
        ASSERT_TRUE(ok.result) << ok.result.error().debug();
        EXPECT_EQ(ok.executed, c.n);
        EXPECT_EQ(ok.meter_left, 0u);
        // With the priced syscall this includes budgets that run out after the charge: 13 pays for
        // mov, call, the price of 10 and the second mov, and fails at the exit.
        for (uint64_t b = 0; b < c.n + c.syscall_units; ++b) {
            runner.budget = b;
            auto short_run = runner.run(c.prog);
            ASSERT_FALSE(short_run.result) << "budget " << b;
            EXPECT_EQ(kind_of(short_run), VmErrorKind::ExceededMaxInstructions) << "budget " << b;
            EXPECT_EQ(short_run.meter_left, 0u) << "budget " << b;
        }
    }
}

TEST(BpfMeter, FaultingInstructionCountsAndTheRestIsGivenBack) {
    Runner runner;
    // r1 is 0, so the load at slot 2 faults. It is charged like the two movs before it; the three
    // instructions after it are not.
    const Program p = {mov(0, 0), mov(1, 0), ldx(op::kLdxDw, 0, 1, 0), mov(2, 0), mov(3, 0), exit_insn()};
    runner.budget = 100;
    auto out = runner.run(p);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(kind_of(out), VmErrorKind::AccessViolation);
    EXPECT_EQ(out.result.error().pc, 2u);
    EXPECT_EQ(out.executed, 3u);
    EXPECT_EQ(out.meter_left, 97u);
    // Exactly enough units for the faulting instruction: the fault wins.
    runner.budget = 3;
    out = runner.run(p);
    EXPECT_EQ(kind_of(out), VmErrorKind::AccessViolation);
    EXPECT_EQ(out.executed, 3u);
    EXPECT_EQ(out.meter_left, 0u);
    // Two units pay for the movs alone. The load does not run, so there is no fault, and the error
    // names slot 2 as the instruction that could not be paid for.
    runner.budget = 2;
    out = runner.run(p);
    EXPECT_EQ(kind_of(out), VmErrorKind::ExceededMaxInstructions);
    EXPECT_EQ(out.result.error().pc, 2u);
}

TEST(BpfMeter, SyscallsSeeTheUnitsUsedSoFarAndTheirPriceStays) {
    Runner runner = syscall_runner();
    runner.budget = 100;
    // Three instructions (the call included) before the syscall reads the meter.
    const Program p = {mov(1, 40), mov(2, 0), call(name_key("price")), exit_insn()};
    auto out = runner.run(p);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, 97u);
    // Four instructions and the price of 40 leave 56. The price lowers the meter but does not
    // count in `executed`.
    EXPECT_EQ(out.meter_left, 100u - 4 - 40);
    EXPECT_EQ(out.executed, 4u);
    // A price that takes every unit stops the run at the next instruction.
    runner.budget = 43;
    // 43 - 3 leaves 40, exactly the price, so the syscall still succeeds and the exit at slot 3
    // finds no unit.
    out = runner.run(p);
    EXPECT_EQ(kind_of(out), VmErrorKind::ExceededMaxInstructions);
    EXPECT_EQ(out.result.error().pc, 3u);
}

TEST(BpfVm, SyscallArgumentsResultAndErrors) {
    Runner runner = syscall_runner();
    ASSERT_TRUE(
        runner.syscalls->register_syscall("fail", [](const SyscallArgs&, MemoryMapping&, InstructionMeter&) {
            // The handler gives no pc; the error that leaves the run carries the slot of the call.
            return VmResult<uint64_t>(std::unexpected(VmError::syscall("it broke")));
        }));
    ASSERT_TRUE(runner.syscalls->register_syscall(
        "poke", [](const SyscallArgs& a, MemoryMapping& m, InstructionMeter&) -> VmResult<uint64_t> {
            // The range is checked for writing before any byte is touched, and a refusal goes back
            // as the syscall's own error.
            auto dst = m.store_range(a[0], 8);
            if (!dst) return std::unexpected(dst.error());
            for (auto& b : *dst) b = 0xab;
            return 0;
        }));
    auto out = runner.run(
        {mov(1, 1), mov(2, 2), mov(3, 3), mov(4, 4), mov(5, 5), call(name_key("sum")), exit_insn()});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, 15u);

    // r10 - 8 is the start of the frame's top eight bytes. The syscall writes them through the map
    // and the program's own load reads them back.
    out = runner.run({movr(1, 10), alu64i(op::kSub, 1, 8), call(name_key("poke")), ldx(op::kLdxDw, 0, 10, -8),
                      exit_insn()});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(*out.result, 0xabab'abab'abab'abab);

    out = runner.run({mov(1, 0), call(name_key("poke")), exit_insn()});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().debug(),
              "AccessViolation { pc: 1, access: Store, address: 0x0, length: 8, region: \"unknown\" }");

    out = runner.run({mov(0, 0), call(name_key("fail")), exit_insn()});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().debug(), "SyscallError { pc: 1, error: \"it broke\" }");
    EXPECT_EQ(out.executed, 2u);
}

TEST(BpfVm, FramePointerAndCalleeSavedRegisters) {
    Runner runner;
    // r10 at entry.
    auto out = runner.run({movr(0, 10), exit_insn()});
    ASSERT_TRUE(out.result);
    // The stack starts at 0x2'0000'0000 and r10 is the upper end of the first frame of 0x1000
    // bytes, so locals sit at negative offsets.
    EXPECT_EQ(*out.result, 0x2'0000'1000u);
    const uint32_t fn = 4;
    ASSERT_TRUE(runner.functions.register_pc("fn", fn));
    // Inside one call r10 is two frames higher; after the return it is back, and r6..r9 too.
    const Program p = {mov(6, 7),  mov(9, 9),  call(function_key(fn)), exit_insn(), movr(0, 10), mov(6, 99),
                       mov(9, 99), exit_insn()};
    out = runner.run(p);
    ASSERT_TRUE(out.result) << out.result.error().debug();
    EXPECT_EQ(*out.result, 0x2'0000'3000u);
    // The callee set both registers to 99, so 7 and 9 here prove that the return restored them.
    EXPECT_EQ(out.regs[6], 7u);
    EXPECT_EQ(out.regs[9], 9u);
    EXPECT_EQ(out.regs[10], 0x2'0000'1000u);
}

// The entrypoint calls itself until r2 reaches `depth`, storing to its frame first when `touch`.
Program recursion(int32_t depth, bool touch) {
    // Nothing here sets r2, so the count relies on it being zero at entry. It must also survive
    // the returns unrestored: each level copies it to r0, and the outermost still has to yield
    // `depth`.
    Program p;
    p.push_back(alu64i(op::kAdd, 2, 1));
    // The store sits at slot 1 and moves the call from slot 2 to slot 3, which matters for the pcs
    // in the expected errors.
    if (touch) p.push_back(stx(op::kStxDw, 10, 2, -8));
    p.push_back(jmpi(op::kJeq, 2, depth, 1));
    p.push_back(call(name_key(kEntrypointName)));
    p.push_back(movr(0, 2));
    p.push_back(exit_insn());
    return p;
}

TEST(BpfVm, CallDepthAndStackFrames) {
    Runner runner;
    // The entry counts as a frame: depth 64 makes 63 calls, and the 64th call, needed for 65, is
    // refused. These frames reach past the stack region without a fault because they do not access
    // memory.
    auto out = runner.run(recursion(64, false));
    ASSERT_TRUE(out.result) << out.result.error().debug();
    EXPECT_EQ(*out.result, 64u);
    out = runner.run(recursion(65, false));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().debug(), "CallDepthExceeded { pc: 2 }");

    // Frames with gaps: the 32nd frame is the last inside the stack region.
    out = runner.run(recursion(32, true));
    ASSERT_TRUE(out.result) << out.result.error().debug();
    // In frame n, r10 is 0x2'0000'1000 + (n - 1) * 0x2000. Frame 33 has 0x2'0004'1000, and 8 less
    // is the address in the error; frame 32 still stores at 0x2'0003'eff8.
    out = runner.run(recursion(33, true));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().debug(),
              "AccessViolation { pc: 1, access: Store, address: 0x200040ff8, length: 8, region: \"stack\" }");
}

TEST(BpfVm, Callx) {
    Runner runner;
    auto at = [](uint64_t pc) { return kProgramStart + pc * 8; };
    // 0-1: lddw r1, target; 2: callx r1; 3: exit; 4: mov r0, 42; 5: exit
    auto prog = [](uint64_t target) {
        Program p;
        lddw(p, 1, target);
        p.push_back(callx(1));
        p.push_back(exit_insn());
        p.push_back(mov(0, 42));
        p.push_back(exit_insn());
        return p;
    };
    // Nothing registers slot 4 as a function: callx needs just the address of an instruction
    // start.
    auto out = runner.run(prog(at(4)));
    ASSERT_TRUE(out.result) << out.result.error().debug();
    EXPECT_EQ(*out.result, 42u);
    // In order: not a multiple of 8, the first slot past the six of the text, the second half of
    // the lddw, one slot before the text, and null.
    for (uint64_t bad : {at(4) + 1, at(6), at(1), kProgramStart - 8, uint64_t{0}}) {
        out = runner.run(prog(bad));
        ASSERT_FALSE(out.result);
        EXPECT_EQ(kind_of(out), VmErrorKind::CallOutsideTextSegment) << bad;
        EXPECT_EQ(out.result.error().address, bad);
    }
}

TEST(BpfVm, RuntimeFaults) {
    Runner runner;
    runner.input.assign(8, 0x11);
    struct Case {
        const char* name;
        uint64_t addr;
        RawInsn access;
        const char* debug;  // empty: the access succeeds
    };
    // The region in an error follows from the upper 32 bits of the address, even where that region
    // has no such byte: kStackStart - 1 is named "program". Each access sits at pc 2, after the
    // two slots of the lddw. The input has 8 bytes, so 8 bytes from offset 1 end at 9 and fault.
    const std::vector<Case> cases = {
        {"heap store", kHeapStart, stx(op::kStxDw, 1, 0, 0),
         "AccessViolation { pc: 2, access: Store, address: 0x300000000, length: 8, region: \"heap\" }"},
        {"heap load", kHeapStart, ldx(op::kLdxB, 0, 1, 0),
         "AccessViolation { pc: 2, access: Load, address: 0x300000000, length: 1, region: \"heap\" }"},
        {"program store", kProgramStart, stx(op::kStxB, 1, 0, 0),
         "AccessViolation { pc: 2, access: Store, address: 0x100000000, length: 1, region: \"program\" }"},
        {"program load", kProgramStart, ldx(op::kLdxB, 0, 1, 0), ""},
        {"input end", kInputStart, ldx(op::kLdxDw, 0, 1, 0), ""},
        {"input crosses end", kInputStart, ldx(op::kLdxDw, 0, 1, 1),
         "AccessViolation { pc: 2, access: Load, address: 0x400000001, length: 8, region: \"input\" }"},
        {"below stack", kStackStart - 1, ldx(op::kLdxB, 0, 1, 0),
         "AccessViolation { pc: 2, access: Load, address: 0x1ffffffff, length: 1, region: \"program\" }"},
        {"unmapped", 0x5'0000'0000, ldx(op::kLdxB, 0, 1, 0),
         "AccessViolation { pc: 2, access: Load, address: 0x500000000, length: 1, region: \"unknown\" }"},
        {"wraps around", ~uint64_t{0} - 3, ldx(op::kLdxDw, 0, 1, 0),
         "AccessViolation { pc: 2, access: Load, address: 0xfffffffffffffffc, length: 8, region: \"unknown\" "
         "}"},
    };
    for (const auto& c : cases) {
        Program p;
        lddw(p, 1, c.addr);
        p.push_back(c.access);
        p.push_back(exit_insn());
        auto out = runner.run(p);
        if (*c.debug == 0) {
            // The message may call error() because gtest evaluates it only when the check fails.
            EXPECT_TRUE(out.result) << c.name << ": " << out.result.error().debug();
        } else {
            ASSERT_FALSE(out.result) << c.name;
            EXPECT_EQ(out.result.error().debug(), c.debug) << c.name;
        }
    }
}

TEST(BpfMemory, MapRulesAndCheckedTranslation) {
    // The map refers to these buffers and does not copy them, as the last check shows, so they
    // must outlive it.
    std::vector<uint8_t> a(16), b(16);
    auto region = [&](uint64_t at, std::vector<uint8_t>& mem) {
        return MemoryRegion::writable_region(at, mem, "r");
    };
    EXPECT_FALSE(MemoryMapping::create({region(0x8'0000'0000, a)}));  // beyond the slots
    EXPECT_FALSE(MemoryMapping::create({region(0x1'ffff'fff8, a)}));  // crosses its slot
    EXPECT_FALSE(MemoryMapping::create({region(0x1'0000'0000, a), region(0x1'0000'1000, b)}));  // same slot
    // Null memory with a non-zero length is refused, whereas the empty region below is accepted.
    EXPECT_FALSE(MemoryMapping::create({MemoryRegion{0x1'0000'0000, nullptr, 8, true, "r"}}));
    // `a` fills the last 16 bytes of its slot and ends exactly at 0x2'0000'0000, which is still
    // allowed. `b` follows at once, but an access may not run from one into the other.
    auto map =
        MemoryMapping::create({region(0x1'ffff'fff0, a), MemoryRegion::read_only(0x2'0000'0000, b, "ro"),
                               MemoryRegion::writable_region(0x3'0000'0000, {}, "empty")});
    ASSERT_TRUE(map);
    // The length ~0 added to its address would wrap, so a plain end comparison could wrongly pass.
    // A zero length is fine at the very end of a region or in an empty one, but not where no
    // region exists.
    struct Case {
        AccessType access;
        uint64_t addr, len;
        bool ok;
    } cases[] = {
        {AccessType::Store, 0x1'ffff'fff0, 16, true}, {AccessType::Store, 0x1'ffff'fff1, 16, false},
        {AccessType::Load, 0x1'ffff'ffff, 1, true},   {AccessType::Load, 0x2'0000'0000, 16, true},
        {AccessType::Store, 0x2'0000'0000, 1, false}, {AccessType::Load, 0x2'0000'0000, ~uint64_t{0}, false},
        {AccessType::Load, 0x2'0000'0010, 0, true},   {AccessType::Store, 0x3'0000'0000, 0, true},
        {AccessType::Store, 0x3'0000'0000, 1, false}, {AccessType::Load, 0x4'0000'0000, 0, false},
        {AccessType::Load, 0x1'0000'0000, 1, false},
    };
    for (const auto& c : cases) {
        auto p = map->translate(c.access, c.addr, c.len);
        EXPECT_EQ(p.has_value(), c.ok) << std::hex << c.addr << " " << c.len;
        if (p) {
            // This holds for zero lengths too, even in the empty region.
            EXPECT_NE(*p, nullptr);
        }
    }
    EXPECT_EQ(*map->translate(AccessType::Load, 0x1'ffff'fff4, 4), a.data() + 4);
}

TEST(BpfVm, DivisionByZeroRegisterAndOverrun) {
    Runner runner;
    Program high_only;
    // The low 32 bits of r1 are zero, so the 32-bit forms must fault although the whole register
    // is not zero. The 64-bit forms divide by r2, which is not set and starts as zero.
    lddw(high_only, 1, 0x1'0000'0000);
    for (const RawInsn& div :
         {alu64r(op::kDiv, 0, 2), alu64r(op::kMod, 0, 2), alu32r(op::kDiv, 0, 1), alu32r(op::kMod, 0, 1)}) {
        Program p = concat({high_only, {mov(0, 9), div, exit_insn()}});
        auto out = runner.run(p);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().debug(), "DivideByZero { pc: 3 }");
        // The lddw counts once, then the mov and the division: three executed, though the division
        // sits at slot 3.
        EXPECT_EQ(out.executed, 3u);
    }
    // Without an exit the run falls off the end; the error's pc is the slot after the last
    // instruction.
    auto out = runner.run({mov(0, 1), mov(1, 1)});
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().debug(), "ExecutionOverrun { pc: 2 }");
    EXPECT_EQ(out.executed, 2u);
}

}  // namespace
}  // namespace vorn::vm::bpf::test
