/*
 * Hashes names and instruction indexes to 32-bit keys and keeps the syscall and function tables
 * under them. Both tables refuse a key clash at registration, so a later lookup by key has one
 * possible answer. A syscall lookup gives a position in the entry list, a function lookup gives
 * the instruction index itself.
 */
#include "vm/bpf/registry.h"

#include <fmt/format.h>

#include "core/murmur3.h"
#include "vm/bpf/isa.h"

namespace vorn::vm::bpf {

uint32_t function_key(uint64_t pc) {
    uint8_t le[8];
    // Spelling out the bytes lowest first makes the key independent of the host's byte order.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(pc >> (8 * i));
    return core::murmur3_32(core::ByteView(le, 8), 0);
}

uint32_t name_key(std::string_view name) {
    return core::murmur3_32(name, 0);
}

VmResult<uint32_t> SyscallRegistry::register_syscall(std::string_view name, SyscallFn fn) {
    const uint32_t key = name_key(name);
    // Catches both a repeated name and two different names with the same hash.
    if (by_key_.contains(key))
        return vm_fail(VmError::registry(fmt::format("syscall {} collides with a registered syscall", name)));
    // The size before the push is the position the new entry is about to take, so these two steps
    // must stay in this order.
    by_key_.emplace(key, static_cast<uint32_t>(entries_.size()));
    entries_.push_back(Entry{std::string(name), key, std::move(fn)});
    return key;
}

std::optional<uint32_t> SyscallRegistry::find(uint32_t key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

VmResult<uint32_t> FunctionRegistry::register_function(uint32_t key, std::string_view name, uint64_t pc) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // The first name stays in place, even if this call brought another one.
        if (it->second.pc == pc) return key;
        return vm_fail(
            VmError::registry(fmt::format("function {} collides with function {}", name, it->second.name)));
    }
    entries_.emplace(key, Entry{std::string(name), pc});
    return key;
}

VmResult<uint32_t> FunctionRegistry::register_pc(std::string_view name, uint64_t pc) {
    const uint32_t key = name == kEntrypointName ? name_key(name) : function_key(pc);
    return register_function(key, name, pc);
}

std::optional<uint64_t> FunctionRegistry::find(uint32_t key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.pc;
}

}  // namespace vorn::vm::bpf
