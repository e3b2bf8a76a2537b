// The commit rule over a DAG of 4 validators x 1,000 rounds (every vertex names the four vertices of
// the round before), and the DAG mempool's add and drain. The reference is a plain copy of every
// transaction that the commit hands out, which any commit has to pay.

#include <benchmark/benchmark.h>

#include <vector>

#include "consensus/distributed_dag.h"
#include "consensus/mempool.h"
#include "sample_transfer.h"

namespace {

using namespace vorn;
using consensus::DistributedDag;
using core::Hash;
using core::Pubkey;
using core::Transaction;

constexpr uint64_t kAuthors = 4;
constexpr uint64_t kRounds = 1000;

const consensus::ValidatorCheck kAnyone = [](const Pubkey&) { return true; };

std::vector<Pubkey> authors() {
    std::vector<Pubkey> keys(kAuthors);
    for (uint64_t i = 0; i < kAuthors; ++i) keys[i].fill(static_cast<uint8_t>(0x10 * (i + 1)));
    return keys;
}

using vorn::bench::sample_transfer;

// Rounds 1 .. rounds, each with a vertex of every author carrying `txs` transactions.
DistributedDag build_dag(uint64_t rounds, uint64_t txs) {
    DistributedDag dag = consensus::distributed_dag_new(kAuthors);
    const auto keys = authors();
    std::vector<Hash> previous;
    uint64_t tag = 0;
    for (uint64_t round = 1; round <= rounds; ++round) {
        std::vector<Hash> current;
        for (const Pubkey& author : keys) {
            core::DagVertex v;
            v.round = round;
            v.author = author;
            v.parents = previous;
            for (uint64_t i = 0; i < txs; ++i) v.transactions.push_back(sample_transfer(tag++));
            v.id = consensus::dag_vertex_id(v.round, v.author, v.parents, v.transactions);
            v.signature = core::Signature(64, 1);
            current.push_back(v.id);
            if (!consensus::dag_insert_vertex(dag, std::move(v), kAnyone, round)) std::abort();
        }
        previous = std::move(current);
    }
    return dag;
}

// One anchor (round 1,000) whose history is the whole DAG below it: 3,997 vertices in one commit.
void BM_BullsharkCommitWholeDag(benchmark::State& state) {
    const uint64_t txs = static_cast<uint64_t>(state.range(0));
    uint64_t emitted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DistributedDag dag = build_dag(kRounds + 1, txs);
        const Pubkey leader = consensus::anchor_leader(authors(), kRounds);
        state.ResumeTiming();
        auto out = consensus::bullshark_commit(dag, kRounds, leader, kAnyone);
        emitted = out.size();
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        { auto drop = std::move(dag); }
        state.ResumeTiming();
    }
    constexpr uint64_t kHistory = kAuthors * (kRounds - 1) + 1;
    if (emitted != kHistory * txs) state.SkipWithError("unexpected commit size");
    state.counters["vertices/s"] =
        benchmark::Counter(static_cast<double>(kHistory), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BullsharkCommitWholeDag)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

// The rule as the slot scheduler runs it: every odd slot from 3 to 1,001 (500 anchors, 8 vertices
// committed each), over the DAG of 4 x 1,000 rounds plus the voting round.
void BM_BullsharkCommitEverySlot(benchmark::State& state) {
    const uint64_t txs = static_cast<uint64_t>(state.range(0));
    const auto keys = authors();
    for (auto _ : state) {
        state.PauseTiming();
        DistributedDag dag = build_dag(kRounds + 1, txs);
        state.ResumeTiming();
        uint64_t emitted = 0;
        for (uint64_t slot = 3; slot <= kRounds + 1; slot += 2) {
            const uint64_t r = slot - 1;
            emitted += consensus::bullshark_commit(dag, r, consensus::anchor_leader(keys, r), kAnyone).size();
        }
        benchmark::DoNotOptimize(emitted);
        state.PauseTiming();
        { auto drop = std::move(dag); }
        state.ResumeTiming();
    }
    state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(kAuthors * kRounds),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BullsharkCommitEverySlot)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

// Reference: copying the 64,000 transactions that the 16-transaction commit hands out.
void BM_ReferenceCopyCommittedTransactions(benchmark::State& state) {
    std::vector<Transaction> source;
    for (uint64_t i = 0; i < kAuthors * kRounds * 16; ++i) source.push_back(sample_transfer(i));
    for (auto _ : state) {
        auto copy = consensus::clone_transactions(source);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ReferenceCopyCommittedTransactions)->Unit(benchmark::kMillisecond);

// Add 10,000 transfers (one in four on a shared account) and drain them.
void BM_MempoolAddAndDrain10k(benchmark::State& state) {
    std::vector<Transaction> txs;
    for (uint64_t i = 0; i < 10'000; ++i) {
        Transaction t = sample_transfer(i);
        if (i % 4 == 0) t.account_keys[1].fill(0xEE);
        txs.push_back(std::move(t));
    }
    auto pool = consensus::dag_mempool_new();
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = txs;
        state.ResumeTiming();
        for (auto& t : batch) {
            if (!consensus::dag_mempool_add(pool, std::move(t))) std::abort();
        }
        auto layers = consensus::drain_dag_mempool(pool);
        benchmark::DoNotOptimize(layers);
    }
    state.counters["tx/s"] = benchmark::Counter(10'000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MempoolAddAndDrain10k)->Unit(benchmark::kMillisecond);

}  // namespace
