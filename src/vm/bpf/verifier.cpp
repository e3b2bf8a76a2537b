// The verifier: every rule a text must meet before it runs (see isa.h), then the pre-decoded
// form with resolved jump and call targets and the straight-line costs the meter charges.

#include <fmt/format.h>

#include "vm/bpf/executable.h"
#include "vm/bpf/isa.h"

namespace vorn::vm::bpf {

namespace {

// What an opcode needs from the checks and the cost pass. Division and modulo by an immediate
// stand apart from the other ALU operations because their divisor is known here and can be tested
// for zero.
enum class Kind { Invalid, Alu, AluDivImm, End, Lddw, Ldx, Store, Cond, Ja, Call, Callx, Exit };

// Negation is left out because it has no register-source form; `classify` handles it separately.
bool is_alu_code(uint8_t code) {
    switch (code) {
        case op::kAdd:
        case op::kSub:
        case op::kMul:
        case op::kDiv:
        case op::kOr:
        case op::kAnd:
        case op::kLsh:
        case op::kRsh:
        case op::kMod:
        case op::kXor:
        case op::kMov:
        case op::kArsh:
            return true;
        default:
            return false;
    }
}

// Holds just the comparisons. Plain jumps, calls and exit are matched by their full opcode in
// `classify`, so in the 32-bit jump class they come out as invalid.
bool is_cond_code(uint8_t code) {
    switch (code) {
        case op::kJeq:
        case op::kJgt:
        case op::kJge:
        case op::kJset:
        case op::kJne:
        case op::kJsgt:
        case op::kJsge:
        case op::kJlt:
        case op::kJle:
        case op::kJslt:
        case op::kJsle:
            return true;
        default:
            return false;
    }
}

// Splits the opcode into class (low three bits), source flag and operation (high four bits). For
// example 0x37 has class 7, operation 0x30 and no source flag, a 64-bit division by an immediate,
// so it becomes `AluDivImm`. Loads and stores are compared as whole opcodes, which refuses other
// modes of the same class.
Kind classify(uint8_t opcode) {
    const uint8_t cls = opcode & 0x07;
    const uint8_t code = opcode & 0xf0;
    const bool x = opcode & op::kSrcX;
    switch (cls) {
        case op::kClassAlu32:
        case op::kClassAlu64:
            if (is_alu_code(code))
                return (!x && (code == op::kDiv || code == op::kMod)) ? Kind::AluDivImm : Kind::Alu;
            if (code == op::kNeg) return x ? Kind::Invalid : Kind::Alu;
            if (opcode == op::kLe || opcode == op::kBe || opcode == op::kBswap) return Kind::End;
            return Kind::Invalid;
        case op::kClassLd:
            return opcode == op::kLddw ? Kind::Lddw : Kind::Invalid;
        case op::kClassLdx:
            return (opcode == op::kLdxW || opcode == op::kLdxH || opcode == op::kLdxB || opcode == op::kLdxDw)
                       ? Kind::Ldx
                       : Kind::Invalid;
        case op::kClassSt:
            return (opcode == op::kStW || opcode == op::kStH || opcode == op::kStB || opcode == op::kStDw)
                       ? Kind::Store
                       : Kind::Invalid;
        case op::kClassStx:
            return (opcode == op::kStxW || opcode == op::kStxH || opcode == op::kStxB || opcode == op::kStxDw)
                       ? Kind::Store
                       : Kind::Invalid;
        case op::kClassJmp:
            if (opcode == op::kJaOp) return Kind::Ja;
            if (opcode == op::kCallOp) return Kind::Call;
            if (opcode == op::kCallxOp) return Kind::Callx;
            if (opcode == op::kExitOp) return Kind::Exit;
            return is_cond_code(code) ? Kind::Cond : Kind::Invalid;
        case op::kClassJmp32:
            return is_cond_code(code) ? Kind::Cond : Kind::Invalid;
        default:
            return Kind::Invalid;
    }
}

// Texts larger than this are refused before anything is allocated for them.
constexpr uint64_t kMaxSlots = uint64_t{1} << 26;

}  // namespace

// Works in three passes: mark the second slots of lddw, check and decode each slot, then add up
// costs from the end. The result is built in a local vector and stored only after the last check,
// so a failure leaves `decoded_` empty and not half filled. Syscalls, functions and the entry
// index must be in place before the call, since they are resolved here.
VmResult<void> Executable::verify() {
    decoded_.clear();
    const core::ByteView code = text();
    if (code.empty()) return vm_fail(VmError::verifier(0, "empty text"));
    if (code.size() % kInsnSize != 0)
        return vm_fail(VmError::verifier(0, "text length is not a multiple of 8"));
    const uint64_t n = code.size() / kInsnSize;
    // The limit also keeps each instruction index well inside the `int32_t` that `target` is
    // stored in.
    if (n > kMaxSlots) return vm_fail(VmError::verifier(0, "text too large"));

    // The extra slot is a sentinel after the last instruction; it gives the cost pass something to
    // read past the end.
    std::vector<DecodedInsn> out(n + 1);
    std::vector<uint8_t> tail(n + 1, 0);  // second slots of lddw
    // The second slots must all be known before any jump is checked, because a jump may point
    // forward.
    for (uint64_t pc = 0; pc < n; ++pc) {
        if (code[pc * 8] != op::kLddw) continue;
        if (pc + 1 >= n) return vm_fail(VmError::verifier(pc, "incomplete lddw"));
        // Only the immediate of the second slot may be nonzero; it carries the upper half of the
        // constant.
        const RawInsn hi = RawInsn::decode(&code[(pc + 1) * 8]);
        if (hi.opcode != 0 || hi.dst != 0 || hi.src != 0 || hi.off != 0)
            return vm_fail(VmError::verifier(pc, "incomplete lddw"));
        tail[pc + 1] = 1;
        ++pc;
    }
    // The signed parameter makes an index of 2^63 or more arrive as a negative number, which is
    // refused.
    auto valid_target = [&](int64_t t) {
        return t >= 0 && static_cast<uint64_t>(t) < n && !tail[static_cast<uint64_t>(t)];
    };

    for (uint64_t pc = 0; pc < n; ++pc) {
        DecodedInsn& d = out[pc];
        // A second slot has opcode 0 and would fail `classify`, so it is decoded here and skips
        // the remaining checks.
        if (tail[pc]) {
            d.op = op::kPseudoLddwTail;
            d.imm = RawInsn::decode(&code[pc * 8]).imm;
            continue;
        }
        const RawInsn in = RawInsn::decode(&code[pc * 8]);
        d.op = in.opcode;
        d.dst = in.dst;
        d.src = in.src;
        d.imm = in.imm;
        // Starts as the raw offset, which is what loads and stores keep. Jumps and resolved calls
        // replace it below with an absolute index or a syscall index.
        d.target = in.off;
        const Kind kind = classify(in.opcode);
        if (kind == Kind::Invalid)
            return vm_fail(VmError::verifier(pc, fmt::format("unknown opcode {:#04x}", in.opcode)));
        if (in.dst > 10 || in.src > 10) return vm_fail(VmError::verifier(pc, "invalid register"));
        // Stores are not in this list: their `dst` is the base address, so r10 is allowed there.
        const bool writes_dst = kind == Kind::Alu || kind == Kind::AluDivImm || kind == Kind::End ||
                                kind == Kind::Lddw || kind == Kind::Ldx;
        if (writes_dst && in.dst == kFramePointer) return vm_fail(VmError::verifier(pc, "cannot write r10"));
        switch (kind) {
            case Kind::AluDivImm:
                if (in.imm == 0) return vm_fail(VmError::verifier(pc, "division by zero immediate"));
                break;
            case Kind::End:
                if (in.imm != 16 && in.imm != 32 && in.imm != 64)
                    return vm_fail(VmError::verifier(pc, "invalid byte-swap width"));
                break;
            case Kind::Cond:
            case Kind::Ja: {
                // Offsets count from the next instruction: at index 5, offset -6 gives target 0,
                // and -7 gives -1, which is refused.
                const int64_t t = static_cast<int64_t>(pc) + 1 + in.off;
                if (t < 0 || static_cast<uint64_t>(t) >= n)
                    return vm_fail(VmError::verifier(pc, "jump out of the text"));
                if (tail[static_cast<uint64_t>(t)])
                    return vm_fail(VmError::verifier(pc, "jump into the middle of lddw"));
                d.target = static_cast<int32_t>(t);
                break;
            }
            case Kind::Call: {
                const uint32_t key = static_cast<uint32_t>(in.imm);
                // Syscalls are looked up first, so a key present in both tables means the syscall.
                // The stored target is an index into this registry and has meaning only together
                // with it.
                if (auto sys = syscalls_->find(key)) {
                    d.op = op::kPseudoSyscall;
                    d.target = static_cast<int32_t>(*sys);
                } else if (auto fpc = functions_.find(key)) {
                    if (!valid_target(static_cast<int64_t>(*fpc)))
                        return vm_fail(VmError::verifier(pc, "call target outside the text"));
                    d.target = static_cast<int32_t>(*fpc);
                } else {
                    return vm_fail(VmError::verifier(pc, fmt::format("unresolved call {:#010x}", key)));
                }
                break;
            }
            default:
                break;
        }
    }
    if (!valid_target(static_cast<int64_t>(entry_pc_)))
        return vm_fail(VmError::verifier(entry_pc_, "entry outside the text"));
    // Covers registered functions that no call in the text names.
    for (const auto& [key, fn] : functions_.entries())
        if (fn.pc >= n || tail[fn.pc]) return vm_fail(VmError::verifier(fn.pc, "function outside the text"));

    // Straight-line costs, from the end backwards; the sentinel costs nothing.
    out[n].op = op::kPseudoEndOfText;
    out[n].cost = 0;
    // Going backwards means the cost of the following instruction is already final when it is
    // added.
    for (uint64_t i = n; i-- > 0;) {
        if (tail[i]) continue;
        // A resolved syscall had its opcode replaced above, so it is mapped back to a call by
        // hand.
        const Kind kind = out[i].op == op::kPseudoSyscall ? Kind::Call : classify(out[i].op);
        const bool control = kind == Kind::Cond || kind == Kind::Ja || kind == Kind::Call ||
                             kind == Kind::Callx || kind == Kind::Exit;
        // The cost is the number of instructions from here through the next control instruction.
        // For mov, add, exit the costs are 3, 2, 1. An lddw counts once and reads two slots ahead,
        // over its second slot.
        out[i].cost = control ? 1 : 1 + out[i + (kind == Kind::Lddw ? 2 : 1)].cost;
    }
    decoded_ = std::move(out);
    return {};
}

}  // namespace vorn::vm::bpf
