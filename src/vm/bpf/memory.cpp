/*
 * Builds the slot table from a list of regions and checks guest addresses against it. `create`
 * hands out a map only if each region passes its tests. `translate` picks the slot from the upper
 * 32 bits, compares the offset and length with that slot's limit, and turns to `fault` for the
 * error on a miss.
 */
#include "vm/bpf/memory.h"

#include <fmt/format.h>

namespace vorn::vm::bpf {

VmResult<MemoryMapping> MemoryMapping::create(std::vector<MemoryRegion> regions) {
    MemoryMapping m;
    for (size_t i = 0; i < regions.size(); ++i) {
        const MemoryRegion& r = regions[i];
        const uint64_t idx = r.vm_addr >> 32;
        if (idx >= kSlots)
            return vm_fail(VmError::memory_map(fmt::format("region {:#x} beyond the map", r.vm_addr)));
        // The low half of the address plus the length may reach 2^32 but not pass it: a region at
        // 0x100000010 can hold at most 0xfffffff0 bytes.
        if (r.length > (uint64_t{1} << 32) - (r.vm_addr & 0xffff'ffff))
            return vm_fail(VmError::memory_map(fmt::format("region {:#x} crosses its slot", r.vm_addr)));
        if (r.length > 0 && r.host == nullptr)
            return vm_fail(VmError::memory_map(fmt::format("region {:#x} has no memory", r.vm_addr)));
        Slot& s = m.slots_[idx];
        if (s.region >= 0)
            return vm_fail(VmError::memory_map(fmt::format("regions overlap at {:#x}", r.vm_addr)));
        s.start = r.vm_addr;
        s.read_len = r.length;
        // The zero limit is what makes a region read-only, as lookups test this length and not the
        // flag.
        s.write_len = r.writable ? r.length : 0;
        s.host = reinterpret_cast<uintptr_t>(r.host);
        s.region = static_cast<int>(i);
    }
    m.regions_ = std::move(regions);
    return m;
}

VmResult<uint8_t*> MemoryMapping::translate(AccessType access, uint64_t addr, uint64_t len) const {
    const uint64_t idx = addr >> 32;
    if (idx < kSlots) {
        const Slot& s = slots_[idx];
        // An address below the region's start wraps to a huge offset, which `off <= lim` refuses.
        // Testing that first also keeps `lim - off` from wrapping: with a limit of 16, offset 12
        // leaves room for 4 bytes.
        const uint64_t off = addr - s.start;
        const uint64_t lim = access == AccessType::Store ? s.write_len : s.read_len;
        if (s.region >= 0 && off <= lim && len <= lim - off) {
            // An empty range of an empty region still gets a valid pointer.
            static uint8_t empty = 0;
            return s.host ? reinterpret_cast<uint8_t*>(s.host + off) : &empty;
        }
    }
    return vm_fail(fault(access, addr, len));
}

VmError MemoryMapping::fault(AccessType access, uint64_t addr, uint64_t len) const {
    const uint64_t idx = addr >> 32;
    std::string name = "unknown";
    if (idx < kSlots && slots_[idx].region >= 0)
        name = regions_[static_cast<size_t>(slots_[idx].region)].name;
    return VmError::access_violation(access, addr, len, std::move(name));
}

}  // namespace vorn::vm::bpf
