#pragma once
// The node's Ed25519 identity, kept in the key file as its 32-byte secret seed.

#include <filesystem>

#include "core/error.h"
#include "core/hash.h"

namespace vorn::node {

// Reads the first 32 bytes of `keyfile` as the seed, or creates the file with a fresh random seed:
// parent directories are made, the file is created exclusively with mode 0600 and fsynced, and an
// existing file is never truncated. Errors carry the system's text ("failed to fill whole buffer"
// for a file shorter than 32 bytes).
Result<core::Ed25519Keypair> load_or_create_identity(const std::filesystem::path& keyfile);

}  // namespace vorn::node
