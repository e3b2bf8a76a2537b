#include "core/ledger/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/ledger/write_fault.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

namespace {

constexpr std::array<uint8_t, 8> kMagic = {'V', 'O', 'R', 'N', 'I', 'D', 'X', '1'};
constexpr size_t kAccountEntryMin = 32 + 8 + 8 + 32 + 1 + 8 + 8;  // 97
constexpr size_t kColdEntry = 32 + 4 + 8 + 8;                     // 52
constexpr size_t kSlotEntry = 32 + 8;                             // 40
constexpr size_t kLegacySegmentEntry = 32 + 4;                    // 36

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t rotl(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

constexpr uint64_t kK1 = 0x9E3779B185EBCA87ull, kK2 = 0xC2B2AE3D27D4EB4Full;

}  // namespace

IndexHasher::IndexHasher(uint64_t total_length)
    : h_{0x27D4EB2F165667C5ull ^ total_length, kK1, kK2, 0x165667B19E3779F9ull} {}

void IndexHasher::block(const uint8_t* p) {
    for (int lane = 0; lane < 4; ++lane) h_[lane] = rotl(h_[lane] + load_u64(p + 8 * lane) * kK2, 31) * kK1;
}

void IndexHasher::update(ByteView bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    if (buffered_ > 0) {
        size_t take = std::min(n, buf_.size() - buffered_);
        std::memcpy(buf_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < buf_.size()) return;
        block(buf_.data());
        buffered_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) block(p);
    std::memcpy(buf_.data(), p, n);
    buffered_ = n;
}

uint64_t IndexHasher::finish() const {
    uint64_t h = rotl(h_[0], 1) + rotl(h_[1], 7) + rotl(h_[2], 12) + rotl(h_[3], 18);
    for (size_t i = 0; i < buffered_; ++i) h = rotl(h ^ (buf_[i] * kK1), 11) * kK2;
    h ^= h >> 33;
    h *= kK2;
    h ^= h >> 29;
    return h;
}

uint64_t index_content_hash(ByteView bytes) {
    IndexHasher h(bytes.size());
    h.update(bytes);
    return h.finish();
}

namespace {

// The maps part of a file that ends with a matching trailer, or none.
std::optional<ByteView> sealed_content(ByteView file) {
    if (file.size() < kIndexTrailerSize) return std::nullopt;
    const uint8_t* t = file.data() + file.size() - kIndexTrailerSize;
    if (std::memcmp(t, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    uint64_t len = load_u64(t + 8);
    if (len != file.size() - kIndexTrailerSize) return std::nullopt;
    ByteView content = file.first(static_cast<size_t>(len));
    if (load_u64(t + 16) != index_content_hash(content)) return std::nullopt;
    return content;
}

// True when the bytes left after the maps are a (possibly cut) start of a trailer.
bool is_trailer_prefix(ByteView rest) {
    if (rest.size() >= kIndexTrailerSize) return false;
    size_t n = std::min(rest.size(), kMagic.size());
    return std::memcmp(rest.data(), kMagic.data(), n) == 0;
}

Result<uint32_t> read_legacy_segment_index(Reader& r, DecodedIndex& out,
                                           const std::function<bool(uint32_t)>& exists) {
    uint64_t n = VORN_TRY(r.count(kLegacySegmentEntry));
    out.cold_index.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        uint32_t id = VORN_TRY(r.u32());
        if (!exists(id)) return fail("unknown segment");
        out.cold_index.insert_or_assign(key, ColdLocation{id, 0, 0});
    }
    return static_cast<uint32_t>(0);
}

// The end of the map starting at `at` whose entries are `fixed` bytes each, plus (for accounts)
// their data; none when it does not fit.
std::optional<size_t> skip_map(ByteView b, size_t at, size_t fixed, bool accounts) {
    if (b.size() - at < 8) return std::nullopt;
    uint64_t n = load_u64(b.data() + at);
    at += 8;
    if (!accounts) {
        if (n > (b.size() - at) / fixed) return std::nullopt;
        return at + static_cast<size_t>(n) * fixed;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (b.size() - at < kAccountEntryMin) return std::nullopt;
        uint64_t len = load_u64(b.data() + at + 32 + 8);
        if (len > b.size() - at - kAccountEntryMin) return std::nullopt;
        at += kAccountEntryMin + static_cast<size_t>(len);
    }
    return at;
}

Pubkey key_of_entry(const uint8_t* p) {
    Pubkey k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

// One change to a map: the encoded entry it takes its key (and value) from, and what it does.
struct MapOp {
    const uint8_t* entry;
    uint64_t arg;  // resident accounts: kErase or not; last-modified slots: the slot
};
constexpr uint64_t kErase = 1;

// Where a key's entry lies in the walk of a map's storage from first to last: the standard map's
// bucket (none when its buckets do not fit 32 bits), a KeyMap's home order. The bit shifts of the
// radix sort's passes: all 32 bits for the standard map, whose buckets are scattered in memory; the
// high 16 for a KeyMap, where ops in that order write each stretch of its entries (a few KiB) in
// turn, which is as good as a full order.
std::optional<uint32_t> walk_order(const AccountMap& map, const Pubkey& key) {
    if (map.bucket_count() > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(map.bucket(key));
}
constexpr std::array<int, 2> sort_passes(const AccountMap&) {
    return {0, 16};
}
template <class V>
std::optional<uint32_t> walk_order(const KeyMap<V>&, const Pubkey& key) {
    return KeyMap<V>::sort_key(key);
}
template <class V>
constexpr std::array<int, 1> sort_passes(const KeyMap<V>&) {
    return {16};
}

// Applies the `n` ops that `each_op(f)` passes to `f` in turn (false: a damaged entry) to a new
// `map` by `apply(map, op)`, where each op sets or erases its key: since only the last op on a key
// decides what the map holds, that op alone is applied. The ops are sorted by where their key's
// entry lies in the map (walk_order; a stable radix sort, so that the ops on one key keep their
// order) and applied in that order: an op superseded by a later one next to it is never applied,
// and the map is built walking its storage from first to last instead of jumping across it. The
// ops are read twice (to count, then to place them) rather than collected, which halves the
// memory of the sort. The map must already have room for every entry it will hold, so that none
// moves.
template <class Map, class EachOp, class Apply>
bool apply_last_ops(Map& map, size_t n, EachOp&& each_op, Apply&& apply) {
    if (n > UINT32_MAX || !walk_order(map, Pubkey{})) {
        bool ok = true;
        return each_op([&](const MapOp& op) { ok = ok && apply(map, op); }) && ok;
    }
    // Each op travels with its position through the sort, so that the walk below reads the ops in
    // order; only their entries are read out of order, and those are fetched ahead of their turn.
    struct Sorted {
        MapOp op;
        uint32_t bucket;
    };
    const auto shifts = sort_passes(map);
    std::vector<std::vector<uint32_t>> start(shifts.size(), std::vector<uint32_t>((size_t{1} << 16) + 1, 0));
    LargeArray<uint32_t> buckets(n);
    size_t i = 0;
    const bool counted = each_op([&](const MapOp& op) {
        if (i == n) return;
        const uint32_t b = *walk_order(map, key_of_entry(op.entry));
        buckets[i++] = b;
        for (size_t p = 0; p < shifts.size(); ++p) ++start[p][((b >> shifts[p]) & 0xFFFF) + 1];
    });
    if (!counted || i != n) return false;
    for (auto& s : start)
        for (size_t d = 0; d + 1 < s.size(); ++d) s[d + 1] += s[d];
    LargeArray<Sorted> order(n);
    i = 0;
    each_op([&](const MapOp& op) {
        if (i == n) return;
        const uint32_t b = buckets[i++];
        order[start[0][(b >> shifts[0]) & 0xFFFF]++] = {op, b};
    });
    buckets = {};
    for (size_t p = 1; p < shifts.size(); ++p) {
        LargeArray<Sorted> next(n);
        for (size_t j = 0; j < n; ++j) next[start[p][(order[j].bucket >> shifts[p]) & 0xFFFF]++] = order[j];
        order = std::move(next);
    }
    constexpr size_t kAhead = 16;
    // Runs of one bucket hold a few ops; a long one (many versions of a key) is applied in full.
    constexpr size_t kLongRun = 64;
    for (size_t run = 0; run < n;) {
        size_t end = run + 1;
        while (end < n && order[end].bucket == order[run].bucket) ++end;
        for (size_t j = run; j < end; ++j) {
            if (j + kAhead < n) {
                __builtin_prefetch(order[j + kAhead].op.entry);
                __builtin_prefetch(order[j + kAhead].op.entry + 63);
            }
            const MapOp& op = order[j].op;
            bool superseded = false;
            for (size_t l = j + 1; end - run <= kLongRun && l < end && !superseded; ++l)
                superseded = std::memcmp(order[l].op.entry, op.entry, 32) == 0;
            if (!superseded && !apply(map, op)) return false;
        }
        run = end;
    }
    return true;
}

// Passes each entry of a map part whose bounds skip_map has checked to `f`. False when an account
// entry does not decode (its executable flag is neither 0 nor 1), which the ops applied later would
// not notice for an entry that a later one supersedes.
template <class F>
bool each_entry(ByteView part, size_t fixed, bool accounts, F&& f) {
    size_t at = 8;
    for (uint64_t i = 0, n = load_u64(part.data()); i < n; ++i) {
        f(MapOp{part.data() + at, 0});
        if (!accounts) {
            at += fixed;
            continue;
        }
        const size_t len = static_cast<size_t>(load_u64(part.data() + at + 40));
        if (part[at + 48 + len + 32] > 1) return false;
        at += kAccountEntryMin + len;
    }
    return true;
}

Result<AccountMap> build_accounts(ByteView part, std::span<const FrameView> frames) {
    uint64_t n = load_u64(part.data()), more = 0, total = n;
    for (const auto& f : frames) {
        more += f.written_count;
        total += f.written_count + f.evicted.size() / 32;
    }
    auto each_op = [&](auto&& emit) {
        if (!each_entry(part, 0, true, emit)) return false;
        for (const auto& f : frames) {
            for (size_t at = 0, i = 0; i < f.written_count; ++i) {
                emit(MapOp{f.written.data() + at, 0});
                at += kAccountEntryMin + static_cast<size_t>(load_u64(f.written.data() + at + 40));
            }
            for (size_t at = 0; at < f.evicted.size(); at += 32) emit(MapOp{f.evicted.data() + at, kErase});
        }
        return true;
    };
    AccountMap out;
    out.reserve(static_cast<size_t>(n + more));
    bool ok = apply_last_ops(out, static_cast<size_t>(total), each_op, [](AccountMap& m, const MapOp& op) {
        const Pubkey key = key_of_entry(op.entry);
        if (op.arg == kErase) {
            m.erase(key);  // the last op on the key: nothing was set before it
            return true;
        }
        // An account entry's length was checked by skip_map (or by the journal's scan).
        Reader r(
            ByteView(op.entry + 32, kAccountEntryMin - 32 + static_cast<size_t>(load_u64(op.entry + 40))));
        auto account = decode_account(r);
        if (!account) return false;
        m.insert_or_assign(key, std::move(*account));
        return true;
    });
    if (!ok) return fail("damaged account entry");
    return out;
}

Result<ColdIndex> build_cold(ByteView part, std::span<const FrameView> frames) {
    uint64_t total = load_u64(part.data());
    for (const auto& f : frames) total += f.cold_count;
    auto each_op = [&](auto&& emit) {
        each_entry(part, kColdEntry, false, emit);
        for (const auto& f : frames)
            for (size_t at = 0; at < f.cold.size(); at += kColdEntry) emit(MapOp{f.cold.data() + at, 0});
        return true;
    };
    ColdIndex out;
    out.reserve(static_cast<size_t>(total));
    apply_last_ops(out, static_cast<size_t>(total), each_op, [](ColdIndex& m, const MapOp& op) {
        ColdLocation c;
        for (int i = 0; i < 4; ++i) c.segment_id |= static_cast<uint32_t>(op.entry[32 + i]) << (8 * i);
        c.offset = load_u64(op.entry + 36);
        c.length = load_u64(op.entry + 44);
        m.insert_or_assign(key_of_entry(op.entry), c);
        return true;
    });
    out.shrink_to_fit();  // the journal's entries may repeat keys: the fill was sized for more
    return out;
}

Result<SlotMap> build_slots(ByteView part, std::span<const FrameView> frames) {
    uint64_t total = load_u64(part.data());
    for (const auto& f : frames) total += f.stamped.size() / 32;
    auto each_op = [&](auto&& emit) {
        for (size_t at = 8; at < part.size(); at += kSlotEntry)
            emit(MapOp{part.data() + at, load_u64(part.data() + at + 32)});
        for (const auto& f : frames)
            for (size_t at = 0; at < f.stamped.size(); at += 32) emit(MapOp{f.stamped.data() + at, f.slot});
        return true;
    };
    SlotMap out;
    out.reserve(static_cast<size_t>(total));
    apply_last_ops(out, static_cast<size_t>(total), each_op, [](SlotMap& m, const MapOp& op) {
        m.insert_or_assign(key_of_entry(op.entry), op.arg);
        return true;
    });
    out.shrink_to_fit();
    return out;
}

// The three maps are found by a pass that only skips over their entries (which checks their
// bounds), then built at once on three threads, each from its part and its share of `frames`.
std::optional<DecodedIndex> decode_current(ByteView content, bool exact, std::span<const FrameView> frames) {
    auto accounts_end = skip_map(content, 0, kAccountEntryMin, true);
    if (!accounts_end) return std::nullopt;
    auto cold_end = skip_map(content, *accounts_end, kColdEntry, false);
    if (!cold_end) return std::nullopt;
    auto slots_end = skip_map(content, *cold_end, kSlotEntry, false);
    if (!slots_end) return std::nullopt;
    if (exact ? *slots_end != content.size() : !is_trailer_prefix(content.subspan(*slots_end)))
        return std::nullopt;
    auto part = [&](size_t from, size_t to) { return content.subspan(from, to - from); };
    Result<ColdIndex> cold = fail("not decoded");
    Result<SlotMap> slots = fail("not decoded");
    std::thread cold_thread([&] { cold = build_cold(part(*accounts_end, *cold_end), frames); });
    std::thread slots_thread([&] { slots = build_slots(part(*cold_end, *slots_end), frames); });
    auto accounts = build_accounts(part(0, *accounts_end), frames);
    cold_thread.join();
    slots_thread.join();
    if (!accounts || !cold || !slots) return std::nullopt;
    DecodedIndex out;
    out.form = IndexForm::Current;
    out.accounts = std::move(*accounts);
    out.cold_index = std::move(*cold);
    out.last_modified = std::move(*slots);
    return out;
}

}  // namespace

// GCC 12 at -O2 reports an overflow in the vector growth of the writer's first append here, which
// its flow analysis of libstdc++ gets wrong (the buffer is reserved and grows as usual).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
uint64_t index_size_without_data(size_t resident, size_t cold, size_t last_modified) {
    return 24 + kIndexTrailerSize + uint64_t{resident} * kAccountEntryMin + uint64_t{cold} * kColdEntry +
           uint64_t{last_modified} * kSlotEntry;
}

Bytes encode_index(const AccountMap& resident, const ColdIndex& cold, const SlotMap& last_modified) {
    auto size =
        static_cast<size_t>(index_size_without_data(resident.size(), cold.size(), last_modified.size()));
    for (const auto& [k, a] : resident) size += a.data.size();
    Writer w(size);
    w.count(resident.size());
    for (const auto& [k, a] : resident) {
        w.raw(k);
        encode(w, a);
    }
    w.count(cold.size());
    for (const auto& [k, c] : cold) {
        w.raw(k);
        w.u32(c.segment_id);
        w.u64(c.offset);
        w.u64(c.length);
    }
    w.count(last_modified.size());
    for (const auto& [k, s] : last_modified) {
        w.raw(k);
        w.u64(s);
    }
    uint64_t content_len = w.size();
    uint64_t hash = index_content_hash(w.data());
    w.raw(kMagic);
    w.u64(content_len);
    w.u64(hash);
    return w.take();
}
#pragma GCC diagnostic pop

IndexId index_id_of(ByteView encoded) {
    if (encoded.size() < kIndexTrailerSize) VORN_FATAL("index without its trailer");
    const uint8_t* t = encoded.data() + encoded.size() - kIndexTrailerSize;
    return IndexId{load_u64(t + 8), load_u64(t + 16)};
}

Result<AccountMap> decode_account_map(Reader& r) {
    uint64_t n = VORN_TRY(r.count(kAccountEntryMin));
    AccountMap out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        auto account = VORN_TRY(decode_account(r));
        out.insert_or_assign(key, std::move(account));
    }
    return out;
}

Result<ColdIndex> decode_cold_index(Reader& r) {
    uint64_t n = VORN_TRY(r.count(kColdEntry));
    ColdIndex out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        ColdLocation c;
        c.segment_id = VORN_TRY(r.u32());
        c.offset = VORN_TRY(r.u64());
        c.length = VORN_TRY(r.u64());
        out.insert_or_assign(key, c);
    }
    return out;
}

Result<SlotMap> decode_last_modified_map(Reader& r) {
    uint64_t n = VORN_TRY(r.count(kSlotEntry));
    SlotMap out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto key = VORN_TRY(r.array<32>());
        uint64_t slot = VORN_TRY(r.u64());
        out.insert_or_assign(key, slot);
    }
    return out;
}

std::optional<DecodedIndex> decode_index(ByteView file, const std::function<bool(uint32_t)>& segment_exists,
                                         const ReplayFor& replay_for) {
    // A file that carries a matching trailer was written whole by this store: only the current
    // form, decoded to the end of its maps part, is accepted from it.
    if (auto content = sealed_content(file)) {
        const IndexId id = index_id_of(file);
        std::span<const FrameView> frames;
        if (replay_for) {
            auto r = replay_for(id);
            if (!r) return std::nullopt;
            frames = *r;
        }
        auto index = decode_current(*content, true, frames);
        if (index) index->id = id;
        return index;
    }

    if (auto current = decode_current(file, false, {})) return current;
    {
        Reader r(file);
        DecodedIndex out;
        out.form = IndexForm::LegacySegmentIndex;
        auto accounts = decode_account_map(r);
        if (!accounts) return std::nullopt;  // every form starts with the accounts
        out.accounts = std::move(*accounts);
        size_t after_accounts = r.position();
        if (read_legacy_segment_index(r, out, segment_exists) && r.at_end()) return out;
        if (after_accounts == file.size()) {
            out.form = IndexForm::LegacyAccountsOnly;
            out.cold_index.clear();
            return out;
        }
    }
    return std::nullopt;
}

namespace {

Status write_all(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Status write_index_file(const fs::path& dir, ByteView bytes) {
    fs::path tmp = dir / kIndexTempFileName;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    const int injected = write_fault(WriteStep::WriteIndex);
    auto written = injected ? Status(fail(os_error_text(injected))) : write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    ::close(fd);
    VORN_CHECK(written);
    if (::rename(tmp.c_str(), (dir / kIndexFileName).c_str()) != 0) return fail(os_error_text(errno));
    return fsync_directory(dir);
}

Result<MappedFile> MappedFile::open(const fs::path& path, bool populate) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(os_error_text(err));
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
    int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return fail(os_error_text(err));
    ::madvise(p, size, MADV_SEQUENTIAL);
    return MappedFile(static_cast<const uint8_t*>(p), size);
}

void MappedFile::drop_pages(size_t end) const {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, size_) / page * page;
    if (end > 0) ::madvise(const_cast<uint8_t*>(data_), end, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace vorn::core::ledger
