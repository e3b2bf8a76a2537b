// Ledger store figures: committed account writes per second, lookups from memory and from disk,
// and the time to reopen a store of a million accounts.
//
// The commit benchmarks write 10,000 dirty accounts of 100 bytes per slot; the memory-only store
// doing the same puts and commit is the reference measured in the same run (the difference is the
// cost of records, flushes and the index file). Files go to a temporary directory under /tmp.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/ledger/ledger_store.h"

namespace {

using namespace vorn::core;
using namespace vorn::core::ledger;
namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = "/tmp/vorn-ledger-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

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

// Puts and commit of 10,000 accounts per slot. Arg 0: resident accounts besides them (they stay
// resident, so the index rewritten each slot grows with them).
void BM_CommitDisk(benchmark::State& state) {
    TempDir dir;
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
    TempDir dir;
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

constexpr uint64_t kReopenAccounts = 1'000'000;

// Reopen of a store of 1,000,000 accounts of 100 bytes. Arg 0: 0 = all resident (the index holds
// every account), 1 = all evicted (the index holds the cold index and the last-modified slots).
void BM_Reopen(benchmark::State& state) {
    TempDir dir;
    bool evicted = state.range(0) == 1;
    {
        auto s = std::move(*LedgerStore::vorndb_new(dir.path()));
        for (uint64_t i = 0; i < kReopenAccounts; ++i) s.vorndb_put_account(key_of(i), account_of(i));
        if (!s.vorndb_maintain(1)) state.SkipWithError("commit failed");
        if (evicted && !s.vorndb_maintain(1 + EVICTION_AGE_SLOTS + 1)) state.SkipWithError("commit failed");
    }
    size_t accounts = 0;
    for (auto _ : state) {
        auto s = LedgerStore::vorndb_new(dir.path());
        if (!s) state.SkipWithError("open failed");
        accounts = s->resident_accounts().size() + (evicted ? s->cold_index().size() : 0);
        state.PauseTiming();
        s = std::unexpected(vorn::Error("dropped"));
        state.ResumeTiming();
    }
    state.counters["accounts"] = static_cast<double>(accounts);
    state.counters["index_MB"] = static_cast<double>(fs::file_size(dir.path() / "vorndb.idx")) / 1e6;
}
BENCHMARK(BM_Reopen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
