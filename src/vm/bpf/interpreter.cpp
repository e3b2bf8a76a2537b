// The interpreter loop: threaded dispatch (computed goto) over the pre-decoded slots. `loop<false>`
// charges the meter per straight-line run; `loop<true>` charges per instruction and is entered
// only for the last run the budget cannot cover, so the fast loop has no per-instruction check.

#include "vm/bpf/interpreter.h"

#include "core/error.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace vorn::vm::bpf {

static_assert(std::endian::native == std::endian::little, "guest memory is accessed in host byte order");

VmResult<MemoryMapping> standard_memory(const Executable& exe, std::span<uint8_t> stack,
                                        std::span<uint8_t> input) {
    std::vector<MemoryRegion> regions;
    regions.push_back(MemoryRegion::read_only(exe.ro_vaddr(), exe.ro_image(), "program"));
    regions.push_back(MemoryRegion::writable_region(kStackStart, stack, "stack"));
    regions.push_back(MemoryRegion::writable_region(kHeapStart, {}, "heap"));
    regions.push_back(MemoryRegion::writable_region(kInputStart, input, "input"));
    return MemoryMapping::create(std::move(regions));
}

Vm::Vm(const Executable& exe, MemoryMapping& memory, InstructionMeter& meter)
    : exe_(exe), memory_(memory), meter_(meter) {
    // An unverified executable has no decoded slots, so run() would index an empty span.
    if (!exe.verified()) VORN_FATAL("bpf: running an executable that did not verify");
}

// Settles the units used since the last call with the meter. With sync_budget 100 and budget 40,
// 60 units are consumed and added to executed_. Callers must store their local budget in state_
// first, and consume() must come before remaining(), or the old balance would be read back.
void Vm::synchronise() {
    const uint64_t used = state_.sync_budget - state_.budget;
    executed_ += used;
    meter_.consume(used);
    state_.budget = state_.sync_budget = meter_.remaining();
}

VmResult<uint64_t> Vm::run() {
    state_.reg.fill(0);
    state_.reg[1] = kInputStart;
    state_.reg[kFramePointer] = kStackStart + kStackFrameSize;
    state_.pc = exe_.entry_pc();
    state_.depth = 1;
    state_.budget = state_.sync_budget = meter_.remaining();
    executed_ = 0;
    // The entry run is paid for here because no jump leads into it. If it costs 5 and only 3 units
    // are left, nothing is charged and the stepping loop runs three instructions before it reports
    // the fourth.
    const uint64_t cost = exe_.decoded()[state_.pc].cost;
    if (state_.budget < cost) return loop<true>();
    state_.budget -= cost;
    return loop<false>();
}

// Works on local copies of registers, pc, budget and depth, which every way out writes back to
// state_. Call frames live in state_ all the time, so a switch to the stepping loop keeps them.
// The stepping loop does not switch back, even if a syscall leaves more units.
template <bool Step>
VmResult<uint64_t> Vm::loop() {
    const DecodedInsn* const code = exe_.decoded().data();
    const uint64_t text_bytes = exe_.slot_count() * kInsnSize;
    const uint64_t text_vaddr = exe_.text_vaddr();
    const SyscallRegistry& syscalls = exe_.syscalls();
    const MemoryMapping& mem = memory_;

    uint64_t r[11];
    std::memcpy(r, state_.reg.data(), sizeof(r));
    uint64_t pc = state_.pc;
    uint64_t budget = state_.budget;
    uint64_t depth = state_.depth;
    uint64_t call_target = 0;
    const DecodedInsn* ins = nullptr;
    VmError err;

    // One entry for each possible opcode byte, so the lookup needs no range check. Bytes not set
    // below, the tail slot of an lddw among them, lead to L_invalid.
    const void* table[256];
    for (auto& t : table) t = &&L_invalid;
#define SET(opcode, label) table[opcode] = &&L_##label
// Fills the 64-bit and 32-bit, immediate and register forms of one operation: kXor (0xa0) gives
// 0xa7, 0xaf, 0xa4 and 0xac. Names such as or and xor are C++ operator tokens, but here they are
// only pasted into longer label names.
#define SET4(base, label)              \
    SET(0x07 | (base), label##64_imm); \
    SET(0x0f | (base), label##64_reg); \
    SET(0x04 | (base), label##32_imm); \
    SET(0x0c | (base), label##32_reg)
    SET4(op::kAdd, add);
    SET4(op::kSub, sub);
    SET4(op::kMul, mul);
    SET4(op::kDiv, div);
    SET4(op::kOr, or);
    SET4(op::kAnd, and);
    SET4(op::kLsh, lsh);
    SET4(op::kRsh, rsh);
    SET4(op::kMod, mod);
    SET4(op::kXor, xor);
    SET4(op::kMov, mov);
    SET4(op::kArsh, arsh);
    SET(0x87, neg64);
    SET(0x84, neg32);
    SET(op::kLe, le);
    // On a little-endian host kLe only truncates, while kBe and kBswap are the same byte swap and
    // share a handler.
    SET(op::kBe, bswap);
    SET(op::kBswap, bswap);
    SET(op::kLddw, lddw);
    SET(op::kLdxB, ldxb);
    SET(op::kLdxH, ldxh);
    SET(op::kLdxW, ldxw);
    SET(op::kLdxDw, ldxdw);
    SET(op::kStB, stb);
    SET(op::kStH, sth);
    SET(op::kStW, stw);
    SET(op::kStDw, stdw);
    SET(op::kStxB, stxb);
    SET(op::kStxH, stxh);
    SET(op::kStxW, stxw);
    SET(op::kStxDw, stxdw);
// Same scheme for the two jump classes: kJeq (0x10) gives 0x15, 0x1d, 0x16 and 0x1e.
#define SETJ(code_, label)              \
    SET(0x05 | (code_), label##64_imm); \
    SET(0x0d | (code_), label##64_reg); \
    SET(0x06 | (code_), label##32_imm); \
    SET(0x0e | (code_), label##32_reg)
    SETJ(op::kJeq, jeq);
    SETJ(op::kJgt, jgt);
    SETJ(op::kJge, jge);
    SETJ(op::kJset, jset);
    SETJ(op::kJne, jne);
    SETJ(op::kJsgt, jsgt);
    SETJ(op::kJsge, jsge);
    SETJ(op::kJlt, jlt);
    SETJ(op::kJle, jle);
    SETJ(op::kJslt, jslt);
    SETJ(op::kJsle, jsle);
    SET(op::kJaOp, ja);
    SET(op::kCallOp, call);
    SET(op::kCallxOp, callx);
    SET(op::kExitOp, exit);
    SET(op::kPseudoSyscall, syscall);
    SET(op::kPseudoEndOfText, end_of_text);
#undef SET
#undef SET4
#undef SETJ

// There is no bounds check on pc; the sentinel slot after the text is what stops a program that
// runs off its end.
#define DISPATCH()            \
    do {                      \
        ins = code + pc;      \
        goto* table[ins->op]; \
    } while (0)
// Moves on within a straight-line run, which is already paid for in the fast loop, so nothing is
// charged here.
#define NEXT()      \
    do {            \
        ++pc;       \
        DISPATCH(); \
    } while (0)
// Control transfers go through this so that the run they enter is charged. With budget 10 and cost
// 4, 6 units remain; with budget 3, nothing is taken and the stepping loop takes over. pc is set
// before that test, so stepping resumes at the target.
#define BLOCK(t)                               \
    do {                                       \
        pc = (t);                              \
        if (!Step) {                           \
            const uint64_t c_ = code[pc].cost; \
            if (budget < c_) [[unlikely]]      \
                goto to_step;                  \
            budget -= c_;                      \
        }                                      \
        DISPATCH();                            \
    } while (0)
// Opens a handler: the label, then in the stepping loop the charge of one unit. The test comes
// before the body, so an instruction without a unit has no effect.
#define OP(name)                      \
    L_##name : if (Step) {            \
        if (budget == 0) [[unlikely]] \
            goto exceeded;            \
        --budget;                     \
    }

// Sign-extends: an imm of -1 becomes 0xffffffffffffffff, while IMM32 keeps just its 32 bits.
#define IMM64 static_cast<uint64_t>(static_cast<int64_t>(ins->imm))
#define IMM32 static_cast<uint32_t>(ins->imm)
// Both operands are read before the write, so dst and src may be the same register.
#define ALU64(name, SRC, expr)          \
    OP(name) {                          \
        const uint64_t x = r[ins->dst]; \
        const uint64_t s = SRC;         \
        r[ins->dst] = (expr);           \
    }                                   \
    NEXT();
// The 32-bit result is widened from an unsigned type, which clears the upper half of the register:
// 0xffffffff + 1 gives 0.
#define ALU32(name, SRC, expr)                                 \
    OP(name) {                                                 \
        const uint32_t x = static_cast<uint32_t>(r[ins->dst]); \
        const uint32_t s = SRC;                                \
        r[ins->dst] = static_cast<uint32_t>(expr);             \
    }                                                          \
    NEXT();
#define ALU(name, expr64, expr32)            \
    ALU64(name##64_imm, IMM64, expr64)       \
    ALU64(name##64_reg, r[ins->src], expr64) \
    ALU32(name##32_imm, IMM32, expr32)       \
    ALU32(name##32_reg, static_cast<uint32_t>(r[ins->src]), expr32)

    // The first slot needs no charge here: run() paid for its run, or the stepping loop charges it
    // in OP.
    DISPATCH();

    // Shift amounts are masked because C++ leaves a shift by the full width or more undefined: 65
    // shifts a 64-bit value by 1, and 33 a 32-bit one by 1. arsh goes through a signed type to
    // copy the sign bit in. In mov, 0 * x adds nothing, so the result is s.
    ALU(add, x + s, x + s)
    ALU(sub, x - s, x - s)
    ALU(mul, x * s, x * s)
    ALU(or, x | s, x | s)
    ALU(and, x & s, x & s)
    ALU(xor, x ^ s, x ^ s)
    ALU(mov, s + 0 * x, s + 0 * x)
    ALU(lsh, x << (s & 63), x << (s & 31))
    ALU(rsh, x >> (s & 63), x >> (s & 31))
    ALU(arsh, static_cast<uint64_t>(static_cast<int64_t>(x) >> (s & 63)),
        static_cast<uint32_t>(static_cast<int32_t>(x) >> (s & 31)))
    // Immediate divisors are never zero (verified); register divisors are checked.
    ALU64(div64_imm, IMM64, x / s)
    ALU64(mod64_imm, IMM64, x % s)
    ALU32(div32_imm, IMM32, x / s)
    ALU32(mod32_imm, IMM32, x % s)
#define DIVREG(name, T, expr)                                 \
    OP(name) {                                                \
        const T x = static_cast<T>(r[ins->dst]);              \
        const T s = static_cast<T>(r[ins->src]);              \
        if (s == 0) [[unlikely]] {                            \
            err = VmError::at(VmErrorKind::DivideByZero, pc); \
            goto fault;                                       \
        }                                                     \
        r[ins->dst] = static_cast<T>(expr);                   \
    }                                                         \
    NEXT();
    DIVREG(div64_reg, uint64_t, x / s)
    DIVREG(mod64_reg, uint64_t, x % s)
    DIVREG(div32_reg, uint32_t, x / s)
    DIVREG(mod32_reg, uint32_t, x % s)

    OP(neg64) r[ins->dst] = 0 - r[ins->dst];
    NEXT();
    // Negates in 32 bits and clears the upper half: 1 becomes 0x00000000ffffffff.
    OP(neg32) r[ins->dst] = static_cast<uint32_t>(0u - static_cast<uint32_t>(r[ins->dst]));
    NEXT();
    OP(le) {
        uint64_t& d = r[ins->dst];
        // Keeps the low bits: 0x11223344 with imm 16 becomes 0x3344. The last arm is width 64, as
        // the profile admits only 16, 32 and 64.
        d = ins->imm == 16 ? static_cast<uint16_t>(d) : ins->imm == 32 ? static_cast<uint32_t>(d) : d;
    }
    NEXT();
    OP(bswap) {
        uint64_t& d = r[ins->dst];
        // Truncates before swapping, so bits above the width are dropped: 0x1122 with imm 16
        // becomes 0x2211.
        d = ins->imm == 16   ? __builtin_bswap16(static_cast<uint16_t>(d))
            : ins->imm == 32 ? __builtin_bswap32(static_cast<uint32_t>(d))
                             : __builtin_bswap64(d);
    }
    NEXT();
    // Both halves pass through uint32_t, or a negative low imm would sign-extend over the upper
    // half. Low 1 and high 4 give 0x4_0000_0001.
    OP(lddw)
    r[ins->dst] = static_cast<uint64_t>(static_cast<uint32_t>(ins->imm)) |
                  static_cast<uint64_t>(static_cast<uint32_t>(code[pc + 1].imm)) << 32;
    // Steps over the tail slot, which has no handler; the pair costs one unit since OP ran once.
    pc += 2;
    DISPATCH();

// The offset is sign-extended and the sum wraps, so -8 subtracts 8 from the base.
#define OFF static_cast<uint64_t>(static_cast<int64_t>(ins->target))
// A null from fast() means a miss, and fault() then builds the error; the pc is filled in here.
// memcpy permits unaligned addresses, and the unsigned T zero-extends into the register.
#define LDX(name, T)                                         \
    OP(name) {                                               \
        const uint64_t a = r[ins->src] + OFF;                \
        const uint8_t* p = mem.fast<sizeof(T), false>(a);    \
        if (!p) [[unlikely]] {                               \
            err = mem.fault(AccessType::Load, a, sizeof(T)); \
            err.pc = pc;                                     \
            goto fault;                                      \
        }                                                    \
        T v;                                                 \
        std::memcpy(&v, p, sizeof(T));                       \
        r[ins->dst] = v;                                     \
    }                                                        \
    NEXT();
// The base register is dst here, not src as in a load. The value is truncated to T, and nothing is
// written on a miss.
#define STORE(name, T, VALUE)                                 \
    OP(name) {                                                \
        const uint64_t a = r[ins->dst] + OFF;                 \
        uint8_t* p = mem.fast<sizeof(T), true>(a);            \
        if (!p) [[unlikely]] {                                \
            err = mem.fault(AccessType::Store, a, sizeof(T)); \
            err.pc = pc;                                      \
            goto fault;                                       \
        }                                                     \
        const T v = static_cast<T>(VALUE);                    \
        std::memcpy(p, &v, sizeof(T));                        \
    }                                                         \
    NEXT();
    LDX(ldxb, uint8_t)
    LDX(ldxh, uint16_t)
    LDX(ldxw, uint32_t)
    LDX(ldxdw, uint64_t)
    STORE(stb, uint8_t, IMM64)
    STORE(sth, uint16_t, IMM64)
    STORE(stw, uint32_t, IMM64)
    STORE(stdw, uint64_t, IMM64)
    STORE(stxb, uint8_t, r[ins->src])
    STORE(stxh, uint16_t, r[ins->src])
    STORE(stxw, uint32_t, r[ins->src])
    STORE(stxdw, uint64_t, r[ins->src])

#define JUMP1(name, U, SRC, cond)                            \
    OP(name) {                                               \
        using S = std::make_signed_t<U>;                     \
        const U x = static_cast<U>(r[ins->dst]);             \
        const U s = static_cast<U>(SRC);                     \
        [[maybe_unused]] const S sx = static_cast<S>(x);     \
        [[maybe_unused]] const S ss = static_cast<S>(s);     \
        if (cond) BLOCK(static_cast<uint64_t>(ins->target)); \
        BLOCK(pc + 1);                                       \
    }
#define JUMP(name, cond)                             \
    JUMP1(name##64_imm, uint64_t, IMM64, cond)       \
    JUMP1(name##64_reg, uint64_t, r[ins->src], cond) \
    JUMP1(name##32_imm, uint32_t, IMM64, cond)       \
    JUMP1(name##32_reg, uint32_t, r[ins->src], cond)
    JUMP(jeq, x == s)
    JUMP(jgt, x > s)
    JUMP(jge, x >= s)
    JUMP(jset, (x & s) != 0)
    JUMP(jne, x != s)
    JUMP(jsgt, sx > ss)
    JUMP(jsge, sx >= ss)
    JUMP(jlt, x < s)
    JUMP(jle, x <= s)
    JUMP(jslt, sx < ss)
    JUMP(jsle, sx <= ss)

    OP(ja) BLOCK(static_cast<uint64_t>(ins->target));

    // The target is already an absolute pc, so the address checks of callx are skipped.
    OP(call) call_target = static_cast<uint64_t>(ins->target);
    goto push_frame;
    OP(callx) {
        const uint64_t a = r[ins->dst];
        // An address below the text wraps to a huge value and fails the upper bound, so one
        // comparison covers both ends.
        const uint64_t rel = a - text_vaddr;
        // The bound must be tested before the slot is read. An lddw tail is refused here because
        // dispatching it would end in the fatal L_invalid.
        if ((rel & 7) != 0 || rel >= text_bytes || code[rel / 8].op == op::kPseudoLddwTail) [[unlikely]] {
            err = VmError::at(VmErrorKind::CallOutsideTextSegment, pc);
            err.address = a;
            goto fault;
        }
        call_target = rel / 8;
    }
push_frame:
    // The entry function has depth 1, so a call made at depth 64 fails. A successful call thus
    // indexes frames with at most 62.
    if (depth >= kMaxCallDepth) [[unlikely]] {
        err = VmError::at(VmErrorKind::CallDepthExceeded, pc);
        goto fault;
    }
    {
        // Only r6 to r9 and the frame pointer are kept for the caller; r0 to r5 stay shared, which
        // carries arguments in and the result out.
        Frame& f = state_.frames[depth - 1];
        f.saved[0] = r[6];
        f.saved[1] = r[7];
        f.saved[2] = r[8];
        f.saved[3] = r[9];
        f.fp = r[kFramePointer];
        f.ret = pc + 1;
        ++depth;
        // Raises r10 by 8,192: from 0x2_0000_1000 in the entry function to 0x2_0000_3000 in the
        // first callee.
        r[kFramePointer] += kFrameStep;
    }
    BLOCK(call_target);

    OP(exit) {
        if (depth == 1) goto done;
        --depth;
        // After the decrement, depth - 1 is the index the matching call wrote to.
        const Frame& f = state_.frames[depth - 1];
        r[6] = f.saved[0];
        r[7] = f.saved[1];
        r[8] = f.saved[2];
        r[9] = f.saved[3];
        r[kFramePointer] = f.fp;
        BLOCK(f.ret);
    }

    OP(syscall) {
        // synchronise() reads state_.budget, so the local count must be stored first; the syscall
        // then sees a meter that is up to date.
        state_.budget = budget;
        synchronise();
        // The result lives in a scope of its own that ends before any jump: a computed goto must
        // not leave the scope of an object with a destructor.
        bool failed = false;
        {
            const SyscallFn& fn = syscalls.at(static_cast<uint32_t>(ins->target)).fn;
            auto result = fn(SyscallArgs{r[1], r[2], r[3], r[4], r[5]}, memory_, meter_);
            if (result) {
                r[0] = *result;
            } else {
                err = std::move(result.error());
                err.pc = pc;
                failed = true;
            }
        }
        // The syscall holds the meter and may have charged it. Both values are reset, so its units
        // are neither consumed twice nor counted in executed_: with 70 left and 20 charged inside,
        // both become 50.
        state_.budget = state_.sync_budget = meter_.remaining();
        budget = state_.budget;
        // Leaves r0 as it was, and skips the refund because a syscall is the last instruction of
        // its run.
        if (failed) goto finish_error;
        BLOCK(pc + 1);
    }

// There is no OP here, so the stepping loop reports the overrun even with no units left.
L_end_of_text:
    err = VmError::at(VmErrorKind::ExecutionOverrun, pc);
    goto finish_error;

L_invalid:
    VORN_FATAL("bpf: invalid pre-decoded instruction");

// Only the stepping loop gets here; pc names the instruction that did not run.
exceeded:
    err = VmError::at(VmErrorKind::ExceededMaxInstructions, pc);
    goto finish_error;

// In a run of 5 that faults at its third instruction, ins->cost is 3 and 2 units go back, so the
// faulting one stays charged. The stepping loop has nothing to return.
fault:
    // The straight-line run was charged in full; give back what follows the faulting instruction.
    if (!Step) budget += ins->cost - 1;
    goto finish_error;

// The run at pc is still unpaid. sync_budget is left alone, so the units used so far are settled
// at the next synchronisation.
to_step:
    std::memcpy(state_.reg.data(), r, sizeof(r));
    state_.pc = pc;
    state_.budget = budget;
    state_.depth = depth;
    return loop<true>();

// State is stored before synchronise(), which needs the final budget; registers() then shows the
// values at the exit.
done:
    std::memcpy(state_.reg.data(), r, sizeof(r));
    state_.pc = pc;
    state_.budget = budget;
    state_.depth = depth;
    synchronise();
    return r[0];

// After a failed syscall both budgets are equal, so this synchronise() consumes 0 units.
finish_error:
    std::memcpy(state_.reg.data(), r, sizeof(r));
    state_.pc = pc;
    state_.budget = budget;
    state_.depth = depth;
    synchronise();
    return vm_fail(std::move(err));

#undef DISPATCH
#undef NEXT
#undef BLOCK
#undef OP
#undef IMM64
#undef IMM32
#undef ALU64
#undef ALU32
#undef ALU
#undef DIVREG
#undef OFF
#undef LDX
#undef STORE
#undef JUMP1
#undef JUMP
}

template VmResult<uint64_t> Vm::loop<false>();
template VmResult<uint64_t> Vm::loop<true>();

}  // namespace vorn::vm::bpf
