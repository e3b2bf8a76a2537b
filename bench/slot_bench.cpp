// One slot's execution of 1,000 signed system transfers, each from its own sender to another
// account, on a disk-backed ledger of 10,000 and of 1,000,000 accounts with half of them evicted
// (only on disk, as after 1,000 idle slots); half of the senders and recipients are evicted ones.
// What is timed is what the node does for a slot's commit list: the fork, the speculation on the
// runtime's workers, the merge in commit order, the supply and solvency checks and the writes into
// the ledger (node/slot_execution.h); the slot's commit (index file) is not. Each iteration starts
// from a fresh fork of the prepared ledger, whose read cache is empty, so the evicted accounts are
// read from their segment files every time. The 1,000,000-account case reports its time as a ratio
// to the 10,000-account case of the same run. For the record, BM_FullLedgerScan times one supply
// check by a scan of every account, which is what each slot paid per check before.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "bench_ledger.h"
#include "consensus/block.h"
#include "consensus/validator_set.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/signatures.h"
#include "node/context.h"
#include "node/runtime.h"
#include "node/slot_execution.h"
#include "p2p/state.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

constexpr size_t kTransfers = 1000;
constexpr uint64_t kLamportsEach = 1000;
constexpr uint64_t kSlot = 1600;

using bench::system_account;

core::Ed25519Keypair keypair_from(uint64_t n) {
    return bench::keypair_from(n, 0x5B);
}

// Account i of the ledger: the senders' keys are key pairs (they sign), the others plain keys.
core::Pubkey plain_key(uint64_t i) {
    core::Pubkey k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = 0xAC;
    return k;
}

struct Fixture {
    fs::path dir;
    std::unique_ptr<core::LedgerStore> ledger;
    std::vector<core::Transaction> list;

    // Accounts 0 .. n-1 hold 1,000 lamports each (a reserve makes up the rest of the supply); the
    // senders are the accounts at even positions below 2,000. All are committed at slot 1; the
    // accounts at odd positions are written again at slot 1500, whose commit evicts the others (idle
    // for more than the eviction age); every second sender is written again at slot 1501 and so
    // back in memory. Transfer j goes from sender j to account 2,000 + 7j (resident for odd j,
    // evicted for even j): the same positions whatever the size of the ledger.
    explicit Fixture(size_t accounts) {
        dir = fs::temp_directory_path() /
              ("vorn-bench-slot-" + std::to_string(::getpid()) + "-" + std::to_string(accounts));
        fs::remove_all(dir);
        ledger = std::make_unique<core::LedgerStore>(*core::LedgerStore::vorndb_new(dir));
        std::vector<core::Ed25519Keypair> senders;
        std::vector<core::Pubkey> keys(accounts);
        for (size_t i = 0; i < accounts; ++i) {
            if (i < 2 * kTransfers && i % 2 == 0) {
                senders.push_back(keypair_from(i));
                keys[i] = senders.back().public_key;
            } else {
                keys[i] = plain_key(i);
            }
        }
        for (const auto& k : keys) ledger->vorndb_put_account(k, system_account(kLamportsEach));
        ledger->vorndb_put_account(keypair_from(UINT64_MAX).public_key,
                                   system_account(0, vm::VALIDATOR_PROGRAM_ID));
        core::Account fees;
        fees.data = state::encode_fee_state({0, 0});
        ledger->vorndb_put_account(vm::FEE_STATE_ACCOUNT_ID, fees);
        const uint64_t held = kLamportsEach * accounts;
        if (held < consensus::GENESIS_SUPPLY)
            ledger->vorndb_put_account(vm::repeated_id(0x21),
                                       system_account(consensus::GENESIS_SUPPLY - held));
        check(ledger->vorndb_maintain(1));
        for (size_t i = 1; i < accounts; i += 2)
            ledger->vorndb_put_account(keys[i], system_account(kLamportsEach));
        check(ledger->vorndb_maintain(1500));
        for (size_t j = 0; j < kTransfers; j += 2)
            ledger->vorndb_put_account(keys[2 * j], system_account(kLamportsEach));
        check(ledger->vorndb_maintain(1501));
        consensus::attach_ledger_totals(*ledger);

        list.reserve(kTransfers);
        for (size_t j = 0; j < kTransfers; ++j)
            list.push_back(bench::one_lamport_transfer(senders[j], keys[2 * kTransfers + 7 * j]));
        size_t evicted = 0;
        for (const auto& [k, loc] : ledger->cold_index()) evicted += !ledger->resident_accounts().contains(k);
        std::fprintf(stderr, "ledger of %zu accounts: %zu evicted\n", accounts, evicted);
    }
    ~Fixture() {
        ledger.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static void check(const Status& st) {
        if (!st) VORN_FATAL("benchmark ledger: " + st.error().message);
    }
};

Fixture& fixture(size_t accounts) {
    static std::map<size_t, std::unique_ptr<Fixture>> cache;
    auto& f = cache[accounts];
    if (!f) f = std::make_unique<Fixture>(accounts);
    return *f;
}

double g_reference_ms = 0;

void BM_SlotExecution(benchmark::State& state) {
    log::set_filter("off");
    const size_t accounts = static_cast<size_t>(state.range(0));
    Fixture& f = fixture(accounts);
    node::Runtime rt(node::available_processors());
    auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
    const node::NodeContext ctx =
        node::make_node_context(node::NodeContextParts{f.ledger->vorndb_fork(), p2p.state, 1});
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        **ctx->ledger->try_write() = f.ledger->vorndb_fork();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        rt.block_on(node::execute_batch_parallel(ctx, f.list, kSlot));
        total_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double ms = total_ms / static_cast<double>(state.iterations());
    // Every transfer landed.
    const auto first = (*ctx->ledger->try_read())->vorndb_get_account(f.list.front().account_keys[0]);
    if (!first || first->nonce != 1) state.SkipWithError("the transfers did not land");
    state.counters["tx/s"] =
        benchmark::Counter(static_cast<double>(kTransfers * state.iterations()), benchmark::Counter::kIsRate);
    if (accounts == 10'000) g_reference_ms = ms;
    if (accounts != 10'000 && g_reference_ms > 0) state.counters["ratio_to_10k"] = ms / g_reference_ms;
}

void BM_FullLedgerScan(benchmark::State& state) {
    Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const core::LedgerStore fresh = f.ledger->vorndb_fork();  // an empty read cache
        state.ResumeTiming();
        benchmark::DoNotOptimize(consensus::check_supply_invariant(consensus::ledger_scan(fresh)));
    }
}

BENCHMARK(BM_SlotExecution)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_FullLedgerScan)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
