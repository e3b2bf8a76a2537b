/*
 * Builds bytecode one instruction at a time and runs it the way the tests need. The small builders
 * all funnel into one that fills a raw instruction, a program is a plain vector of them, and
 * assembling turns that vector into bytes. The runner then carries bytes or a ready executable
 * through loading, verification, memory mapping and execution, in that order, and stops at the
 * first step that fails. Whatever happens, the caller gets one outcome holding either the error or
 * the result with its counters.
 */
#pragma once
// A small test-side assembler for raw bytecode, and a harness that loads, verifies and runs it
// in the standard memory map.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "vm/bpf/executable.h"
#include "vm/bpf/interpreter.h"
#include "vm/bpf/isa.h"

namespace vorn::vm::bpf::test {

using Program = std::vector<RawInsn>;

inline RawInsn insn(uint8_t opcode, uint8_t dst = 0, uint8_t src = 0, int16_t off = 0, int32_t imm = 0) {
    return RawInsn{opcode, dst, src, off, imm};
}

// ALU: `code` is one of op::kAdd.., the class picks 64 or 32 bits.
inline RawInsn alu64i(uint8_t code, uint8_t dst, int32_t imm) {
    return insn(op::kClassAlu64 | code, dst, 0, 0, imm);
}
inline RawInsn alu64r(uint8_t code, uint8_t dst, uint8_t src) {
    return insn(op::kClassAlu64 | op::kSrcX | code, dst, src);
}
inline RawInsn alu32i(uint8_t code, uint8_t dst, int32_t imm) {
    return insn(op::kClassAlu32 | code, dst, 0, 0, imm);
}
inline RawInsn alu32r(uint8_t code, uint8_t dst, uint8_t src) {
    return insn(op::kClassAlu32 | op::kSrcX | code, dst, src);
}
inline RawInsn mov(uint8_t dst, int32_t imm) {
    return alu64i(op::kMov, dst, imm);
}
inline RawInsn movr(uint8_t dst, uint8_t src) {
    return alu64r(op::kMov, dst, src);
}
// Offsets count instruction slots from the one after the jump, so -3 in slot 4 lands on slot 2.
inline RawInsn jmpi(uint8_t code, uint8_t dst, int32_t imm, int16_t off) {
    return insn(op::kClassJmp | code, dst, 0, off, imm);
}
inline RawInsn jmpr(uint8_t code, uint8_t dst, uint8_t src, int16_t off) {
    return insn(op::kClassJmp | op::kSrcX | code, dst, src, off);
}
inline RawInsn jmp32i(uint8_t code, uint8_t dst, int32_t imm, int16_t off) {
    return insn(op::kClassJmp32 | code, dst, 0, off, imm);
}
inline RawInsn jmp32r(uint8_t code, uint8_t dst, uint8_t src, int16_t off) {
    return insn(op::kClassJmp32 | op::kSrcX | code, dst, src, off);
}
inline RawInsn ja(int16_t off) {
    return insn(op::kJaOp, 0, 0, off);
}
// The cast keeps all 32 bits of the key; a key above INT32_MAX simply becomes a negative
// immediate.
inline RawInsn call(uint32_t key) {
    return insn(op::kCallOp, 0, 0, 0, static_cast<int32_t>(key));
}
inline RawInsn callx(uint8_t reg) {
    // The target register travels in the dst field, not in src or the immediate.
    return insn(op::kCallxOp, reg);
}
inline RawInsn exit_insn() {
    return insn(op::kExitOp);
}
inline RawInsn ldx(uint8_t opcode, uint8_t dst, uint8_t src, int16_t off) {
    return insn(opcode, dst, src, off);
}
inline RawInsn stx(uint8_t opcode, uint8_t dst, uint8_t src, int16_t off) {
    return insn(opcode, dst, src, off);
}
inline RawInsn st(uint8_t opcode, uint8_t dst, int16_t off, int32_t imm) {
    return insn(opcode, dst, 0, off, imm);
}

// Appends an lddw of `value` into `dst` (two slots).
inline void lddw(Program& p, uint8_t dst, uint64_t value) {
    // The low half goes in the first slot and the high half in the second, whose opcode is 0:
    // 0xdeadbeefcafebabe gives 0xcafebabe, then 0xdeadbeef. Jump offsets across an lddw must count
    // both slots.
    p.push_back(insn(op::kLddw, dst, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(value))));
    p.push_back(insn(0, 0, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(value >> 32))));
}

inline std::vector<uint8_t> assemble(const Program& p) {
    std::vector<uint8_t> out(p.size() * 8);
    for (size_t i = 0; i < p.size(); ++i) p[i].encode(&out[i * 8]);
    return out;
}

struct Outcome {
    VmResult<uint64_t> result;
    // These fields keep their zero or empty defaults when loading, verification or mapping fails,
    // so check the result first.
    uint64_t executed = 0;
    uint64_t meter_left = 0;
    std::array<uint64_t, 11> regs{};
    std::vector<uint8_t> input;  // the run's copy of the input after the run
};

struct Runner {
    std::shared_ptr<SyscallRegistry> syscalls = std::make_shared<SyscallRegistry>();
    FunctionRegistry functions;
    std::vector<uint8_t> input;
    uint64_t budget = 1'000'000;

    // Loads (raw), verifies and runs; a load or verification failure is returned as the result.
    Outcome run(const Program& p) const { return run_bytes(assemble(p)); }
    Outcome run_bytes(const std::vector<uint8_t>& bytes) const {
        auto exe = Executable::from_text(bytes, syscalls, functions);
        if (!exe) return Outcome{std::unexpected(exe.error())};
        return run_exe(*exe);
    }
    Outcome run_exe(Executable& exe) const {
        // Verification comes before any memory is set up, so a rejected program never reaches the
        // interpreter.
        if (auto v = exe.verify(); !v) return Outcome{std::unexpected(v.error())};
        // A new zero-filled stack for each run keeps one program's leftovers from another.
        std::vector<uint8_t> stack(kStackSize);
        Outcome out;
        // The run maps this copy, so guest writes show up in the outcome while the runner's own
        // input stays the same for the next run.
        out.input = input;
        auto mem = standard_memory(exe, stack, out.input);
        if (!mem) return Outcome{std::unexpected(mem.error())};
        FixedMeter meter(budget);
        Vm vm(exe, *mem, meter);
        out.result = vm.run();
        out.executed = vm.instructions_executed();
        out.meter_left = meter.remaining();
        out.regs = vm.registers();
        return out;
    }
};

}  // namespace vorn::vm::bpf::test
