/*
 * Stores account records in append-only segment files and makes them durable. Both
 * append_vec_append and append_vec_put run append_inner, which opens a segment if none is active,
 * grows it, writes a chunk of records, and seals it and moves to the next id once the write
 * position passes the roll size. Records go in through the descriptor and are read back through
 * the shared mapping. Syncs run at once or are queued in a DeferredSyncs, used in the order add,
 * start, wait. SegmentWriter carries the state between calls; a failed append drops its segment,
 * and the next one reopens the file and scans it for the write position.
 */
#include "core/ledger/append_vec.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/ledger/write_fault.h"
#include "core/log.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

namespace detail {
bool all_zero(const uint8_t* p, size_t n) {
    // A record's header is rarely zero in its first words: they decide without a call.
    for (size_t at = 0; at + 8 <= std::min<size_t>(n, 32); at += 8) {
        uint64_t w;
        // Copying the word out allows any alignment of `p`.
        std::memcpy(&w, p + at, sizeof w);
        if (w != 0) return false;
    }
    static constexpr uint8_t zeros[256] = {};
    // The compare starts again at byte 0 and goes in blocks of up to 256 bytes: 600 bytes take
    // 256, 256 and 88. With n of 0 no loop runs and the answer is true.
    for (size_t done = 0; done < n;) {
        const size_t part = std::min(n - done, sizeof zeros);
        if (std::memcmp(p + done, zeros, part) != 0) return false;
        done += part;
    }
    return true;
}
void warn_corruption(uint64_t offset) {
    log::warn(log::target::core,
              "[AppendVec Warning] State data corruption detected at offset {}. Halting recovery.", offset);
}

std::vector<uint64_t> record_offsets(ByteView bytes) {
    std::vector<uint64_t> offsets;
    // The smallest stride is 112, so this bound on the number of records spares the vector from
    // growing.
    offsets.reserve(bytes.size() / record_stride(0) + 1);
    uint64_t o = 0;
    const uint64_t size = bytes.size();
    while (size - o >= RECORD_HEADER_SIZE) {
        const uint8_t* p = bytes.data() + o;
        // Zero bytes would pass the checks below as a record without data, and the walk would then
        // add an offset for each 112 bytes of free space.
        if (all_zero(p, RECORD_HEADER_SIZE)) break;
        // The checks of decode_account_header (the executable byte) and of scan_records.
        uint64_t data_len = 0;
        for (int b = 7; b >= 0; --b) data_len = (data_len << 8) | p[8 + b];
        // The loop condition leaves at least 105 bytes here, so the subtraction cannot wrap.
        if (p[48] > 1 || data_len > size - o - RECORD_HEADER_SIZE) break;
        const uint64_t stride = record_stride(data_len);
        // Data can fit where its padding does not: with 107 bytes left, a data_len of 2 passes the
        // check above, but its stride of 112 ends the walk.
        if (stride > size - o) break;
        offsets.push_back(o);
        o += stride;
    }
    return offsets;
}

bool record_intact(ByteView bytes, uint64_t offset, AccountHeader& h) {
    const uint8_t* p = bytes.data() + offset;
    // The result is dereferenced unchecked, so `offset` must come from record_offsets, which has
    // already tested the executable byte and the lengths. `h` is overwritten even when the
    // checksum then fails.
    h = *decode_account_header(ByteView(p, RECORD_HEADER_SIZE));
    const ByteView data(p + RECORD_HEADER_SIZE, static_cast<size_t>(h.data_len));
    return record_checksum(ByteView(p, kChecksumOffset), data) == h.checksum;
}
}  // namespace detail

bool valid_record_at(ByteView bytes, uint64_t offset) {
    // Comparing the offset first keeps the subtraction from wrapping for an offset past the end.
    if (offset > bytes.size() || bytes.size() - offset < RECORD_HEADER_SIZE) return false;
    const uint8_t* p = bytes.data() + offset;
    if (detail::all_zero(p, RECORD_HEADER_SIZE)) return false;
    auto h = decode_account_header(ByteView(p, RECORD_HEADER_SIZE));
    if (!h || h->data_len > bytes.size() - offset - RECORD_HEADER_SIZE ||
        record_stride(h->data_len) > bytes.size() - offset)
        return false;
    const ByteView data(p + RECORD_HEADER_SIZE, static_cast<size_t>(h->data_len));
    return record_checksum(ByteView(p, kChecksumOffset), data) == h->checksum;
}

bool zero_from(ByteView bytes, uint64_t offset) {
    return offset >= bytes.size() || detail::all_zero(bytes.data() + offset, bytes.size() - offset);
}

bool record_follows(ByteView bytes, uint64_t from) {
    // A record's checksum covers its data: a candidate whose header claims much data costs that much.
    constexpr uint64_t kBudget = 256ull << 20;
    uint64_t spent = 0;
    // Rounds up to a multiple of 8, so 113 starts at 120 while 120 stays as it is. Strides are
    // multiples of 8 and records start at offset 0, so no record begins in between.
    for (uint64_t at = (from + 7) / 8 * 8; at < bytes.size() && bytes.size() - at >= RECORD_HEADER_SIZE;
         at += 8) {
        const uint8_t* p = bytes.data() + at;
        if (p[48] > 1) continue;  // the executable byte: no header
        uint64_t data_len = 0;
        for (int b = 7; b >= 0; --b) data_len = (data_len << 8) | p[8 + b];
        if (data_len > bytes.size() - at - RECORD_HEADER_SIZE) continue;
        // A candidate is charged for its header and claimed data before its checksum is computed,
        // so the one that exceeds the budget is not summed at all.
        if (spent += RECORD_HEADER_SIZE + data_len; spent > kBudget) return true;
        if (valid_record_at(bytes, at)) return true;
    }
    return false;
}

namespace {

std::unexpected<Error> os_fail(int err) {
    return fail(os_error_text(err));
}

// posix_fallocate over [offset, offset + len), retried while interrupted.
Status reserve(int fd, uint64_t offset, uint64_t len) {
    // posix_fallocate rejects a length of 0, which here simply means there is nothing to reserve.
    if (len == 0) return {};
    if (int injected = write_fault(WriteStep::ReserveSegment)) return os_fail(injected);
    int rc;
    do {
        // posix_fallocate returns the error number and does not set errno, so `rc` is what gets
        // tested and reported.
        rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
    } while (rc == EINTR);
    if (rc != 0) return os_fail(rc);
    return {};
}

}  // namespace

AppendVec::AppendVec(AppendVec&& o) noexcept {
    *this = std::move(o);
}

AppendVec& AppendVec::operator=(AppendVec&& o) noexcept {
    if (this != &o) {
        // Must run before len_ is replaced, because munmap needs the length of the mapping being
        // dropped. The exchanges below then empty `o`, so its destructor frees nothing that now
        // belongs here.
        release();
        path_ = std::move(o.path_);
        map_ = std::exchange(o.map_, nullptr);
        len_ = std::exchange(o.len_, 0);
        write_offset_ = std::exchange(o.write_offset_, 0);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

AppendVec::~AppendVec() {
    release();
}

void AppendVec::release() {
    if (map_ != nullptr) ::munmap(map_, static_cast<size_t>(len_));
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
}

Status AppendVec::map_file() {
    if (len_ > static_cast<uint64_t>(PTRDIFF_MAX)) return fail("memory map length overflows isize");
    // mmap refuses a length of 0, so an empty file is represented by a null map and counts as
    // success.
    if (len_ == 0) {
        map_ = nullptr;
        return {};
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(len_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    // map_ keeps its former value on failure; grow_to relies on handling that itself.
    if (p == MAP_FAILED) return os_fail(errno);
    map_ = static_cast<uint8_t*>(p);
    return {};
}

Result<AppendVec> append_vec_open(const fs::path& path, uint64_t initial_size) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return os_fail(ec.value());
    }
    // From here on an early return destroys `v`, which closes the descriptor and unmaps whatever
    // was mapped.
    AppendVec v;
    v.path_ = path;
    v.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (v.fd_ < 0) return os_fail(errno);
    struct stat st {};
    if (::fstat(v.fd_, &st) != 0) return os_fail(errno);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Only an empty file is given the initial size; one that already has bytes keeps its length.
    if (size == 0 && initial_size > 0) {
        VORN_CHECK(reserve(v.fd_, 0, initial_size));
        size = initial_size;
    }
    v.len_ = size;
    VORN_CHECK(v.map_file());
    // The callback does nothing because only the returned end matters: two records without data in
    // a 1 MiB file put the write position at 224.
    v.write_offset_ = scan_records(v.bytes(), [](const AccountHeader&, uint64_t, uint64_t, ByteView) {});
    return v;
}

// Views taken from bytes() before a growth dangle afterwards, since the file is mapped anew and
// the old mapping is removed.
Status AppendVec::grow_to(uint64_t end) {
    if (end <= len_) return {};
    uint64_t doubled = len_ > UINT64_MAX / 2 ? UINT64_MAX : len_ * 2;
    uint64_t padded;
    if (__builtin_add_overflow(end, SEGMENT_INITIAL_SIZE, &padded)) padded = UINT64_MAX;
    // Doubling wins for large files and the extra 1 MiB for small ones: from 4 MiB, an end of 5
    // MiB gives 8 MiB; from 1 MiB, an end of 1.5 MiB gives 2.5 MiB.
    uint64_t new_len = std::max(doubled, padded);
    if (new_len > static_cast<uint64_t>(PTRDIFF_MAX)) return fail("memory map length overflows isize");
    // Only the added range is reserved. If that fails, the old mapping and len_ are still in
    // place.
    VORN_CHECK(reserve(fd_, len_, new_len - len_));
    uint8_t* old = map_;
    // map_file overwrites both members, so the old pair is saved for the munmap below.
    uint64_t old_len = len_;
    len_ = new_len;
    auto mapped = map_file();
    if (old != nullptr) ::munmap(old, static_cast<size_t>(old_len));
    // map_ still holds the pointer just unmapped; clearing it and the length keeps release() from
    // unmapping it a second time.
    if (!mapped) {
        map_ = nullptr;
        len_ = 0;
        return mapped;
    }
    return {};
}

namespace {

// Zero bytes for padding and for the test of an all-zero header.
constexpr uint8_t kZeros[RECORD_HEADER_SIZE] = {};

// Writes the pieces back to back at `offset` (pwritev, as many pieces a call as it takes).
Status write_pieces(int fd, std::vector<iovec>& pieces, uint64_t offset) {
    size_t first = 0;
    while (first < pieces.size()) {
        // One pwritev call accepts at most IOV_MAX pieces, so longer lists take several rounds.
        const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t n = ::pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_fail(errno);
        // A write that makes no progress is turned into an error, as retrying it could loop
        // forever.
        if (n == 0) return os_fail(EIO);
        offset += static_cast<uint64_t>(n);
        // Skip the pieces written in full and trim a piece written in part.
        size_t done = static_cast<size_t>(n);
        while (first < pieces.size() && done >= pieces[first].iov_len) done -= pieces[first++].iov_len;
        // With pieces of 105 and 7 bytes and 108 written, the first is skipped and the second is
        // left with its last 4 bytes.
        if (done > 0) {
            pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + done;
            pieces[first].iov_len -= done;
        }
    }
    return {};
}

}  // namespace

Status AppendVec::put_records(std::span<const AppendEntry> entries, std::vector<uint64_t>& offsets) {
    uint64_t total = 0, encoded = 0;
    for (const auto& e : entries) {
        total += entry_stride(e);
        if (e.account) encoded += entry_stride(e);
    }
    // grow_to must have made room beforehand; running past the length here is treated as a broken
    // caller, not as an I/O error.
    if (write_offset_ + total > len_) VORN_FATAL("segment records written past the file's length");
    if (total == 0) return {};
    if (int injected = write_fault(WriteStep::WriteRecords)) return os_fail(injected);
    // Accounts are encoded into one buffer; stored records are written from where they lie, with
    // zero padding. Pieces that follow each other in memory are written as one.
    Bytes buf(static_cast<size_t>(encoded));
    std::vector<iovec> pieces;
    auto add = [&](const uint8_t* p, size_t n) {
        // A stored record that fills its stride exactly has no padding, so no piece is added for
        // it.
        if (n == 0) return;
        if (!pieces.empty()) {
            iovec& last = pieces.back();
            // Neighbouring accounts in `buf` merge here into a single piece. The buffer has its
            // full size from the start, so it never moves while pieces point into it.
            if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == p) {
                last.iov_len += n;
                return;
            }
        }
        pieces.push_back({const_cast<uint8_t*>(p), n});
    };
    // `at` counts the strides of all entries, `in_buf` only those of encoded accounts. For an
    // account of stride 120, a stored record of 112 and another account, the file offsets are +0,
    // +120 and +232, while the second account lies at 120 in the buffer.
    uint64_t at = 0, in_buf = 0;
    for (const auto& e : entries) {
        const uint64_t stride = entry_stride(e);
        if (e.account) {
            write_account_record(buf.data() + in_buf, *e.key, *e.account);
            add(buf.data() + in_buf, static_cast<size_t>(stride));
            in_buf += stride;
        } else {
            const size_t pad = static_cast<size_t>(stride) - e.record.size();
            add(e.record.data(), e.record.size());
            // The padding that follows a stored record is taken along when it is zero.
            const uint8_t* after = e.record.data() + e.record.size();
            add(std::memcmp(after, kZeros, pad) == 0 ? after : kZeros, pad);
        }
        offsets.push_back(write_offset_ + at);
        at += stride;
    }
    VORN_CHECK(write_pieces(fd_, pieces, write_offset_));
    // The position advances only after all pieces are written, so a failed write leaves it at the
    // end of the earlier records, although `offsets` has already been extended.
    write_offset_ += total;
    return {};
}

Status AppendVec::flush(DeferredSyncs* later) {
    if (later) return later->add(fd_, DeferredSyncs::Kind::Data);
    if (int injected = write_fault(WriteStep::SyncSegment)) return os_fail(injected);
    if (::fdatasync(fd_) != 0) return os_fail(errno);
    return {};
}

// The mapping and len_ keep their old size after the cut, and touching a page wholly past the new
// end raises SIGBUS. The segment should therefore be dropped after sealing, as append_inner does.
Status AppendVec::seal(DeferredSyncs* later) {
    // One fsync makes the records and the cut length durable together.
    if (::ftruncate(fd_, static_cast<off_t>(write_offset_)) != 0) return os_fail(errno);
    if (later) return later->add(fd_, DeferredSyncs::Kind::Whole);
    if (int injected = write_fault(WriteStep::SyncSegment)) return os_fail(injected);
    if (::fsync(fd_) != 0) return os_fail(errno);
    return {};
}

// Destroying a joinable std::thread ends the process, so the threads are joined here. This also
// runs syncs that were never started, and their errors are discarded.
DeferredSyncs::~DeferredSyncs() {
    (void)wait();
}

Status DeferredSyncs::add(int fd, Kind kind) {
    // Running threads hold references into items_, and a push_back could move the elements under
    // them.
    if (started_) VORN_FATAL("a sync added after the deferred syncs started");
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return os_fail(errno);
    items_.push_back({copy, kind, {}});
    return {};
}

Status DeferredSyncs::add_directory(const fs::path& dir) {
    if (started_) VORN_FATAL("a sync added after the deferred syncs started");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    // A directory's descriptor is opened here and owned by the item, so wait() closes it like the
    // duplicated ones.
    items_.push_back({fd, Kind::Whole, {}});
    return {};
}

// Each thread writes only its own item's status and wait() reads it after joining, so no lock is
// needed.
void DeferredSyncs::run(Item& item) {
    if (int injected = write_fault(WriteStep::SyncSegment)) {
        item.status = os_fail(injected);
    } else if ((item.kind == Kind::Data ? ::fdatasync(item.fd) : ::fsync(item.fd)) != 0) {
        item.status = os_fail(errno);
    }
}

void DeferredSyncs::start() {
    // Makes a repeated call harmless, which wait() depends on. The flag is never reset, so the
    // object serves one round of syncs.
    if (started_) return;
    started_ = true;
    threads_.reserve(items_.size());
    for (auto& item : items_) threads_.emplace_back([&item] { run(item); });
}

Status DeferredSyncs::wait() {
    start();
    for (auto& t : threads_) t.join();
    threads_.clear();
    Status first;
    for (auto& item : items_) {
        // Keeps the earliest error in the order the syncs were added, not the order they failed,
        // while the loop goes on to close the remaining descriptors.
        if (first && !item.status) first = item.status;
        if (item.fd >= 0) ::close(item.fd);
    }
    items_.clear();
    return first;
}

Status AppendVec::reserve_all() {
    // posix_fallocate fills holes without changing bytes already stored, so existing records
    // survive.
    return reserve(fd_, 0, len_);
}

std::vector<ScannedRecord> append_vec_scan(ByteView bytes) {
    std::vector<ScannedRecord> out;
    scan_records(bytes, [&](const AccountHeader& h, uint64_t offset, uint64_t stride, ByteView data) {
        ScannedRecord r;
        // This copies the data, so the results outlive the mapping behind `bytes`.
        r.account = account_from_record(h, data);
        r.header = h;
        r.offset = offset;
        r.stride = stride;
        out.push_back(std::move(r));
    });
    return out;
}

namespace {

Status open_active(SegmentWriter& w) {
    fs::path path = *w.dir / segment_file_name(w.active_segment_id);
    std::error_code ec;
    // Has to be asked before append_vec_open, which creates the file.
    bool existed = fs::exists(path, ec);
    // The lambda catches the early returns of the checks inside it, so a failure reaches the
    // cleanup below instead of leaving open_active.
    auto opened = [&]() -> Result<AppendVec> {
        auto v = VORN_TRY(append_vec_open(path, SEGMENT_INITIAL_SIZE));
        // A segment reopened for appending may have holes; reserve its whole length first.
        VORN_CHECK(v.reserve_all());
        return v;
    }();
    if (!opened) {
        // A new segment that could not be made ready (a full disk) holds nothing: it is not left
        // behind for the next open to find.
        if (!existed) fs::remove(path, ec);
        return std::unexpected(opened.error());
    }
    if (!existed) VORN_CHECK(w.defer ? w.defer->add_directory(*w.dir) : fsync_directory(*w.dir));
    w.active = std::move(*opened);
    return {};
}

// Writes the batch segment by segment: the records up to the first one that takes the write
// position past the roll size go to the active segment, which is then sealed, and the rest to the
// next one. A large batch (a genesis of millions of accounts) so leaves segments of about the roll
// size, which compaction later reads and rewrites one at a time, never all at once.
Result<AppendOutcome> append_inner(SegmentWriter& w, std::span<const AppendEntry> entries, bool flush) {
    AppendOutcome out;
    out.locations.reserve(entries.size());
    std::vector<uint64_t> offsets;
    size_t next = 0;
    // The body runs once even for an empty batch, which opens the active segment if there is none.
    do {
        if (!w.active) VORN_CHECK(open_active(w));
        AppendVec& seg = *w.active;
        uint64_t end = seg.write_offset();
        size_t last = next;
        // At least one record is taken, even if it alone passes the roll size. With a roll size of
        // 300 and four strides of 120 from offset 0, the ends 120, 240 and 360 put three records
        // here, and the fourth starts the next segment.
        while (last < entries.size() && (last == next || end <= w.segment_roll_size)) {
            // record_stride saturates at UINT64_MAX, so an impossible length either overflows here
            // or is refused by grow_to.
            if (__builtin_add_overflow(end, entry_stride(entries[last]), &end))
                return fail("memory map length overflows isize");
            ++last;
        }
        auto chunk = entries.subspan(next, last - next);
        VORN_CHECK(seg.grow_to(end));
        offsets.clear();
        VORN_CHECK(seg.put_records(chunk, offsets));
        for (size_t i = 0; i < chunk.size(); ++i)
            out.locations.push_back({w.active_segment_id, offsets[i], entry_stride(chunk[i])});
        w.unflushed = true;
        const bool seals = seg.write_offset() > w.segment_roll_size;
        // A segment about to be sealed skips this flush, because the seal syncs the records as
        // well.
        if (!seals && flush && w.mode == "safe") {
            VORN_CHECK(seg.flush());
            w.unflushed = false;
        }
        if (seals) {
            // Sealing cuts the file and syncs it, records and length at once.
            VORN_CHECK(seg.seal(w.defer));
            w.unflushed = false;
            // `seg` refers into w.active, so its path and the current id are recorded before the
            // id advances and the segment is reset.
            out.sealed.emplace_back(w.active_segment_id, seg.path());
            // Stopping here keeps the id from wrapping to 0 and naming a segment that was used
            // before.
            if (w.active_segment_id == UINT32_MAX) VORN_FATAL("segment id space exhausted");
            ++w.active_segment_id;
            w.active.reset();
        }
        next = last;
    } while (next < entries.size());
    return out;
}

}  // namespace

namespace {

// Drops the active segment after a failed write, first flushing what earlier puts left in it.
void drop_active(SegmentWriter& w) {
    if (w.active && w.unflushed && w.mode == "safe") {
        // Runs at once rather than through w.defer, so the outcome is known before the segment
        // closes. An error already waiting in w.lost is kept.
        if (auto kept = w.active->flush(); !kept && !w.lost) w.lost = kept.error();
    }
    w.unflushed = false;
    w.active.reset();
}

}  // namespace

Result<AppendOutcome> append_vec_append(SegmentWriter& w, std::span<const AppendEntry> entries) {
    if (!w.dir) return AppendOutcome{};
    auto r = append_inner(w, entries, true);
    // Segments sealed earlier in the same batch stay on disk and the active id stays advanced,
    // although the caller gets no locations for them.
    if (!r) drop_active(w);
    return r;
}

Result<AppendOutcome> append_vec_put(SegmentWriter& w, std::span<const AppendEntry> entries) {
    if (!w.dir) return AppendOutcome{};
    auto r = append_inner(w, entries, false);
    if (!r) drop_active(w);
    return r;
}

Status append_vec_flush(SegmentWriter& w) {
    // The stored error is handed out once and then cleared. This call flushes nothing, so records
    // still unflushed wait for the next one.
    if (w.lost) {
        Error e = std::move(*w.lost);
        w.lost.reset();
        return std::unexpected(std::move(e));
    }
    if (!w.active || !w.unflushed || w.mode != "safe") return {};
    if (auto r = w.active->flush(w.defer); !r) {
        w.unflushed = false;
        w.active.reset();
        return r;
    }
    // With w.defer set the sync is only queued at this point; whether it succeeded is known from
    // DeferredSyncs::wait.
    w.unflushed = false;
    return {};
}

}  // namespace vorn::core::ledger
