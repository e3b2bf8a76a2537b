/*
 * Recognises ELF input by its magic and builds a not yet verified executable from raw bytecode,
 * which becomes the whole read-only image with the entry at slot 0.
 */
#include "vm/bpf/executable.h"

#include "vm/bpf/isa.h"

namespace vorn::vm::bpf {

bool Executable::is_elf(core::ByteView bytes) {
    return bytes.size() >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

VmResult<Executable> Executable::from_text(core::ByteView text,
                                           std::shared_ptr<const SyscallRegistry> syscalls,
                                           FunctionRegistry functions) {
    Executable exe;
    exe.syscalls_ = syscalls ? std::move(syscalls) : std::make_shared<const SyscallRegistry>();
    const uint32_t key = name_key(kEntrypointName);
    // A CALL looks its key up among the syscalls first, so a shared key would hide the entrypoint.
    if (exe.syscalls_->find(key)) return vm_fail(VmError::raw_text("entrypoint collides with a syscall"));
    auto reg = functions.register_function(key, kEntrypointName, 0);
    // The registry's message is kept, but under the TextError kind.
    if (!reg) return vm_fail(VmError::raw_text(reg.error().text));
    exe.functions_ = std::move(functions);
    exe.image_.assign(text.begin(), text.end());
    exe.ro_vaddr_ = kProgramStart;
    exe.text_offset_ = 0;
    exe.text_len_ = text.size();
    exe.entry_pc_ = 0;
    return exe;
}

}  // namespace vorn::vm::bpf
