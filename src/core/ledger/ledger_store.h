#pragma once
// LedgerStore: the state of every account of the chain (`Pubkey` -> `Account`).
//
// Recently used accounts live in memory; every committed account version is a checksummed record
// in append-only segment files (append_vec.h); the cold index remembers where the newest record of
// each account lies; one index file (index_file.h) is rewritten per commit. A memory-only store
// (no directory) skips every disk step.
//
// Use:
//   auto store = LedgerStore::vorndb_new(data_dir / "vorn-ledger");   // or vorndb_new_in_memory()
//   store->vorndb_put_account(key, account);        // pending write + dirty key
//   auto acc = store->vorndb_get_account(key);      // copy, or nullopt
//   store->vorndb_flush_pending();                  // pending writes -> resident map
//   LedgerStore fork = store->vorndb_fork();        // private working copy
//   store->vorndb_accounts([](const Pubkey&, const Account&) { ... });  // resident and evicted
//   VORN_CHECK(store->vorndb_maintain(slot));       // per-slot commit
//
// Lookup order: pending writes, resident map, read cache, the record on disk named by the cold
// index. An account in the cold index but not resident is evicted: still part of the state, read
// from its record on demand and yielded by vorndb_accounts.
//
// Thread safety:
// - const members (get, fork, accounts, the accessors) may run concurrently with each other on
//   one store; every non-const member (put, flush, maintain, open, assignment) needs exclusive
//   access. The node holds the store behind its read/write lock accordingly.
// - The read cache has its own mutex, so concurrent gets may fill it.
// - A store and its forks may be used from different threads at once: they share the committed
//   maps copy-on-write (a holder copies before changing a shared map, so readers of a shared map
//   never see a change) and the commit queue (commit.h), which is internally locked.
// - Of a store and its forks, one lives on: the execution merges a fork's writes into the store
//   through put, or block application replaces the store with the fork as a whole (move
//   assignment) and drops the old one. Only the surviving store should be committed; a fork's
//   appends are safe, but each store compacts the sealed segments it knows by its own view.
//
// Durability (disk-backed store): a commit is complete once vorndb_maintain returns success; its
// records are flushed to disk before the index file is renamed into place, so a restart restores
// exactly the state of the last completed commit. A failed commit keeps its dirty keys for the
// next commit, and an account version that is not on disk is never evicted.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ledger/account_record.h"
#include "core/ledger/commit.h"
#include "core/ledger/types.h"

namespace vorn::core::ledger {

inline constexpr size_t COMPACTION_MIN_SEGMENTS = 3;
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

class LedgerStore {
  public:
    // Disk-backed store on `dir` (mode "safe"), filled by vorndb_open; the directory is created by
    // the first commit. Returns the open's error.
    static Result<LedgerStore> vorndb_new(const std::filesystem::path& dir);
    // Memory-only store. Its commit flushes, stamps and clears the dirty set (so each commit costs
    // what its slot changed); it never touches a file.
    static LedgerStore vorndb_new_in_memory();

    LedgerStore(LedgerStore&&) noexcept = default;
    LedgerStore& operator=(LedgerStore&&) noexcept = default;
    LedgerStore(const LedgerStore&) = delete;
    LedgerStore& operator=(const LedgerStore&) = delete;
    ~LedgerStore() = default;

    // A copy of the account under `key`, or none. An unreadable record reads as none (not cached).
    std::optional<Account> vorndb_get_account(const Pubkey& key) const;
    // Pending write (replacing an earlier one of the key) and dirty key.
    void vorndb_put_account(const Pubkey& key, Account account);
    // Moves every pending write into the resident map (copying the map first when shared).
    void vorndb_flush_pending();
    // Working copy: shares the committed maps copy-on-write and the commit queue, copies pending
    // writes, dirty keys and segment list; empty read cache. Its writes never reach this store.
    LedgerStore vorndb_fork() const;
    // Every account of the state: each resident entry, then each evicted one (cold index, not
    // resident) read as get reads it (without filling the read cache). Pending writes are not
    // part of the enumeration: flush first.
    void vorndb_accounts(const std::function<void(const Pubkey&, const Account&)>& visit) const;
    std::vector<std::pair<Pubkey, Account>> vorndb_accounts() const;
    // The per-slot commit: flush, stamp dirty keys with `slot`, append them (one append, one
    // flush), compact the oldest sealed segment once there are COMPACTION_MIN_SEGMENTS, evict
    // accounts idle for more than EVICTION_AGE_SLOTS, rewrite the index, then delete the compacted
    // segment (only once no index on disk names it). Errors: the append's or the index write's I/O
    // error; compaction problems are logged.
    Status vorndb_maintain(uint64_t slot);
    // Fills a newly built disk-backed store from its directory (index, else segment scan).
    Status vorndb_open();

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
    uint32_t active_segment_id() const;
    bool has_active_segment() const;
    uint64_t segment_roll_size() const;
    // For tests and tools: the write position beyond which a segment is sealed (default 10 MiB).
    void set_segment_roll_size(uint64_t bytes);
    size_t read_cache_size() const;
    bool shares_resident_with(const LedgerStore& o) const { return resident_.shares_with(o.resident_); }

  private:
    struct ReadCache {
        std::mutex mutex;
        AccountMap accounts;
    };

    explicit LedgerStore(std::optional<std::filesystem::path> dir);
    std::optional<Account> read_cold(const Pubkey& key, const ColdLocation& loc) const;
    Status append_dirty();
    void compact_oldest_segment();
    void evict(uint64_t slot);
    void delete_compacted_segments();
    Status open_directory();
    Status write_unindexed_base();
    Status rebuild_from_segments(bool only_missing);
    Result<std::vector<std::pair<uint32_t, std::filesystem::path>>> list_segments() const;
    void register_segments(const std::vector<std::pair<uint32_t, std::filesystem::path>>& found);

    std::string mode_ = "safe";
    std::optional<std::filesystem::path> dir_;
    Shared<AccountMap> resident_;
    AccountMap pending_;
    KeySet dirty_;
    Shared<ColdIndex> cold_;
    Shared<SlotMap> last_modified_;
    SegmentPaths segment_paths_;
    std::shared_ptr<CommitQueue> commit_queue_;
    std::unique_ptr<ReadCache> read_cache_;
    // Segments compacted by this store, deleted once an index that no longer names them is on disk.
    std::vector<std::pair<uint32_t, std::filesystem::path>> compacted_;
    // The state as opened when no index was read (fresh or rebuilt store): the first commit writes
    // it as the index before it appends, so that a crash during that commit cannot leave segments
    // without an index and let the rebuild take a part of the commit.
    struct Base {
        Shared<AccountMap> resident;
        Shared<ColdIndex> cold;
        Shared<SlotMap> last_modified;
    };
    std::optional<Base> unindexed_base_;
    bool index_restored_ = false;
};

// Parses "vorndb_{id}.vec" (optional leading '+', decimal digits only, no overflow of u32).
std::optional<uint32_t> parse_segment_file_name(std::string_view name);

}  // namespace vorn::core::ledger

namespace vorn::core {
using ledger::LedgerStore;
}  // namespace vorn::core
