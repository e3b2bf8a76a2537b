#pragma once
// The vertex store: every vertex the node's DAG holds, its own and its peers', kept on disk in the data
// directory, so that a node (or a whole network) that stops finds its DAG again at the next start and
// its commit rule goes on where its ledger left off.
//
// Layout: a directory of segment files "dag_{N}.seg", N counting up from 1 (the newest is the active
// one, appended to; the others are sealed). A segment is the magic "VORNDAG1" followed by frames, back
// to back (integers little-endian):
//     magic u32 (kVertexFrameMagic), payload length u32, checksum u64 (the first 8 bytes of the
//     payload's SHA-256 as a little-endian u64), payload: the vertex's binary encoding.
// A segment is sealed and a new one started once it holds kVertexSegmentBytes or more.
//
// Promises:
// - `append` writes one frame to the active segment (a single write; not yet durable). `sync` makes
//   every frame appended before it durable (the active segment and every segment sealed since the
//   last sync). Appends come from one task at a time (the caller holds the DAG's write lock); `sync`
//   and `prune_below` may run beside them: a short mutex guards the segment list, never held across
//   an fdatasync.
// - Bounded like the DAG: `prune_below(r)` deletes every sealed segment whose vertices all lie below
//   round r, the DAG's lowest kept round. On disk there are then at most the kept rounds' vertices,
//   plus the vertices of pruned rounds that share a segment with a kept one (at most one segment's
//   worth per segment still holding a kept round), plus the active segment.
// - Opening reads every segment in order and hands back its vertices in the order they were
//   appended. What a crash can leave is cut, with a WARN naming the file and offset: a last segment
//   whose frame at the end is cut short, fails its checksum or is followed by zero bytes only up to the
//   end of the file (a write the stop interrupted, or blocks the file system allocated but never
//   wrote); a last segment whose header is incomplete (removed). Anything else is damage and fails
//   the open, naming the file, the offset and the way on: a sealed segment with a bad frame or header,
//   a bad frame followed by bytes that are not all zero. Damage is never skipped in silence: a frame
//   that does not read may be followed by frames that do, and the vertices in between would be lost.
// - Nothing is written to a store whose open failed; a store that opens finds a valid segment to
//   append to (the torn tail cut first).
//
// How (details the promises rest on):
// - A segment is fdatasynced when it is sealed, before its successor is created (and the directory is
//   fsynced after each creation and deletion): after a power cut only the last segment can be torn,
//   so a sealed segment that does not read is damage and never a crash's leftover. When the caller
//   syncs every slot, most of a sealed segment's frames are durable by then, so the seal costs one
//   short flush every kVertexSegmentBytes.
// - A frame is torn when it lies in the last segment and nothing but zero bytes follows where it ends
//   (a frame that announces more bytes than the file holds ends at the end of the file; one whose
//   length is over kVertexFrameMaxPayload ends where it starts). A frame whose announced length runs past a
//   whole vertex whose checksum matches is a damaged length, not a torn write. A frame whose checksum matches
//   but whose payload is not exactly one vertex is damage wherever it lies. A last segment shorter than its
//   header or holding only zero bytes counts as a header that is incomplete.
// - A failed write or flush fails with "Cannot write DAG store {file}: {os error text}" or "Cannot
//   sync DAG store {file}: {os error text}". A failed fdatasync leaves the store failed: every later
//   `append` and `sync` answers that first error, since the pages it did not write may be gone and a
//   later flush that succeeds would not bring them back. A failed write is not: the frame is cut off
//   (or, when the cut fails too, cut before the next append) and the next append may succeed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace vorn::consensus {

// The store's directory inside the data directory.
inline constexpr std::string_view kVertexStoreDir = "vorn-dag";
inline constexpr std::string_view kVertexSegmentMagic = "VORNDAG1";
inline constexpr uint32_t kVertexFrameMagic = 0x31465856;  // "VXF1"
inline constexpr size_t kVertexFrameHeaderSize = 16;
// A segment is sealed once it holds this many bytes.
inline constexpr uint64_t kVertexSegmentBytes = uint64_t{8} << 20;
// The largest payload a frame may announce; a larger length is damage (a vertex never encodes to
// more: a peer frame is smaller).
inline constexpr uint32_t kVertexFrameMaxPayload = uint32_t{64} << 20;

struct VertexStoreFigures {
    size_t segments = 0;
    uint64_t bytes = 0;  // all segment files together
};

class VertexStore {
  public:
    // Opens the store in `dir` (created when missing) and appends to `loaded` every vertex it holds,
    // in the order they were appended. Fails with "DAG store {path} is damaged at offset {n}: {reason};
    // move {dir} out of the data directory to take the rounds from the peers again" on damage, or the
    // file error ("Cannot open DAG store {path}: {os error text}") when the directory or a file cannot
    // be read or created.
    static Result<std::unique_ptr<VertexStore>> open(const std::filesystem::path& dir,
                                                     std::vector<core::DagVertex>& loaded);
    ~VertexStore();
    VertexStore(const VertexStore&) = delete;
    VertexStore& operator=(const VertexStore&) = delete;

    // Appends one vertex to the active segment (sealing it first and starting the next one when it is
    // full). On failure nothing of the frame counts: the segment is cut back to its end before it.
    Status append(const core::DagVertex& vertex);
    // Makes every vertex appended so far durable.
    Status sync();
    // Deletes every sealed segment whose vertices all lie below `round`.
    void prune_below(uint64_t round);

    VertexStoreFigures figures() const;
    const std::filesystem::path& dir() const;

  private:
    struct Impl;
    explicit VertexStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A fault-injection seam for tests of a full disk, as the ledger store has one: each step that
// writes asks the installed source first; an error number fails the step as its system call would
// have failed with it. A failed frame write first writes half the frame, as a disk that fills up
// does. Nothing in the node installs a source: without one the check is a single atomic load.
enum class VertexStoreStep {
    CreateSegment,  // the write of a new segment's header
    WriteFrame,     // the write of a frame
    SyncSegment,    // the fdatasync of a segment (on `sync` and when sealing)
};
using VertexStoreFaultSource = int (*)(VertexStoreStep step);
// Installs `source` for the whole process; nullptr removes it.
void set_vertex_store_fault_source(VertexStoreFaultSource source);

}  // namespace vorn::consensus
