#pragma once
// The trusted-setup file: the Groth16 key pair of the burn circuit, which every validator loads.
//
// Layout (integers little-endian): u64 pk_len, then the proving key (pk_len bytes), then the
// stand-alone verifying key up to the end of the file; both in the uncompressed key encoding of
// crypto/groth16/keys.h. Writers put the same verifying key in both places.
//
// The file is replaced atomically (temporary file in the same directory, fsync, rename), so a
// crash never leaves a torn file. Reading validates every point (curve and subgroup).

#include <filesystem>
#include <string>
#include <utility>

#include "core/codec.h"
#include "core/error.h"
#include "crypto/groth16/keys.h"

namespace vorn::consensus::zkb {

// An upper bound on the size of a setup file that is read (far above any burn-circuit key).
inline constexpr size_t kMaxTrustedSetupFileSize = size_t{1} << 30;

// The file image: pk_len, proving key, verifying key.
core::Bytes encode_trusted_setup(const crypto::groth16::ProvingKey& pk,
                                 const crypto::groth16::VerifyingKey& vk);
// The proving key's own encoding (the pk_len bytes after the prefix).
core::Bytes encode_proving_key(const crypto::groth16::ProvingKey& pk);

// Writes the file, creating missing parent directories. Errors carry the operating system's text.
Status save_trusted_setup(const std::filesystem::path& path, const crypto::groth16::ProvingKey& pk,
                          const crypto::groth16::VerifyingKey& vk);

// Reads and validates the file. Errors: "Trusted setup file too short: {path}", "Trusted setup
// file truncated (pk_len={})", the pairing facility's decoding errors and the file system's.
Result<std::pair<crypto::groth16::ProvingKey, crypto::groth16::VerifyingKey>> read_trusted_setup(
    const std::filesystem::path& path);
// The same over a file image already in memory; `path` only names the file in the error text.
Result<std::pair<crypto::groth16::ProvingKey, crypto::groth16::VerifyingKey>> decode_trusted_setup(
    core::ByteView image, const std::string& path);

}  // namespace vorn::consensus::zkb
