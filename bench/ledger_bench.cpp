// Ledger store figures: committed account writes per second, the cost of a slot's commit as the
// store grows to ten million accounts (resident or evicted), the disk use of an update-heavy load,
// the first commit of a genesis of a million accounts, lookups from memory and from disk, the time
// to reopen a store of ten million accounts, and the store's memory.
//
// The commit benchmarks write 10,000 dirty accounts of 100 bytes per slot; the memory-only store
// doing the same puts and commit is the reference measured in the same run (the difference is the
// cost of records, flushes and the index journal). Files go to a temporary directory under /tmp.
//
// The ten-million-account cases need about 4 GB of memory and 3 GB of disk each; run them one at a
// time (--benchmark_filter) so that the resident-memory figure is the store's own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/ledger/ledger_store.h"
#include "temp_dir.h"

namespace {

using namespace vorn::core;
using namespace vorn::core::ledger;
namespace fs = std::filesystem;

using vorn::bench::TempDir;

Pubkey key_of(uint64_t n) {
    Pubkey k{};
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
    k[31] = 0x5A;
    return k;
}

Account account_of(uint64_t lamports) {
    Account a;
    a.lamports = lamports;
    a.data.assign(100, static_cast<uint8_t>(lamports));
    a.owner.fill(0x11);
    return a;
}

constexpr uint64_t kDirtyPerSlot = 10'000;

void put_slot(LedgerStore& s, uint64_t slot, uint64_t first_key) {
    for (uint64_t i = 0; i < kDirtyPerSlot; ++i)
        s.vorndb_put_account(key_of(first_key + i), account_of(slot + i));
}

// Resident memory of the process (VmRSS), in MB.
double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double file_mb(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0.0 : static_cast<double>(n) / 1e6;
}

// A funded account without data, as a genesis holds them by the million.
Account funded_account(uint64_t lamports) {
    Account a;
    a.lamports = lamports;
    return a;
}

constexpr uint64_t kBackgroundKey = 1'000'000'000;
constexpr uint64_t kLoadBatch = 250'000;

// Fills the store with `n` funded accounts, committed in batches as a busy chain would write them;
// returns the slot of the last commit.
uint64_t load_background(LedgerStore& s, uint64_t n) {
    uint64_t slot = 0;
    for (uint64_t done = 0; done < n;) {
        uint64_t batch = std::min(kLoadBatch, n - done);
        for (uint64_t i = 0; i < batch; ++i)
            s.vorndb_put_account(key_of(kBackgroundKey + done + i), funded_account(done + i + 1));
        done += batch;
        if (!s.vorndb_maintain(++slot)) return 0;
    }
    return slot;
}

// One slot's puts and commit of 10,000 accounts of 100 bytes, with Arg 0 accounts already in the
// store: Arg 1 = 0 keeps them resident (written within the last 1,000 slots), 1 = evicted (idle
// for longer). Counters: the memory of the process after loading (rss_MB), the sizes of the full
// index and of the journal, and the time of one commit that writes the full index itself
// (rewrite_ms: the first commit of a store and the one after a failed write do; past the journal's
// limit the full index is rewritten in the background while the timed commits go on).
void BM_CommitAtScale(benchmark::State& state) {
    TempDir dir("vorn-ledger-bench");
    auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
    const uint64_t background = static_cast<uint64_t>(state.range(0));
    const bool evicted = state.range(1) == 1;
    uint64_t slot = load_background(s, background);
    if (background > 0 && slot == 0) state.SkipWithError("load failed");
    if (evicted) slot += EVICTION_AGE_SLOTS + 1;
    // Warm-up commits: the first full index after the load, eviction, the written set resident.
    for (int i = 0; i < 3; ++i) {
        put_slot(s, ++slot, 0);
        if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    }
    if (s.resident_accounts().size() != (evicted ? kDirtyPerSlot : kDirtyPerSlot + background))
        state.SkipWithError("unexpected number of resident accounts");
    state.counters["rss_MB"] = rss_mb();
    for (auto _ : state) {
        put_slot(s, ++slot, 0);
        if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDirtyPerSlot));
    state.counters["index_MB"] = file_mb(dir.path() / "vorndb.idx");
    state.counters["journal_MB"] = file_mb(dir.path() / "vorndb.jnl");
    s.set_index_journal_limit(0);
    put_slot(s, ++slot, 0);
    auto t0 = std::chrono::steady_clock::now();
    if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    state.counters["rewrite_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
BENCHMARK(BM_CommitAtScale)
    ->Args({0, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Args({10'000'000, 0})
    ->Args({10'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

// Bytes of the segment files in `dir`.
uint64_t segment_bytes(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!parse_segment_file_name(e.path().filename().native())) continue;
        total += e.file_size(ec);
    }
    return total;
}

// The update-heavy load: the same Arg 0 funded accounts written again by each of Arg 1 commits, so
// that every commit supersedes all the records of the one before. After each commit (and the
// deletion of the segments it compacted) the segment files must stay within the bound of dead bytes
// that compaction keeps (ledger_store.h): twice the live bytes, plus the roll size and the slot's
// records twice (the active segment, the segments one commit seals, its copies). Counters: the
// largest segment bytes over the run (segments_MB) with the live bytes and the bound at that commit
// (live_MB, bound_MB), the commits past the bound (over_bound), the mean commit with its puts
// (commit_ms), and the index and journal files at the end.
void BM_UpdateHeavy(benchmark::State& state) {
    const uint64_t accounts = static_cast<uint64_t>(state.range(0));
    const uint64_t slots = static_cast<uint64_t>(state.range(1));
    const double records = static_cast<double>(accounts * record_stride(0));
    double most = 0, live_then = 0, bound_then = 0, over = 0, commit_ms = 0;
    for (auto _ : state) {
        TempDir dir("vorn-ledger-bench");
        auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
        for (uint64_t slot = 1; slot <= slots; ++slot) {
            const auto t0 = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < accounts; ++i)
                s.vorndb_put_account(key_of(kBackgroundKey + i), funded_account(slot * accounts + i));
            if (!s.vorndb_maintain(slot)) {
                state.SkipWithError("commit failed");
                break;
            }
            commit_ms +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            state.PauseTiming();
            s.wait_for_segment_deletes();
            const double on_disk = static_cast<double>(segment_bytes(dir.path()));
            const double live = static_cast<double>(s.live_bytes());
            const double bound = 2 * (live + static_cast<double>(SEGMENT_ROLL_SIZE) + records);
            if (on_disk > bound) ++over;
            if (on_disk > most) {
                most = on_disk;
                live_then = live;
                bound_then = bound;
            }
            state.ResumeTiming();
        }
        state.counters["index_MB"] = file_mb(dir.path() / "vorndb.idx");
        state.counters["journal_MB"] =
            file_mb(dir.path() / "vorndb.jnl") + file_mb(dir.path() / "vorndb.jnl.1");
    }
    state.counters["segments_MB"] = most / 1e6;
    state.counters["live_MB"] = live_then / 1e6;
    state.counters["bound_MB"] = bound_then / 1e6;
    state.counters["over_bound"] = over;
    state.counters["commit_ms"] = commit_ms / static_cast<double>(slots * state.iterations());
}
// (1,000 slots: the short run, about 7 minutes; 10,000: the run of the acceptance, ten times as long.)
BENCHMARK(BM_UpdateHeavy)
    ->Args({100'000, 1'000})
    ->Args({100'000, 10'000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The first slot's commit of a new store seeded with Arg 0 funded accounts, as a genesis holds
// them: all of them are written by that one commit.
void BM_GenesisCommit(benchmark::State& state) {
    const uint64_t accounts = static_cast<uint64_t>(state.range(0));
    TempDir dir("vorn-ledger-bench");
    auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
    for (uint64_t i = 0; i < accounts; ++i)
        s.vorndb_put_account(key_of(kBackgroundKey + i), funded_account(i + 1));
    for (auto _ : state)
        if (!s.vorndb_maintain(1)) state.SkipWithError("commit failed");
}
BENCHMARK(BM_GenesisCommit)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Puts and commit of 10,000 accounts per slot. Arg 0: resident accounts besides them.
void BM_CommitDisk(benchmark::State& state) {
    TempDir dir("vorn-ledger-bench");
    auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
    uint64_t background = static_cast<uint64_t>(state.range(0));
    for (uint64_t i = 0; i < background; ++i) s.vorndb_put_account(key_of(1'000'000 + i), account_of(i));
    uint64_t slot = 1;
    if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    for (auto _ : state) {
        ++slot;
        put_slot(s, slot, 0);
        if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDirtyPerSlot));
}
BENCHMARK(BM_CommitDisk)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitMemoryReference(benchmark::State& state) {
    auto s = LedgerStore::vorndb_new_in_memory();
    uint64_t slot = 1;
    for (auto _ : state) {
        ++slot;
        put_slot(s, slot, 0);
        if (!s.vorndb_maintain(slot)) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDirtyPerSlot));
}
BENCHMARK(BM_CommitMemoryReference)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint64_t kLookupKeys = 100'000;

// A store of 100,000 committed accounts, all resident or all evicted to disk.
struct LookupStore {
    TempDir dir{"vorn-ledger-bench"};
    LedgerStore store = LedgerStore::vorndb_new_in_memory();
    explicit LookupStore(bool evicted) {
        store = std::move(*LedgerStore::vorndb_new(dir.path()));
        for (uint64_t i = 0; i < kLookupKeys; ++i) store.vorndb_put_account(key_of(i), account_of(i));
        (void)store.vorndb_maintain(1);
        if (evicted) (void)store.vorndb_maintain(1 + EVICTION_AGE_SLOTS + 1);
    }
};

// Gets the lookup keys in turn, one an iteration.
void get_in_turn(benchmark::State& state, const LedgerStore& store) {
    uint64_t i = 0;
    for (auto _ : state) {
        auto a = store.vorndb_get_account(key_of(i));
        benchmark::DoNotOptimize(a);
        if (++i == kLookupKeys) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GetResident(benchmark::State& state) {
    LookupStore ls(false);
    get_in_turn(state, ls.store);
}
BENCHMARK(BM_GetResident);

// First get of an evicted account: read and checked from its record (page cache warm). Each
// pass over the keys runs on a new fork, whose read cache starts empty.
void BM_GetFromDisk(benchmark::State& state) {
    LookupStore ls(true);
    auto view = std::make_unique<LedgerStore>(ls.store.vorndb_fork());
    uint64_t i = 0;
    for (auto _ : state) {
        auto a = view->vorndb_get_account(key_of(i));
        benchmark::DoNotOptimize(a);
        if (++i == kLookupKeys) {
            i = 0;
            state.PauseTiming();
            view = std::make_unique<LedgerStore>(ls.store.vorndb_fork());
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GetFromDisk);

// Later gets of an evicted account: served by the read cache.
void BM_GetFromReadCache(benchmark::State& state) {
    LookupStore ls(true);
    for (uint64_t i = 0; i < kLookupKeys; ++i) (void)ls.store.vorndb_get_account(key_of(i));
    get_in_turn(state, ls.store);
}
BENCHMARK(BM_GetFromReadCache);

// Reopen of a store of Arg 0 funded accounts (loaded as BM_CommitAtScale loads them, so the
// index is a full index and a journal). Arg 1: 0 = all resident (the index holds every account),
// 1 = all evicted (the index holds the cold index and the last-modified slots). rss_MB: the
// memory of the process holding the reopened store.
void BM_Reopen(benchmark::State& state) {
    TempDir dir("vorn-ledger-bench");
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    const bool evicted = state.range(1) == 1;
    {
        auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
        uint64_t slot = load_background(s, n);
        if (slot == 0) state.SkipWithError("load failed");
        if (evicted && !s.vorndb_maintain(slot + EVICTION_AGE_SLOTS + 1))
            state.SkipWithError("commit failed");
    }
    size_t accounts = 0;
    double rss = 0;
    for (auto _ : state) {
        auto s = LedgerStore::vorndb_new(dir.path());
        if (!s) state.SkipWithError("open failed");
        accounts = s->resident_accounts().size() + (evicted ? s->cold_index().size() : 0);
        state.PauseTiming();
        rss = rss_mb();
        s = std::unexpected(vorn::Error("dropped"));
        state.ResumeTiming();
    }
    state.counters["accounts"] = static_cast<double>(accounts);
    state.counters["rss_MB"] = rss;
    state.counters["index_MB"] = file_mb(dir.path() / "vorndb.idx");
    state.counters["journal_MB"] = file_mb(dir.path() / "vorndb.jnl");
}
BENCHMARK(BM_Reopen)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Args({10'000'000, 0})
    ->Args({10'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
