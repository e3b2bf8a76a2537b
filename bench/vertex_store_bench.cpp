// The vertex store's cost for a slot: the three vertices a slot of three validators brings (about
// 100 transfers each, ~25 KB encoded) appended and made durable, with the rounds 64 behind pruned as
// the DAG drops them. The reference measured in the same run is the bare disk cost any durable
// store pays for the same bytes: one write of them and one fdatasync. The append alone (encoding,
// checksum, write to the page cache) is measured too. Files go to a temporary directory under /tmp.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "consensus/distributed_dag.h"
#include "consensus/vertex_store.h"
#include "core/codec.h"
#include "sample_transfer.h"
#include "temp_dir.h"

namespace {

using namespace vorn;
namespace fs = std::filesystem;
using core::DagVertex;
using core::Pubkey;
using core::Transaction;

constexpr uint64_t kAuthors = 3;
constexpr uint64_t kTransfers = 100;
constexpr uint64_t kKeptRounds = 64;

using vorn::bench::TempDir;

using vorn::bench::sample_transfer;

// A slot's vertices: one of each author, each naming the three of the round before.
std::vector<DagVertex> slot_vertices() {
    std::vector<DagVertex> out;
    uint64_t tag = 0;
    for (uint64_t a = 0; a < kAuthors; ++a) {
        DagVertex v;
        v.round = 1;
        v.author.fill(static_cast<uint8_t>(0x10 * (a + 1)));
        for (uint64_t i = 0; i < kTransfers; ++i) v.transactions.push_back(sample_transfer(tag++));
        v.parents.assign(kAuthors, core::Hash{});
        v.id = consensus::dag_vertex_id(v.round, v.author, v.parents, v.transactions);
        v.signature = core::Signature(64, 1);
        out.push_back(std::move(v));
    }
    return out;
}

uint64_t slot_bytes(const std::vector<DagVertex>& slot) {
    uint64_t n = 0;
    for (const auto& v : slot) n += consensus::kVertexFrameHeaderSize + core::encoded_size(v);
    return n;
}

std::unique_ptr<consensus::VertexStore> open_store(const fs::path& dir) {
    std::vector<DagVertex> loaded;
    auto store = consensus::VertexStore::open(dir, loaded);
    if (!store) std::abort();
    return std::move(*store);
}

void run_slots(benchmark::State& state, bool sync) {
    TempDir tmp("vorn-dag-store-bench");
    auto store = open_store(tmp.path());
    std::vector<DagVertex> slot = slot_vertices();
    uint64_t round = 0;
    for (auto _ : state) {
        ++round;
        for (auto& v : slot) {
            v.round = round;  // the store does not check ids: one set of vertices serves every round
            if (!store->append(v)) state.SkipWithError("append failed");
        }
        if (sync && !store->sync()) state.SkipWithError("sync failed");
        if (round > kKeptRounds) store->prune_below(round - kKeptRounds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAuthors));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * slot_bytes(slot)));
    state.counters["slot_bytes"] = static_cast<double>(slot_bytes(slot));
    state.counters["disk_MB"] = static_cast<double>(store->figures().bytes) / 1e6;
}

// Append the slot's three vertices, then sync: what a node pays each slot.
void BM_VertexStoreSlotAppendSync(benchmark::State& state) {
    run_slots(state, true);
}
BENCHMARK(BM_VertexStoreSlotAppendSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The appends alone: encoding, checksum and the write to the page cache.
void BM_VertexStoreSlotAppendOnly(benchmark::State& state) {
    run_slots(state, false);
}
BENCHMARK(BM_VertexStoreSlotAppendOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: the same bytes written with one pwrite and made durable with one fdatasync, the file
// cut back to empty every 8 MiB as a store's segments turn over.
void BM_BareWriteSyncReference(benchmark::State& state) {
    TempDir tmp("vorn-dag-store-bench");
    const std::vector<DagVertex> slot = slot_vertices();
    core::Bytes bytes;
    for (const auto& v : slot) {
        const core::Bytes payload = core::encode_to_bytes(v);
        bytes.resize(bytes.size() + consensus::kVertexFrameHeaderSize);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    const int fd = ::open((tmp.path() / "reference").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    uint64_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(bytes.size()))
            state.SkipWithError("pwrite failed");
        if (::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
        at += bytes.size();
        if (at >= consensus::kVertexSegmentBytes) {
            at = 0;
            if (::ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate failed");
        }
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAuthors));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["slot_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareWriteSyncReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
