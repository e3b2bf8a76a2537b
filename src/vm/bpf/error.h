#pragma once
// The virtual machine's own error value. Loader, verifier, memory map and interpreter report a
// `VmError`; callers embed its `debug()` rendering in their texts and never rephrase it.

#include <cstdint>
#include <expected>
#include <string>

namespace vorn::vm::bpf {

enum class VmErrorKind : uint8_t {
    // Loading and verification.
    ElfError,        // text: what the loader refused
    TextError,       // raw bytecode refused
    VerifierError,   // text: the rule broken, pc: where
    RegistryError,   // text: duplicate or colliding name or key
    MemoryMapError,  // text: why the regions do not form a map
    // Running.
    ExceededMaxInstructions,
    AccessViolation,  // access, address, length, text: region name
    DivideByZero,
    CallDepthExceeded,
    CallOutsideTextSegment,  // address
    ExecutionOverrun,        // ran past the end of the text
    SyscallError,            // text: the syscall's own error
};

enum class AccessType : uint8_t { Load, Store };

struct VmError {
    VmErrorKind kind = VmErrorKind::SyscallError;
    uint64_t pc = 0;
    AccessType access = AccessType::Load;
    uint64_t address = 0;
    uint64_t length = 0;
    std::string text;

    static VmError elf(std::string t) { return {VmErrorKind::ElfError, 0, {}, 0, 0, std::move(t)}; }
    static VmError raw_text(std::string t) { return {VmErrorKind::TextError, 0, {}, 0, 0, std::move(t)}; }
    static VmError verifier(uint64_t pc, std::string t) {
        return {VmErrorKind::VerifierError, pc, {}, 0, 0, std::move(t)};
    }
    static VmError registry(std::string t) { return {VmErrorKind::RegistryError, 0, {}, 0, 0, std::move(t)}; }
    static VmError memory_map(std::string t) {
        return {VmErrorKind::MemoryMapError, 0, {}, 0, 0, std::move(t)};
    }
    static VmError syscall(std::string t) { return {VmErrorKind::SyscallError, 0, {}, 0, 0, std::move(t)}; }
    static VmError access_violation(AccessType a, uint64_t addr, uint64_t len, std::string region) {
        return {VmErrorKind::AccessViolation, 0, a, addr, len, std::move(region)};
    }
    static VmError at(VmErrorKind k, uint64_t pc) { return {k, pc, {}, 0, 0, {}}; }

    // Debug rendering, e.g. `AccessViolation { pc: 7, access: Store, address: 0x300000000,
    // length: 8, region: "heap" }` or `ExceededMaxInstructions { pc: 3 }`.
    std::string debug() const;
    bool operator==(const VmError&) const = default;
};

template <class T>
using VmResult = std::expected<T, VmError>;

inline std::unexpected<VmError> vm_fail(VmError e) {
    return std::unexpected<VmError>(std::move(e));
}

}  // namespace vorn::vm::bpf
