#pragma once
// The Phase-2 ceremony over the trusted-setup file and its transcript.
//
// A contribution multiplies delta (in G1 and in G2) by a fresh random scalar ρ and every h and
// l point by ρ⁻¹, saves the file and appends a `ContributionRecord` to the transcript beside it.
// The keys stay sound as long as one contributor destroyed ρ. The transcript is a JSON array of
// records in contribution order, each {"contributor", "pk_sha256_after", "timestamp_unix"},
// written pretty-printed and replaced atomically.
//
// Two contributions to the same files must not run at the same time; nothing here guards it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "crypto/groth16/keys.h"

namespace vorn::consensus::zkb {

struct ContributionRecord {
    std::string contributor;
    std::string pk_sha256_after;  // 64 lower-case hexadecimal digits
    uint64_t timestamp_unix = 0;  // 0 when the clock reads before the epoch
    bool operator==(const ContributionRecord&) const = default;
};

// The setup path with the extension of its file name replaced by "bin.transcript.json"
// (data/zk_trusted_setup.bin → data/zk_trusted_setup.bin.transcript.json, keys.dat →
// keys.bin.transcript.json, setup → setup.bin.transcript.json).
std::filesystem::path transcript_path(const std::filesystem::path& setup_path);

// SHA-256 of the proving key's encoding in the setup file, as 64 lower-case hexadecimal digits.
std::string pk_sha256_hex(const crypto::groth16::ProvingKey& pk);

// Parses a transcript: an array of records, each an object (unknown keys ignored) or an array of
// the three values in field order. Errors are the JSON reader's (core/json_reader.h), with the line
// and column: "missing field `contributor` at line 5 column 3", "duplicate field `timestamp_unix`
// ...", "invalid length 2, expected struct ContributionRecord with 3 elements ...", "expected value
// at line 1 column 1".
Result<std::vector<ContributionRecord>> read_transcript(std::string_view text);
// The pretty-printed form: two-space indentation, no line feed after the closing bracket.
std::string write_transcript(const std::vector<ContributionRecord>& records);

// Refuses a key pair whose stand-alone verifying key differs from the proving key's own copy, or
// whose delta in G1 does not match delta in G2 (e(δ₁, β₂) = e(β₁, δ₂)).
Status check_setup_consistency(const crypto::groth16::ProvingKey& pk,
                               const crypto::groth16::VerifyingKey& vk);

// One contribution (creating the setup file first when it is missing). Returns the new record.
// An existing transcript is read first: one that is not text or does not parse ("Invalid
// transcript at {path}: {reason}") or cannot be read refuses the contribution, and no file changes.
Result<ContributionRecord> mpc_contribute(const std::filesystem::path& setup_path,
                                          std::string_view contributor);

// Checks that the setup file is the one the last recorded contribution produced; returns the
// number of records. Errors: "No transcript found at {}", "Invalid transcript at {}: {}",
// "Transcript is empty — ...", "Transcript mismatch: ...", the consistency errors above, read and
// decode errors.
Result<uint64_t> verify_transcript(const std::filesystem::path& setup_path);

// The start-refusal error that takes the place of a failed `verify_transcript`.
Error ceremony_check_error(const Error& error, uint64_t required);

// The ceremony gate of the node's start. `required` 0 switches it off (with a WARN line);
// otherwise the transcript must verify and hold at least `required` records. Errors are the
// ceremony-check error or "FATAL: ZK trusted-setup has only {} contribution(s) but {} are
// required. ...". Its log lines go to the `vorn_node` target.
Status ceremony_gate(const std::filesystem::path& setup_path, uint64_t required);

}  // namespace vorn::consensus::zkb
