#pragma once
// Segment files ("vorndb_{id}.vec"): append-only files of account records (account_record.h),
// each open one with a shared read-write memory mapping of the whole file.
//
// Layout: records back to back from offset 0, each at the previous one's offset plus its stride;
// zero bytes after the last record. An active segment is longer than its used part; a sealed one
// is cut to exactly its used length and never written again.
//
// Invariants kept by the writer:
// - Space is reserved with posix_fallocate before it is mapped, so a full disk is an error value,
//   never a fault on a later write through the mapping.
// - `write_offset` is the end of the last valid record; bytes before it are never rewritten.
// - In "safe" mode every append ends with a synchronous flush, so a record that an append
//   reported is on disk.
// - A batch of records is encoded into one buffer and written with one positional write at the
//   write position: the page cache is shared with the mapping, so readers of the mapping see it,
//   and the flush needs no write-protection pass over mapped pages (which costs a TLB shootdown
//   per page on every flush when records are stored through the mapping itself).

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ledger/account_record.h"
#include "core/ledger/types.h"

namespace vorn::core::ledger {

// Syncs that a committer waits for itself, all at once, instead of one after the other under the
// writer lock: each runs on a thread of its own from start() until wait(). Each holds a duplicate
// of the descriptor it syncs, so the segment it came from may be closed meanwhile. Not shared
// between threads.
class DeferredSyncs {
  public:
    enum class Kind { Data, Whole };  // fdatasync; fsync (a sealed segment's cut length, a directory)
    DeferredSyncs() = default;
    DeferredSyncs(const DeferredSyncs&) = delete;
    DeferredSyncs& operator=(const DeferredSyncs&) = delete;
    ~DeferredSyncs();

    // Adds a sync of the file behind `fd` (duplicated here); fails when it cannot be duplicated.
    Status add(int fd, Kind kind);
    // Adds a sync of the directory's entries.
    Status add_directory(const std::filesystem::path& dir);
    // Starts the syncs added so far; nothing may be added afterwards.
    void start();
    // Waits for every sync (starting those not started) and returns the first error.
    Status wait();
    bool empty() const { return items_.empty(); }

  private:
    struct Item {
        int fd = -1;
        Kind kind = Kind::Data;
        Status status;
    };
    static void run(Item& item);
    std::vector<Item> items_;
    std::vector<std::thread> threads_;
    bool started_ = false;
};

// One valid record found by a scan.
struct ScannedRecord {
    Account account;
    AccountHeader header;
    uint64_t offset = 0;
    uint64_t stride = 0;
};

// One record to append, owned by the caller: the key and the account version, or (with `account`
// null) a valid record read from a segment (its header and data, as scanned, followed in memory by
// the rest of its stride), which is copied as it is: the same header with its checksum, the same
// data, zero padding.
struct AppendEntry {
    const Pubkey* key;
    const Account* account;
    ByteView record{};
};

// The stride of the entry's record.
inline uint64_t entry_stride(const AppendEntry& e) {
    return record_stride(e.account ? e.account->data.size() : e.record.size() - RECORD_HEADER_SIZE);
}

// An open segment: the file and a shared mapping of all of it. Move-only; releases both when
// dropped (nothing is flushed at drop beyond what each append flushed).
class AppendVec {
  public:
    AppendVec(AppendVec&& o) noexcept;
    AppendVec& operator=(AppendVec&& o) noexcept;
    AppendVec(const AppendVec&) = delete;
    AppendVec& operator=(const AppendVec&) = delete;
    ~AppendVec();

    const std::filesystem::path& path() const { return path_; }
    uint64_t len() const { return len_; }
    uint64_t write_offset() const { return write_offset_; }
    ByteView bytes() const { return ByteView(map_, static_cast<size_t>(len_)); }

    // Grows the file to at least `end` (twice the length, or end + 1 MiB if larger), reserving
    // the space on disk and mapping the file again (records are written with pwrite, never
    // through the mapping, so the old one holds nothing to flush; the append's flush makes the
    // new length durable with its records).
    Status grow_to(uint64_t end);
    // Writes the records back to back at the write position (which must have room for them) and
    // advances it; appends each record's offset to `offsets`.
    Status put_records(std::span<const AppendEntry> entries, std::vector<uint64_t>& offsets);
    // Synchronous flush of the file's data (and of the length it needs) to disk, or, with `later`,
    // that flush added to the committer's syncs.
    Status flush(DeferredSyncs* later = nullptr);
    // Cuts the file to the write position and syncs it (records and length), now or with `later`.
    Status seal(DeferredSyncs* later = nullptr);
    // Reserves disk space for the whole current length (a file opened for appending may be sparse).
    Status reserve_all();

  private:
    friend Result<AppendVec> append_vec_open(const std::filesystem::path&, uint64_t);
    AppendVec() = default;
    void release();
    Status map_file();

    std::filesystem::path path_;
    uint8_t* map_ = nullptr;
    uint64_t len_ = 0;
    uint64_t write_offset_ = 0;
    int fd_ = -1;
};

// Opens (creating it and its parent directories if needed, mode 0666 before the umask) and maps
// a segment file; an empty file first gets `initial_size` bytes. The write position is the end
// of the last valid record. Errors: the I/O error of any step, or
// "memory map length overflows isize".
Result<AppendVec> append_vec_open(const std::filesystem::path& path, uint64_t initial_size);

// Every valid record of a mapped segment in file order. Never fails: it stops at fewer than 105
// remaining bytes, a header of 105 zero bytes, an undecodable header, data or stride past the end,
// or a checksum mismatch (logged at WARN with the record's offset).
std::vector<ScannedRecord> append_vec_scan(ByteView bytes);

// Walks the valid records without copying them, from `start` (0, or the end of a valid record):
// calls on_record(header, offset, stride, data) for each and returns the end of the last valid one
// (`start` when there is none). Same stopping rules as append_vec_scan.
template <class F>
uint64_t scan_records(ByteView bytes, F&& on_record, uint64_t start = 0);

// Whether a valid record (by the checks of scan_records) begins at `offset`.
bool valid_record_at(ByteView bytes, uint64_t offset);
// Whether the bytes from `offset` to the end are all zero: the free space after a segment's records.
bool zero_from(ByteView bytes, uint64_t offset);
// Whether a valid record begins anywhere at or after `from`, at an offset that is a multiple of 8
// (as every record's is): records after a damaged one. A search that would check more than a bound
// of bytes (data crafted to look like records) answers yes.
bool record_follows(ByteView bytes, uint64_t from);

// One record handed over by scan_records_parallel: its index in the segment, header, offset and data.
struct ScannedHeader {
    size_t index = 0;
    AccountHeader header;
    uint64_t offset = 0;
    ByteView data;
};
// At most this many records go to one call of scan_records_parallel's callback.
inline constexpr size_t kScanGroup = 16;

// scan_records for a whole sealed segment on up to `threads` threads: the records are found by
// their headers first, then their checksums are checked and on_group(span of ScannedHeader) is
// called on the threads at once, each taking its share of the records and handing them over a
// few consecutive ones at a time (so that the caller can start the memory reads of a group's
// lookups together). Returns the number of valid records (the same ones scan_records visits):
// only the records with indexes below it count, since records after a damaged one may have been
// handed over too.
template <class F>
size_t scan_records_parallel(ByteView bytes, unsigned threads, F&& on_group);

// The appender's view of the ledger directory: the active segment and its id. Shared by a store
// and its forks and used only while holding the commit queue's writer lock (commit.h).
struct SegmentWriter {
    std::optional<std::filesystem::path> dir;  // absent for a memory-only store
    std::string mode = "safe";
    std::optional<AppendVec> active;
    uint32_t active_segment_id = 0;
    uint64_t segment_roll_size = SEGMENT_ROLL_SIZE;
    // The active segment holds records that no flush has made durable yet (append_vec_put).
    bool unflushed = false;
    // A segment dropped after a failed put could not be flushed: records of earlier puts may not
    // be on disk. Reported by the next append_vec_flush.
    std::optional<Error> lost;
    // Set by the commit queue while one committer's records alone are written: the flushes and
    // seals of that append (and the directory entry of a new segment) are added here, for the
    // committer to wait for together with its journal frame, instead of being run at once.
    DeferredSyncs* defer = nullptr;
};

struct AppendOutcome {
    std::vector<ColdLocation> locations;                             // one per entry, in order
    std::vector<std::pair<uint32_t, std::filesystem::path>> sealed;  // segments sealed by this append
};

// Appends one record per entry to the active segment (opening "vorndb_{id}.vec" with 1 MiB if
// none is open), growing the file as needed, flushes it in "safe" mode and seals it once the write
// position passes the roll size; the records after the one that passed it go on in the next
// segment (one flush per segment written). With no directory it does nothing. On error the writer has no
// active segment afterwards (the next append opens the file again and scans it) and no location
// is reported.
Result<AppendOutcome> append_vec_append(SegmentWriter& w, std::span<const AppendEntry> entries);

// append_vec_append without the flush of the segment that stays active (the segments it seals are
// flushed by sealing them), so that several puts share one flush: append_vec_flush makes them
// durable. On error the active segment is flushed (so that the records of earlier puts stay
// durable) and dropped; should that flush fail, the next append_vec_flush reports its error.
Result<AppendOutcome> append_vec_put(SegmentWriter& w, std::span<const AppendEntry> entries);
// Flushes the active segment in "safe" mode when puts left it unflushed (or adds the flush to
// `w.defer`); on error the writer has no active segment afterwards.
Status append_vec_flush(SegmentWriter& w);

// --- implementation of the template ---
namespace detail {
bool all_zero(const uint8_t* p, size_t n);
void warn_corruption(uint64_t offset);
// Where the records begin, found by their headers alone (the stopping rules of scan_records but
// for the checksums).
std::vector<uint64_t> record_offsets(ByteView bytes);
// Whether the record at `offset` (one of record_offsets) matches its checksum; its header in `h`.
bool record_intact(ByteView bytes, uint64_t offset, AccountHeader& h);
}  // namespace detail

template <class F>
uint64_t scan_records(ByteView bytes, F&& on_record, uint64_t start) {
    uint64_t o = start;
    const uint64_t size = bytes.size();
    while (size - o >= RECORD_HEADER_SIZE) {
        const uint8_t* p = bytes.data() + o;
        if (detail::all_zero(p, RECORD_HEADER_SIZE)) break;
        auto h = decode_account_header(ByteView(p, RECORD_HEADER_SIZE));
        if (!h) break;
        uint64_t room = size - o - RECORD_HEADER_SIZE;
        if (h->data_len > room) break;
        uint64_t stride = record_stride(h->data_len);
        if (stride > size - o) break;
        ByteView data(p + RECORD_HEADER_SIZE, static_cast<size_t>(h->data_len));
        if (record_checksum(ByteView(p, kChecksumOffset), data) != h->checksum) {
            detail::warn_corruption(o);
            break;
        }
        on_record(*h, o, stride, data);
        o += stride;
    }
    return o;
}

template <class F>
size_t scan_records_parallel(ByteView bytes, unsigned threads, F&& on_group) {
    const std::vector<uint64_t> offsets = detail::record_offsets(bytes);
    const size_t n = offsets.size();
    std::atomic<size_t> first_bad{n};
    constexpr size_t kShare = 4096;
    std::atomic<size_t> next{0};
    auto work = [&] {
        std::array<ScannedHeader, kScanGroup> group;
        for (size_t begin; (begin = next.fetch_add(kShare)) < n;) {
            size_t m = 0;
            for (size_t i = begin; i < std::min(n, begin + kShare); ++i) {
                ScannedHeader& r = group[m];
                if (!detail::record_intact(bytes, offsets[i], r.header)) {
                    size_t seen = first_bad.load();
                    while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                    }
                    break;
                }
                r.index = i;
                r.offset = offsets[i];
                r.data =
                    bytes.subspan(offsets[i] + RECORD_HEADER_SIZE, static_cast<size_t>(r.header.data_len));
                if (++m == kScanGroup) {
                    on_group(std::span<const ScannedHeader>(group.data(), m));
                    m = 0;
                }
            }
            if (m != 0) on_group(std::span<const ScannedHeader>(group.data(), m));
        }
    };
    std::vector<std::thread> helpers;
    const size_t shares = (n + kShare - 1) / kShare;
    for (unsigned t = 1; t < std::min<size_t>(threads, shares); ++t) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
    const size_t valid = first_bad.load();
    if (valid < n) detail::warn_corruption(offsets[valid]);
    return valid;
}

}  // namespace vorn::core::ledger
