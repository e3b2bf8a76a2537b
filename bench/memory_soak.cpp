// Memory soak: three real validators (set up as in the end-to-end tests) under steady traffic for a
// long time, and each node's resident memory over that time.
//
// Every sender has one signed system transfer in flight: it reads its nonce from its node, posts a
// transfer with it over HTTP and waits until that node has executed it (10 s at most, then it reads
// the nonce again), over and over; the senders are spread over the nodes and all pay the same
// recipient, so the ledger's working set stays the same for the whole run. Every sampling interval
// the tool prints each node's resident set (VmRSS of /proc/<pid>/status) and the transfers executed
// so far; at the end, for each node, the resident set when the warm-up ended and at the end, the
// growth in between and whether it stays within the limit.
//
// Settings (environment): VORN_SOAK_MINUTES (30, the length of the traffic), VORN_SOAK_WARMUP_MINUTES
// (10: growth is measured from there to the end), VORN_SOAK_LIMIT_MB (10: the growth allowed after
// the warm-up), VORN_SOAK_SENDERS (200), VORN_SOAK_SAMPLE_S (60, seconds between samples),
// VORN_SOAK_NODES (3), VORN_SOAK_LOG (the nodes' log filter, "info" as in the end-to-end tests),
// VORN_SOAK_CSV (a file to write the samples to as well), VORN_SOAK_KEEP (keep the network
// directory and its logs), VORN_NODE_BIN (the node binary; the one built beside this tool by
// default), VORN_SOAK_HEAP (set: at every sample each node also reports its allocator's figures,
// see below). The nodes inherit the environment (VORN_WORKER_THREADS, MALLOC_ARENA_MAX, ...).
//
// Whether growth is the node's or the allocator's: with VORN_SOAK_HEAP set, gdb attaches to each
// node for a moment at every sample and has it call glibc's malloc_stats(), which writes to the
// node's log; the tool prints the heap the allocator holds ("system bytes") and what of it is
// allocated ("in use bytes"). Growing in-use bytes are the node's structures; a resident set that
// grows while they stay level is the allocator's (freed memory kept in its arenas).
//
// Run: `scripts/memory_soak` (Release build, then this tool), or the binary itself
// (build/release/bench/vorn-memory-soak). Exit status 0 when every node stayed within the limit, 1
// when one did not, 2 when the network could not be started.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_env.h"
#include "e2e/local_network.h"

#ifndef VORN_NODE_BIN_DEFAULT
#define VORN_NODE_BIN_DEFAULT ""
#endif

namespace {

using namespace vorn;
using namespace vorn::e2e;
using bench::env_str;
using bench::env_u64;
using bench::load_average;

// The resident set of a process in MB (VmRSS), or nullopt when it cannot be read.
std::optional<double> rss_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return std::nullopt;
}

struct HeapFigures {
    double system_mb = 0;
    double in_use_mb = 0;
};

// Has node `pid` print its allocator's totals into its log (`log`) and reads them back.
std::optional<HeapFigures> heap_figures(pid_t pid, const fs::path& log) {
    const std::string cmd =
        fmt::format("gdb -p {} -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1", pid);
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    // The totals are the last lines malloc_stats writes; read only the log's tail.
    std::ifstream in(log, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg(), tail = std::min<std::streamoff>(size, 1 << 20);
    in.seekg(size - tail);
    std::string text(static_cast<size_t>(tail), '\0');
    in.read(text.data(), tail);
    const size_t at = text.rfind("Total (incl. mmap):");
    if (at == std::string::npos) return std::nullopt;
    auto number_after = [&](const char* label) -> std::optional<double> {
        const size_t p = text.find(label, at);
        if (p == std::string::npos) return std::nullopt;
        const size_t eq = text.find('=', p);
        return eq == std::string::npos
                   ? std::nullopt
                   : std::optional(std::strtod(text.c_str() + eq + 1, nullptr) / 1048576.0);
    };
    const auto system = number_after("system bytes"), in_use = number_after("in use bytes");
    if (!system || !in_use) return std::nullopt;
    return HeapFigures{*system, *in_use};
}

struct Sample {
    double minutes = 0;
    std::vector<std::optional<double>> rss;
    std::vector<std::optional<HeapFigures>> heap;
    uint64_t executed = 0;
};

int run() {
    const std::string bin = env_str("VORN_NODE_BIN", VORN_NODE_BIN_DEFAULT);
    if (bin.empty() || !fs::exists(bin)) {
        std::fprintf(stderr, "vorn-node binary not found (set VORN_NODE_BIN)\n");
        return 2;
    }
    const double minutes = static_cast<double>(env_u64("VORN_SOAK_MINUTES", 30));
    const double warmup = static_cast<double>(env_u64("VORN_SOAK_WARMUP_MINUTES", 10));
    const double limit_mb = static_cast<double>(env_u64("VORN_SOAK_LIMIT_MB", 10));
    const size_t senders = std::max<uint64_t>(1, env_u64("VORN_SOAK_SENDERS", 200));
    const auto sample_every = std::chrono::seconds(std::max<uint64_t>(1, env_u64("VORN_SOAK_SAMPLE_S", 60)));
    const std::string csv_path = env_str("VORN_SOAK_CSV", "");
    const bool heap = std::getenv("VORN_SOAK_HEAP") != nullptr;

    NetworkOptions options;
    options.nodes = std::max<uint64_t>(1, env_u64("VORN_SOAK_NODES", 3));
    options.log_filter = env_str("VORN_SOAK_LOG", "info");
    options.faucet = core::ed25519_generate().public_key;
    std::vector<core::Ed25519Keypair> keys;
    for (size_t i = 0; i < senders; ++i) {
        keys.push_back(core::ed25519_generate());
        options.accounts.emplace_back(keys.back().public_key, consensus::GENESIS_SUPPLY / 10 * 9 / senders);
    }
    const auto recipient = core::ed25519_generate().public_key;

    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-memory-soak-{}", ::getpid()),
                     options);
    net.keep_files(std::getenv("VORN_SOAK_KEEP") != nullptr);
    if (auto st = net.prepare(); !st) {
        std::fprintf(stderr, "network: %s\n", st.error().message.c_str());
        return 2;
    }
    net.start_all();
    for (size_t i = 0; i < net.size(); ++i)
        if (!net.wait_healthy(i, 120s)) {
            std::fprintf(stderr, "node%zu did not start\n%s\n", i + 1, net.tails().c_str());
            return 2;
        }

    std::printf(
        "memory soak: %zu nodes, %zu senders (one transfer in flight each) for %.0f min; growth "
        "limit %.0f MB after minute %.0f\n",
        net.size(), senders, minutes, limit_mb, warmup);
    std::printf("  node binary %s; VORN_WORKER_THREADS=%s, MALLOC_ARENA_MAX=%s; %u cores\n", bin.c_str(),
                env_str("VORN_WORKER_THREADS", "(unset)").c_str(),
                env_str("MALLOC_ARENA_MAX", "(unset)").c_str(), std::thread::hardware_concurrency());
    std::printf("  network directory %s\n", net.root().c_str());
    std::string header = "  minute";
    for (size_t i = 0; i < net.size(); ++i)
        header += heap ? fmt::format("  node{} MB (heap/in use)", i + 1) : fmt::format("  node{} MB", i + 1);
    std::printf("%s  executed  load average\n", header.c_str());
    std::fflush(stdout);

    std::FILE* csv = csv_path.empty() ? nullptr : std::fopen(csv_path.c_str(), "w");
    if (csv) {
        std::fprintf(csv, "minute");
        for (size_t i = 0; i < net.size(); ++i) {
            std::fprintf(csv, ",node%zu_rss_mb", i + 1);
            if (heap) std::fprintf(csv, ",node%zu_heap_mb,node%zu_in_use_mb", i + 1, i + 1);
        }
        std::fprintf(csv, ",executed\n");
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> executed{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < senders; ++i)
        threads.emplace_back(send_transfers_until, std::cref(keys[i]), std::cref(recipient),
                             net.node(i % net.size()).rpc_port, std::cref(stop), std::ref(executed));

    std::vector<Sample> samples;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    bool ended_early = false;
    for (auto next = start; !ended_early;) {
        Sample s;
        s.minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
        s.executed = executed.load();
        for (size_t i = 0; i < net.size(); ++i) {
            if (!net.running(i)) ended_early = true;
            s.rss.push_back(net.running(i) ? rss_mb(net.pid(i)) : std::nullopt);
            s.heap.push_back(heap && net.running(i) ? heap_figures(net.pid(i), net.log_path(i))
                                                    : std::nullopt);
        }
        std::string row = fmt::format("  {:6.1f}", s.minutes);
        for (size_t i = 0; i < net.size(); ++i) {
            const auto& r = s.rss[i];
            row += r ? fmt::format("  {:8.1f}", *r) : fmt::format("  {:>8}", "ended");
            if (heap)
                row += s.heap[i]
                           ? fmt::format(" ({:5.1f}/{:5.1f})", s.heap[i]->system_mb, s.heap[i]->in_use_mb)
                           : fmt::format(" ({:>11})", "-");
        }
        std::printf("%s  %8lu  %s\n", row.c_str(), s.executed, load_average().c_str());
        std::fflush(stdout);
        if (csv) {
            std::fprintf(csv, "%.2f", s.minutes);
            for (size_t i = 0; i < net.size(); ++i) {
                std::fprintf(csv, ",%.1f", s.rss[i].value_or(0));
                if (heap) {
                    const HeapFigures h = s.heap[i].value_or(HeapFigures{});
                    std::fprintf(csv, ",%.1f,%.1f", h.system_mb, h.in_use_mb);
                }
            }
            std::fprintf(csv, ",%lu\n", s.executed);
            std::fflush(csv);
        }
        samples.push_back(std::move(s));
        if (Clock::now() >= end) break;
        next = std::min(next + sample_every, end);
        while (Clock::now() < next && !ended_early) {
            std::this_thread::sleep_for(std::min<Clock::duration>(1s, next - Clock::now()));
            for (size_t i = 0; i < net.size(); ++i) ended_early = ended_early || !net.running(i);
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    if (csv) std::fclose(csv);

    if (ended_early) {
        std::printf("a node ended during the run\n%s\n", net.tails().c_str());
        return 1;
    }
    // Growth from the first sample at or after the warm-up to the last sample.
    const auto from =
        std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.minutes >= warmup; });
    if (from == samples.end() || from == samples.end() - 1) {
        std::printf("the run ended before the warm-up did: no growth measured\n");
        return 0;
    }
    const Sample& last = samples.back();
    std::printf("  %lu transfers executed, %.0f per second; load average at the end %s\n", last.executed,
                static_cast<double>(last.executed) / (last.minutes * 60), load_average().c_str());
    bool within = true;
    for (size_t i = 0; i < net.size(); ++i) {
        double peak = 0;
        for (const auto& s : samples) peak = std::max(peak, s.rss[i].value_or(0));
        const double a = from->rss[i].value_or(0), b = last.rss[i].value_or(0);
        const bool ok = b - a <= limit_mb;
        within = within && ok;
        std::printf(
            "  node%zu: %.1f MB at minute %.1f, %.1f MB at minute %.1f: growth %+.1f MB (%s); peak %.1f MB\n",
            i + 1, a, from->minutes, b, last.minutes, b - a, ok ? "within the limit" : "OVER THE LIMIT",
            peak);
        if (from->heap[i] && last.heap[i])
            std::printf("         allocator heap %+.1f MB, of it in use %+.1f MB over the same time\n",
                        last.heap[i]->system_mb - from->heap[i]->system_mb,
                        last.heap[i]->in_use_mb - from->heap[i]->in_use_mb);
    }
    return within ? 0 : 1;
}

}  // namespace

int main() {
    return run();
}
