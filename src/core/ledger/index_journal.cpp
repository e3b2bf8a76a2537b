#include "core/ledger/index_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/codec.h"
#include "core/ledger/write_fault.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::array<uint8_t, 8> kJournalMagic = {'V', 'O', 'R', 'N', 'J', 'N', 'L', '1'};
constexpr size_t kFrameHeaderSize = 16;
constexpr size_t kAccountEntryMin = 32 + 8 + 8 + 32 + 1 + 8 + 8;  // key + smallest Account
constexpr size_t kColdEntry = 32 + 4 + 8 + 8;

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

Result<std::vector<Pubkey>> decode_keys(Reader& r) {
    uint64_t n = VORN_TRY(r.count(32));
    std::vector<Pubkey> out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) out.push_back(VORN_TRY(r.array<32>()));
    return out;
}

Result<JournalFrame> decode_frame(ByteView payload) {
    Reader r(payload);
    JournalFrame f;
    f.slot = VORN_TRY(r.u64());
    uint64_t n = VORN_TRY(r.count(kAccountEntryMin));
    f.written.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        f.written.emplace_back(key, VORN_TRY(decode_account(r)));
    }
    n = VORN_TRY(r.count(kColdEntry));
    f.cold.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        ColdLocation c;
        c.segment_id = VORN_TRY(r.u32());
        c.offset = VORN_TRY(r.u64());
        c.length = VORN_TRY(r.u64());
        f.cold.emplace_back(key, c);
    }
    f.stamped = VORN_TRY(decode_keys(r));
    f.evicted = VORN_TRY(decode_keys(r));
    if (!r.at_end()) return fail("trailing bytes in a journal frame");
    return f;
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

Bytes encode_journal_frame(const IndexChanges& c) {
    size_t size = kFrameHeaderSize + 8 + 4 * 8 + c.cold.size() * kColdEntry +
                  (c.stamped.size() + c.evicted.size()) * 32;
    for (const auto& e : c.written) size += kAccountEntryMin + e.account->data.size();
    Writer w(size);
    w.u64(0);  // payload length and hash, filled in below
    w.u64(0);
    w.u64(c.slot);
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

std::optional<uint64_t> read_journal(ByteView file, const IndexId& base,
                                     const std::function<void(JournalFrame&&)>& apply) {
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
        auto frame = decode_frame(payload);
        if (!frame) break;
        apply(std::move(*frame));
        at += kFrameHeaderSize + len;
    }
    return at;
}

IndexJournal::~IndexJournal() {
    close_locked();
}

void IndexJournal::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void IndexJournal::adopt(const IndexId& base, uint64_t index_bytes, std::optional<uint64_t> journal_end) {
    std::lock_guard lock(mutex_);
    close_locked();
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
    const fs::path path = dir / kJournalFileName;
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
            fd_ = ::open((dir / kJournalFileName).c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ < 0) return fail(os_error_text(errno));
        }
        if (cut_pending_) {
            if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return fail(os_error_text(errno));
            cut_pending_ = false;
        }
        VORN_CHECK(write_at(fd_, frame, end_));
        if (::fdatasync(fd_) != 0) return fail(os_error_text(errno));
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

}  // namespace vorn::core::ledger
