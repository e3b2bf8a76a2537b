#pragma once
// The index journal "vorndb.jnl": the changes that the commits since the last full index file
// (index_file.h) made to the three maps, so that a commit writes what its slot changed instead of
// the whole index. Opening reads the full index, then replays the journal after it.
//
// Layout (integers little-endian):
//   header, 24 bytes: the magic "VORNJNL2", then the identity (IndexId) of the full index that the
//                     journal continues: the length of its maps part and their hash
//   frames, one per commit, back to back:
//     payload length u64, payload hash u64 (index_content_hash), payload:
//       slot u64
//       records end        segment id u32 + offset u64: where the appends to the segments stood once
//                          the commit's records were written (every record before it is of this
//                          commit or an earlier one; a later commit's records lie after it)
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
// - A commit writes its records and its frame, then syncs the segment and the journal at once, and
//   reports success only once both are durable; a frame is appended only after the commit of the
//   frame before it completed. So only the last frame can name records that did not reach the disk
//   (a crash between the two syncs), and opening checks that one: when a record it names is not
//   intact in its segment (missing file, cut, zero or damaged bytes, another key), the frame is
//   dropped like a torn tail and the store opens at the commit before it.
// - The journal ends at its first frame that does not fit in the file, whose hash does not match
//   or that does not decode. That frame is a torn tail when it is the last thing in the file: a
//   frame cut short (a crash while the last commit appended it; that commit never completed), which
//   the next append cuts. Anything else is damage: a frame that fits but is not what was written,
//   or one cut short whose bytes hold a whole frame or are followed by one. Valid frames may then
//   follow it, so the journal cannot tell the last commit and is not trusted (the store is rebuilt
//   from its segments).
// - The journal is the whole story only when the segments hold no record after the last frame's
//   records end (and the cold index's newest record): a journal cut at or inside an earlier frame
//   (a damaged file, a copy taken while the node ran) lacks the commits whose records follow, and
//   the opener takes them from the segments (open.cpp). A torn last frame whose records end can be
//   read tells where the records of its (incomplete) commit stop: a record after that is a later
//   commit's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// The journal lives in one of two files: a rewrite of the full index starts the journal that
// continues the new index in the other one, so that renaming the new index into place switches
// both at once. Opening takes whichever of them names the index it read.
inline constexpr const char* kJournalAltFileName = "vorndb.jnl.1";
inline constexpr size_t kJournalHeaderSize = 24;
// The journal grows to at least this size before the full index is written again.
inline constexpr uint64_t kJournalMinLimit = 64ull << 20;
// Past this many times its limit (and kJournalMinLimit), the journal is not appended to: the
// commit writes the full index.
inline constexpr uint64_t kJournalHardLimitFactor = 4;

// What one commit changed in the index (the pointers into the committing store's maps stay valid
// while the frame is encoded).
struct IndexChanges {
    uint64_t slot = 0;
    uint32_t end_segment = 0;  // the records end (above)
    uint64_t end_offset = 0;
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

// The valid frames of a journal file, the end of the last one (the header's end when there is
// none), and what follows them.
struct JournalScan {
    enum class Tail {
        None,     // the file ends with the last valid frame
        Torn,     // a frame cut short, the last thing in the file
        Damaged,  // bytes that are no torn tail: the frames after them cannot be told
    };
    std::vector<FrameView> frames;
    uint64_t end = 0;
    uint64_t last_start = 0;  // where the last frame begins (its header)
    Tail tail = Tail::None;
    std::optional<uint64_t> torn_slot;  // the slot of a torn frame, when its first bytes are there
    // The records end of a torn frame, when its bytes reach that far.
    std::optional<std::pair<uint32_t, uint64_t>> torn_end;
};

// A frame with its length and hash, ready to append.
Bytes encode_journal_frame(const IndexChanges& changes);

// The frames of a journal file whose header names `base`, up to the first one that does not fit,
// whose hash does not match or that does not decode, and what follows them (above); none when the
// file is too short for a header or the header names another index. The frames are checked on
// several threads.
std::optional<JournalScan> scan_journal(ByteView file, const IndexId& base);

// The last frame dropped because a record it names is not intact.
struct DroppedFrame {
    uint64_t slot = 0;
    uint32_t highest_segment = 0;       // the highest segment id the frame names
    std::filesystem::path segment;      // the segment of the first record found not intact
    std::pair<uint32_t, uint64_t> end;  // the frame's records end
};

// Drops the scan's last frame when one of the records its cold-index entries name is not intact in
// the segment files of `dir` (see above), and says which. No later segment may take an id up to
// the highest one that frame names, so that the frame (which stays in the file until the next
// append cuts it) can never come to name records written afterwards.
std::optional<DroppedFrame> drop_last_frame_without_records(JournalScan& scan,
                                                            const std::filesystem::path& dir);

// Walks a journal file: when its header names `base`, calls `visit` with the payload of every
// frame in order whose length fits and whose hash matches, until `visit` returns false; returns the
// end of the last frame visited with true (the header's end when there is none); none when the file
// is too short for a header or the header names another index.
std::optional<uint64_t> walk_journal(ByteView file, const IndexId& base,
                                     const std::function<bool(ByteView payload)>& visit);

// Reads a journal file as scan_journal does, calling `apply` for every valid frame in order, and
// returns the end of the last one.
std::optional<uint64_t> read_journal(ByteView file, const IndexId& base,
                                     const std::function<void(JournalFrame&&)>& apply);

// The journal's writer, shared by a store and its forks (like the commit queue). Used only by a
// commit, which holds the store exclusively; the internal mutex guards its state against the
// rewrite thread (and a stray concurrent use).
//
// Rewriting the full index without stopping the commits: once the journal is past its limit, a
// commit calls start_rewrite, whose thread merges the index on disk with the journal's frames so
// far into "vorndb.idx.tmp" (index_rewrite.h), then starts the other journal file with a header
// naming the new index and copies the frames appended since. A later commit calls
// finish_rewrite: it copies the last frames over, renames the new index into place (the one step
// that switches the store to it) and goes on in the other file. Crash points: before the rename
// the old index and its journal hold every commit; after it the new index and its journal do.
class IndexJournal {
  public:
    IndexJournal();
    IndexJournal(const IndexJournal&) = delete;
    IndexJournal& operator=(const IndexJournal&) = delete;
    ~IndexJournal();

    // Opening found the full index `base` (`index_bytes` long) and, when `journal_end` is set, a
    // journal continuing it in the file `name` whose valid part ends there.
    void adopt(const IndexId& base, uint64_t index_bytes, std::optional<uint64_t> journal_end,
               const char* name = kJournalFileName);
    // A full index `base` of `index_bytes` bytes is now in place: starts the journal anew
    // (cut to its header, made durable).
    Status restart(const std::filesystem::path& dir, const IndexId& base, uint64_t index_bytes);
    // Appends a frame and makes it durable; the journal must continue the index on disk.
    Status append(const std::filesystem::path& dir, ByteView frame);
    // Takes back the frame appended last, whose commit failed after all (its records did not become
    // durable): cuts the file before it and makes that durable. The journal is invalidated either
    // way (a rewrite may have copied the frame).
    void withdraw_last();
    // After a failed write: nothing more is appended until the next full index.
    void invalidate();
    // Before a full index is written by the caller: stops a rewrite in progress and removes the
    // journal file not in use, so that no stale journal can name the new index.
    void prepare_full_write(const std::filesystem::path& dir);

    // Starts rewriting the full index in the background from the journal's frames so far; does
    // nothing while a rewrite runs or when the journal is not usable.
    void start_rewrite(const std::filesystem::path& dir);
    // When the rewrite has finished, puts the new index in place (see above). A failed rewrite is
    // logged and dropped (the journal goes on; a later commit starts another); a failure after the
    // rename leaves the journal unusable, so that the caller writes the full index.
    void finish_rewrite(const std::filesystem::path& dir);
    bool rewriting() const;
    // Waits until a rewrite in progress has finished its background part (for tests and tools).
    void wait_rewrite() const;
    // Bytes the journal holds.
    uint64_t size() const;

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
    struct Rewrite;
    Status start_locked(const std::filesystem::path& dir);
    void close_locked();
    void run_rewrite(Rewrite& r);
    // Takes a running rewrite out (under the mutex), then cancels and joins it (without it).
    void cancel_rewrite();
    const char* other_name() const;

    mutable std::mutex mutex_;
    std::optional<IndexId> base_;
    bool started_ = false;  // the file holds a header for base_ and valid frames up to end_
    uint64_t end_ = 0;
    uint64_t last_start_ = 0;  // where the frame appended last begins
    uint64_t index_bytes_ = 0;
    uint64_t generation_ = 0;
    int fd_ = -1;
    bool cut_pending_ = false;  // bytes after end_ may remain from a torn append
    const char* name_ = kJournalFileName;
    std::unique_ptr<Rewrite> rewrite_;
};

}  // namespace vorn::core::ledger
