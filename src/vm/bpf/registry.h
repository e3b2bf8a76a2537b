#pragma once
// The two tables a CALL immediate is looked up in.
//
// `SyscallRegistry`: host functions, each under the Murmur3 hash (seed 0) of its name. A syscall
// receives r1..r5, the run's memory map and meter, and returns r0 or an error that stops the run.
// It is built before loading and shared, read-only, by every executable loaded against it.
//
// `FunctionRegistry`: the program's own functions, key → instruction index, filled by the loader
// ("entrypoint" and the targets of relocated calls).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vm/bpf/error.h"
#include "vm/bpf/memory.h"
#include "vm/bpf/meter.h"

namespace vorn::vm::bpf {

using SyscallArgs = std::array<uint64_t, 5>;
using SyscallFn = std::function<VmResult<uint64_t>(const SyscallArgs& args, MemoryMapping& memory,
                                                   InstructionMeter& meter)>;

class SyscallRegistry {
  public:
    struct Entry {
        std::string name;
        uint32_t key = 0;
        SyscallFn fn;
    };

    // Returns the key; refuses a name whose key is already taken.
    VmResult<uint32_t> register_syscall(std::string_view name, SyscallFn fn);
    // The index of the syscall with this key, if any.
    std::optional<uint32_t> find(uint32_t key) const;
    const Entry& at(uint32_t index) const { return entries_[index]; }
    size_t size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<uint32_t, uint32_t> by_key_;
};

class FunctionRegistry {
  public:
    struct Entry {
        std::string name;
        uint64_t pc = 0;
    };

    // Registering the same key for the same pc again is a no-op; another pc under a taken key
    // is refused.
    VmResult<uint32_t> register_function(uint32_t key, std::string_view name, uint64_t pc);
    // Registers under `function_key(pc)`, or the name's key for "entrypoint".
    VmResult<uint32_t> register_pc(std::string_view name, uint64_t pc);
    std::optional<uint64_t> find(uint32_t key) const;
    const std::unordered_map<uint32_t, Entry>& entries() const { return entries_; }

  private:
    std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace vorn::vm::bpf
