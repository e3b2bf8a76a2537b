#pragma once
// Derived account addresses, the one derivation that built-in programs and the eBPF runtime share:
// SHA-256 over the seeds in order, the program id and the 21 bytes "ProgramDerivedAddress", with no
// lengths or separators between them. The address syscalls accept an address only when it is not a
// point of the Ed25519 curve (no key can sign for it); the cross-program invocation uses the hash
// without that test.

#include <span>

#include "core/records.h"

namespace vorn::vm {

core::Pubkey hash_program_address(std::span<const core::ByteView> seeds, const core::Pubkey& program_id);

// Whether the 32 bytes decode as a compressed Edwards-y point of Ed25519: the sign bit is ignored,
// y is taken modulo p = 2^255 - 19 and the point exists when (y^2 - 1) / (d y^2 + 1) is a square.
// This is plain decompression: small-order and non-canonical encodings count as points.
bool is_curve_point(const core::Pubkey& bytes);

}  // namespace vorn::vm
