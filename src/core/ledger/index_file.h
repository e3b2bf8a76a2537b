#pragma once
// The index file "vorndb.idx": what a commit leaves for the next start. It is the binary encoding
// of three maps, each a u64 entry count and its entries in no defined order:
//   1. resident accounts   key (32) + Account (lamports, data, owner, executable, rent_epoch, nonce)
//   2. cold index          key (32) + segment id u32 + offset u64 + length u64
//   3. last-modified slots key (32) + slot u64
// followed by a 24-byte trailer: the magic "VORNIDX1", the length of the maps part (u64) and a
// 64-bit hash of it. Readers of the three maps ignore the trailer; this store uses it to tell a
// complete index from a torn one.
//
// Two older forms are still read: "resident accounts + map key -> segment id (u32)" and
// "resident accounts" alone. They carry no trailer, so they are accepted only when they decode to
// exactly the end of the file, and a segment index only when every id it names is a segment file
// that exists. A current index cut exactly where its accounts part ends is indistinguishable from
// the accounts-only form; the opener therefore also takes, after an older form, every account on
// disk that the index does not name, which makes such a reading equal to the rebuild.
//
// The file is replaced atomically: the bytes go to "vorndb.idx.tmp", which is fsynced, renamed
// over "vorndb.idx", and the directory is fsynced.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "core/codec.h"
#include "core/error.h"
#include "core/ledger/types.h"

namespace vorn::core::ledger {

inline constexpr size_t kIndexTrailerSize = 24;

enum class IndexForm { Current, LegacySegmentIndex, LegacyAccountsOnly };

// What names one written index file: the length and hash of its maps part, as in its trailer.
// The index journal (index_journal.h) names the index it continues by it.
struct IndexId {
    uint64_t length = 0;
    uint64_t hash = 0;
    bool operator==(const IndexId&) const = default;
};

struct DecodedIndex {
    IndexForm form = IndexForm::Current;
    AccountMap accounts;
    ColdIndex cold_index;  // legacy segment index: entries (segment id, 0, 0)
    SlotMap last_modified;
    std::optional<IndexId> id;  // set for a current-form file with a matching trailer
};

Bytes encode_index(const AccountMap& resident, const ColdIndex& cold, const SlotMap& last_modified);
// The size encode_index gives maps of these sizes, without the resident accounts' data.
uint64_t index_size_without_data(size_t resident, size_t cold, size_t last_modified);
// The identity of a file made by encode_index.
IndexId index_id_of(ByteView encoded);

// The 64-bit hash of the index trailer (not cryptographic: it detects torn or damaged bytes).
uint64_t index_content_hash(ByteView bytes);

// index_content_hash over bytes given piece by piece; the total length is needed first.
class IndexHasher {
  public:
    explicit IndexHasher(uint64_t total_length);
    void update(ByteView bytes);
    uint64_t finish() const;

  private:
    void block(const uint8_t* p);
    std::array<uint64_t, 4> h_;
    std::array<uint8_t, 32> buf_{};
    size_t buffered_ = 0;
};

// One commit's changes to the three maps as encoded entries left in place (a frame of the index
// journal, index_journal.h), checked to decode.
struct FrameView {
    uint64_t slot = 0;
    // Where the records of the store's appends ended once this commit's were written: every record
    // that the segments hold before it (segment id, offset) was written by this commit or an earlier one.
    uint32_t end_segment = 0;
    uint64_t end_offset = 0;
    uint64_t written_count = 0, cold_count = 0;
    ByteView written;  // written_count times key (32) + encoded Account
    ByteView cold;     // cold_count times key (32) + segment id u32 + offset u64 + length u64
    ByteView stamped;  // keys, 32 bytes each: last-modified slot set to `slot`
    ByteView evicted;  // keys, 32 bytes each: removed from the resident accounts
};

// Called with the identity of a current-form index before its maps are decoded: the changes to
// apply over them, in order (they must stay valid until the decode returns), or an error, which
// makes the file count as holding no usable index.
using ReplayFor = std::function<Result<std::span<const FrameView>>(const IndexId&)>;

// The first form that the file holds, or none when it holds none of them (then the store is
// rebuilt from its segments). `segment_exists` tells whether a segment id names an existing file.
// A current-form file with its trailer gets the changes of `replay_for` (when given) applied: each
// map is built on a thread of its own from its entries and its part of every change.
std::optional<DecodedIndex> decode_index(ByteView file, const std::function<bool(uint32_t)>& segment_exists,
                                         const ReplayFor& replay_for = nullptr);

Result<AccountMap> decode_account_map(Reader& r);
Result<ColdIndex> decode_cold_index(Reader& r);
Result<SlotMap> decode_last_modified_map(Reader& r);

// Writes the bytes to dir/"vorndb.idx.tmp", fsyncs it, renames it to dir/"vorndb.idx" and fsyncs
// the directory. On error the previous index stays in place.
Status write_index_file(const std::filesystem::path& dir, ByteView bytes);

// A read-only private mapping of a whole file, released when dropped (for reading large files
// without zero-filling and copying them).
class MappedFile {
  public:
    // `populate` reads the whole file in at once; without it pages are read as they are touched.
    static Result<MappedFile> open(const std::filesystem::path& path, bool populate = true);
    MappedFile(MappedFile&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();
    ByteView bytes() const { return ByteView(data_, size_); }
    // Gives back the memory of the pages before `end` (read again from the file if touched).
    void drop_pages(size_t end) const;

  private:
    MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* data_;
    size_t size_;
};

}  // namespace vorn::core::ledger
