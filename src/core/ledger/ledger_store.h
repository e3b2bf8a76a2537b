#pragma once
// LedgerStore: the state of every account of the chain (`Pubkey` -> `Account`).
//
// Recently used accounts live in memory; every committed account version is a checksummed record
// in append-only segment files (append_vec.h); the cold index remembers where the newest record of
// each account lies. A commit appends what its slot changed in the index to the index journal
// (index_journal.h); once the journal has grown past the size of the last full index (at least
// 64 MiB), the full index file (index_file.h) is written again from the files in the background
// while commits go on, so a commit costs what its slot wrote, not what the store holds. A
// memory-only store (no directory) skips every disk step.
//
// Compaction takes sealed segments by their dead bytes (records the cold index no longer names:
// superseded versions, or the free space of a segment that was never sealed): a commit compacts
// the segments of which more than half the bytes are dead once its own writes have superseded what
// they supersede, those with the most dead bytes first, up to a budget of segment bytes of
// max(roll size, 2 x the bytes the slot writes, 2 x the bytes it supersedes), at least one. Mostly
// live segments stay where they are. So a commit's compaction costs what its slot wrote, and the
// dead bytes stay bounded: after a commit, every sealed segment but those it sealed is at most half
// dead, unless it compacted a full budget, which takes at least as many dead bytes as the slot made.
// The segment files thus hold at most twice the live bytes, plus the active segment, the segments
// the last commit sealed and those kept for damage.
//
// Use:
//   auto store = LedgerStore::vorndb_new(data_dir / "vorn-ledger");   // or vorndb_new_in_memory()
//   store->vorndb_put_account(key, account);        // pending write + dirty key
//   auto acc = store->vorndb_get_account(key);      // copy, or nullopt (unreadable: process stop)
//   store->vorndb_flush_pending();                  // pending writes -> resident map
//   LedgerStore fork = store->vorndb_fork();        // private working copy
//   store->vorndb_accounts([](const Pubkey&, const Account&) { ... });  // resident and evicted
//   VORN_CHECK(store->vorndb_maintain(slot));       // per-slot commit
//
// Lookup order: pending writes, resident map, read cache, the record on disk named by the cold
// index. An account in the cold index but not resident is evicted: still part of the state, read
// from its record on demand and yielded by vorndb_accounts.
//
// A record that the cold index names but that cannot be read (its segment file missing or
// unreadable, the record damaged) is an error, never an absent account: executing on a state without
// the account would make a disk fault a different ledger. It is logged at ERROR with the file and
// the offset. `vorndb_read_account` and `vorndb_load_tally` return that error; `vorndb_get_account`
// and every enumeration stop the process with a FATAL line naming the key and the segment
// (stop_on_fault), so that nothing is executed, committed or answered on such a state. Restoring the
// file and starting again resumes from the last commit.
//
// Damage is never silent and never makes the store serve an older state unsaid (open.cpp):
// - Opening checks the index, its journal and the segments against each other. A journal that the
//   index needs but that is missing, names another index or cannot be read, or one damaged anywhere
//   but in its torn tail, is not trusted: the store is rebuilt from its segments, with a WARN naming
//   what was wrong. A torn tail (the last commit cut short by a crash) is left out with a WARN
//   naming its slot. The index and journal are the whole state only when the segments hold no
//   record written after the journal's last commit (each frame says where its commit's records
//   ended): a journal cut at or inside an earlier frame lacks the commits whose records follow,
//   which are then taken from the segments, with a WARN naming the cut (a torn last frame is an
//   incomplete commit only when nothing of a later commit follows its records). So no commit, and
//   no compaction, runs on a view that the segments contradict. A segment that the index names but that is
//   missing is logged at ERROR; the accounts held in memory whose newest records it held are written again by
//   the next commit.
// - The rebuild from segments reads on past a damaged record whose end it can tell (that record, if
//   it was the newest of its account, makes the account unreadable); one it cannot tell from the
//   records after it ends the open with a damage error (OpenError::damaged).
// - Compaction deletes a segment only after a scan that reached its end, or whose damaged tail holds
//   nothing that the index names and no record after it; otherwise the segment is kept where it is
//   (logged at ERROR once) and never compacted.
//
// Memory grows with the accounts, not with the slots: a resident account stays in memory until it
// has been idle for EVICTION_AGE_SLOTS slots; the idle queue holds the keys that each of the last
// EVICTION_AGE_SLOTS slots stamped (32 bytes per key and slot);
// the cold index and the last-modified map one entry per account of the state; the read cache the
// evicted accounts read since this store was made (a fork starts with none).
//
// Running summary: a tally (tally.h) attached on first use is kept current by every put, so that
// its answers about the whole state cost what the writes changed.
//
// Thread safety:
// - const members (get, fork, accounts, the accessors) may run concurrently with each other on
//   one store; every non-const member (put, flush, maintain, open, assignment) needs exclusive
//   access. The node holds the store behind its read/write lock accordingly.
// - The read cache has its own mutex, so concurrent gets may fill it; so has the tally's slot, so
//   a const caller may attach the tally while others read.
// - A store and its forks may be used from different threads at once: they share the committed
//   maps and the tally copy-on-write (a holder copies before changing a shared one, so readers of
//   a shared one never see a change) and the commit queue (commit.h), which is internally locked.
// - A flush copies the resident map first when a fork still shares it: drop working copies before
//   the store they were taken from is flushed or committed.
// - Of a store and its forks, one lives on: the execution merges a fork's writes into the store
//   through put, or block application replaces the store with the fork as a whole (move
//   assignment) and drops the old one. Only the surviving store should be committed; a fork's
//   appends are safe, but each store compacts the sealed segments it knows by its own view.
//
// Durability (disk-backed store): a commit is complete once vorndb_maintain returns success; its
// records and its journal frame are written, then flushed at once (one wait), and opening drops a
// last frame whose records are not intact (index_journal.h); the full index is renamed into place
// only after the records are flushed. So a restart restores exactly the state of the last
// completed commit, or of the one after it when that one reached the disk whole. After a failed index or
// journal write the next commit writes the full index. A failed commit keeps its dirty keys for the next
// commit, and an account version that is not on disk is never evicted.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ledger/account_record.h"
#include "core/ledger/commit.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/tally.h"
#include "core/ledger/types.h"

namespace vorn::core::ledger {

// Threads that check the records of the segment being compacted.
inline constexpr unsigned kCompactionThreads = 8;
inline constexpr uint64_t EVICTION_AGE_SLOTS = 1000;
inline constexpr uint64_t RECOVERY_SEGMENT_SIZE = 50 * 1024 * 1024;  // open size for scans of old segments
inline constexpr uint64_t LEGACY_LOOKUP_SEGMENT_SIZE = 1024;

// A value shared copy-on-write: `get` reads, `mut` first takes a private copy when shared.
template <class T>
class Shared {
  public:
    Shared() : p_(std::make_shared<T>()) {}
    const T& get() const { return *p_; }
    T& mut() {
        if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
        std::atomic_thread_fence(std::memory_order_acquire);
        return *p_;
    }
    void reset(T value) { p_ = std::make_shared<T>(std::move(value)); }
    bool shares_with(const Shared& o) const { return p_ == o.p_; }

  private:
    std::shared_ptr<T> p_;
};

// Why a ledger directory could not be opened. `damaged`: its files are there but cannot give a
// consistent state, so an empty store must not take their place (it would serve an older state);
// otherwise the directory or one of its files could not be read.
struct OpenError : Error {
    bool damaged = false;
    OpenError(Error e, bool is_damage = false) : Error(std::move(e)), damaged(is_damage) {}
};

class LedgerStore {
  public:
    // Disk-backed store on `dir` (mode "safe"), filled by vorndb_open; the directory is created by
    // the first commit. Returns the open's error.
    static std::expected<LedgerStore, OpenError> vorndb_new(const std::filesystem::path& dir);
    // Memory-only store. Its commit flushes, stamps and clears the dirty set (so each commit costs
    // what its slot changed); it never touches a file.
    static LedgerStore vorndb_new_in_memory();

    LedgerStore(LedgerStore&&) noexcept = default;
    LedgerStore& operator=(LedgerStore&&) noexcept = default;
    LedgerStore(const LedgerStore&) = delete;
    LedgerStore& operator=(const LedgerStore&) = delete;
    ~LedgerStore() = default;

    // A copy of the account under `key`, none when the state holds no account under it, or the
    // error of a record that cannot be read: "Cannot read account 0x{key} from ledger segment {path}:
    // {reason}" (nothing is cached then).
    Result<std::optional<Account>> vorndb_read_account(const Pubkey& key) const;
    // vorndb_read_account for callers that cannot go on without the state: an unreadable record
    // stops the process with the error's text on a FATAL line.
    std::optional<Account> vorndb_get_account(const Pubkey& key) const;
    // Pending write (replacing an earlier one of the key) and dirty key; an attached tally is told
    // of the change (reading the key's current account first, which for an evicted account may read
    // its record).
    void vorndb_put_account(const Pubkey& key, Account account);
    // Moves every pending write into the resident map (copying the map first when shared).
    void vorndb_flush_pending();
    // Working copy: shares the committed maps copy-on-write and the commit queue, copies pending
    // writes, dirty keys and segment list; empty read cache. Its writes never reach this store.
    LedgerStore vorndb_fork() const;
    // Every account of the state: each resident entry, then each evicted one (cold index, not
    // resident) read as get reads it (without filling the read cache; an unreadable record stops
    // the process as get does). Pending writes are not part of the enumeration: flush first.
    void vorndb_accounts(const std::function<void(const Pubkey&, const Account&)>& visit) const;
    std::vector<std::pair<Pubkey, Account>> vorndb_accounts() const;
    // The per-slot commit: flush, stamp dirty keys with `slot`, append them and the live records of
    // the segments it compacts (above; copied as they are, after the slot's own records in the same
    // append, with one flush), evict accounts idle for more than EVICTION_AGE_SLOTS, append the
    // slot's index changes to the journal (or write the full index once the journal is past its
    // limit), then delete the compacted segments (only once no index on disk names them). Errors:
    // the append's, the journal's or the index write's I/O error; compaction problems are logged.
    // Its cost follows the slot's writes, not the number of accounts stored.
    Status vorndb_maintain(uint64_t slot);
    // Fills a newly built disk-backed store from its directory (index, else segment scan).
    std::expected<void, OpenError> vorndb_open();

    // The store's tally: the one attached, or else one made by `make` (empty), filled from every
    // account of the state as get sees it, and attached. May run concurrently with the other const
    // members; the reference stays valid until the next non-const call. A fork starts with its
    // origin's tally, so attach it to the store before forking. Callers that attach a tally all
    // attach the same kind.
    const AccountTally& vorndb_tally(const std::function<std::unique_ptr<AccountTally>()>& make) const;
    // vorndb_tally that returns the error of a record it cannot read (nothing attached then)
    // instead of stopping the process.
    Result<std::reference_wrapper<const AccountTally>> vorndb_load_tally(
        const std::function<std::unique_ptr<AccountTally>()>& make) const;
    bool has_tally() const;

    // Inspection.
    const std::string& mode() const { return mode_; }
    const std::optional<std::filesystem::path>& dir() const { return dir_; }
    bool is_memory_only() const { return !dir_.has_value(); }
    const AccountMap& resident_accounts() const { return resident_.get(); }
    const AccountMap& pending_writes() const { return pending_; }
    const KeySet& dirty_keys() const { return dirty_; }
    const ColdIndex& cold_index() const { return cold_.get(); }
    const SlotMap& last_modified_slot() const { return last_modified_.get(); }
    const SegmentPaths& segment_paths() const { return segment_paths_; }
    // Bytes of the records that the cold index names: the live part of the segment files.
    uint64_t live_bytes() const;
    uint32_t active_segment_id() const;
    bool has_active_segment() const;
    uint64_t segment_roll_size() const;
    // For tests and tools: the write position beyond which a segment is sealed (default 10 MiB).
    void set_segment_roll_size(uint64_t bytes);
    // For tests and tools: the journal size beyond which a commit writes the full index instead
    // (default: the size of the full index, that is of the last one written or, when larger, of the
    // present maps without the accounts' data; at least kJournalMinLimit). Forks inherit it.
    void set_index_journal_limit(uint64_t bytes) { journal_limit_ = bytes; }
    // For tests and tools: waits until a background rewrite of the full index has done its part
    // (the next commit puts the new index in place).
    void wait_for_index_rewrite() const { journal_->wait_rewrite(); }
    // For tests and tools: waits until the files of compacted segments are deleted (a commit leaves
    // that to a thread of its own).
    void wait_for_segment_deletes();
    size_t read_cache_size() const;
    bool shares_resident_with(const LedgerStore& o) const { return resident_.shares_with(o.resident_); }

  private:
    struct ReadCache {
        std::mutex mutex;
        AccountMap accounts;
    };

    // The tally, shared copy-on-write between a store and its forks; its own mutex lets const
    // members attach it while others read.
    struct TallySlot {
        mutable std::mutex mutex;
        std::shared_ptr<AccountTally> tally;
    };

    explicit LedgerStore(std::optional<std::filesystem::path> dir);
    Result<Account> read_cold(const Pubkey& key, const ColdLocation& loc) const;
    // The evicted account under `key` (read cache, else its record; cached when `cache`), none when
    // the cold index does not name the key.
    Result<std::optional<Account>> read_evicted(const Pubkey& key, bool cache) const;
    // Every account of the state as get sees it, pending writes included; stops at the first record
    // that cannot be read and returns its error.
    Status visit_state(const std::function<void(const Pubkey&, const Account&)>& visit) const;
    struct Compaction;
    struct SlotWrite;
    Status append_dirty(IndexChanges& changes, SlotWrite& w);
    // The sealed segments that a commit writing `entries` compacts (see above).
    std::vector<std::pair<uint32_t, std::filesystem::path>> choose_compactions(
        std::span<const AppendEntry> entries) const;
    void plan_compaction(Compaction& c);
    bool keep_damaged(Compaction& c, ByteView bytes, uint64_t end) const;
    void compaction_changes(SlotWrite& w, IndexChanges& changes);
    void settle_append(const IndexChanges& changes, SlotWrite& w);
    void settle_compaction(Compaction& c, std::span<const ColdLocation> moved);
    // Keeps the live bytes of the segments as a cold-index entry moves from `before` (none: a new
    // key) to `after`.
    void note_location(const ColdLocation* before, const ColdLocation& after);
    // A segment sealed by an append (its size read from the file).
    void add_sealed(uint32_t id, const std::filesystem::path& path);
    // The live bytes of every segment, from the cold index, and the sizes of the sealed ones.
    void count_segment_use();
    void evict(uint64_t slot, IndexChanges& changes);
    // Sets the last-modified slot of every dirty key and queues them for eviction.
    void stamp(uint64_t slot);
    Status write_index(const IndexChanges& changes, SlotWrite& w);
    Status write_full_index(const AccountMap& resident, const ColdIndex& cold, const SlotMap& last_modified);
    void delete_compacted_segments();
    void rebuild_idle_queue();
    std::expected<void, OpenError> open_directory();
    Status write_unindexed_base();
    // How a scan of the segments fills the store: the whole state from every record (Full); only
    // the keys that a restored older index form does not know (OnlyMissing); or the records from
    // `from` on (segment id, offset) over what the index and journal restored (After: the commits
    // that the journal lacks).
    enum class Rebuild { Full, OnlyMissing, After };
    std::expected<void, OpenError> rebuild_from_segments(Rebuild mode,
                                                         std::pair<uint32_t, uint64_t> from = {0, 0});
    // After an incomplete last commit was left out although records of it are in the segments:
    // appends to the journal a frame that changes nothing and whose records end lies past them, so
    // that no later open takes them for a commit the journal lacks.
    void fence_incomplete_commit(uint64_t slot);
    // Logs the segments that the cold index names but that are not on disk, and has the resident
    // accounts whose newest records they held written again by the next commit.
    void check_named_segments();
    Result<std::vector<std::pair<uint32_t, std::filesystem::path>>> list_segments() const;
    void register_segments(const std::vector<std::pair<uint32_t, std::filesystem::path>>& found);

    std::string mode_ = "safe";
    std::optional<std::filesystem::path> dir_;
    Shared<AccountMap> resident_;
    AccountMap pending_;
    KeySet dirty_;
    Shared<ColdIndex> cold_;
    Shared<SlotMap> last_modified_;
    // Resident keys by the slot that stamped them (a key written again is found again under its
    // newer slot; entries whose slot no longer matches are skipped): eviction looks only at the
    // slots that have just aged past EVICTION_AGE_SLOTS instead of at every resident account.
    Shared<IdleQueue> idle_;
    SegmentPaths segment_paths_;
    // What each segment holds: its size once sealed, and the bytes of the records that the cold
    // index names in it (its live bytes; the rest of a sealed segment is dead).
    struct SegmentUse {
        uint64_t size = 0;
        uint64_t live = 0;
    };
    Shared<std::map<uint32_t, SegmentUse>> segment_use_;
    std::shared_ptr<CommitQueue> commit_queue_;
    // The journal's writer, shared with forks; index_generation_ is the journal's generation that
    // this store's committed maps correspond to (a store whose maps are not those on disk, such as
    // a fork taken before its origin committed again, writes the full index).
    std::shared_ptr<IndexJournal> journal_;
    uint64_t index_generation_ = 0;
    std::optional<uint64_t> journal_limit_;
    std::unique_ptr<ReadCache> read_cache_;
    std::unique_ptr<TallySlot> tally_;
    // Segments compacted by this store, deleted once an index that no longer names them is on disk.
    std::vector<std::pair<uint32_t, std::filesystem::path>> compacted_;
    // Sealed segments found damaged where records follow (or that the index names past the damage):
    // kept where they are and not compacted again.
    std::set<uint32_t> kept_segments_;
    // Deletes the files of the segments compacted by the last commit that compacted one.
    std::jthread deleter_;
    // The state as opened when no index was read (fresh or rebuilt store), written as the index
    // before anything is appended, so that a crash during the first commit cannot leave segments
    // without an index and let the rebuild take a part of that commit: by the open of a rebuilt
    // store, else (or when that write failed) by the first commit.
    struct Base {
        Shared<AccountMap> resident;
        Shared<ColdIndex> cold;
        Shared<SlotMap> last_modified;
    };
    std::optional<Base> unindexed_base_;
    bool index_restored_ = false;
    // The index and journal were restored and the commits they lack taken from the segments: the
    // full index is written at the open, as for a rebuilt store.
    bool rolled_forward_ = false;
};

// Parses "vorndb_{id}.vec" (optional leading '+', decimal digits only, no overflow of u32).
std::optional<uint32_t> parse_segment_file_name(std::string_view name);

}  // namespace vorn::core::ledger

namespace vorn::core {
using ledger::LedgerStore;
}  // namespace vorn::core
