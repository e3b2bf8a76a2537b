/*
 * Turns a VmError into its one-line debug text. The error's kind alone picks the layout, so fields
 * that a kind does not use stay out of the text even when they are set. Free text first goes
 * through one quoting helper, which keeps quotes and control bytes in a message from blurring
 * where it ends.
 */
#include "vm/bpf/error.h"

#include <fmt/format.h>

namespace vorn::vm::bpf {

namespace {

// Quoted like a debug string: backslash and double quote escaped, control bytes as \u{..}.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up are not negative and caught by the < 0x20 test; UTF-8
    // sequences pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string VmError::debug() const {
    switch (kind) {
        case VmErrorKind::ElfError:
            return fmt::format("ElfError({})", quoted(text));
        case VmErrorKind::TextError:
            return fmt::format("TextError({})", quoted(text));
        case VmErrorKind::VerifierError:
            return fmt::format("VerifierError {{ pc: {}, reason: {} }}", pc, quoted(text));
        case VmErrorKind::RegistryError:
            return fmt::format("RegistryError({})", quoted(text));
        case VmErrorKind::MemoryMapError:
            return fmt::format("MemoryMapError({})", quoted(text));
        case VmErrorKind::ExceededMaxInstructions:
            return fmt::format("ExceededMaxInstructions {{ pc: {} }}", pc);
        case VmErrorKind::AccessViolation:
            return fmt::format(
                "AccessViolation {{ pc: {}, access: {}, address: {:#x}, length: {}, region: {} }}", pc,
                access == AccessType::Load ? "Load" : "Store", address, length, quoted(text));
        case VmErrorKind::DivideByZero:
            return fmt::format("DivideByZero {{ pc: {} }}", pc);
        case VmErrorKind::CallDepthExceeded:
            return fmt::format("CallDepthExceeded {{ pc: {} }}", pc);
        case VmErrorKind::CallOutsideTextSegment:
            return fmt::format("CallOutsideTextSegment {{ pc: {}, address: {:#x} }}", pc, address);
        case VmErrorKind::ExecutionOverrun:
            return fmt::format("ExecutionOverrun {{ pc: {} }}", pc);
        case VmErrorKind::SyscallError:
            return fmt::format("SyscallError {{ pc: {}, error: {} }}", pc, quoted(text));
    }
    // Reached only when kind holds a value outside the enumerators, since each of them returns
    // above.
    return "UnknownError";
}

}  // namespace vorn::vm::bpf
