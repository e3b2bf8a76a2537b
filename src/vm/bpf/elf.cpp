// The ELF loader of the profile described in elf.h.

#include "vm/bpf/elf.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vm/bpf/executable.h"
#include "vm/bpf/isa.h"

namespace vorn::vm::bpf {

namespace {

// Assembles `size` bytes, lowest first, so the result is the same on any host: bytes 34 12 give
// 0x1234. It does no range check; callers prove the range before they read.
uint64_t rd(core::ByteView b, uint64_t off, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<uint64_t>(b[off + static_cast<uint64_t>(i)]) << (8 * i);
    return v;
}

void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// [off, off + len) inside a buffer of `size` bytes, without overflow.
bool fits(uint64_t off, uint64_t len, uint64_t size) {
    // The second test runs only once `off <= size` holds, so `size - off` cannot wrap. Adding
    // instead would let off = 2^64 - 8 with len = 16 wrap to 8 and pass.
    return off <= size && len <= size - off;
}

// The header fields the loader needs. `offset` and `size` are checked against the file for
// sections with contents only, so code that reads through them must skip NOBITS and type 0 first.
struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

std::unexpected<VmError> bad(std::string text) {
    return vm_fail(VmError::elf(std::move(text)));
}

}  // namespace

// Loads one file and is used up by it: `load` moves the executable out. Header values are stored
// raw and checked by the stage that first uses them. From `image` on, addresses are the file's
// own, and kProgramStart is added only when a value is written for the program.
class ElfLoader {
  public:
    // `file` is a view, so its bytes must outlive the loader. A null registry becomes a
    // default-constructed one, which lets later lookups dereference `syscalls_` without a test.
    ElfLoader(core::ByteView file, std::shared_ptr<const SyscallRegistry> syscalls) : f_(file) {
        exe_.syscalls_ = syscalls ? std::move(syscalls) : std::make_shared<const SyscallRegistry>();
    }

    // The order is fixed: `image` needs the parsed sections, `entry` needs the text bounds that
    // `image` sets, and `relocations` patches the bytes that `image` copied. The first error skips
    // the remaining stages.
    VmResult<Executable> load() {
        VmResult<void> r = header();
        if (r) r = sections();
        if (r) r = image();
        if (r) r = entry();
        if (r) r = relocations();
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(exe_);
    }

  private:
    VmResult<void> header() {
        // Covers every fixed offset read below; the last field ends at byte 62 + 2 = 64.
        if (f_.size() < 64) return bad("file shorter than the ELF header");
        if (f_[4] != 2) return bad("not ELFCLASS64");
        if (f_[5] != 1) return bad("not little-endian");
        if (f_[6] != 1) return bad("unknown ELF version");
        if (rd(f_, 16, 2) != elf::kTypeShared)
            return bad(fmt::format("ELF type {} is not a shared object", rd(f_, 16, 2)));
        const uint64_t machine = rd(f_, 18, 2);
        if (machine != elf::kMachineBpf && machine != elf::kMachineBpfAlt)
            return bad(fmt::format("machine {} is not BPF", machine));
        if (rd(f_, 48, 4) != 0) return bad(fmt::format("flags {:#x} are not 0", rd(f_, 48, 4)));
        entry_ = rd(f_, 24, 8);
        shoff_ = rd(f_, 40, 8);
        shentsize_ = rd(f_, 58, 2);
        shnum_ = rd(f_, 60, 2);
        shstrndx_ = rd(f_, 62, 2);
        return {};
    }

    VmResult<void> sections() {
        if (shnum_ == 0) return bad("no section headers");
        if (shentsize_ != 64) return bad("section header size is not 64");
        // `shnum_` was read from 2 bytes, so the product is at most 65535 * 64 and cannot
        // overflow.
        if (!fits(shoff_, shnum_ * 64, f_.size())) return bad("section headers outside the file");
        if (shstrndx_ >= shnum_) return bad("section name table index out of range");
        secs_.resize(shnum_);
        // Names wait for a second pass, since the name table is itself a section and may come
        // after sections that refer to it.
        for (uint64_t i = 0; i < shnum_; ++i) {
            const uint64_t h = shoff_ + i * 64;
            Section& s = secs_[i];
            s.type = static_cast<uint32_t>(rd(f_, h + 4, 4));
            s.flags = rd(f_, h + 8, 8);
            s.addr = rd(f_, h + 16, 8);
            s.offset = rd(f_, h + 24, 8);
            s.size = rd(f_, h + 32, 8);
            // NOBITS and unused (type 0) entries occupy no file bytes, so their offset and size
            // mean nothing here and stay unchecked.
            if (s.type != elf::kShtNobits && s.type != 0 && !fits(s.offset, s.size, f_.size()))
                return bad(fmt::format("section {} outside the file", i));
        }
        const Section& names = secs_[shstrndx_];
        // Being a string table also means that the loop above has checked its range, which
        // `str_at` relies on.
        if (names.type != elf::kShtStrtab) return bad("section name table is not a string table");
        for (uint64_t i = 0; i < shnum_; ++i) {
            auto name = str_at(names.offset, names.size, rd(f_, shoff_ + i * 64, 4));
            if (!name) return bad(fmt::format("section {} has an invalid name", i));
            secs_[i].name = *name;
        }
        return {};
    }

    // A NUL-terminated string at `index` of the table [off, off + size).
    std::optional<std::string> str_at(uint64_t off, uint64_t size, uint64_t index) const {
        // Refuses every index into an empty table too, and keeps `size - index` below from
        // wrapping.
        if (index >= size) return std::nullopt;
        const auto* begin = reinterpret_cast<const char*>(f_.data() + off + index);
        // The search stops at the table's end, so a last string without its NUL is refused rather
        // than read on into other file bytes.
        const auto* nul = static_cast<const char*>(std::memchr(begin, 0, size - index));
        if (!nul) return std::nullopt;
        return std::string(begin, nul);
    }

    static bool is_ro_data(const std::string& n) {
        return n == ".rodata" || n.starts_with(".rodata.") || n.starts_with(".data.rel.ro");
    }

    // Lays .text and the read-only data out in one buffer by address, with zeros in the gaps. With
    // .text at 0x100 (size 0x40) and .rodata at 0x180 (size 0x20), the image is 0xa0 bytes long,
    // .rodata starts at 0x80 in it, and 0x40 to 0x7f stay zero.
    VmResult<void> image() {
        std::vector<const Section*> ro;
        const Section* text = nullptr;
        for (const Section& s : secs_) {
            // The dynamic table may carry the write flag because it is only read by `relocations`
            // and never becomes part of the image.
            if ((s.flags & elf::kShfWrite) && s.type != elf::kShtDynamic)
                return bad(fmt::format("writable section {}", s.name));
            if (s.flags & elf::kShfExec) {
                if (s.name != ".text") return bad(fmt::format("executable section {} is not .text", s.name));
                if (text) return bad("more than one .text section");
                if (s.type != elf::kShtProgbits) return bad(".text has no contents");
                if (s.addr % 8 != 0) return bad(".text is not 8-aligned");
                text = &s;
                ro.push_back(&s);
            } else if (s.name == ".text") {
                return bad(".text is not executable");
            } else if (is_ro_data(s.name)) {
                if (s.type != elf::kShtProgbits)
                    return bad(fmt::format("section {} has no contents", s.name));
                ro.push_back(&s);
            }
        }
        if (!text) return bad("no .text section");
        // In address order, comparing each section with the end of the one before is enough to
        // find any overlap.
        std::sort(ro.begin(), ro.end(), [](const Section* a, const Section* b) { return a->addr < b->addr; });
        uint64_t end = 0;
        for (size_t i = 0; i < ro.size(); ++i) {
            // The size is tested first so that the subtraction cannot wrap. What passes has addr +
            // size below 2^32, so the sums that follow cannot overflow.
            if (ro[i]->size > (uint64_t{1} << 32) || ro[i]->addr >= (uint64_t{1} << 32) - ro[i]->size)
                return bad(fmt::format("section {} beyond 4 GiB", ro[i]->name));
            if (i > 0 && ro[i]->addr < end)
                return bad(fmt::format("section {} overlaps another", ro[i]->name));
            end = ro[i]->addr + ro[i]->size;
        }
        lo_ = ro.front()->addr;
        hi_ = 0;
        for (const Section* s : ro) hi_ = std::max(hi_, s->addr + s->size);
        // Bounds the allocation below by the file's size. Otherwise two tiny sections at distant
        // addresses could ask for almost 4 GiB of zeros.
        if (hi_ - lo_ > f_.size()) return bad("read-only sections spread wider than the file");
        exe_.image_.assign(hi_ - lo_, 0);
        for (const Section* s : ro)
            if (s->size) std::memcpy(exe_.image_.data() + (s->addr - lo_), f_.data() + s->offset, s->size);
        exe_.ro_vaddr_ = kProgramStart + lo_;
        // `text_offset_` counts from the start of the image, while `text_addr_` keeps the file's
        // address, the form in which the entry point, symbols and relocations are given.
        exe_.text_offset_ = text->addr - lo_;
        exe_.text_len_ = text->size;
        text_addr_ = text->addr;
        return {};
    }

    VmResult<void> entry() {
        // The lower bound comes first so that the differences cannot wrap. An empty .text always
        // fails here, as no offset is below a length of 0.
        if (entry_ < text_addr_ || entry_ - text_addr_ >= exe_.text_len_ || (entry_ - text_addr_) % 8 != 0)
            return bad("entry point outside the text");
        // The pc counts 8-byte slots from the start of the text: entry 0x118 with .text at 0x100
        // gives pc 3.
        exe_.entry_pc_ = (entry_ - text_addr_) / 8;
        auto r = register_function(kEntrypointName, exe_.entry_pc_);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

    // Returns the key that a call instruction will carry. The entrypoint is keyed by name, other
    // functions by their pc, so two symbols for one pc share a key. A key that a syscall already
    // has is refused, since the key alone must tell the call's target.
    VmResult<uint32_t> register_function(std::string_view name, uint64_t pc) {
        const uint32_t key = name == kEntrypointName ? name_key(name) : function_key(pc);
        if (exe_.syscalls_->find(key)) return bad(fmt::format("function {} collides with a syscall", name));
        auto r = exe_.functions_.register_function(key, name, pc);
        if (!r) return bad(r.error().text);
        return key;
    }

    // The file range of a vaddr inside a section with contents: offset and bytes available.
    std::optional<std::pair<uint64_t, uint64_t>> file_range(uint64_t vaddr) const {
        for (const Section& s : secs_) {
            if (s.type == elf::kShtNobits || s.type == 0) continue;
            if (vaddr >= s.addr && vaddr - s.addr < s.size)
                return std::pair{s.offset + (vaddr - s.addr), s.size - (vaddr - s.addr)};
        }
        return std::nullopt;
    }

    // Finds the tables through the dynamic section, whose entries hold addresses rather than file
    // offsets, hence the `file_range` calls. A file with no dynamic section or no REL entry needs
    // no patching and succeeds.
    VmResult<void> relocations() {
        const Section* dynamic = nullptr;
        for (const Section& s : secs_) {
            if (s.type == elf::kShtDynamic) {
                if (dynamic) return bad("more than one dynamic table");
                dynamic = &s;
            }
        }
        if (!dynamic) return {};
        std::optional<uint64_t> rel, relsz, relent, symtab, strtab, strsz;
        // Stops at the null tag or at the section's end, whichever comes first; a trailing piece
        // shorter than 16 bytes is ignored.
        for (uint64_t off = 0; off + 16 <= dynamic->size; off += 16) {
            const int64_t tag = static_cast<int64_t>(rd(f_, dynamic->offset + off, 8));
            const uint64_t val = rd(f_, dynamic->offset + off + 8, 8);
            if (tag == elf::kDtNull) break;
            switch (tag) {
                case elf::kDtRel:
                    rel = val;
                    break;
                case elf::kDtRelsz:
                    relsz = val;
                    break;
                case elf::kDtRelent:
                    relent = val;
                    break;
                case elf::kDtSymtab:
                    symtab = val;
                    break;
                case elf::kDtStrtab:
                    strtab = val;
                    break;
                case elf::kDtStrsz:
                    strsz = val;
                    break;
                // `relocate` takes addends from the image, so tables with addends of their own are
                // refused instead of being left unapplied.
                case elf::kDtRela:
                case elf::kDtRelasz:
                    return bad("RELA relocations are not supported");
                default:
                    break;
            }
        }
        if (!rel) return {};
        if (!relsz || (relent && *relent != 16) || *relsz % 16 != 0) return bad("malformed relocation table");
        auto rel_range = file_range(*rel);
        // An empty table need not lie in the file: the loop below then makes no pass and
        // `rel_range` is not dereferenced.
        if (*relsz && (!rel_range || rel_range->second < *relsz))
            return bad("relocation table outside the file");
        if (symtab) {
            auto r = file_range(*symtab);
            if (!r) return bad("symbol table outside the file");
            sym_off_ = r->first;
            // No count is read from the table, so it is taken from the bytes left in the section:
            // 100 bytes give 4 symbols of 24. Without a symbol table the count stays 0 and
            // `symbol` refuses every index, while relative relocations still work.
            sym_count_ = r->second / 24;
        }
        if (strtab) {
            auto r = file_range(*strtab);
            if (!r) return bad("string table outside the file");
            str_off_ = r->first;
            // The declared size can only shorten the table, never carry it past its section.
            str_size_ = std::min(r->second, strsz.value_or(r->second));
        }
        for (uint64_t i = 0; i < *relsz / 16; ++i) {
            const uint64_t at = rel_range->first + i * 16;
            VmResult<void> r = relocate(rd(f_, at, 8), rd(f_, at + 8, 8));
            if (!r) return r;
        }
        return {};
    }

    struct Symbol {
        std::string name;
        uint8_t type = 0;
        uint16_t shndx = 0;
        uint64_t value = 0;
    };

    // Index 0 is ELF's reserved null symbol and is refused along with indices past the table. The
    // name has to be readable even when the relocation would use only the value.
    VmResult<Symbol> symbol(uint64_t index) const {
        if (index == 0 || index >= sym_count_) return bad(fmt::format("symbol index {} out of range", index));
        const uint64_t s = sym_off_ + index * 24;
        Symbol sym;
        auto name = str_at(str_off_, str_size_, rd(f_, s, 4));
        if (!name) return bad(fmt::format("symbol {} has an invalid name", index));
        sym.name = *name;
        // The low four bits hold the symbol's type; the high four hold its binding, which is not
        // used.
        sym.type = f_[s + 4] & 0x0f;
        sym.shndx = static_cast<uint16_t>(rd(f_, s + 6, 2));
        sym.value = rd(f_, s + 8, 8);
        return sym;
    }

    // The image offset of the text slot at vaddr `v`, which must start an instruction; with
    // `pair`, the next slot must be in the text as well.
    std::optional<uint64_t> text_slot(uint64_t v, bool pair) const {
        if (v < text_addr_) return std::nullopt;
        const uint64_t rel = v - text_addr_;
        // With 24 bytes of text, offset 16 passes for a single slot but fails for a pair, because
        // only 8 bytes are left.
        if (rel % 8 != 0 || rel >= exe_.text_len_ || (pair && exe_.text_len_ - rel < 16)) return std::nullopt;
        return exe_.text_offset_ + rel;
    }

    // An lddw spans two slots with its 64-bit value split between their immediates: the low half
    // in bytes 4 to 7, the high half in bytes 12 to 15. The value 0x100000200 is stored as 0x200
    // and 1.
    void write_lddw(uint64_t image_off, uint64_t value) {
        wr32(exe_.image_.data() + image_off + 4, static_cast<uint32_t>(value));
        wr32(exe_.image_.data() + image_off + 12, static_cast<uint32_t>(value >> 32));
    }

    uint64_t lddw_value(uint64_t image_off) const {
        const core::ByteView img(exe_.image_);
        return rd(img, image_off + 4, 4) | rd(img, image_off + 12, 4) << 32;
    }

    // `offset` is an address in the file's terms. `info` packs the type in its low 32 bits and the
    // symbol index in the high 32, so 0x300000001 means symbol 3, type 1.
    VmResult<void> relocate(uint64_t offset, uint64_t info) {
        const uint32_t type = static_cast<uint32_t>(info);
        const uint64_t sym_index = info >> 32;
        switch (type) {
            case elf::kRelBpf64_64: {
                auto slot = text_slot(offset, true);
                if (!slot || exe_.image_[*slot] != op::kLddw)
                    return bad(fmt::format("64-bit relocation at {:#x} is not on an lddw", offset));
                auto sym = symbol(sym_index);
                if (!sym) return std::unexpected(std::move(sym.error()));
                if (sym->shndx == 0) return bad(fmt::format("unresolved data symbol {}", sym->name));
                // The addend is what the first slot's immediate held, zero-extended. It must be
                // read before `write_lddw` overwrites it.
                const uint64_t addend = rd(core::ByteView(exe_.image_), *slot + 4, 4);
                write_lddw(*slot, kProgramStart + sym->value + addend);
                return {};
            }
            case elf::kRelBpfRelative: {
                // No symbol is involved: the place already holds a file address and only needs
                // kProgramStart added. An offset inside the text that is not a valid slot pair
                // falls through to the data case, whose last condition refuses it.
                if (auto slot = text_slot(offset, true)) {
                    if (exe_.image_[*slot] != op::kLddw)
                        return bad(fmt::format("relative relocation at {:#x} is not on an lddw", offset));
                    write_lddw(*slot, kProgramStart + lddw_value(*slot));
                    return {};
                }
                if (offset < lo_ || !fits(offset - lo_, 8, exe_.image_.size()) ||
                    (offset >= text_addr_ && offset - text_addr_ < exe_.text_len_))
                    return bad(
                        fmt::format("relative relocation at {:#x} outside the read-only data", offset));
                uint8_t* p = exe_.image_.data() + (offset - lo_);
                // In data the address is 8 consecutive bytes, not split as in an lddw, so it is
                // read and written back whole.
                const uint64_t v = rd(core::ByteView(p, 8), 0, 8) + kProgramStart;
                for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
                return {};
            }
            case elf::kRelBpf64_32: {
                auto slot = text_slot(offset, false);
                if (!slot || exe_.image_[*slot] != op::kCallOp)
                    return bad(fmt::format("call relocation at {:#x} is not on a call", offset));
                auto sym = symbol(sym_index);
                if (!sym) return std::unexpected(std::move(sym.error()));
                uint32_t key = 0;
                // Section index 0 marks a symbol the file does not define, so it must name a
                // syscall. An unknown name fails the load here rather than the call at run time.
                if (sym->shndx == 0) {
                    key = name_key(sym->name);
                    if (!exe_.syscalls_->find(key))
                        return bad(fmt::format("unresolved symbol {}", sym->name));
                } else {
                    if (sym->type != elf::kSttFunc)
                        return bad(fmt::format("call to {}, which is not a function", sym->name));
                    auto target = text_slot(sym->value, false);
                    if (!target) return bad(fmt::format("function {} outside the text", sym->name));
                    // Turns the image offset back into a pc counted from the start of the text,
                    // the same numbering `entry` uses.
                    auto k = register_function(sym->name, (*target - exe_.text_offset_) / 8);
                    if (!k) return std::unexpected(std::move(k.error()));
                    key = *k;
                }
                // Replaces the call's immediate with the key.
                wr32(exe_.image_.data() + *slot + 4, key);
                return {};
            }
            default:
                return bad(fmt::format("unsupported relocation type {} at {:#x}", type, offset));
        }
    }

    core::ByteView f_;
    Executable exe_;
    uint64_t entry_ = 0, shoff_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
    std::vector<Section> secs_;
    // `lo_` and `hi_` bound the image in file addresses, `hi_` exclusive; image offset = address -
    // `lo_`.
    uint64_t lo_ = 0, hi_ = 0, text_addr_ = 0;
    uint64_t sym_off_ = 0, sym_count_ = 0, str_off_ = 0, str_size_ = 0;
};

// The magic is checked here because `header` starts its own checks at byte 4.
VmResult<Executable> Executable::from_elf(core::ByteView elf,
                                          std::shared_ptr<const SyscallRegistry> syscalls) {
    if (!is_elf(elf)) return vm_fail(VmError::elf("no ELF magic"));
    return ElfLoader(elf, std::move(syscalls)).load();
}

}  // namespace vorn::vm::bpf
