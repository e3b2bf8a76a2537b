#pragma once
// The instruction-set profile of the deployed-program virtual machine. This profile is frozen:
// programs already deployed depend on every rule below, so a change here is a change of the chain.
//
// Encoding
//   Standard 8-byte eBPF slots, little-endian: opcode u8, dst:4 (low nibble), src:4 (high nibble),
//   off i16, imm i32. `lddw` (0x18) takes two slots: the second slot has opcode 0, registers 0,
//   offset 0 and carries the upper 32 bits of the constant in its imm. Program counters count
//   slots; a jump to `off` goes to pc + 1 + off. Unused fields are ignored, except that every
//   register field must name r0..r10.
//
// Registers
//   r0..r9 general purpose, r10 the frame pointer, read-only: no instruction may name r10 as the
//   register it writes (ALU destinations, LDX and LDDW destinations); stores may use it as base.
//   At entry r1 = 0x4_0000_0000 (the input region), r10 = 0x2_0000_1000, all others 0.
//
// ALU (class 0x07 ALU64, 0x04 ALU32; source bit 0x08 selects register over immediate)
//   ADD 0x00, SUB 0x10, MUL 0x20, DIV 0x30, OR 0x40, AND 0x50, LSH 0x60, RSH 0x70, NEG 0x80
//   (immediate form only), MOD 0x90, XOR 0xa0, MOV 0xb0, ARSH 0xc0, END 0xd0.
//   ALU64 immediates are sign-extended to 64 bits; ALU32 works on the low 32 bits of both
//   operands and zero-extends its 32-bit result into the destination. DIV and MOD are unsigned.
//   Division or modulo by a zero register (its low 32 bits for ALU32) stops the run with
//   DivideByZero; by a zero immediate the verifier refuses the program. Shift amounts are masked
//   to the width (& 63, & 31). END: 0xd4 converts to little-endian (truncation to the width, zero
//   extension), 0xdc to big-endian (byte swap of the low width bits), 0xd7 swaps unconditionally
//   (as 0xdc); the immediate must be 16, 32 or 64.
//
// Memory (memory mode only)
//   LDX 0x61 W, 0x69 H, 0x71 B, 0x79 DW: dst = *(size*)(src + off), zero-extended.
//   ST  0x62 W, 0x6a H, 0x72 B, 0x7a DW: *(size*)(dst + off) = imm (sign-extended, truncated).
//   STX 0x63 W, 0x6b H, 0x73 B, 0x7b DW: *(size*)(dst + off) = src (truncated).
//   Addresses wrap modulo 2^64. Unaligned accesses are allowed. Every access is translated
//   through the memory map (memory.h); a miss stops the run with AccessViolation.
//
// Jumps (class 0x05 JMP on 64 bits, 0x06 JMP32 on the low 32 bits; source bit 0x08)
//   JEQ 0x10, JGT 0x20, JGE 0x30, JSET 0x40, JNE 0x50, JSGT 0x60, JSGE 0x70, JLT 0xa0, JLE 0xb0,
//   JSLT 0xc0, JSLE 0xd0, in both classes; the immediate is sign-extended (JMP) or taken as its
//   32 bits (JMP32). JMP class only: JA 0x05, CALL 0x85, CALLX 0x8d, EXIT 0x95.
//   Jump targets must lie inside the text and never on the second slot of an `lddw`.
//
// Calls
//   CALL imm: if imm is the key of a registered syscall (Murmur3 x86_32, seed 0, of its name),
//   the syscall runs with r1..r5 and its result goes to r0; otherwise imm must be a key of the
//   program's function registry, and the call goes to that function's instruction. The verifier
//   refuses a key found in neither. The src field of CALL is ignored.
//   CALLX: the register named by dst holds a guest address; it must be 8-aligned and inside the
//   text, else CallOutsideTextSegment.
//   An internal call saves r6..r9, r10 and the return address on a host-side frame stack and
//   raises r10 by 8,192 (frames of 4,096 bytes with a gap of 4,096). The entry function runs at
//   depth 1; a call that would reach depth 65 stops the run with CallDepthExceeded. EXIT at
//   depth 1 ends the run with r0; deeper, it restores the saved registers and returns.
//
// Function keys
//   "entrypoint" is registered under murmur3("entrypoint"); any other function under the
//   Murmur3 hash of its instruction index as 8 little-endian bytes.
//
// Meter
//   One unit per executed instruction (an `lddw` is one instruction). A faulting instruction
//   counts as executed. Before an instruction runs with no units left the run stops with
//   ExceededMaxInstructions, so a run of N instructions (its EXIT included) succeeds with exactly
//   N units and fails with N - 1. The units used so far are handed to the meter before every
//   syscall and at the end of the run; after a syscall the run continues with what the meter
//   then reports (see interpreter.h).
//
// Memory map
//   program 0x1_0000_0000 + image offset (read), stack 0x2_0000_0000 (256 KiB, read/write),
//   heap 0x3_0000_0000 (length 0), input 0x4_0000_0000 (read/write). The region of an address is
//   address >> 32; offset + length is checked without overflow.

#include <cstdint>
#include <string_view>

namespace vorn::vm::bpf {

inline constexpr uint64_t kInsnSize = 8;
inline constexpr uint64_t kProgramStart = 0x1'0000'0000;
inline constexpr uint64_t kStackStart = 0x2'0000'0000;
inline constexpr uint64_t kHeapStart = 0x3'0000'0000;
inline constexpr uint64_t kInputStart = 0x4'0000'0000;
inline constexpr uint64_t kStackFrameSize = 4096;
inline constexpr uint64_t kMaxCallDepth = 64;
inline constexpr uint64_t kStackSize = kStackFrameSize * kMaxCallDepth;  // 262,144
inline constexpr uint64_t kFrameStep = 2 * kStackFrameSize;              // frame gaps on
inline constexpr uint8_t kFramePointer = 10;
inline constexpr const char* kEntrypointName = "entrypoint";

// Instruction classes and fields.
namespace op {
inline constexpr uint8_t kClassLd = 0x00, kClassLdx = 0x01, kClassSt = 0x02, kClassStx = 0x03,
                         kClassAlu32 = 0x04, kClassJmp = 0x05, kClassJmp32 = 0x06, kClassAlu64 = 0x07;
inline constexpr uint8_t kSrcX = 0x08;

inline constexpr uint8_t kAdd = 0x00, kSub = 0x10, kMul = 0x20, kDiv = 0x30, kOr = 0x40, kAnd = 0x50,
                         kLsh = 0x60, kRsh = 0x70, kNeg = 0x80, kMod = 0x90, kXor = 0xa0, kMov = 0xb0,
                         kArsh = 0xc0, kEnd = 0xd0;
inline constexpr uint8_t kJa = 0x00, kJeq = 0x10, kJgt = 0x20, kJge = 0x30, kJset = 0x40, kJne = 0x50,
                         kJsgt = 0x60, kJsge = 0x70, kCall = 0x80, kExit = 0x90, kJlt = 0xa0, kJle = 0xb0,
                         kJslt = 0xc0, kJsle = 0xd0;

inline constexpr uint8_t kLddw = 0x18;
inline constexpr uint8_t kLdxW = 0x61, kLdxH = 0x69, kLdxB = 0x71, kLdxDw = 0x79;
inline constexpr uint8_t kStW = 0x62, kStH = 0x6a, kStB = 0x72, kStDw = 0x7a;
inline constexpr uint8_t kStxW = 0x63, kStxH = 0x6b, kStxB = 0x73, kStxDw = 0x7b;
inline constexpr uint8_t kJaOp = 0x05, kCallOp = 0x85, kCallxOp = 0x8d, kExitOp = 0x95;
inline constexpr uint8_t kLe = 0xd4, kBe = 0xdc, kBswap = 0xd7;
}  // namespace op

// One encoded slot as it lies in the text.
struct RawInsn {
    uint8_t opcode = 0;
    uint8_t dst = 0;
    uint8_t src = 0;
    int16_t off = 0;
    int32_t imm = 0;

    static RawInsn decode(const uint8_t* p) {
        RawInsn i;
        i.opcode = p[0];
        i.dst = p[1] & 0x0f;
        i.src = p[1] >> 4;
        i.off = static_cast<int16_t>(static_cast<uint16_t>(p[2] | p[3] << 8));
        i.imm = static_cast<int32_t>(static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                                     static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24);
        return i;
    }
    void encode(uint8_t* p) const {
        p[0] = opcode;
        p[1] = static_cast<uint8_t>((dst & 0x0f) | (src << 4));
        p[2] = static_cast<uint8_t>(static_cast<uint16_t>(off));
        p[3] = static_cast<uint8_t>(static_cast<uint16_t>(off) >> 8);
        for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<uint8_t>(static_cast<uint32_t>(imm) >> (8 * b));
    }
};

// The key of a function that is not the entrypoint: Murmur3 of its instruction index.
uint32_t function_key(uint64_t pc);
// The key of a named host function or of the entrypoint.
uint32_t name_key(std::string_view name);

}  // namespace vorn::vm::bpf
