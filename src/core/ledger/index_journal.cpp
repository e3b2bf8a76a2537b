#include "core/ledger/index_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core/codec.h"
#include "core/ledger/index_rewrite.h"
#include "core/ledger/write_fault.h"
#include "core/log.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::array<uint8_t, 8> kJournalMagic = {'V', 'O', 'R', 'N', 'J', 'N', 'L', '2'};
constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kAccountEntryMin = 32 + 8 + 8 + 32 + 1 + 8 + 8;  // key + smallest Account
constexpr size_t kColdEntry = 32 + 4 + 8 + 8;
constexpr size_t kRecordsEndSize = 4 + 8;

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::array<uint8_t, kJournalHeaderSize> header_for(const IndexId& base) {
    std::array<uint8_t, kJournalHeaderSize> h{};
    std::memcpy(h.data(), kJournalMagic.data(), kJournalMagic.size());
    store_u64(h.data() + 8, base.length);
    store_u64(h.data() + 16, base.hash);
    return h;
}

void encode_keys(Writer& w, const std::vector<Pubkey>& keys) {
    w.count(keys.size());
    for (const auto& k : keys) w.raw(k);
}

Pubkey key_at(const uint8_t* p) {
    Pubkey k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

// Walks a frame's payload as the codec's Reader would decode it, without copying anything.
class PayloadCursor {
  public:
    explicit PayloadCursor(ByteView b) : b_(b) {}
    bool u64(uint64_t& v) {
        if (b_.size() - at_ < 8) return false;
        v = load_u64(b_.data() + at_);
        at_ += 8;
        return true;
    }
    bool u32(uint32_t& v) {
        if (b_.size() - at_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[at_ + i]) << (8 * i);
        at_ += 4;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > b_.size() - at_) return false;
        at_ += static_cast<size_t>(n);
        return true;
    }
    // A count of entries of at least `min` bytes each that fit in what remains.
    bool count(uint64_t min, uint64_t& n) { return u64(n) && n <= (b_.size() - at_) / min; }
    // An encoded Account: lamports, data with its length, owner, executable (0 or 1), rent epoch,
    // nonce.
    bool account() {
        uint64_t len = 0;
        if (!skip(8) || !u64(len) || !skip(len) || !skip(32) || at_ == b_.size() || b_[at_] > 1) return false;
        ++at_;
        return skip(16);
    }
    // A count of fixed-size entries and the entries.
    bool entries(uint64_t size, uint64_t& n, ByteView& out) {
        if (!count(size, n)) return false;
        out = b_.subspan(at_, static_cast<size_t>(n * size));
        at_ += out.size();
        return true;
    }
    size_t position() const { return at_; }
    ByteView since(size_t start) const { return b_.subspan(start, at_ - start); }
    bool at_end() const { return at_ == b_.size(); }

  private:
    ByteView b_;
    size_t at_ = 0;
};

std::optional<FrameView> parse_frame(ByteView payload) {
    PayloadCursor c(payload);
    FrameView f;
    if (!c.u64(f.slot) || !c.u32(f.end_segment) || !c.u64(f.end_offset) ||
        !c.count(kAccountEntryMin, f.written_count))
        return std::nullopt;
    const size_t start = c.position();
    for (uint64_t i = 0; i < f.written_count; ++i)
        if (!c.skip(32) || !c.account()) return std::nullopt;
    f.written = c.since(start);
    uint64_t n = 0;
    if (!c.entries(kColdEntry, f.cold_count, f.cold) || !c.entries(32, n, f.stamped) ||
        !c.entries(32, n, f.evicted) || !c.at_end())
        return std::nullopt;
    return f;
}

ColdLocation cold_at(const uint8_t* p) {
    ColdLocation c;
    for (int i = 0; i < 4; ++i) c.segment_id |= static_cast<uint32_t>(p[i]) << (8 * i);
    c.offset = load_u64(p + 4);
    c.length = load_u64(p + 12);
    return c;
}

// Decodes the written accounts of a checked frame, calling `f(key, account)` for each.
template <class F>
void each_written(const FrameView& frame, F&& f) {
    Reader r(frame.written);
    for (uint64_t i = 0; i < frame.written_count; ++i) {
        auto key = r.array<32>();
        auto account = key ? decode_account(r) : Result<Account>(std::unexpected(key.error()));
        if (!account) VORN_FATAL("a checked index journal frame does not decode");
        f(*key, std::move(*account));
    }
}

Status write_at(int fd, ByteView bytes, uint64_t offset) {
    if (int injected = write_fault(WriteStep::WriteJournal)) return fail(os_error_text(injected));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail(os_error_text(EIO));
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

// GCC 12 at -O2 reports an overflow in the vector growth of the writer's first append here, which
// its flow analysis of libstdc++ gets wrong (as in encode_index).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
Bytes encode_journal_frame(const IndexChanges& c) {
    size_t size = kFrameHeaderSize + 8 + kRecordsEndSize + 4 * 8 + c.cold.size() * kColdEntry +
                  (c.stamped.size() + c.evicted.size()) * 32;
    for (const auto& e : c.written) size += kAccountEntryMin + e.account->data.size();
    Writer w(size);
    w.u64(0);  // payload length and hash, filled in below
    w.u64(0);
    w.u64(c.slot);
    w.u32(c.end_segment);
    w.u64(c.end_offset);
    w.count(c.written.size());
    for (const auto& e : c.written) {
        w.raw(*e.key);
        encode(w, *e.account);
    }
    w.count(c.cold.size());
    for (const auto& [k, loc] : c.cold) {
        w.raw(k);
        w.u32(loc.segment_id);
        w.u64(loc.offset);
        w.u64(loc.length);
    }
    encode_keys(w, c.stamped);
    encode_keys(w, c.evicted);
    Bytes frame = w.take();
    ByteView payload = ByteView(frame).subspan(kFrameHeaderSize);
    store_u64(frame.data(), payload.size());
    store_u64(frame.data() + 8, index_content_hash(payload));
    return frame;
}
#pragma GCC diagnostic pop

std::optional<uint64_t> walk_journal(ByteView file, const IndexId& base,
                                     const std::function<bool(ByteView payload)>& visit) {
    if (file.size() < kJournalHeaderSize) return std::nullopt;
    const auto header = header_for(base);
    if (std::memcmp(file.data(), header.data(), header.size()) != 0) return std::nullopt;
    uint64_t at = kJournalHeaderSize;
    while (file.size() - at >= kFrameHeaderSize) {
        const uint8_t* p = file.data() + at;
        uint64_t len = load_u64(p);
        if (len > file.size() - at - kFrameHeaderSize) break;
        ByteView payload(p + kFrameHeaderSize, static_cast<size_t>(len));
        if (index_content_hash(payload) != load_u64(p + 8)) break;
        if (!visit(payload)) break;
        at += kFrameHeaderSize + len;
    }
    return at;
}

namespace {

// Payload bytes a search for a frame after damaged bytes may check before it gives up (and counts
// the bytes as damage): a torn tail is one frame, which it reads once.
constexpr uint64_t kFrameSearchBudget = 1ull << 30;
// A frame's smallest payload: the slot, the records end and four counts.
constexpr uint64_t kMinPayload = 5 * 8 + kRecordsEndSize;

// Whether a whole valid frame begins anywhere in file[from, end).
bool frame_follows(ByteView file, uint64_t from) {
    uint64_t spent = 0;
    for (uint64_t at = from; file.size() - at >= kFrameHeaderSize + kMinPayload; ++at) {
        const uint64_t len = load_u64(file.data() + at);
        if (len < kMinPayload || len > file.size() - at - kFrameHeaderSize) continue;
        const ByteView payload =
            file.subspan(static_cast<size_t>(at + kFrameHeaderSize), static_cast<size_t>(len));
        if (spent += len; spent > kFrameSearchBudget) return true;
        if (parse_frame(payload) && index_content_hash(payload) == load_u64(file.data() + at + 8))
            return true;
    }
    return false;
}

// What follows the valid frames that end at `at` (see JournalScan::Tail).
void classify_tail(ByteView file, JournalScan& out) {
    const uint64_t at = out.end, rest = file.size() - at;
    if (rest == 0) return;
    out.tail = JournalScan::Tail::Damaged;
    if (rest < kFrameHeaderSize) {
        out.tail = JournalScan::Tail::Torn;
        return;
    }
    const uint64_t len = load_u64(file.data() + at);
    if (len <= rest - kFrameHeaderSize) return;  // it fits, so it was written whole: damaged
    // Cut short: a torn tail, unless what is there is a whole frame under a damaged length, or
    // valid frames follow.
    const ByteView present = file.subspan(static_cast<size_t>(at + kFrameHeaderSize));
    if (parse_frame(present) && index_content_hash(present) == load_u64(file.data() + at + 8)) return;
    if (frame_follows(file, at + 1)) return;
    out.tail = JournalScan::Tail::Torn;
    if (present.size() >= 8) out.torn_slot = load_u64(present.data());
    if (present.size() >= 8 + kRecordsEndSize) {
        PayloadCursor c(present.subspan(8, kRecordsEndSize));
        uint32_t segment = 0;
        uint64_t offset = 0;
        if (c.u32(segment) && c.u64(offset)) out.torn_end = std::pair{segment, offset};
    }
}

std::optional<JournalScan> scan_frames(ByteView file, const IndexId& base) {
    if (file.size() < kJournalHeaderSize) return std::nullopt;
    const auto header = header_for(base);
    if (std::memcmp(file.data(), header.data(), header.size()) != 0) return std::nullopt;
    JournalScan out;
    out.end = kJournalHeaderSize;
    // Batches of frames found by their lengths alone, each batch's hashes and parts then checked
    // on threads; the journal ends before the first frame that fails. A batch is bounded in frames
    // and bytes, so that a damaged tail costs little.
    constexpr size_t kBatchFrames = 4096;
    constexpr uint64_t kBatchBytes = 256ull << 20;
    struct Candidate {
        ByteView payload;
        uint64_t hash;
        std::optional<FrameView> frame;
    };
    std::vector<Candidate> batch;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    uint64_t at = kJournalHeaderSize;
    for (;;) {
        batch.clear();
        uint64_t bytes = 0;
        while (file.size() - at >= kFrameHeaderSize && batch.size() < kBatchFrames && bytes < kBatchBytes) {
            const uint8_t* p = file.data() + at;
            const uint64_t len = load_u64(p);
            if (len > file.size() - at - kFrameHeaderSize) break;
            batch.push_back({ByteView(p + kFrameHeaderSize, static_cast<size_t>(len)), load_u64(p + 8), {}});
            at += kFrameHeaderSize + len;
            bytes += kFrameHeaderSize + len;
        }
        if (batch.empty()) return out;
        std::atomic<size_t> next{0};
        auto check = [&] {
            for (size_t i; (i = next.fetch_add(1)) < batch.size();) {
                Candidate& c = batch[i];
                if (index_content_hash(c.payload) == c.hash) c.frame = parse_frame(c.payload);
            }
        };
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < std::min<size_t>(threads, batch.size()); ++t) helpers.emplace_back(check);
        check();
        for (auto& t : helpers) t.join();
        for (const Candidate& c : batch) {
            if (!c.frame) return out;
            out.frames.push_back(*c.frame);
            out.last_start = static_cast<uint64_t>(c.payload.data() - kFrameHeaderSize - file.data());
            out.end = static_cast<uint64_t>(c.payload.data() + c.payload.size() - file.data());
        }
    }
}

}  // namespace

std::optional<JournalScan> scan_journal(ByteView file, const IndexId& base) {
    auto scan = scan_frames(file, base);
    if (scan) classify_tail(file, *scan);
    return scan;
}

namespace {

// The record at `loc` in `segment` is a valid record of `key` with exactly that stride.
bool record_intact(ByteView segment, const Pubkey& key, const ColdLocation& loc) {
    if (loc.length < RECORD_HEADER_SIZE || loc.offset > segment.size() ||
        loc.length > segment.size() - loc.offset)
        return false;
    const uint8_t* p = segment.data() + loc.offset;
    auto h = decode_account_header(ByteView(p, RECORD_HEADER_SIZE));
    if (!h || h->pubkey != key || h->data_len > loc.length - RECORD_HEADER_SIZE ||
        record_stride(h->data_len) != loc.length)
        return false;
    ByteView data(p + RECORD_HEADER_SIZE, static_cast<size_t>(h->data_len));
    return record_checksum(ByteView(p, kChecksumOffset), data) == h->checksum;
}

}  // namespace

std::optional<DroppedFrame> drop_last_frame_without_records(JournalScan& scan, const fs::path& dir) {
    if (scan.frames.empty()) return std::nullopt;
    const FrameView& last = scan.frames.back();
    std::map<uint32_t, std::optional<MappedFile>> segments;
    std::optional<uint32_t> broken;
    for (size_t i = 0; !broken && i < last.cold.size(); i += kColdEntry) {
        const Pubkey key = key_at(last.cold.data() + i);
        const ColdLocation loc = cold_at(last.cold.data() + i + 32);
        auto [it, added] = segments.try_emplace(loc.segment_id);
        if (added) {
            // Only the pages of the named records are read.
            if (auto file = MappedFile::open(dir / segment_file_name(loc.segment_id), false))
                it->second.emplace(std::move(*file));
        }
        if (!it->second || !record_intact(it->second->bytes(), key, loc)) broken = loc.segment_id;
    }
    if (!broken) return std::nullopt;
    DroppedFrame dropped{last.slot, 0, dir / segment_file_name(*broken), {last.end_segment, last.end_offset}};
    for (size_t i = 0; i < last.cold.size(); i += kColdEntry)
        dropped.highest_segment =
            std::max(dropped.highest_segment, cold_at(last.cold.data() + i + 32).segment_id);
    scan.end = scan.last_start;
    scan.frames.pop_back();
    return dropped;
}

std::optional<uint64_t> read_journal(ByteView file, const IndexId& base,
                                     const std::function<void(JournalFrame&&)>& apply) {
    auto scan = scan_journal(file, base);
    if (!scan) return std::nullopt;
    for (const FrameView& v : scan->frames) {
        JournalFrame f;
        f.slot = v.slot;
        f.written.reserve(static_cast<size_t>(v.written_count));
        each_written(v, [&](const Pubkey& k, Account&& a) { f.written.emplace_back(k, std::move(a)); });
        for (size_t i = 0; i < v.cold.size(); i += kColdEntry)
            f.cold.emplace_back(key_at(v.cold.data() + i), cold_at(v.cold.data() + i + 32));
        for (size_t i = 0; i < v.stamped.size(); i += 32) f.stamped.push_back(key_at(v.stamped.data() + i));
        for (size_t i = 0; i < v.evicted.size(); i += 32) f.evicted.push_back(key_at(v.evicted.data() + i));
        apply(std::move(f));
    }
    return scan->end;
}

struct IndexJournal::Rewrite {
    std::filesystem::path dir;
    IndexId base;
    uint64_t journal_end = 0;  // the frames merged into the new index end here
    const char* from = nullptr;
    const char* to = nullptr;
    std::thread thread;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    // Written by the thread before `done`:
    Status status;
    MergedIndex merged;
    int fd = -1;          // the new journal file
    uint64_t copied = 0;  // frames of the current journal before this offset are in the new one
    uint64_t end = 0;     // end of the new journal's valid part
};

IndexJournal::IndexJournal() = default;

IndexJournal::~IndexJournal() {
    cancel_rewrite();
    close_locked();
}

void IndexJournal::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void IndexJournal::adopt(const IndexId& base, uint64_t index_bytes, std::optional<uint64_t> journal_end,
                         const char* name) {
    std::lock_guard lock(mutex_);
    close_locked();
    name_ = name;
    base_ = base;
    index_bytes_ = index_bytes;
    started_ = journal_end.has_value();
    end_ = journal_end.value_or(0);
    cut_pending_ = started_;
}

Status IndexJournal::restart(const fs::path& dir, const IndexId& base, uint64_t index_bytes) {
    std::lock_guard lock(mutex_);
    close_locked();
    base_ = base;
    index_bytes_ = index_bytes;
    started_ = false;
    auto st = start_locked(dir);
    if (!st) base_.reset();
    return st;
}

// Cuts the file to a header naming base_ and makes that durable (with the directory entry when
// the file is new).
Status IndexJournal::start_locked(const fs::path& dir) {
    const fs::path path = dir / name_;
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (fd_ < 0) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return fail(os_error_text(errno));
    }
    if (::ftruncate(fd_, 0) != 0) return fail(os_error_text(errno));
    const auto header = header_for(*base_);
    VORN_CHECK(write_at(fd_, header, 0));
    if (::fdatasync(fd_) != 0) return fail(os_error_text(errno));
    if (!existed) VORN_CHECK(fsync_directory(dir));
    started_ = true;
    cut_pending_ = false;
    end_ = kJournalHeaderSize;
    return {};
}

Status IndexJournal::append(const fs::path& dir, ByteView frame) {
    std::lock_guard lock(mutex_);
    if (!base_) VORN_FATAL("index journal appended to without a full index");
    auto st = [&]() -> Status {
        if (!started_) VORN_CHECK(start_locked(dir));
        if (fd_ < 0) {
            fd_ = ::open((dir / name_).c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ < 0) return fail(os_error_text(errno));
        }
        if (cut_pending_) {
            if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return fail(os_error_text(errno));
            cut_pending_ = false;
        }
        VORN_CHECK(write_at(fd_, frame, end_));
        if (::fdatasync(fd_) != 0) return fail(os_error_text(errno));
        last_start_ = end_;
        end_ += frame.size();
        return {};
    }();
    if (!st) {
        base_.reset();
        started_ = false;
        close_locked();
    }
    return st;
}

void IndexJournal::withdraw_last() {
    std::lock_guard lock(mutex_);
    // Should the cut fail, the frame stays the last one and opening checks its records as after a
    // crash; no frame follows it, since the next commit writes the full index.
    if (started_ && fd_ >= 0 && end_ > last_start_ && last_start_ >= kJournalHeaderSize &&
        ::ftruncate(fd_, static_cast<off_t>(last_start_)) == 0)
        (void)::fdatasync(fd_);
    base_.reset();
    started_ = false;
    close_locked();
}

void IndexJournal::invalidate() {
    std::lock_guard lock(mutex_);
    base_.reset();
    started_ = false;
    close_locked();
}

bool IndexJournal::usable() const {
    std::lock_guard lock(mutex_);
    return base_.has_value();
}

uint64_t IndexJournal::size_after(uint64_t frame_bytes) const {
    std::lock_guard lock(mutex_);
    return (started_ ? end_ : kJournalHeaderSize) + frame_bytes;
}

uint64_t IndexJournal::index_bytes() const {
    std::lock_guard lock(mutex_);
    return index_bytes_;
}

uint64_t IndexJournal::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void IndexJournal::advance_generation() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

uint64_t IndexJournal::size() const {
    std::lock_guard lock(mutex_);
    return started_ ? end_ : 0;
}

const char* IndexJournal::other_name() const {
    return std::strcmp(name_, kJournalFileName) == 0 ? kJournalAltFileName : kJournalFileName;
}

namespace {

// Copies bytes [from, to) of file `in` to the end `at` of file `out`.
Status copy_range(int in, uint64_t from, uint64_t to, int out, uint64_t at) {
    Bytes buf(static_cast<size_t>(std::min<uint64_t>(to - from, 4 << 20)));
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, buf.size()));
        ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail(os_error_text(EIO));
        VORN_CHECK(write_at(out, ByteView(buf.data(), static_cast<size_t>(n)), at));
        from += static_cast<uint64_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return {};
}

}  // namespace

void IndexJournal::start_rewrite(const fs::path& dir) {
    std::lock_guard lock(mutex_);
    if (rewrite_ || !base_ || !started_) return;
    rewrite_ = std::make_unique<Rewrite>();
    Rewrite& r = *rewrite_;
    r.dir = dir;
    r.base = *base_;
    r.journal_end = end_;
    r.from = name_;
    r.to = other_name();
    r.thread = std::thread([this, &r] { run_rewrite(r); });
}

// The background part: the merged index in "vorndb.idx.tmp", and the other journal file holding a
// header that names it and the frames appended since the merged ones, all made durable.
void IndexJournal::run_rewrite(Rewrite& r) {
    auto run = [&]() -> Status {
        r.merged = VORN_TRY(merge_index_files(r.dir / kIndexFileName, r.base, r.dir / r.from, r.journal_end,
                                              r.dir / kIndexTempFileName, r.cancel));
        r.fd = ::open((r.dir / r.to).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (r.fd < 0) return fail(os_error_text(errno));
        VORN_CHECK(write_at(r.fd, header_for(r.merged.id), 0));
        r.end = kJournalHeaderSize;
        r.copied = r.journal_end;
        int in = ::open((r.dir / r.from).c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return fail(os_error_text(errno));
        uint64_t until;
        {
            std::lock_guard lock(mutex_);
            until = end_;
        }
        auto copied = copy_range(in, r.copied, until, r.fd, r.end);
        ::close(in);
        VORN_CHECK(copied);
        r.end += until - r.copied;
        r.copied = until;
        if (::fdatasync(r.fd) != 0) return fail(os_error_text(errno));
        return fsync_directory(r.dir);
    };
    r.status = run();
    r.done.store(true, std::memory_order_release);
}

void IndexJournal::cancel_rewrite() {
    std::unique_ptr<Rewrite> r;
    {
        std::lock_guard lock(mutex_);
        r = std::move(rewrite_);
    }
    if (!r) return;
    r->cancel.store(true);
    r->thread.join();
    if (r->fd >= 0) ::close(r->fd);
}

void IndexJournal::prepare_full_write(const fs::path& dir) {
    cancel_rewrite();
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (fs::remove(dir / other_name(), ec)) (void)fsync_directory(dir);
}

bool IndexJournal::rewriting() const {
    std::lock_guard lock(mutex_);
    return rewrite_ != nullptr;
}

void IndexJournal::wait_rewrite() const {
    Rewrite* r;
    {
        std::lock_guard lock(mutex_);
        r = rewrite_.get();
    }
    // Only the committer (this thread) takes the rewrite away, so it stays alive here.
    while (r && !r->done.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void IndexJournal::finish_rewrite(const fs::path& dir) {
    std::unique_lock lock(mutex_);
    if (!rewrite_ || !rewrite_->done.load(std::memory_order_acquire)) return;
    std::unique_ptr<Rewrite> r = std::move(rewrite_);
    r->thread.join();  // done: the thread takes the mutex no more
    struct FdCloser {
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{r->fd};
    if (!r->status) {
        log::warn(log::target::core, "[VornDB Warning] Index rewrite failed: {}", r->status.error().message);
        return;
    }
    // The journal went on in its file meanwhile; after a failed append it may no longer be the
    // one the rewrite started from (the caller then writes the full index itself).
    if (!base_ || !started_ || *base_ != r->base || fd_ < 0) return;
    auto caught_up = [&]() -> Status {
        VORN_CHECK(copy_range(fd_, r->copied, end_, r->fd, r->end));
        if (::fdatasync(r->fd) != 0) return fail(os_error_text(errno));
        return {};
    }();
    if (!caught_up) {
        log::warn(log::target::core, "[VornDB Warning] Index rewrite failed: {}", caught_up.error().message);
        return;
    }
    if (::rename((dir / kIndexTempFileName).c_str(), (dir / kIndexFileName).c_str()) != 0) {
        log::warn(log::target::core, "[VornDB Warning] Index rewrite failed: {}", os_error_text(errno));
        return;
    }
    // The new index is in place (or will be once the directory reaches the disk): from here on
    // its journal is the other file.
    close_locked();
    fd_ = std::exchange(r->fd, -1);
    name_ = r->to;
    base_ = r->merged.id;
    index_bytes_ = r->merged.bytes;
    end_ = r->end + (end_ - r->copied);
    started_ = true;
    cut_pending_ = false;
    if (auto st = fsync_directory(dir); !st) {
        log::warn(log::target::core, "[VornDB Warning] Index rewrite failed: {}", st.error().message);
        base_.reset();
        started_ = false;
        close_locked();
    }
}

}  // namespace vorn::core::ledger
