// Loader, verifier and a bounded run of whatever bytes come in: ELF when they carry the magic,
// raw bytecode otherwise. Nothing may crash, hang or read outside its buffers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vm/bpf/executable.h"
#include "vm/bpf/interpreter.h"
#include "vm/bpf/isa.h"

using namespace vorn::vm::bpf;

namespace {

std::shared_ptr<const SyscallRegistry> syscalls() {
    // Built on the first call and then shared by every input, so handlers must keep no state
    // between runs.
    static const auto registry = [] {
        auto r = std::make_shared<SyscallRegistry>();
        (void)r->register_syscall(
            "sol_log_", [](const SyscallArgs& a, MemoryMapping& m, InstructionMeter&) -> VmResult<uint64_t> {
                auto text = m.load_range(a[0], a[1]);
                if (!text) return std::unexpected(text.error());
                return text->size();
            });
        (void)r->register_syscall(
            "sol_memset_",
            [](const SyscallArgs& a, MemoryMapping& m, InstructionMeter& meter) -> VmResult<uint64_t> {
                // Charged by length before any byte is written, in whole units of 64: 6,400 bytes
                // cost 100, 63 cost nothing.
                meter.consume(a[2] / 64);
                auto dst = m.store_range(a[0], a[2]);
                if (!dst) return std::unexpected(dst.error());
                // Only the low byte of the fill argument counts: 0x1FF writes 0xFF.
                for (auto& b : *dst) b = static_cast<uint8_t>(a[1]);
                return 0;
            });
        (void)r->register_syscall("abort", [](const SyscallArgs&, MemoryMapping&, InstructionMeter&) {
            return VmResult<uint64_t>(std::unexpected(VmError::syscall("abort")));
        });
        return r;
    }();
    return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vorn::core::ByteView bytes(data, size);
    auto exe = Executable::is_elf(bytes) ? Executable::from_elf(bytes, syscalls())
                                         : Executable::from_text(bytes, syscalls());
    // Rejected input is a normal outcome; the error is still formatted, and the text dropped, so
    // that this path is exercised too.
    if (!exe) {
        (void)exe.error().debug();
        return 0;
    }
    // Bytecode that fails verification returns here and never reaches the interpreter.
    if (auto v = exe->verify(); !v) {
        (void)v.error().debug();
        return 0;
    }
    std::vector<uint8_t> stack(kStackSize);
    std::vector<uint8_t> input(64, 0xab);
    auto memory = standard_memory(*exe, stack, input);
    if (!memory) return 0;
    // Caps the run, so a program that loops forever still ends.
    FixedMeter meter(20'000);
    Vm vm(*exe, *memory, meter);
    auto result = vm.run();
    if (!result) (void)result.error().debug();
    // Syscall charges lower the remaining budget without counting as instructions, so the sum may
    // fall below 20,000 but must not exceed it; more means instructions ran unmetered.
    if (vm.instructions_executed() + meter.remaining() > 20'000) __builtin_trap();
    return 0;
}
