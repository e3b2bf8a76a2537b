#pragma once
// A small BPF linker for the tests. `write_shared_object` lays out and writes a type-3 ELF with
// .text, .rodata, .dynsym, .dynstr, .rel.dyn and .dynamic (each at vaddr == file offset);
// `link_relocatable` reads the relocatable object clang writes for `-target bpf` and turns it
// into such a shared object: read-only data sections are merged, data references become
// relative (local) or 64-bit (global) relocations, calls to other functions and syscalls become
// 32-bit call relocations against dynamic symbols, and "entrypoint" becomes e_entry.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vorn::vm::bpf::test {

struct SharedObject {
    static constexpr uint64_t kTextAddr = 0x100;

    struct Symbol {
        std::string name;
        uint8_t type = 0;  // STT_NOTYPE 0, STT_OBJECT 1, STT_FUNC 2
        bool defined = false;
        uint64_t value = 0;
    };
    struct Reloc {
        uint64_t offset = 0;  // vaddr
        uint32_t type = 0;
        uint32_t symbol = 0;  // 1-based index into `symbols`, 0 for none
    };

    std::vector<uint8_t> text;
    std::vector<uint8_t> rodata;
    std::vector<Symbol> symbols;
    std::vector<Reloc> relocs;
    uint64_t entry = kTextAddr;
    uint16_t machine = 247;
    uint32_t flags = 0;
    bool writable_data = false;  // adds a writable .data section

    uint64_t rodata_addr() const { return (kTextAddr + text.size() + 7) & ~uint64_t{7}; }
    // Adds (or finds) a dynamic symbol and returns its 1-based index.
    uint32_t symbol(const Symbol& s);
};

std::vector<uint8_t> write_shared_object(const SharedObject& so);

std::expected<std::vector<uint8_t>, std::string> link_relocatable(const std::vector<uint8_t>& object);

}  // namespace vorn::vm::bpf::test
