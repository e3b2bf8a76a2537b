/*
 * Builds ELF shared objects for the VM tests, either from fields a test sets by hand or from a
 * relocatable object. The linking half gathers code and read-only sections into a SharedObject,
 * patches references in place while recording dynamic relocations, and then calls the writing
 * half. The writer appends each piece to one buffer, uses the offsets it reaches as addresses, and
 * fills in the headers at the front last. Both halves must place the read-only data at the same
 * address, the end of the code rounded up to 8.
 */
#include "bpf_linker.h"

#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

namespace vorn::vm::bpf::test {

namespace {

// Growing output buffer for little-endian integers. Most members append; put overwrites existing
// bytes without a bounds check, so the range must have been reserved before.
struct Out {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void align(size_t a) {
        while (b.size() % a) b.push_back(0);
    }
    void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    void put(size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Reads n little-endian bytes, n at most 8. The at() access makes an offset past the end throw
// std::out_of_range.
uint64_t get(const std::vector<uint8_t>& b, uint64_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b.at(at + static_cast<uint64_t>(i))) << (8 * i);
    return v;
}

void put(std::vector<uint8_t>& b, uint64_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.at(at + static_cast<uint64_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

// ELF string table. The initial zero byte makes offset 0 the empty name, so the first string lands
// at 1; after ".text" and its terminator the next one lands at 7. Equal strings are not merged.
struct Strtab {
    std::vector<uint8_t> b{0};
    uint32_t add(const std::string& s) {
        auto at = static_cast<uint32_t>(b.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return at;
    }
};

struct SectionHeader {
    uint32_t name = 0, type = 0;
    uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    uint32_t link = 0, info = 0;
    uint64_t align = 1, entsize = 0;
};

}  // namespace

// Linear search by name, defined flag and value. The type is not compared, so a match keeps the
// type it was first added with. Results start at 1 because entry 0 of the written .dynsym is the
// null symbol.
uint32_t SharedObject::symbol(const Symbol& s) {
    for (size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i].name == s.name && symbols[i].defined == s.defined && symbols[i].value == s.value)
            return static_cast<uint32_t>(i + 1);
    symbols.push_back(s);
    return static_cast<uint32_t>(symbols.size());
}

std::vector<uint8_t> write_shared_object(const SharedObject& so) {
    Out o;
    // Reserves 256 bytes for the headers written at the end: 64 for the ELF header and twice 56
    // for the program headers, 176 in all.
    o.b.resize(SharedObject::kTextAddr, 0);
    const uint64_t text_off = o.b.size();
    o.bytes(so.text);
    // This padding makes the next offset equal so.rodata_addr(), which link_relocatable has
    // already used in its addresses. With 20 bytes of code, 276 is rounded up to 280.
    o.align(8);
    const uint64_t ro_off = o.b.size();
    o.bytes(so.rodata);
    o.align(8);

    Strtab dynstr;
    std::vector<uint32_t> names;
    for (const auto& s : so.symbols) names.push_back(dynstr.add(s.name));
    const uint64_t dynsym_off = o.b.size();
    o.b.resize(o.b.size() + 24, 0);  // the null symbol
    for (size_t i = 0; i < so.symbols.size(); ++i) {
        const auto& s = so.symbols[i];
        o.le(names[i], 4);
        o.u8(static_cast<uint8_t>(1 << 4 | s.type));  // STB_GLOBAL
        o.u8(0);
        // Section index: 0 when undefined, 1 for functions because .text directly follows the null
        // section, otherwise 2, the index .rodata takes when it is present.
        o.le(!s.defined ? 0 : s.type == 2 ? 1 : 2, 2);
        o.le(s.value, 8);
        o.le(0, 8);
    }
    const uint64_t dynstr_off = o.b.size();
    o.bytes(dynstr.b);
    o.align(8);
    const uint64_t rel_off = o.b.size();
    for (const auto& r : so.relocs) {
        o.le(r.offset, 8);
        // Symbol index in the upper half, type in the lower. The 1-based index fits as it is,
        // since the null symbol takes entry 0.
        o.le(static_cast<uint64_t>(r.symbol) << 32 | r.type, 8);
    }
    const uint64_t dynamic_off = o.b.size();
    const std::pair<int64_t, uint64_t> dyn[] = {{6, dynsym_off}, {5, dynstr_off}, {10, dynstr.b.size()},
                                                {11, 24},        {17, rel_off},   {18, so.relocs.size() * 16},
                                                {19, 16},        {0, 0}};
    for (const auto& [tag, val] : dyn) {
        o.le(static_cast<uint64_t>(tag), 8);
        o.le(val, 8);
    }
    // Taken before the optional .data bytes are appended, so the loadable segment ends in front of
    // them.
    const uint64_t load_end = o.b.size();
    uint64_t data_off = 0;
    if (so.writable_data) {
        data_off = o.b.size();
        o.le(0x1234, 8);
    }

    Strtab shstr;
    std::vector<SectionHeader> sh(1);
    sh.push_back({shstr.add(".text"), 1, 0x6, text_off, text_off, so.text.size(), 0, 0, 8, 0});
    if (!so.rodata.empty())
        sh.push_back({shstr.add(".rodata"), 1, 0x2, ro_off, ro_off, so.rodata.size(), 0, 0, 8, 0});
    // Depends on whether .rodata was pushed: 3 with it, 2 without. The next index holds as long as
    // .dynstr follows directly.
    const auto dynsym_idx = static_cast<uint32_t>(sh.size());
    const auto dynstr_idx = dynsym_idx + 1;
    sh.push_back({shstr.add(".dynsym"), 11, 0x2, dynsym_off, dynsym_off, dynstr_off - dynsym_off, dynstr_idx,
                  1, 8, 24});
    sh.push_back({shstr.add(".dynstr"), 3, 0x2, dynstr_off, dynstr_off, dynstr.b.size(), 0, 0, 1, 0});
    sh.push_back(
        {shstr.add(".rel.dyn"), 9, 0x2, rel_off, rel_off, so.relocs.size() * 16, dynsym_idx, 0, 8, 16});
    sh.push_back({shstr.add(".dynamic"), 6, 0x2, dynamic_off, dynamic_off, load_end - dynamic_off, dynstr_idx,
                  0, 8, 16});
    if (so.writable_data) sh.push_back({shstr.add(".data"), 1, 0x3, data_off, data_off, 8, 0, 0, 8, 0});
    // The table contains its own name, so the name has to be added before the size is used and the
    // bytes are copied out.
    const uint32_t shstr_name = shstr.add(".shstrtab");
    const uint64_t shstr_off = o.b.size();
    o.bytes(shstr.b);
    sh.push_back({shstr_name, 3, 0, 0, shstr_off, shstr.b.size(), 0, 0, 1, 0});
    o.align(8);
    const uint64_t shoff = o.b.size();
    for (const auto& s : sh) {
        o.le(s.name, 4);
        o.le(s.type, 4);
        o.le(s.flags, 8);
        o.le(s.addr, 8);
        o.le(s.offset, 8);
        o.le(s.size, 8);
        o.le(s.link, 4);
        o.le(s.info, 4);
        o.le(s.align, 8);
        o.le(s.entsize, 8);
    }

    // ELF header and two program headers (PT_LOAD of everything up to .dynamic, PT_DYNAMIC).
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(o.b.data(), ident, 16);
    o.put(16, 3, 2);
    o.put(18, so.machine, 2);
    o.put(20, 1, 4);
    o.put(24, so.entry, 8);
    o.put(32, 64, 8);
    o.put(40, shoff, 8);
    o.put(48, so.flags, 4);
    o.put(52, 64, 2);
    o.put(54, 56, 2);
    o.put(56, 2, 2);
    o.put(58, 64, 2);
    o.put(60, sh.size(), 2);
    o.put(62, sh.size() - 1, 2);
    // Each row is a 56-byte program header seen as seven 8-byte words. The first word packs two
    // 32-bit fields, the segment type in the low half and the permission flags in the high half.
    const uint64_t ph[2][7] = {{1 | uint64_t{5} << 32, 0, 0, 0, load_end, load_end, 8},
                               {2 | uint64_t{6} << 32, dynamic_off, dynamic_off, dynamic_off,
                                load_end - dynamic_off, load_end - dynamic_off, 8}};
    for (int i = 0; i < 2; ++i)
        for (int f = 0; f < 7; ++f)
            o.put(64 + static_cast<size_t>(i) * 56 + static_cast<size_t>(f) * 8, ph[i][f], 8);
    return o.b;
}

namespace {

struct InSection {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0, offset = 0, size = 0, align = 1;
    uint32_t link = 0, info = 0;
};

struct InSymbol {
    std::string name;
    uint8_t type = 0, bind = 0;
    uint16_t shndx = 0;
    uint64_t value = 0;
};

std::unexpected<std::string> err(std::string s) {
    return std::unexpected(std::move(s));
}

std::string cstr(const std::vector<uint8_t>& b, uint64_t at) {
    std::string s;
    while (at < b.size() && b[at]) s.push_back(static_cast<char>(b[at++]));
    return s;
}

}  // namespace

// Runs in passes that build on each other: section headers, loaded contents, symbols, recorded
// relocations, calls without a relocation, entry point. Code and read-only data are patched in
// place and must keep their sizes once addresses have been computed.
std::expected<std::vector<uint8_t>, std::string> link_relocatable(const std::vector<uint8_t>& obj) {
    if (obj.size() < 64 || obj[0] != 0x7f || obj[4] != 2 || obj[5] != 1)
        return err("not a 64-bit little-endian ELF");
    if (get(obj, 16, 2) != 1 || get(obj, 18, 2) != 247) return err("not a relocatable BPF object");
    const uint64_t shoff = get(obj, 40, 8), shnum = get(obj, 60, 2), shstrndx = get(obj, 62, 2);
    std::vector<InSection> secs(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint64_t h = shoff + i * 64;
        secs[i] = {"",
                   static_cast<uint32_t>(get(obj, h + 4, 4)),
                   get(obj, h + 8, 8),
                   get(obj, h + 24, 8),
                   get(obj, h + 32, 8),
                   std::max<uint64_t>(1, get(obj, h + 48, 8)),
                   static_cast<uint32_t>(get(obj, h + 40, 4)),
                   static_cast<uint32_t>(get(obj, h + 44, 4))};
    }
    for (uint64_t i = 0; i < shnum; ++i)
        secs[i].name = cstr(obj, secs[shstrndx].offset + get(obj, shoff + i * 64, 4));

    SharedObject so;
    // Section 0 is the ELF null section, so 0 can stand for "no code found".
    uint64_t text_idx = 0;
    std::map<uint64_t, uint64_t> ro_at;  // section index -> offset in the merged .rodata
    for (uint64_t i = 0; i < shnum; ++i) {
        const auto& s = secs[i];
        if (!(s.flags & 0x2)) continue;  // not allocated
        if (s.flags & 0x1) return err(fmt::format("writable section {} is not supported", s.name));
        if (s.flags & 0x4) {
            if (s.name != ".text") return err(fmt::format("code outside .text: {}", s.name));
            text_idx = i;
            so.text.assign(obj.begin() + static_cast<long>(s.offset),
                           obj.begin() + static_cast<long>(s.offset + s.size));
        } else if (s.name.starts_with(".rodata")) {
            while (so.rodata.size() % s.align) so.rodata.push_back(0);
            // Recorded after the padding: with 13 bytes merged so far and an alignment of 8, the
            // section starts at 16.
            ro_at[i] = so.rodata.size();
            so.rodata.insert(so.rodata.end(), obj.begin() + static_cast<long>(s.offset),
                             obj.begin() + static_cast<long>(s.offset + s.size));
        }
    }
    if (!text_idx) return err("no .text");
    // Follows from the final code size, so it can be computed once the section loop is done.
    const uint64_t ro_addr = so.rodata_addr();

    std::vector<InSymbol> syms;
    for (const auto& s : secs) {
        if (s.type != 2) continue;
        // The null entry is kept as well, so the symbol index of a relocation can be used on syms
        // directly.
        for (uint64_t at = s.offset; at + 24 <= s.offset + s.size; at += 24)
            syms.push_back({cstr(obj, secs[s.link].offset + get(obj, at, 4)),
                            static_cast<uint8_t>(obj[at + 4] & 0xf), static_cast<uint8_t>(obj[at + 4] >> 4),
                            static_cast<uint16_t>(get(obj, at + 6, 2)), get(obj, at + 8, 8)});
    }
    // Symbol values are offsets within their input section; this adds the section's final address.
    // An undefined symbol has section index 0, matches neither case and gets the error.
    auto addr_of = [&](const InSymbol& s) -> std::expected<uint64_t, std::string> {
        if (s.shndx == text_idx) return SharedObject::kTextAddr + s.value;
        if (ro_at.contains(s.shndx)) return ro_addr + ro_at[s.shndx] + s.value;
        return err(fmt::format("symbol {} is in no loaded section", s.name));
    };
    // A target without a function symbol is named after its instruction number: offset 64 gives
    // fn_8.
    auto function_at = [&](uint64_t text_off) {
        for (const auto& s : syms)
            if (s.shndx == text_idx && s.type == 2 && s.value == text_off) return s.name;
        return fmt::format("fn_{}", text_off / 8);
    };

    std::set<uint64_t> relocated_calls;
    for (const auto& rs : secs) {
        if (rs.type != 9) continue;
        const bool in_text = rs.info == text_idx;
        const bool in_ro = ro_at.contains(rs.info);
        if (!in_text && !in_ro) continue;
        for (uint64_t at = rs.offset; at + 16 <= rs.offset + rs.size; at += 16) {
            const uint64_t off = get(obj, at, 8), info = get(obj, at + 8, 8);
            const uint32_t type = static_cast<uint32_t>(info);
            const InSymbol& sym = syms.at(info >> 32);
            if (in_ro) {
                if (type != 2) return err(fmt::format("relocation type {} in read-only data", type));
                const uint64_t where = ro_at[rs.info] + off;
                auto a = addr_of(sym);
                if (!a) return std::unexpected(a.error());
                // The addend is stored in the data itself, so the old 8 bytes are added before
                // they are overwritten.
                put(so.rodata, where, *a + get(so.rodata, where, 8), 8);
                so.relocs.push_back({ro_addr + where, 8, 0});
                continue;
            }
            const uint64_t vaddr = SharedObject::kTextAddr + off;
            if (type == 1) {
                if (sym.shndx == 0) return err(fmt::format("undefined data symbol {}", sym.name));
                auto a = addr_of(sym);
                if (!a) return std::unexpected(a.error());
                // A global data object is left to the dynamic symbol, and the instruction bytes
                // stay untouched. Other data symbols get their address patched in here.
                if (sym.bind == 1 && sym.type == 1) {
                    so.relocs.push_back({vaddr, 1, so.symbol({sym.name, 1, true, *a})});
                } else {
                    // The 64-bit immediate is split over two 8-byte slots, each holding its half
                    // at byte 4, hence offsets 4 and 12. Address 0x400 with addend 0x10 stores
                    // 0x410 in the first and 0 in the second.
                    const uint64_t v = *a + get(so.text, off + 4, 4);
                    put(so.text, off + 4, v & 0xffffffff, 4);
                    put(so.text, off + 12, v >> 32, 4);
                    so.relocs.push_back({vaddr, 8, 0});
                }
            } else if (type == 10) {
                if (sym.shndx == 0) {
                    // An undefined callee is identified by name with value 0, so repeated calls to
                    // one syscall share a dynamic symbol.
                    so.relocs.push_back({vaddr, 10, so.symbol({sym.name, 0, false, 0})});
                } else if (sym.shndx == text_idx && sym.type == 2) {
                    so.relocs.push_back(
                        {vaddr, 10, so.symbol({sym.name, 2, true, SharedObject::kTextAddr + sym.value})});
                } else {
                    return err(fmt::format("call to {}, which is not a function in .text", sym.name));
                }
                // Clears the source register in the upper four bits, where 1 marks a pc-relative
                // call, and keeps the destination register.
                so.text[off + 1] &= 0x0f;
                relocated_calls.insert(off);
            } else {
                return err(fmt::format("relocation type {} in .text", type));
            }
        }
    }
    // Calls clang resolved itself (pc-relative, src 1) get a relocation against their target.
    for (uint64_t off = 0; off + 8 <= so.text.size(); off += 8) {
        // A 64-bit load takes two slots. The second holds half of the immediate and must not be
        // read as an opcode.
        if (so.text[off] == 0x18) {
            off += 8;
            continue;
        }
        if (so.text[off] != 0x85 || (so.text[off + 1] >> 4) != 1 || relocated_calls.contains(off)) continue;
        // The immediate counts instructions from the one after the call and may be negative. A
        // call at offset 16 with immediate 5 goes to 2 + 1 + 5 = 8, byte offset 64.
        const int64_t target =
            static_cast<int64_t>(off / 8) + 1 + static_cast<int32_t>(get(so.text, off + 4, 4));
        if (target < 0 || static_cast<uint64_t>(target) * 8 >= so.text.size())
            return err("call outside .text");
        const uint64_t t_off = static_cast<uint64_t>(target) * 8;
        so.relocs.push_back({SharedObject::kTextAddr + off, 10,
                             so.symbol({function_at(t_off), 2, true, SharedObject::kTextAddr + t_off})});
        so.text[off + 1] &= 0x0f;
    }
    // SharedObject::entry has a default value, so it cannot show whether the symbol was found.
    bool have_entry = false;
    for (const auto& s : syms) {
        if (s.name == "entrypoint" && s.shndx == text_idx) {
            so.entry = SharedObject::kTextAddr + s.value;
            have_entry = true;
        }
    }
    if (!have_entry) return err("no entrypoint");
    return write_shared_object(so);
}

}  // namespace vorn::vm::bpf::test
