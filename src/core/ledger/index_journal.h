#pragma once
// The index journal "vorndb.jnl": the changes that the commits since the last full index file
// (index_file.h) made to the three maps, so that a commit writes what its slot changed instead of
// the whole index. Opening reads the full index, then replays the journal after it.
//
// Layout (integers little-endian):
//   header, 24 bytes: the magic "VORNJNL1", then the identity (IndexId) of the full index that the
//                     journal continues: the length of its maps part and their hash
//   frames, one per commit, back to back:
//     payload length u64, payload hash u64 (index_content_hash), payload:
//       slot u64
//       written accounts   count, key (32) + Account   the resident versions of the commit's writes
//       cold-index entries count, key (32) + segment id u32 + offset u64 + length u64
//       stamped keys       count, key (32)             last-modified slot set to the frame's slot
//       evicted keys       count, key (32)             removed from the resident map
// Replaying a frame applies its parts in that order.
//
// Invariants:
// - A journal whose header names another index than the one read is not replayed: after a full
//   index is renamed into place, the journal that continued the previous one is stale until it is
//   started anew, and a crash in between leaves a complete index and a journal that is ignored.
// - A frame is appended only after the records it names are on disk, and is itself made durable
//   (fdatasync) before the commit reports success.
// - A frame that does not fit in the file, whose hash does not match or that does not decode ends
//   the journal (a torn tail, like a torn segment record): it and everything after it are cut by
//   the next append.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ledger/append_vec.h"
#include "core/ledger/index_file.h"
#include "core/ledger/types.h"

namespace vorn::core::ledger {

inline constexpr const char* kJournalFileName = "vorndb.jnl";
inline constexpr size_t kJournalHeaderSize = 24;
// The journal grows to at least this size before the full index is written again.
inline constexpr uint64_t kJournalMinLimit = 64ull << 20;

// What one commit changed in the index (the pointers into the committing store's maps stay valid
// while the frame is encoded).
struct IndexChanges {
    uint64_t slot = 0;
    std::vector<AppendEntry> written;
    std::vector<std::pair<Pubkey, ColdLocation>> cold;
    std::vector<Pubkey> stamped;
    std::vector<Pubkey> evicted;
};

// One frame as read back.
struct JournalFrame {
    uint64_t slot = 0;
    std::vector<std::pair<Pubkey, Account>> written;
    std::vector<std::pair<Pubkey, ColdLocation>> cold;
    std::vector<Pubkey> stamped;
    std::vector<Pubkey> evicted;
};

// A frame with its length and hash, ready to append.
Bytes encode_journal_frame(const IndexChanges& changes);

// Reads a journal file: when its header names `base`, calls `apply` for every valid frame in
// order and returns the end of the last one (the header's end when there is none); none when the
// file is too short for a header or the header names another index.
std::optional<uint64_t> read_journal(ByteView file, const IndexId& base,
                                     const std::function<void(JournalFrame&&)>& apply);

// The journal's writer, shared by a store and its forks (like the commit queue). Used only by a
// commit, which holds the store exclusively; the internal mutex keeps a stray concurrent use safe.
class IndexJournal {
  public:
    IndexJournal() = default;
    IndexJournal(const IndexJournal&) = delete;
    IndexJournal& operator=(const IndexJournal&) = delete;
    ~IndexJournal();

    // Opening found the full index `base` (`index_bytes` long) and, when `journal_end` is set, a
    // journal continuing it whose valid part ends there.
    void adopt(const IndexId& base, uint64_t index_bytes, std::optional<uint64_t> journal_end);
    // A full index `base` of `index_bytes` bytes is now in place: starts the journal anew
    // (cut to its header, made durable).
    Status restart(const std::filesystem::path& dir, const IndexId& base, uint64_t index_bytes);
    // Appends a frame and makes it durable; the journal must continue the index on disk.
    Status append(const std::filesystem::path& dir, ByteView frame);
    // After a failed write: nothing more is appended until the next full index.
    void invalidate();

    // True when frames may be appended: the index on disk is known (the journal is started on the
    // next append when it is not yet).
    bool usable() const;
    // Bytes the journal will hold after appending `frame_bytes` more.
    uint64_t size_after(uint64_t frame_bytes) const;
    // Size of the last full index written or read.
    uint64_t index_bytes() const;
    // Counts the writes of the index (full or journal), so that a store can tell whether the disk
    // still holds the state it derived its changes from.
    uint64_t generation() const;
    void advance_generation();

  private:
    Status start_locked(const std::filesystem::path& dir);
    void close_locked();

    mutable std::mutex mutex_;
    std::optional<IndexId> base_;
    bool started_ = false;  // the file holds a header for base_ and valid frames up to end_
    uint64_t end_ = 0;
    uint64_t index_bytes_ = 0;
    uint64_t generation_ = 0;
    int fd_ = -1;
    bool cut_pending_ = false;  // bytes after end_ may remain from a torn append
};

}  // namespace vorn::core::ledger
