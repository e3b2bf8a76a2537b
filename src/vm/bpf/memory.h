#pragma once
// The guest memory map of a run: up to `kSlots` regions, each inside its own 4 GiB slot, so the
// region of an address is `address >> 32`. Regions borrow their host memory; the caller keeps it
// alive (and unmoved) for the life of the map. A read-only region is never written through.
//
// `translate` is the checked path for syscalls; `fast` is the interpreter's inline path for
// accesses of 1 to 8 bytes (nullptr on a miss, then `fault` builds the error).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vm/bpf/error.h"

namespace vorn::vm::bpf {

struct MemoryRegion {
    uint64_t vm_addr = 0;
    uint8_t* host = nullptr;
    uint64_t length = 0;
    bool writable = false;
    std::string name;

    static MemoryRegion read_only(uint64_t vm_addr, std::span<const uint8_t> bytes, std::string name) {
        return {vm_addr, const_cast<uint8_t*>(bytes.data()), bytes.size(), false, std::move(name)};
    }
    static MemoryRegion writable_region(uint64_t vm_addr, std::span<uint8_t> bytes, std::string name) {
        return {vm_addr, bytes.data(), bytes.size(), true, std::move(name)};
    }
};

class MemoryMapping {
  public:
    static constexpr uint64_t kSlots = 8;

    // Refuses a region that crosses its 4 GiB slot, lies in slot kSlots or above, or shares a slot.
    static VmResult<MemoryMapping> create(std::vector<MemoryRegion> regions);

    // The host bytes of [addr, addr + len) if the whole range lies in one region that allows the
    // access; an empty range is accepted anywhere inside (or at the end of) a mapped region, and
    // the pointer is never null.
    VmResult<uint8_t*> translate(AccessType access, uint64_t addr, uint64_t len) const;
    VmResult<std::span<const uint8_t>> load_range(uint64_t addr, uint64_t len) const {
        auto p = translate(AccessType::Load, addr, len);
        if (!p) return std::unexpected(std::move(p.error()));
        return std::span<const uint8_t>(*p, len);
    }
    VmResult<std::span<uint8_t>> store_range(uint64_t addr, uint64_t len) const {
        auto p = translate(AccessType::Store, addr, len);
        if (!p) return std::unexpected(std::move(p.error()));
        return std::span<uint8_t>(*p, len);
    }

    template <uint64_t Size, bool Store>
    inline uint8_t* fast(uint64_t addr) const {
        const uint64_t idx = addr >> 32;
        if (idx >= kSlots) [[unlikely]]
            return nullptr;
        const Slot& s = slots_[idx];
        const uint64_t off = addr - s.start;
        const uint64_t lim = Store ? s.write_len : s.read_len;
        if (off >= lim || lim - off < Size) [[unlikely]]
            return nullptr;
        return reinterpret_cast<uint8_t*>(s.host + off);
    }

    // The access-violation error for a failed access (region name "unknown" when unmapped).
    VmError fault(AccessType access, uint64_t addr, uint64_t len) const;
    const std::vector<MemoryRegion>& regions() const { return regions_; }

  private:
    struct Slot {
        uint64_t start = 0;
        uint64_t read_len = 0;
        uint64_t write_len = 0;
        uintptr_t host = 0;
        int region = -1;
    };
    std::array<Slot, kSlots> slots_{};
    std::vector<MemoryRegion> regions_;
};

}  // namespace vorn::vm::bpf
