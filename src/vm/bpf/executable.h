#pragma once
// A loaded program: its read-only image (text and read-only data), where that image and the text
// lie in guest memory, its function registry and entry point, and the syscall registry it was
// loaded against. `verify()` checks it against the instruction-set profile (isa.h) and prepares
// the pre-decoded form the interpreter runs; an executable is run only after it verified.
// A verified executable is not changed again: several `Vm`s may run it at once, and a memory
// map may borrow its read-only image for as long as the executable lives.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/codec.h"
#include "vm/bpf/error.h"
#include "vm/bpf/registry.h"

namespace vorn::vm::bpf {

// One pre-decoded slot. `target` is the absolute pc of a jump or internal call, the syscall
// index of a syscall, or the sign-extended memory offset; `cost` is the number of instructions
// from this one through the end of its straight-line run (the next jump, call or exit).
struct DecodedInsn {
    uint8_t op = 0;
    uint8_t dst = 0;
    uint8_t src = 0;
    uint8_t pad = 0;
    int32_t target = 0;
    uint32_t cost = 0;
    int32_t imm = 0;
};
static_assert(sizeof(DecodedInsn) == 16);

// Pseudo opcodes of the decoded form (never valid in a text).
namespace op {
inline constexpr uint8_t kPseudoLddwTail = 0x00;
inline constexpr uint8_t kPseudoSyscall = 0x01;
inline constexpr uint8_t kPseudoEndOfText = 0x02;
}  // namespace op

class Executable {
  public:
    // Raw bytecode: the whole byte string is the text at kProgramStart, entry at instruction 0.
    // `functions` may carry further functions (the entrypoint is added to it).
    static VmResult<Executable> from_text(core::ByteView text,
                                          std::shared_ptr<const SyscallRegistry> syscalls,
                                          FunctionRegistry functions = {});
    // An ELF shared object of the profile (elf.cpp).
    static VmResult<Executable> from_elf(core::ByteView elf, std::shared_ptr<const SyscallRegistry> syscalls);
    // Shorter than 4 bytes or without the ELF magic: raw bytecode.
    static bool is_elf(core::ByteView bytes);

    // Checks the program and prepares it to run; see the verifier rules in isa.h.
    VmResult<void> verify();
    bool verified() const { return !decoded_.empty(); }

    const core::Bytes& ro_image() const { return image_; }
    uint64_t ro_vaddr() const { return ro_vaddr_; }
    uint64_t text_vaddr() const { return ro_vaddr_ + text_offset_; }
    core::ByteView text() const { return core::ByteView(image_).subspan(text_offset_, text_len_); }
    uint64_t slot_count() const { return text_len_ / 8; }
    uint64_t entry_pc() const { return entry_pc_; }
    const FunctionRegistry& functions() const { return functions_; }
    const SyscallRegistry& syscalls() const { return *syscalls_; }
    // Pre-decoded slots plus one end-of-text sentinel; empty before verification.
    std::span<const DecodedInsn> decoded() const { return decoded_; }

  private:
    friend class ElfLoader;
    std::shared_ptr<const SyscallRegistry> syscalls_;
    FunctionRegistry functions_;
    core::Bytes image_;
    uint64_t ro_vaddr_ = 0;
    uint64_t text_offset_ = 0;
    uint64_t text_len_ = 0;
    uint64_t entry_pc_ = 0;
    std::vector<DecodedInsn> decoded_;
};

}  // namespace vorn::vm::bpf
