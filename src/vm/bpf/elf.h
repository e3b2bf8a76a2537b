#pragma once
// ELF programs of the profile (the loader itself is `Executable::from_elf`):
//
// - ELFCLASS64, little-endian, version 1, type 3 (shared object), machine 247 or 263, flags 0.
// - `.text` (exactly one executable section, at an 8-aligned address) and the read-only data
//   sections (`.rodata`, `.rodata.*`, `.data.rel.ro*`) form the read-only image: each section lies
//   at its sh_addr,
//   the image spans the lowest to the highest of them and is mapped at 0x1_0000_0000 + lowest.
//   The span must not exceed the file's size nor reach 4 GiB; sections must not overlap.
// - Writable sections (SHF_WRITE, other than the dynamic table) are refused.
// - The entry point e_entry lies in the text, 8-aligned; it is registered as "entrypoint".
// - Relocations come from the dynamic table (DT_REL, DT_RELSZ, DT_RELENT 16, DT_SYMTAB, DT_STRTAB,
//   DT_STRSZ; DT_RELA is refused); their addresses are vaddrs inside the read-only image:
//     R_BPF_64_64 (1)        an `lddw` in the text := 0x1_0000_0000 + symbol value + its low imm
//                            (the symbol must be defined);
//     R_BPF_64_RELATIVE (8)  an `lddw` in the text, or 8 bytes of read-only data, := 0x1_0000_0000 +
//                            the value it holds;
//     R_BPF_64_32 (10)       a CALL in the text: an undefined symbol must name a registered syscall
//                            and the imm becomes its key; a defined function symbol in the text is
//                            registered in the function registry and the imm becomes its key.
//   Any other relocation is refused.
// Every failure is a `VmErrorKind::ElfError`; offsets and counts from the file are checked
// against its size before use.

#include <cstdint>

namespace vorn::vm::bpf::elf {

inline constexpr uint16_t kTypeShared = 3;
inline constexpr uint16_t kMachineBpf = 247;
inline constexpr uint16_t kMachineBpfAlt = 263;

inline constexpr uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtRela = 4, kShtDynamic = 6,
                          kShtNobits = 8, kShtRel = 9, kShtDynsym = 11;
inline constexpr uint64_t kShfWrite = 0x1, kShfAlloc = 0x2, kShfExec = 0x4;

inline constexpr int64_t kDtNull = 0, kDtStrtab = 5, kDtSymtab = 6, kDtRela = 7, kDtRelasz = 8, kDtStrsz = 10,
                         kDtSyment = 11, kDtRel = 17, kDtRelsz = 18, kDtRelent = 19;

inline constexpr uint32_t kRelBpf64_64 = 1, kRelBpfRelative = 8, kRelBpf64_32 = 10;

inline constexpr uint8_t kSttFunc = 2;

}  // namespace vorn::vm::bpf::elf
