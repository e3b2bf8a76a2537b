/*
 * Keeps DAG vertices as checksummed frames in numbered segment files and reads them back at start.
 * Opening scans the segments in number order, judges them all first, then repairs the last one
 * alone and resumes it as the active segment. Each append encodes a vertex into a frame at the
 * active segment's end, sealing that segment beforehand when it is full; a sync flushes whichever
 * segment is active, and pruning unlinks sealed ones. Appending, syncing and pruning share the
 * segment list, the append counters and a sticky flush error under one mutex, which is released
 * before any system call on a file.
 */
#include "consensus/vertex_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/codec.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/log.h"

namespace vorn::consensus {
namespace fs = std::filesystem;

namespace {

using core::Bytes;
using core::ByteView;

// One source for the whole process, not one per store. The setter's release store pairs with the
// acquire load in injected_fault, so what the installer wrote beforehand is visible to a source
// called on another thread.
std::atomic<VertexStoreFaultSource> g_fault_source{nullptr};

// Gives 0 (no fault) without a source. The pointer is loaded once, so a source removed between the
// test and the call cannot lead to a call through null.
int injected_fault(VertexStoreStep step) {
    const VertexStoreFaultSource source = g_fault_source.load(std::memory_order_acquire);
    return source ? source(step) : 0;
}

// The longest a segment can grow: it is sealed at the first append once it holds
// kVertexSegmentBytes, so its last frame starts below that.
constexpr uint64_t kMaxSegmentFile = kVertexSegmentBytes + kVertexFrameHeaderSize + kVertexFrameMaxPayload;
// 8 bytes: the magic is a string_view, so no terminator is counted. The first frame starts at
// offset 8.
constexpr size_t kSegmentHeaderSize = kVertexSegmentMagic.size();

using core::UniqueFd;

// Assembles the value byte by byte, since a frame may start at any offset and the format is
// little-endian whatever the host is. The bytes 56 58 46 31 give 0x31465856, the frame magic.
uint32_t load_u32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    // The cast comes before the shift: a byte promoted to int could not be shifted by 32 or more.
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Covers the payload only. A damaged magic or length in the frame header has to be found by other
// means, which read_frame and shorter_vertex provide.
uint64_t payload_checksum(ByteView payload) {
    const core::Hash32 h = core::sha256(payload);
    return load_u64(h.data());
}

std::unexpected<Error> file_error(std::string_view verb, const fs::path& path, std::string_view text) {
    return fail(fmt::format("Cannot {} DAG store {}: {}", verb, path.string(), text));
}

// Takes the error number as an argument, so a caller can save errno before cleanup calls overwrite
// it.
std::unexpected<Error> os_file_error(std::string_view verb, const fs::path& path, int err) {
    return file_error(verb, path, core::os_error_text(err));
}

std::unexpected<Error> damaged(const fs::path& file, uint64_t at, std::string_view reason,
                               const fs::path& dir) {
    return fail(
        fmt::format("DAG store {} is damaged at offset {}: {}; move {} out of the data directory to "
                    "take the rounds from the peers again",
                    file.string(), at, reason, dir.string()));
}

std::string segment_name(uint64_t number) {
    return fmt::format("dag_{}.seg", number);
}

// N of a file named "dag_{N}.seg" (N from 1, without leading zeros); none for any other name.
std::optional<uint64_t> segment_number(std::string_view name) {
    // The prefix and the suffix cannot overlap, so a name that passes has at least 8 characters
    // and the subtraction below does not wrap.
    if (!name.starts_with("dag_") || !name.ends_with(".seg")) return std::nullopt;
    const std::string_view digits = name.substr(4, name.size() - 8);
    // Refusing leading zeros gives each number a single name: "dag_7.seg" is 7 and "dag_07.seg" is
    // ignored, so two files cannot claim one number.
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Rejects a number that overflows 64 bits as well as digits followed by other characters, such
    // as "7x".
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Writes all of `data` at `offset`; the error number of the write that failed, or 0.
int write_all_at(int fd, ByteView data, uint64_t offset) {
    size_t done = 0;
    while (done < data.size()) {
        // pwrite may take fewer bytes than asked, so the loop goes on from `done`. The explicit
        // offset leaves the descriptor's file position out of it.
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write of zero bytes sets no errno and would repeat forever, so it is reported as an
        // I/O error.
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// fdatasync of a segment (or the injected fault); the error number, or 0.
int sync_segment(int fd) {
    if (const int injected = injected_fault(VertexStoreStep::SyncSegment)) return injected;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// ---- Reading ----

bool zero_from(ByteView b, uint64_t at) {
    // An offset at or past the end counts as all zero, so a frame that reaches the end of the file
    // can be judged torn.
    return at >= b.size() ||
           std::all_of(b.begin() + static_cast<ptrdiff_t>(at), b.end(), [](uint8_t x) { return x == 0; });
}

// The vertex of a payload whose checksum matched: exactly one vertex, whose encoding is the payload.
Result<core::DagVertex> decode_payload(ByteView payload) {
    core::Reader r(payload);
    auto v = core::decode_dag_vertex(r);
    if (!v) return fail(fmt::format("the frame's vertex does not decode: {}", v.error().message));
    // A matching checksum does not show that the payload is one vertex. This refuses bytes left
    // over after it, and a vertex that would encode to another size.
    if (!r.at_end() || core::encoded_size(*v) != payload.size())
        return fail(fmt::format("the frame's vertex takes {} of its {} bytes", r.position(), payload.size()));
    return v;
}

// The size of the whole vertex that `body` starts with when its checksum is `checksum` and it is not
// `announced` bytes long: the frame's length is then what is damaged.
std::optional<size_t> shorter_vertex(ByteView body, uint64_t checksum, uint64_t announced) {
    // Example: a 300-byte vertex whose length field was changed to 500. Decoding stops at 300, the
    // checksum of those 300 bytes matches, and 300 is returned. A write that was really cut short
    // fails to decode or to match.
    core::Reader r(body);
    if (!core::decode_dag_vertex(r)) return std::nullopt;
    const size_t n = r.position();
    if (n == announced || payload_checksum(body.first(n)) != checksum) return std::nullopt;
    return n;
}

// Torn and HeaderIncomplete are accepted in the last segment only, where open repairs them.
// Damaged fails the open in any segment.
enum class Ending { Clean, Torn, HeaderIncomplete, Damaged };

struct SegmentScan {
    std::vector<core::DagVertex> vertices;
    uint64_t max_round = 0;
    // Stays 0 until the segment header is accepted, then equals the header size plus the frames
    // read. open uses it as the length to cut to and as the next append offset.
    uint64_t good_end = 0;  // the end of the last frame that reads
    Ending ending = Ending::Clean;
    // Set at the start of each frame read, so it means something only when the ending is not
    // Clean.
    uint64_t bad_at = 0;  // where the torn tail or the damage starts
    std::string reason;
};

// Reads the frame at `at` into `s`; false when it does not read (the ending then says why).
bool read_frame(ByteView b, uint64_t at, SegmentScan& s) {
    s.bad_at = at;
    // The caller passes an `at` below b.size(), so this cannot wrap.
    const uint64_t left = b.size() - at;
    if (left < kVertexFrameHeaderSize) {
        // Needs no check for zero bytes: what is left is shorter than a header, so no whole frame
        // can follow.
        s.ending = Ending::Torn;
        s.reason = fmt::format("a frame header cut short ({} of {} bytes)", left, kVertexFrameHeaderSize);
        return false;
    }
    const uint8_t* p = b.data() + at;
    const uint32_t magic = load_u32(p);
    const uint32_t len = load_u32(p + 4);
    const uint64_t checksum = load_u64(p + 8);
    const bool len_ok = len <= kVertexFrameMaxPayload;
    // `left` is at least the header size here, so the subtraction holds. Comparing this way round
    // also avoids adding an unchecked length to an offset.
    const bool fits = len_ok && len <= left - kVertexFrameHeaderSize;
    // Where the frame ends, as far as it can be told: its start when its length is out of bounds.
    const uint64_t end = !len_ok ? at : fits ? at + kVertexFrameHeaderSize + len : b.size();
    // Both must hold before the payload is hashed. A tail of zeros reads as magic 0 and length 0,
    // fails here, ends 16 bytes on and is judged Torn because only zeros follow. A length over the
    // limit makes the frame end at its own start, and since that length is itself not zero, the
    // result is Damaged.
    if (magic == kVertexFrameMagic && fits) {
        const ByteView payload = b.subspan(static_cast<size_t>(at + kVertexFrameHeaderSize), len);
        if (payload_checksum(payload) == checksum) {
            auto v = decode_payload(payload);
            if (!v) {
                // Damaged even at the end of the file: the checksum matched, so the payload was
                // written whole and an interrupted write cannot explain it.
                s.ending = Ending::Damaged;
                s.reason = v.error().message;
                return false;
            }
            s.max_round = s.vertices.empty() ? v->round : std::max(s.max_round, v->round);
            s.vertices.push_back(std::move(*v));
            // Moves only once the vertex is stored. scan_segment takes its next offset from here,
            // so each return of true must advance it or the loop would read the same frame again.
            s.good_end = end;
            return true;
        }
    }
    if (magic != kVertexFrameMagic)
        s.reason = fmt::format("bad frame magic {:#010x}", magic);
    else if (!len_ok)
        s.reason = fmt::format("frame length {} over the limit of {}", len, kVertexFrameMaxPayload);
    else if (!fits)
        s.reason =
            fmt::format("a frame cut short ({} of {} payload bytes)", left - kVertexFrameHeaderSize, len);
    else
        s.reason = "frame checksum mismatch";
    // A torn write leaves nothing but zero bytes after where the frame ends.
    s.ending = zero_from(b, end) ? Ending::Torn : Ending::Damaged;
    if (s.ending == Ending::Damaged) {
        s.reason += ", with data after it";
    } else if (magic == kVertexFrameMagic && len_ok) {
        // Reached only with a length within the limit, so `end` lies at or past the end of the
        // frame header and the size does not wrap. The body is the full payload, or what the file
        // still holds of it.
        const ByteView body = b.subspan(static_cast<size_t>(at + kVertexFrameHeaderSize),
                                        static_cast<size_t>(end - at - kVertexFrameHeaderSize));
        // Turns Torn back into Damaged when a whole vertex is there under a wrong length.
        // Otherwise open would cut off a vertex that had been completely written.
        if (auto n = shorter_vertex(body, checksum, len)) {
            s.ending = Ending::Damaged;
            s.reason = fmt::format("frame length {} does not match its vertex of {} bytes", len, *n);
        }
    }
    return false;
}

// Reads frames until the first one that fails; the vertices before it stay in the result. A file
// of just the 8 header bytes is Clean with no vertices.
SegmentScan scan_segment(ByteView b) {
    SegmentScan s;
    // Tested before the magic: a header the file system allocated but never wrote is all zeros and
    // would otherwise count as Damaged.
    if (b.size() < kSegmentHeaderSize || zero_from(b, 0)) {
        s.ending = Ending::HeaderIncomplete;
        s.reason = b.size() < kSegmentHeaderSize
                       ? fmt::format("the segment header is incomplete ({} of {} bytes)", b.size(),
                                     kSegmentHeaderSize)
                       : fmt::format("the segment holds only zero bytes ({} bytes)", b.size());
        return s;
    }
    if (std::memcmp(b.data(), kVertexSegmentMagic.data(), kSegmentHeaderSize) != 0) {
        s.ending = Ending::Damaged;
        s.reason = fmt::format("the segment header is not \"{}\"", kVertexSegmentMagic);
        return s;
    }
    s.good_end = kSegmentHeaderSize;
    for (uint64_t at = kSegmentHeaderSize; at < b.size(); at = s.good_end)
        if (!read_frame(b, at, s)) break;
    return s;
}

// The whole file, or the open error (damage when it is longer than a segment can grow).
Result<Bytes> read_segment(const fs::path& path, const fs::path& dir) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os_file_error("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_file_error("open", path, errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before the buffer is allocated, so an oversized file is refused without being read
    // into memory.
    if (size > kMaxSegmentFile)
        return damaged(path, kMaxSegmentFile,
                       fmt::format("the file holds {} bytes, more than a segment grows to", size), dir);
    Bytes bytes(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_file_error("open", path, errno);
        // The file became shorter after fstat. The resize below drops the part of the buffer that
        // was not filled.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

Status cut_file(const fs::path& path, uint64_t length) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return os_file_error("open", path, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return os_file_error("open", path, errno);
    // Makes the new length durable before open goes on, so that a power cut cannot bring the
    // removed tail back.
    if (::fsync(fd.get()) != 0) return os_file_error("open", path, errno);
    return {};
}

}  // namespace

// ---- The store ----

struct VertexStore::Impl {
    struct Segment {
        uint64_t number = 0;
        fs::path path;
        // The end of the last whole frame, where the next append writes. The file itself may be
        // longer while cut_pending is set.
        uint64_t bytes = 0;
        uint64_t max_round = 0;  // of its vertices (0 without any)
        // Tells a segment without vertices from one whose highest round is 0.
        size_t vertices = 0;
    };

    // Set in open and not changed afterwards, so it is read without the lock.
    fs::path dir;
    mutable std::mutex mu;        // guards the fields below it; never held across a flush
    std::vector<Segment> sealed;  // by number
    Segment active;
    // Shared because sync copies it under the lock and flushes after releasing it. The copy keeps
    // the descriptor open when an append seals the segment and replaces this one meanwhile.
    std::shared_ptr<UniqueFd> active_fd;
    std::optional<Error> failed;  // the first failed flush
    // Frames appended over the store's life, and how many of them a flush has covered: a sync with
    // nothing new to flush costs no system call.
    uint64_t appended = 0;
    // Raised by sync alone. Sealing flushes too but leaves the count as it is, so the next sync
    // still makes its call.
    uint64_t synced = 0;
    // Only the appending task: a failed write left bytes after the active segment's end.
    bool cut_pending = false;

    static Result<std::pair<Segment, std::shared_ptr<UniqueFd>>> create_segment(const fs::path& dir,
                                                                                uint64_t number,
                                                                                std::string_view verb);
    Status start_next_segment();
    Status sync_failed(const fs::path& path, int err);
};

// Creates the file, writes its magic and makes its name durable. The magic itself is not flushed:
// after a crash it may be short or zero, which open handles as HeaderIncomplete. `verb` is "open"
// or "write", for the error text.
Result<std::pair<VertexStore::Impl::Segment, std::shared_ptr<UniqueFd>>> VertexStore::Impl::create_segment(
    const fs::path& dir, uint64_t number, std::string_view verb) {
    Segment seg;
    seg.number = number;
    seg.path = dir / segment_name(number);
    seg.bytes = kSegmentHeaderSize;
    // O_EXCL makes an existing file of that number an error instead of overwriting its frames.
    auto fd =
        std::make_shared<UniqueFd>(::open(seg.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd->get() < 0) return os_file_error(verb, seg.path, errno);
    int err = injected_fault(VertexStoreStep::CreateSegment);
    if (err == 0)
        err = write_all_at(
            fd->get(),
            ByteView(reinterpret_cast<const uint8_t*>(kVertexSegmentMagic.data()), kSegmentHeaderSize), 0);
    // The file is removed on failure, since a later attempt at the same number would fail on
    // O_EXCL. `err` was saved before, as unlink may change errno.
    if (err != 0) {
        ::unlink(seg.path.c_str());
        return os_file_error(verb, seg.path, err);
    }
    if (auto synced = core::sync_directory(dir); !synced) {
        ::unlink(seg.path.c_str());
        return file_error(verb, dir, synced.error().message);
    }
    return std::pair{std::move(seg), std::move(fd)};
}

// Takes the lock itself, so the caller must not hold it. The first error stays: a second failure,
// from a sync running beside a seal, returns the first one's text.
Status VertexStore::Impl::sync_failed(const fs::path& path, int err) {
    std::lock_guard lock(mu);
    if (!failed)
        failed = Error(fmt::format("Cannot sync DAG store {}: {}", path.string(), core::os_error_text(err)));
    return std::unexpected(*failed);
}

// Seals the active segment (its frames made durable first: only the last segment may be torn) and
// starts the next one.
Status VertexStore::Impl::start_next_segment() {
    // Runs without the lock, as flushing and creating are slow. When creating the successor fails,
    // the active segment is unchanged and still full, so the next append tries again.
    if (const int err = sync_segment(active_fd->get())) return sync_failed(active.path, err);
    auto next = VORN_TRY(create_segment(dir, active.number + 1, "write"));
    // The move into `sealed` and the replacement of `active` happen under one lock, so sync,
    // prune_below and figures do not see the moved-from segment.
    std::lock_guard lock(mu);
    sealed.push_back(std::move(active));
    active = std::move(next.first);
    active_fd = std::move(next.second);
    return {};
}

VertexStore::VertexStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl. Nothing is flushed:
// frames appended since the last sync are not made durable by closing the store.
VertexStore::~VertexStore() = default;

Result<std::unique_ptr<VertexStore>> VertexStore::open(const fs::path& dir,
                                                       std::vector<core::DagVertex>& loaded) {
    using Segment = Impl::Segment;
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return os_file_error("open", dir, ec.value());
    // Only a directory created here needs its entry flushed in its parent. A relative path of a
    // single component has no parent path and skips this.
    if (!existed && dir.has_parent_path())
        if (auto synced = core::sync_directory(dir.parent_path()); !synced)
            return file_error("open", dir, synced.error().message);

    std::vector<Segment> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = segment_number(it->path().filename().string())) found.push_back({*n, it->path()});
    // Covers both the creation of the iterator and its increments. Without it, a listing that
    // broke off would pass for a smaller store.
    if (ec) return os_file_error("open", dir, ec.value());
    // Directory order is unspecified, and sorting by name would put dag_10 before dag_2. Both the
    // replay order and the choice of the last segment rest on this sort.
    std::sort(found.begin(), found.end(),
              [](const Segment& a, const Segment& b) { return a.number < b.number; });

    // Everything is read and judged before anything is changed.
    std::vector<core::DagVertex> vertices;
    Ending last_ending = Ending::Clean;
    std::string last_reason;
    uint64_t last_file_size = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        Segment& seg = found[i];
        const Bytes bytes = VORN_TRY(read_segment(seg.path, dir));
        SegmentScan scan = scan_segment(bytes);
        const bool last = i + 1 == found.size();
        // With dag_2 and dag_3 present, a torn tail in dag_2 fails the open, while the same tail
        // in dag_3 is cut further down.
        if (scan.ending == Ending::Damaged || (!last && scan.ending != Ending::Clean))
            return damaged(seg.path, scan.bad_at, scan.reason, dir);
        seg.bytes = scan.good_end;
        seg.max_round = scan.max_round;
        seg.vertices = scan.vertices.size();
        for (auto& v : scan.vertices) vertices.push_back(std::move(v));
        if (last) {
            last_ending = scan.ending;
            last_reason = std::move(scan.reason);
            last_file_size = bytes.size();
        }
    }

    uint64_t next_number = 1;
    // If dag_3 has no whole header, it is removed and dag_2 becomes the active segment again.
    // next_number matters only when no segment is left: the new file then takes the removed one's
    // number, which is why the unlink comes first.
    if (last_ending == Ending::HeaderIncomplete) {
        const Segment& seg = found.back();
        if (::unlink(seg.path.c_str()) != 0) return os_file_error("open", seg.path, errno);
        if (auto synced = core::sync_directory(dir); !synced)
            return file_error("open", dir, synced.error().message);
        log::warn(log::target::consensus, "[DAG Store] Removed {}: {}", seg.path.string(), last_reason);
        next_number = seg.number;
        found.pop_back();
    } else if (last_ending == Ending::Torn) {
        const Segment& seg = found.back();
        // The tail has to go before anything is appended. A new frame shorter than the torn one
        // would leave old bytes behind it, and the next open would read them as damage.
        VORN_CHECK(cut_file(seg.path, seg.bytes));
        log::warn(log::target::consensus,
                  "[DAG Store] Cut the torn tail of {} at offset {}: {} bytes removed ({})",
                  seg.path.string(), seg.bytes, last_file_size - seg.bytes, last_reason);
    }

    auto impl = std::make_unique<Impl>();
    impl->dir = dir;
    if (found.empty()) {
        auto created = VORN_TRY(Impl::create_segment(dir, next_number, "open"));
        impl->active = std::move(created.first);
        impl->active_fd = std::move(created.second);
    } else {
        // Resumed even when it is already full; the first append then seals it.
        impl->active = std::move(found.back());
        found.pop_back();
        impl->active_fd = std::make_shared<UniqueFd>(::open(impl->active.path.c_str(), O_RDWR | O_CLOEXEC));
        if (impl->active_fd->get() < 0) return os_file_error("open", impl->active.path, errno);
        impl->sealed = std::move(found);
    }
    // `loaded` is touched only here, after every step that can return an error, so a failed open
    // leaves it as it was.
    loaded.insert(loaded.end(), std::make_move_iterator(vertices.begin()),
                  std::make_move_iterator(vertices.end()));
    return std::unique_ptr<VertexStore>(new VertexStore(std::move(impl)));
}

Status VertexStore::append(const core::DagVertex& vertex) {
    Impl& s = *impl_;
    const size_t payload = core::encoded_size(vertex);
    if (payload > kVertexFrameMaxPayload)
        return file_error("write", s.active.path,
                          fmt::format("a vertex of {} bytes is larger than a frame holds", payload));
    {
        // The lock is for `failed`, which a sync on another task may be setting.
        std::lock_guard lock(s.mu);
        if (s.failed) return std::unexpected(*s.failed);
    }
    // Only this task changes the active segment: it reads it without the lock.
    if (s.cut_pending) {
        // Bytes left by an earlier failed write go before a new frame is written over them. If
        // this cut fails as well, cut_pending stays set and the next append tries again.
        if (::ftruncate(s.active_fd->get(), static_cast<off_t>(s.active.bytes)) != 0)
            return os_file_error("write", s.active.path, errno);
        s.cut_pending = false;
    }
    // Tested before the write, so a segment may pass the limit by one frame: at 8388607 bytes it
    // still takes a frame, and the append after that seals it.
    if (s.active.bytes >= kVertexSegmentBytes) VORN_CHECK(s.start_next_segment());

    core::Writer w(kVertexFrameHeaderSize + payload);
    w.u32(kVertexFrameMagic);
    w.u32(static_cast<uint32_t>(payload));
    w.u64(0);  // the checksum, filled in below
    core::encode(w, vertex);
    Bytes frame = w.take();
    // The header already announces `payload` bytes. A frame of another size would read back as
    // damage, so the process stops before writing it.
    if (frame.size() != kVertexFrameHeaderSize + payload) VORN_FATAL("a DAG vertex encodes to another size");
    const uint64_t checksum = payload_checksum(ByteView(frame).subspan(kVertexFrameHeaderSize));
    // Stored low byte first at bytes 8 to 15 of the frame, where load_u64 reads it back.
    for (int i = 0; i < 8; ++i) frame[8 + i] = static_cast<uint8_t>(checksum >> (8 * i));

    const int fd = s.active_fd->get();
    const uint64_t start = s.active.bytes;
    int err = injected_fault(VertexStoreStep::WriteFrame);
    if (err != 0)
        (void)write_all_at(fd, ByteView(frame).first(frame.size() / 2), start);  // what a full disk takes
    else
        err = write_all_at(fd, frame, start);
    if (err != 0) {
        // `start` is still the recorded end, because active.bytes grows only after a full write.
        // The next append therefore writes at the same offset.
        if (::ftruncate(fd, static_cast<off_t>(start)) != 0) s.cut_pending = true;
        return os_file_error("write", s.active.path, err);
    }
    // The counters change only once the frame is written, and under the lock because sync,
    // prune_below and figures read them from other tasks.
    std::lock_guard lock(s.mu);
    s.active.bytes += frame.size();
    s.active.max_round = s.active.vertices == 0 ? vertex.round : std::max(s.active.max_round, vertex.round);
    ++s.active.vertices;
    ++s.appended;
    return {};
}

Status VertexStore::sync() {
    Impl& s = *impl_;
    std::shared_ptr<UniqueFd> fd;
    fs::path path;
    uint64_t appended = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.failed) return std::unexpected(*s.failed);
        // Returns without a system call when nothing was appended since the last flush that was
        // counted.
        if (s.synced == s.appended) return {};
        // A segment sealed since the last sync was flushed when it was sealed.
        fd = s.active_fd;
        path = s.active.path;
        // Taken before the flush, so frames that arrive during it are not counted as durable. With
        // 10 appended now and 12 by the time the flush ends, synced becomes 10 and the next sync
        // flushes again.
        appended = s.appended;
    }
    if (const int err = sync_segment(fd->get())) return s.sync_failed(path, err);
    std::lock_guard lock(s.mu);
    // Two syncs may finish out of order; the maximum keeps the count from going back.
    s.synced = std::max(s.synced, appended);
    return {};
}

// Takes the segments off the list under the lock and unlinks them after releasing it, so appends
// and syncs do not wait on the file system. Failures are logged, not returned.
void VertexStore::prune_below(uint64_t round) {
    Impl& s = *impl_;
    std::vector<Impl::Segment> doomed;
    {
        std::lock_guard lock(s.mu);
        // For round 50, a segment whose highest round is 49 goes, and one that reaches 50 stays
        // whole with its older rounds. Segments without vertices go too. The stable form keeps the
        // remaining ones in number order.
        const auto split = std::stable_partition(s.sealed.begin(), s.sealed.end(), [round](const auto& seg) {
            return seg.vertices > 0 && seg.max_round >= round;
        });
        doomed.assign(std::make_move_iterator(split), std::make_move_iterator(s.sealed.end()));
        s.sealed.erase(split, s.sealed.end());
    }
    if (doomed.empty()) return;
    std::vector<Impl::Segment> kept;
    bool deleted = false;
    for (auto& seg : doomed) {
        // A file that is already gone counts as deleted, so it does not return to the list to be
        // tried again.
        if (::unlink(seg.path.c_str()) == 0 || errno == ENOENT) {
            deleted = true;
            log::debug(log::target::consensus, "[DAG Store] Deleted {} (rounds up to {})", seg.path.string(),
                       seg.max_round);
        } else {
            log::warn(log::target::consensus, "[DAG Store] Cannot delete {}: {}", seg.path.string(),
                      core::os_error_text(errno));
            // Goes back on the list, so figures counts it again and the next prune retries it.
            kept.push_back(std::move(seg));
        }
    }
    // One directory flush covers all the deletions. Without it, a deleted segment may reappear
    // after a power cut and its old rounds would be loaded again.
    if (deleted)
        if (auto synced = core::sync_directory(s.dir); !synced)
            log::warn(log::target::consensus, "[DAG Store] Cannot sync the directory {}: {}", s.dir.string(),
                      synced.error().message);
    if (kept.empty()) return;
    std::lock_guard lock(s.mu);
    for (auto& seg : kept) s.sealed.push_back(std::move(seg));
    // An append may have sealed another segment while the lock was free, so the order by number is
    // restored here.
    std::sort(s.sealed.begin(), s.sealed.end(),
              [](const Impl::Segment& a, const Impl::Segment& b) { return a.number < b.number; });
}

VertexStoreFigures VertexStore::figures() const {
    std::lock_guard lock(impl_->mu);
    VertexStoreFigures f;
    // The one added is the active segment, which a store always has. The byte total sums the
    // recorded ends of the segments, without asking the file system.
    f.segments = impl_->sealed.size() + 1;
    f.bytes = impl_->active.bytes;
    for (const auto& seg : impl_->sealed) f.bytes += seg.bytes;
    return f;
}

// The reference is valid only as long as the store.
const fs::path& VertexStore::dir() const {
    return impl_->dir;
}

// A thread that loaded the previous source just before may still call it after this returns, so
// that function must stay callable.
void set_vertex_store_fault_source(VertexStoreFaultSource source) {
    g_fault_source.store(source, std::memory_order_release);
}

}  // namespace vorn::consensus
