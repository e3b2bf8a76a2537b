/*
 * Serves account reads and writes from layers of state. A read falls through pending writes, the
 * resident map, the read cache and the record named by the cold index, and the first layer that
 * holds the key wins. A put goes into the pending layer and marks the key dirty, and a flush moves
 * that layer into the resident map. Forks share the committed maps and the tally until one side
 * writes. Read errors travel up as results, and the callers that cannot go on without the state
 * turn them into a process stop.
 */
#include "core/ledger/ledger_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/log.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

// mode_ already holds its in-class default when the body runs, so the writer gets "safe". A fork
// also passes through here and then replaces the new journal and queue with its origin's.
LedgerStore::LedgerStore(std::optional<fs::path> dir)
    : dir_(std::move(dir)),
      read_cache_(std::make_unique<ReadCache>()),
      tally_(std::make_unique<TallySlot>()) {
    journal_ = std::make_shared<IndexJournal>();
    SegmentWriter w;
    w.dir = dir_;
    w.mode = mode_;
    commit_queue_ = std::make_shared<CommitQueue>(std::move(w));
}

std::expected<LedgerStore, OpenError> LedgerStore::vorndb_new(const fs::path& dir) {
    LedgerStore store{std::optional<fs::path>(dir)};
    if (auto opened = store.vorndb_open(); !opened) return std::unexpected(std::move(opened.error()));
    return store;
}

LedgerStore LedgerStore::vorndb_new_in_memory() {
    return LedgerStore{std::nullopt};
}

Result<std::optional<Account>> LedgerStore::vorndb_read_account(const Pubkey& key) const {
    if (auto it = pending_.find(key); it != pending_.end()) return it->second;
    const auto& resident = resident_.get();
    if (auto it = resident.find(key); it != resident.end()) return it->second;
    return read_evicted(key, true);
}

std::optional<Account> LedgerStore::vorndb_get_account(const Pubkey& key) const {
    auto account = vorndb_read_account(key);
    if (!account) stop_on_fault(account.error().message);
    return std::move(*account);
}

Result<std::optional<Account>> LedgerStore::read_evicted(const Pubkey& key, bool cache) const {
    // Held across the disk read too, so evicted reads of one store run one at a time and a second
    // reader of the same key finds the entry cached. An unknown key is not cached. A cached
    // version can be older than a put, which is why callers look in the pending and resident maps
    // first.
    std::lock_guard lock(read_cache_->mutex);
    if (auto it = read_cache_->accounts.find(key); it != read_cache_->accounts.end()) return it->second;
    const auto& cold = cold_.get();
    auto loc = cold.find(key);
    if (loc == cold.end() || !dir_) return std::nullopt;
    auto account = VORN_TRY(read_cold(key, loc->second));
    if (cache) read_cache_->accounts.insert_or_assign(key, account);
    return account;
}

namespace {

// Exactly `length` bytes at `offset`, after checking them against the file's size.
Result<Bytes> read_range(const fs::path& path, uint64_t offset, uint64_t length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    uint64_t end;
    // Checked before the buffer is allocated, so a damaged length cannot ask for a huge one. With
    // offset 100 and length 50 in a 120-byte file, end is 150 and the read is refused.
    if (__builtin_add_overflow(offset, length, &end) || end > static_cast<uint64_t>(st.st_size))
        return fail(
            fmt::format("the record at offset {} ({} bytes) lies beyond the end of the file ({} bytes)",
                        offset, length, st.st_size));
    Bytes buf(static_cast<size_t>(length));
    size_t done = 0;
    while (done < buf.size()) {
        // pread may deliver less than asked: after 1000 of 4096 bytes the next call asks for 3096
        // at offset + 1000.
        ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        // The file shrank after fstat; without this exit the loop would never end.
        if (n == 0) return fail("the file ended before the record");
        done += static_cast<size_t>(n);
    }
    return buf;
}

}  // namespace

// Needs a store with a directory, since dir_ is dereferenced unchecked; read_evicted tests it
// first.
Result<Account> LedgerStore::read_cold(const Pubkey& key, const ColdLocation& loc) const {
    const fs::path path = *dir_ / segment_file_name(loc.segment_id);
    auto failed = [&](std::string_view reason) {
        log::error(log::target::core,
                   "[VornDB] The record of account 0x{} at offset {} of {} cannot be read: {}", to_hex(key),
                   loc.offset, path.string(), reason);
        return fail(fmt::format("Cannot read account 0x{} from ledger segment {}: {}", to_hex(key),
                                path.string(), reason));
    };
    if (!loc.is_legacy()) {
        auto bytes = read_range(path, loc.offset, loc.length);
        if (!bytes) return failed(bytes.error().message);
        auto account = parse_account_record(*bytes, key);
        if (!account) return failed(account.error().message);
        return std::move(*account);
    }
    // Legacy entry: the newest record of the key in the named segment. The segment open would
    // create a missing file, so its absence is checked first.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failed(os_error_text(errno));
    auto seg = append_vec_open(path, LEGACY_LOOKUP_SEGMENT_SIZE);
    if (!seg) return failed(seg.error().message);
    std::optional<Account> found;
    scan_records(seg->bytes(), [&](const AccountHeader& h, uint64_t, uint64_t, ByteView data) {
        if (h.pubkey != key) return;
        // Each later match overwrites the earlier one, so the last record scanned is the one
        // returned.
        found = account_from_record(h, data);
    });
    if (!found) return failed("the segment holds no record of the account");
    return std::move(*found);
}

void LedgerStore::vorndb_put_account(const Pubkey& key, Account account) {
    if (tally_->tally) {
        // Copy on write: a fork and its origin share the tally until one of them writes.
        if (tally_->tally.use_count() != 1) tally_->tally = tally_->tally->clone();
        // use_count() by itself orders nothing between threads; the fence keeps the update below
        // behind that check when a fork on another thread has just dropped its share.
        std::atomic_thread_fence(std::memory_order_acquire);
        const Account* before = nullptr;
        // Owns the account that `before` may point to, so it has to outlive the update call.
        std::optional<Account> evicted;
        if (auto it = pending_.find(key); it != pending_.end()) {
            before = &it->second;
        } else if (auto r = resident_.get().find(key); r != resident_.get().end()) {
            before = &r->second;
        } else {
            auto read = read_evicted(key, true);
            if (!read) stop_on_fault(read.error().message);
            evicted = std::move(*read);
            if (evicted) before = &*evicted;
        }
        // Must come before the insert below, which overwrites the pending entry that `before` may
        // point to and moves `account` away.
        tally_->tally->update(key, before, account);
    }
    pending_.insert_or_assign(key, std::move(account));
    dirty_.insert(key);
}

void LedgerStore::vorndb_flush_pending() {
    // Also spares the copy that mut() would make of a map still shared with a fork. dirty_ stays
    // filled, as the commit still has to write those keys.
    if (pending_.empty()) return;
    auto& resident = resident_.mut();
    for (auto& [k, a] : pending_) resident.insert_or_assign(k, std::move(a));
    pending_.clear();
}

// Fields are copied one by one, so a new field of the class reaches forks only when added here.
// compacted_ and deleter_ are left out: the fork starts with no segment files to delete.
LedgerStore LedgerStore::vorndb_fork() const {
    LedgerStore f{dir_};
    f.mode_ = mode_;
    f.resident_ = resident_;
    f.cold_ = cold_;
    f.last_modified_ = last_modified_;
    f.idle_ = idle_;
    f.commit_queue_ = commit_queue_;
    f.journal_ = journal_;
    f.index_generation_ = index_generation_;
    f.journal_limit_ = journal_limit_;
    f.pending_ = pending_;
    f.dirty_ = dirty_;
    f.segment_paths_ = segment_paths_;
    f.segment_use_ = segment_use_;
    f.kept_segments_ = kept_segments_;
    f.unindexed_base_ = unindexed_base_;
    {
        // A const caller may be attaching a tally to this store at the same moment.
        std::lock_guard lock(tally_->mutex);
        f.tally_->tally = tally_->tally;
    }
    return f;
}

void LedgerStore::vorndb_accounts(const std::function<void(const Pubkey&, const Account&)>& visit) const {
    const auto& resident = resident_.get();
    for (const auto& [k, a] : resident) visit(k, a);
    if (!dir_) return;
    for (const auto& [k, loc] : cold_.get()) {
        if (resident.contains(k)) continue;
        // The pending write supersedes the evicted version, so the record on disk is not read.
        if (auto it = pending_.find(k); it != pending_.end()) {
            visit(k, it->second);
            continue;
        }
        auto account = read_evicted(k, false);
        if (!account) stop_on_fault(account.error().message);
        if (*account) visit(k, **account);
    }
}

// Visits each key once, with its newest version: a key pending with 7 and resident with 5 is seen
// only as 7. The tally's fill depends on this, because it adds every visit as a new account.
Status LedgerStore::visit_state(const std::function<void(const Pubkey&, const Account&)>& visit) const {
    for (const auto& [k, a] : pending_) visit(k, a);
    const auto& resident = resident_.get();
    for (const auto& [k, a] : resident)
        if (!pending_.contains(k)) visit(k, a);
    if (!dir_) return {};
    for (const auto& [k, loc] : cold_.get()) {
        if (resident.contains(k) || pending_.contains(k)) continue;
        auto account = VORN_TRY(read_evicted(k, false));
        if (account) visit(k, *account);
    }
    return {};
}

const AccountTally& LedgerStore::vorndb_tally(
    const std::function<std::unique_ptr<AccountTally>()>& make) const {
    auto tally = vorndb_load_tally(make);
    if (!tally) stop_on_fault(tally.error().message);
    return *tally;
}

Result<std::reference_wrapper<const AccountTally>> LedgerStore::vorndb_load_tally(
    const std::function<std::unique_ptr<AccountTally>()>& make) const {
    // Held during the whole fill, so a concurrent caller waits and then finds the tally attached.
    // The fill takes the read cache's mutex inside this one; `make` must not call back into the
    // tally functions.
    std::lock_guard lock(tally_->mutex);
    if (!tally_->tally) {
        std::shared_ptr<AccountTally> tally = make();
        VORN_CHECK(visit_state([&](const Pubkey& k, const Account& a) { tally->update(k, nullptr, a); }));
        // Attached only once filled: after a read error the slot stays empty and the next call
        // starts over.
        tally_->tally = std::move(tally);
    }
    return std::cref(*tally_->tally);
}

bool LedgerStore::has_tally() const {
    std::lock_guard lock(tally_->mutex);
    return tally_->tally != nullptr;
}

std::vector<std::pair<Pubkey, Account>> LedgerStore::vorndb_accounts() const {
    std::vector<std::pair<Pubkey, Account>> out;
    // A lower bound only, as evicted accounts come on top.
    out.reserve(resident_.get().size());
    vorndb_accounts([&](const Pubkey& k, const Account& a) { out.emplace_back(k, a); });
    return out;
}

uint32_t LedgerStore::active_segment_id() const {
    return commit_queue_->with_writer([](SegmentWriter& w) { return w.active_segment_id; });
}

bool LedgerStore::has_active_segment() const {
    return commit_queue_->with_writer([](SegmentWriter& w) { return w.active.has_value(); });
}

uint64_t LedgerStore::segment_roll_size() const {
    return commit_queue_->with_writer([](SegmentWriter& w) { return w.segment_roll_size; });
}

void LedgerStore::set_segment_roll_size(uint64_t bytes) {
    // The writer sits in the queue shared with forks, so the new size applies to them as well.
    commit_queue_->with_writer([bytes](SegmentWriter& w) { w.segment_roll_size = bytes; });
}

size_t LedgerStore::read_cache_size() const {
    std::lock_guard lock(read_cache_->mutex);
    return read_cache_->accounts.size();
}

}  // namespace vorn::core::ledger
