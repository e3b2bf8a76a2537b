/*
 * Merges a full index with the journal frames that continue it, without consulting the store's
 * maps. The frames are first collapsed into one Change per key; then the base index is walked
 * twice with walk_base, once to count the merged entries and bytes and once to write them through
 * Output. Two passes are needed because each map's count precedes its entries and the hasher takes
 * the total length up front, so both passes must make the same keep, replace and drop decisions.
 * Changes holds views into the journal's mapping, which therefore has to outlive it.
 */
#include "core/ledger/index_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/ledger/index_journal.h"
#include "core/ledger/key_map.h"
#include "core/ledger/write_fault.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

namespace {

// Key, segment id, offset and length: 52 bytes. Cold and slot entries have a fixed size, so a
// changed one replaces the old without altering the file's length.
constexpr size_t kColdEntry = 32 + 4 + 8 + 8;
constexpr size_t kSlotEntry = 32 + 8;
constexpr size_t kWriteBuffer = 4 << 20;
constexpr size_t kDropEvery = 64 << 20;  // bytes of the base index read between page releases
constexpr uint64_t kCancelEvery = 1 << 16;

// Bounds-checked reading of bytes that were written by this store (a failure means a damaged file).
class Cursor {
  public:
    explicit Cursor(ByteView bytes) : bytes_(bytes) {}
    const uint8_t* take(uint64_t n) {
        // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could with a
        // damaged length. The first failure sticks: later reads fail too, and a caller may check
        // ok() once after several reads.
        if (!ok_ || n > bytes_.size() - at_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    uint64_t u64() {
        const uint8_t* p = take(8);
        uint64_t v = 0;
        // A failed read yields 0, so a count that could not be read makes its loop run zero times.
        if (p)
            for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        return v;
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        uint32_t v = 0;
        if (p)
            for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        return v;
    }
    // An encoded Account: its bytes (lamports, data with its length, owner, executable, rent
    // epoch, nonce).
    ByteView account() {
        // The size is 65 bytes plus the data: 10 data bytes give 75. A valid encoded account is
        // thus never empty, which lets an empty view mean "no account" elsewhere.
        const size_t start = at_;
        take(8);
        uint64_t len = u64();
        take(len);
        take(32 + 1 + 8 + 8);
        return ok_ ? bytes_.subspan(start, at_ - start) : ByteView();
    }
    bool ok() const { return ok_; }
    size_t position() const { return at_; }

  private:
    ByteView bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

Pubkey key_at(const uint8_t* p) {
    Pubkey k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

// What the merged frames did to one key, last change winning.
struct Change {
    // Empty when the frames did not write the key or evicted it afterwards. KeyMap requires
    // trivially copyable values, so this is a view and not owned bytes.
    ByteView account;     // the newest written version (encoded, inside the journal's mapping)
    bool erased = false;  // evicted after its last write
    bool has_cold = false;
    bool has_slot = false;
    ColdLocation cold;
    uint64_t slot = 0;
    // Set while the base index is read: the key has an entry there.
    bool in_resident = false, in_cold = false, in_slot = false;
};
// A flat map: a large store's journal names about as many keys as the store holds.
using Changes = KeyMap<Change>;

// Finds or creates the key's entry. An insert may grow the map and move its entries, so the
// reference holds only until the next call that adds a key.
Change& change_of(Changes& changes, const uint8_t* k) {
    const Pubkey key = key_at(k);
    auto it = changes.find(key);
    if (it == changes.end()) it = changes.insert_or_assign(key, Change{}).first;
    return it->second;
}

// Folds one frame into the changes; called in frame order, so later frames override earlier ones.
// On failure the changes are left half updated and the merge has to be given up.
Status apply_payload(ByteView payload, Changes& changes) {
    Cursor c(payload);
    const uint64_t slot = c.u64();
    (void)c.u32();  // where the records ended: not part of the maps
    (void)c.u64();
    // A damaged count cannot run away: the loop ends at the first entry that does not fit in the
    // payload.
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* k = c.take(32);
        ByteView a = c.account();
        if (!c.ok()) break;
        Change& ch = change_of(changes, k);
        ch.account = a;
        // A write after an eviction in an earlier frame makes the key resident again.
        ch.erased = false;
    }
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* k = c.take(32);
        ColdLocation loc;
        loc.segment_id = c.u32();
        loc.offset = c.u64();
        loc.length = c.u64();
        if (!c.ok()) break;
        Change& ch = change_of(changes, k);
        ch.has_cold = true;
        ch.cold = loc;
    }
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* k = c.take(32);
        if (!c.ok()) break;
        Change& ch = change_of(changes, k);
        ch.has_slot = true;
        // With frames of slots 7 and 9 both stamping a key, 9 remains.
        ch.slot = slot;
    }
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* k = c.take(32);
        if (!c.ok()) break;
        Change& ch = change_of(changes, k);
        // Evictions come last, so a key both written and evicted in one frame ends up evicted. Its
        // cold location and slot are kept, since eviction concerns the resident map alone.
        ch.account = {};
        ch.erased = true;
    }
    if (!c.ok() || c.position() != payload.size()) return fail("damaged index journal frame");
    return {};
}

// The output file: bytes go through a buffer and the hash of the maps part.
class Output {
  public:
    Output(int fd, uint64_t content_length) : fd_(fd), hasher_(content_length) { buf_.reserve(kWriteBuffer); }
    void put(ByteView b) {
        hasher_.update(b);
        put_raw(b);
    }
    void put_u64(uint64_t v) {
        std::array<uint8_t, 8> b;
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b);
    }
    void put_u32(uint32_t v) {
        std::array<uint8_t, 4> b;
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        put(b);
    }
    // Bypasses the hash, as the trailer must. After the first error further bytes are discarded
    // and finish() reports that error, so the callers need not check each put.
    void put_raw(ByteView b) {
        if (!status_) return;
        if (buf_.size() + b.size() > kWriteBuffer) flush();
        // A piece this large goes straight to the file; the flush above has already emptied the
        // buffer, so the order of bytes holds.
        if (b.size() >= kWriteBuffer) {
            write_out(b);
            return;
        }
        buf_.insert(buf_.end(), b.begin(), b.end());
    }
    uint64_t hash() const { return hasher_.finish(); }
    Status finish() {
        flush();
        return status_;
    }

  private:
    void flush() {
        write_out(buf_);
        buf_.clear();
    }
    void write_out(ByteView b) {
        if (!status_) return;
        // A nonzero result is handled as the errno of a failed write, before any of this piece is
        // written.
        if (int injected = write_fault(WriteStep::WriteIndex)) {
            status_ = fail(os_error_text(injected));
            return;
        }
        size_t done = 0;
        // write() may accept only part of the piece, so the loop resumes after the bytes already
        // taken.
        while (done < b.size()) {
            ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                status_ = fail(os_error_text(errno));
                return;
            }
            done += static_cast<size_t>(n);
        }
        // Write back as it goes, waiting for the previous piece: the final fsync then finds little
        // to do, and the commits' own flushes never queue behind a large backlog of this file.
        const uint64_t end = written_ + b.size();
        // With two 4 MiB pieces, the first call only starts write-back of bytes 0 to 4 MiB; the
        // second waits for those and starts the next 4 MiB. The results are ignored because this
        // is pacing only: durability comes from the fsync at the end.
        if (written_ > synced_)
            ::sync_file_range(
                fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        synced_ = written_;
        ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(b.size()),
                          SYNC_FILE_RANGE_WRITE);
        written_ = end;
    }

    int fd_;
    uint64_t written_ = 0, synced_ = 0;
    IndexHasher hasher_;
    Bytes buf_;
    Status status_;
};

void put_cold(Output& out, const uint8_t* key, const ColdLocation& loc) {
    out.put(ByteView(key, 32));
    out.put_u32(loc.segment_id);
    out.put_u64(loc.offset);
    out.put_u64(loc.length);
}

void put_slot(Output& out, const uint8_t* key, uint64_t slot) {
    out.put(ByteView(key, 32));
    out.put_u64(slot);
}

// One pass over the base index's three maps, calling the part's visitor for each entry with its
// key and its bytes after the key. Returns false on a damaged base.
template <class Resident, class Cold, class Slot>
bool walk_base(ByteView content, const MappedFile& file, const std::atomic<bool>& cancel, Resident&& resident,
               Cold&& cold, Slot&& slot) {
    Cursor c(content);
    size_t dropped = 0;
    uint64_t seen = 0;
    // Runs once per entry: releases pages after each 64 MiB read and looks at the cancel flag once
    // in 65,536 entries. Relaxed order is enough because the flag carries no other data.
    // Cancelling also ends the walk with false, so callers consult the flag to tell it from
    // damage.
    auto progress = [&] {
        if (c.position() - dropped >= kDropEvery) {
            dropped = c.position();
            file.drop_pages(dropped);
        }
        return ++seen % kCancelEvery != 0 || !cancel.load(std::memory_order_relaxed);
    };
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* k = c.take(32);
        ByteView a = c.account();
        if (!c.ok() || !progress()) return false;
        resident(k, a);
    }
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* e = c.take(kColdEntry);
        if (!c.ok() || !progress()) return false;
        cold(e);
    }
    for (uint64_t n = c.u64(), i = 0; c.ok() && i < n; ++i) {
        const uint8_t* e = c.take(kSlotEntry);
        if (!c.ok() || !progress()) return false;
        slot(e);
    }
    file.drop_pages(content.size());
    // Bytes left over after the third map count as damage too.
    return c.ok() && c.position() == content.size();
}

}  // namespace

Result<MergedIndex> merge_index_files(const fs::path& index_path, const IndexId& base,
                                      const fs::path& journal_path, uint64_t journal_end,
                                      const fs::path& out_path, const std::atomic<bool>& cancel) {
    auto cancelled = [] { return fail("index rewrite cancelled"); };
    // Commits may append to this file meanwhile; reading stops at journal_end, so their frames are
    // not seen.
    auto journal = VORN_TRY(MappedFile::open(journal_path, false));
    if (journal_end > journal.bytes().size()) return fail("index journal shorter than its committed frames");
    Changes changes;
    Status applied;
    auto end =
        walk_journal(journal.bytes().first(static_cast<size_t>(journal_end)), base, [&](ByteView payload) {
            // The visitor can return only a bool, so the error is kept outside and checked before
            // the walk's end; a frame that does not decode is then reported as such.
            applied = apply_payload(payload, changes);
            return applied.has_value();
        });
    VORN_CHECK(applied);
    // The walk stops early at a frame that does not fit or match its hash. Going on would produce
    // an index lacking committed changes.
    if (!end || *end != journal_end) return fail("index journal does not continue the index");
    if (cancel.load()) return cancelled();

    auto index = VORN_TRY(MappedFile::open(index_path, false));
    const ByteView file = index.bytes();
    // The size is compared with the trailer first, as the subtraction would wrap for a shorter
    // file.
    if (file.size() < kIndexTrailerSize || file.size() - kIndexTrailerSize != base.length)
        return fail("index file changed during its rewrite");
    const ByteView content = file.first(static_cast<size_t>(base.length));

    // First pass: which keys the base holds, and the counts and length of the merged maps.
    uint64_t n_resident = 0, n_cold = 0, n_slot = 0, length = 24;
    // The length starts at 24 for the three 8-byte counts. One account with 10 data bytes (32 +
    // 75), one cold entry (52) and one slot entry (40) make it 223.
    bool whole = walk_base(
        content, index, cancel,
        [&](const uint8_t* k, ByteView a) {
            auto it = changes.find(key_at(k));
            if (it == changes.end()) {
                ++n_resident;
                length += 32 + a.size();
                return;
            }
            // Marks the key as handled in place, so that it is not added again among the new keys.
            it->second.in_resident = true;
            if (it->second.erased) return;
            ++n_resident;
            // A replacement may differ in size from the base's account, so the size of the one
            // that will be written is counted.
            length += 32 + (it->second.account.empty() ? a : it->second.account).size();
        },
        [&](const uint8_t* e) {
            ++n_cold;
            length += kColdEntry;
            if (auto it = changes.find(key_at(e)); it != changes.end()) it->second.in_cold = true;
        },
        [&](const uint8_t* e) {
            ++n_slot;
            length += kSlotEntry;
            if (auto it = changes.find(key_at(e)); it != changes.end()) it->second.in_slot = true;
        });
    if (!whole) return cancel.load() ? cancelled() : fail("damaged index file");
    // Keys the base lacks are added map by map: a key can be new to one map and present in
    // another.
    for (const auto& [k, ch] : changes) {
        if (!ch.in_resident && !ch.account.empty()) {
            ++n_resident;
            length += 32 + ch.account.size();
        }
        if (!ch.in_cold && ch.has_cold) {
            ++n_cold;
            length += kColdEntry;
        }
        if (!ch.in_slot && ch.has_slot) {
            ++n_slot;
            length += kSlotEntry;
        }
    }

    // Second pass: the merged maps, each base entry replaced by its change, then the new keys.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    // Closes the file on every return from here on.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    Output out(fd, length);
    // walk_base does not announce the end of a map. The new keys of a map and the next map's count
    // are therefore written when the first entry of a later map arrives, or after the walk if none
    // does; these flags make that happen once.
    bool resident_done = false, cold_done = false;
    auto resident_tail = [&] {
        if (resident_done) return;
        resident_done = true;
        for (const auto& [k, ch] : changes) {
            if (ch.in_resident || ch.account.empty()) continue;
            out.put(k);
            out.put(ch.account);
        }
    };
    auto cold_tail = [&] {
        if (cold_done) return;
        cold_done = true;
        for (const auto& [k, ch] : changes)
            if (!ch.in_cold && ch.has_cold) put_cold(out, k.data(), ch.cold);
        // The slot count follows the last cold entry directly. The cold count, by contrast, is
        // written by whoever calls resident_tail.
        out.put_u64(n_slot);
    };
    out.put_u64(n_resident);
    whole = walk_base(
        content, index, cancel,
        [&](const uint8_t* k, ByteView a) {
            auto it = changes.find(key_at(k));
            if (it != changes.end() && it->second.erased) return;
            out.put(ByteView(k, 32));
            // An empty account means the frames changed only the key's cold location or slot, so
            // the base's version stays.
            out.put(it == changes.end() || it->second.account.empty() ? a : it->second.account);
        },
        [&](const uint8_t* e) {
            if (!resident_done) {
                resident_tail();
                out.put_u64(n_cold);
            }
            auto it = changes.find(key_at(e));
            if (it == changes.end() || !it->second.has_cold)
                out.put(ByteView(e, kColdEntry));
            else
                put_cold(out, e, it->second.cold);
        },
        [&](const uint8_t* e) {
            // Reached with the flag unset when the base has slot entries but no cold ones; both
            // tails then run here, in file order.
            if (!resident_done) {
                resident_tail();
                out.put_u64(n_cold);
            }
            cold_tail();
            auto it = changes.find(key_at(e));
            if (it == changes.end() || !it->second.has_slot)
                out.put(ByteView(e, kSlotEntry));
            else
                put_slot(out, e, it->second.slot);
        });
    if (!whole) return cancel.load() ? cancelled() : fail("damaged index file");
    // The base had neither cold nor slot entries, so nothing has closed the resident map yet.
    if (!resident_done) {
        resident_tail();
        out.put_u64(n_cold);
    }
    // Does nothing if a slot entry already triggered it.
    cold_tail();
    for (const auto& [k, ch] : changes)
        if (!ch.in_slot && ch.has_slot) put_slot(out, k.data(), ch.slot);

    // Taken once the maps part is complete; the trailer that carries the hash is not part of it.
    const uint64_t hash = out.hash();
    std::array<uint8_t, kIndexTrailerSize> trailer{'V', 'O', 'R', 'N', 'I', 'D', 'X', '1'};
    // Little-endian, the length at bytes 8 to 15 and the hash at 16 to 23: a length of 223 puts
    // 0xDF in byte 8 and zeros in the next seven.
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        trailer[16 + i] = static_cast<uint8_t>(hash >> (8 * i));
    }
    out.put_raw(trailer);
    // Flushes the buffer before the fsync, which could not cover bytes still held in memory.
    VORN_CHECK(out.finish());
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    // The identity's length covers the maps part only, while the second value includes the
    // trailer.
    return MergedIndex{IndexId{length, hash}, length + kIndexTrailerSize};
}

}  // namespace vorn::core::ledger
