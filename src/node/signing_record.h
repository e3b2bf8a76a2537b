#pragma once
// The signing record: the highest DAG round for which this validator signed a vertex, the highest
// slot for which it signed a block and the highest slot it voted for, kept in the data directory.
// A validator that signed a second vertex, block or vote for a round or slot it had signed before
// (a restart with its memory gone) would be taken for an equivocating one by its peers.
//
// Promises:
// - `advance` comes before every signature: it refuses a round or slot at or below the figure of
//   its kind, and otherwise writes the new figure and makes it durable (temporary file, fsync,
//   rename, directory fsync) before it lets the caller sign. A crash at any moment after a
//   signature has left the node therefore finds that signature's figure in the file.
// - The figures only grow, in memory and on disk. A figure whose write failed stays taken in memory
//   (it is never signed later), and the next successful write carries it.
// - A record read at start holds each kind to its own figure. The node's clock starts after the
//   record's block and vote slots (clock_start.h), so the blocks and votes of a restarted node lie
//   above them at once; its vertices wait until the DAG's rounds pass the vertex figure.
//
// Locking: advances come from different tasks (the slot scheduler, block broadcasts, accepted peer
// blocks). One asynchronous lock, held across the file write, serializes them; every write holds
// all three figures, so none undoes another. The lock is a leaf: callers hold no other lock of the
// node while they advance.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/codec.h"
#include "core/error.h"
#include "node/rwlock.h"

namespace vorn::node {

enum class SignatureKind { Vertex, Block, Vote };
// "Vertex round", "Block slot", "Vote slot".
const char* kind_name(SignatureKind kind);

struct SigningMarks {
    uint64_t vertex_round = 0;
    uint64_t block_slot = 0;
    uint64_t vote_slot = 0;

    uint64_t& of(SignatureKind kind);
    uint64_t of(SignatureKind kind) const { return const_cast<SigningMarks&>(*this).of(kind); }
    uint64_t highest() const;
    bool operator==(const SigningMarks&) const = default;
};

// The record's file name inside the data directory.
inline constexpr std::string_view kSigningRecordFile = "signing_record.bin";
// File form, 64 bytes: the magic "VORNSIG1", the vertex round, the block slot and the vote slot
// (u64 little-endian each), then SHA-256 over the 32 bytes before it.
inline constexpr size_t kSigningRecordSize = 64;

core::Bytes encode_signing_record(const SigningMarks& marks);
// The figures of a record file's bytes; anything else than an intact record fails with the reason
// ("{n} bytes, expected 64", "unknown format", "checksum mismatch").
Result<SigningMarks> decode_signing_record(core::ByteView bytes);

// Replaces a file durably (core::write_file_atomic); replaceable to inject write failures.
using RecordWriter = std::function<Status(const std::filesystem::path&, core::ByteView)>;

class SigningRecord {
  public:
    // Reads the record of `data_dir`. A missing file is a fresh validator (all figures 0). Fails,
    // never resetting the record, with "Cannot read signing record {path}: {reason}" or "Signing
    // record {path} is damaged: {reason}".
    static Result<std::shared_ptr<SigningRecord>> open(const std::filesystem::path& data_dir,
                                                       RecordWriter writer = {});
    // A record kept in memory only, starting from `start` (nodes without a data directory: tests).
    static std::shared_ptr<SigningRecord> in_memory(SigningMarks start = {});

    const std::filesystem::path& path() const { return path_; }
    // The figures as read at start; all 0 for a fresh validator.
    const SigningMarks& at_start() const { return at_start_; }

    // Whether the caller may sign `kind` for round or slot `n`: true once `n` is durably recorded;
    // false when `n` is at or below the figure of its kind, or the write failed (logged at ERROR).
    // The first true of a kind whose figure was not 0 at start logs the INFO line of the node's
    // return to signing it.
    boost::asio::awaitable<bool> advance(SignatureKind kind, uint64_t n);

    // The figures as they stand (taken under the lock).
    boost::asio::awaitable<SigningMarks> marks();

  private:
    struct State {
        SigningMarks marks;
        SigningMarks resumed;  // 1 for each kind signed again since the start
    };
    SigningRecord(std::filesystem::path path, SigningMarks start, RecordWriter writer);

    std::filesystem::path path_;  // empty: memory only
    SigningMarks at_start_;
    RecordWriter writer_;
    RwLocked<State> state_;
};

}  // namespace vorn::node
