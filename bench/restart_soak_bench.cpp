// Restart soak: a local network of three real validators (set up as in the end-to-end tests) under a
// steady stream of transfers (each sender with one transfer in flight, to a recipient of its own,
// spread over the nodes), in which one validator after the other is killed, stays down a while and
// is started again on its data directory, for the whole run. At the end the traffic stops and the
// accounts the transfers touched, the burned total and the fee state are compared on all three
// nodes: they must be identical.
//
// Reported per restart: how long the node took from its start to "[Catch-up] Caught up" (as it logs
// it, and measured from the moment it was started), how many committed lists it executed to catch
// up, and the vertices its peers sent it ("[Catch-up] Sent ..."); at the end the accounts that
// differ (none expected) and the transfers executed.
//
// Settings (environment): VORN_SOAK_MINUTES (30), VORN_SOAK_RESTART_EVERY_S (180: a restart every
// three minutes), VORN_SOAK_DOWN_S (10, the downtime), VORN_SOAK_SENDERS (40), VORN_SOAK_LOG (the
// nodes' log filter, "error,vorn_node=info": the catch-up and commit lines are needed),
// VORN_NODE_BIN (the node binary; the one built beside this benchmark by default), VORN_SOAK_KEEP
// (keep the network directory and its logs).
//
// Run: `scripts/bench restart_soak`, or the binary itself (build/bench/bench/vorn-bench-restart_soak)
// with the settings above, e.g. VORN_SOAK_MINUTES=6 VORN_SOAK_RESTART_EVERY_S=60.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "e2e/chain_client.h"
#include "e2e/local_network.h"
#include "vm/programs/ids.h"

#ifndef VORN_NODE_BIN_DEFAULT
#define VORN_NODE_BIN_DEFAULT ""
#endif

namespace {

using namespace vorn;
using namespace vorn::e2e;

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
std::string env_str(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

void say(const std::string& line) {
    std::printf("[ restart-soak ] %s\n", line.c_str());
    std::fflush(stdout);
}

// The whole lines appended to a log file since the last call.
class LogFollower {
  public:
    explicit LogFollower(fs::path path) : path_(std::move(path)) {}
    void reset(fs::path path) {
        path_ = std::move(path);
        offset_ = 0;
    }
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        std::ifstream in(path_, std::ios::binary);
        if (!in) return out;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        size_t start = 0;
        for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1)
            out.emplace_back(chunk, start, end - start);
        offset_ += start;
        return out;
    }

  private:
    fs::path path_;
    size_t offset_ = 0;
};

struct Restart {
    size_t node = 0;
    std::optional<double> logged_s;    // as the node logs it, from its catch-up's start
    std::optional<double> measured_s;  // from the moment it was started
    uint64_t lists = 0;
    std::vector<uint64_t> vertices_sent;  // per "[Catch-up] Sent" line of its peers
};

void BM_RestartSoak(benchmark::State& state) {
    const std::string bin = env_str("VORN_NODE_BIN", VORN_NODE_BIN_DEFAULT);
    if (bin.empty() || !fs::exists(bin)) {
        state.SkipWithError("VORN_NODE_BIN is not set");
        return;
    }
    const auto run_for = std::chrono::minutes(env_u64("VORN_SOAK_MINUTES", 30));
    const auto restart_every = std::chrono::seconds(env_u64("VORN_SOAK_RESTART_EVERY_S", 180));
    const auto down = std::chrono::seconds(env_u64("VORN_SOAK_DOWN_S", 10));
    const size_t n_senders = env_u64("VORN_SOAK_SENDERS", 40);

    std::vector<core::Ed25519Keypair> senders;
    std::vector<core::Pubkey> recipients;
    NetworkOptions options{.log_filter = env_str("VORN_SOAK_LOG", "error,vorn_node=info"),
                           .faucet = core::ed25519_generate().public_key};
    for (size_t i = 0; i < n_senders; ++i) {
        senders.push_back(core::ed25519_generate());
        recipients.push_back(core::ed25519_generate().public_key);
        options.accounts.emplace_back(senders.back().public_key, consensus::GENESIS_SUPPLY / 10 / n_senders);
    }
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-restart-soak-{}", ::getpid()),
                     options);
    net.keep_files(std::getenv("VORN_SOAK_KEEP") != nullptr);
    say("network directory: " + net.root().string());
    if (auto st = net.prepare(); !st) {
        state.SkipWithError(st.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        net.start_all();
        for (size_t i = 0; i < net.size(); ++i)
            if (!net.wait_healthy(i, 180s)) {
                state.SkipWithError("a node did not start");
                return;
            }
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> executed{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n_senders; ++i)
            threads.emplace_back(send_transfers_until, std::cref(senders[i]), std::cref(recipients[i]),
                                 net.node(i % net.size()).rpc_port, std::cref(stop), std::ref(executed));

        static const std::regex caught(
            R"(\[Catch-up\] Caught up at slot \d+, ([0-9.]+) s after the start(: executed (\d+))?)");
        static const std::regex sent(R"(\[Catch-up\] Sent (\d+) vertices)");
        std::vector<Restart> restarts;
        std::vector<LogFollower> followers;
        for (size_t i = 0; i < net.size(); ++i) followers.emplace_back(net.log_path(i));
        const auto end = t0 + run_for;
        // The streams a restarted node's peers sent it, as their logs show them up to the next restart.
        auto collect_streams = [&](Restart& r) {
            for (size_t i = 0; i < net.size(); ++i) {
                if (i == r.node) continue;
                for (const auto& line : followers[i].new_lines()) {
                    std::smatch m;
                    if (std::regex_search(line, m, sent)) r.vertices_sent.push_back(std::stoull(m[1]));
                }
            }
            std::string streams;
            for (uint64_t v : r.vertices_sent) streams += fmt::format(" {}", v);
            say(fmt::format(
                "restart {}: node{} caught up {} (logged {}), {} lists executed; vertices sent:{}",
                restarts.size(), r.node + 1,
                r.measured_s ? fmt::format("{:.1f} s after its start", *r.measured_s) : "NOT within 120 s",
                r.logged_s ? fmt::format("{:.1f} s", *r.logged_s) : "-", r.lists,
                streams.empty() ? " none" : streams));
        };
        while (Clock::now() + restart_every < end) {
            std::this_thread::sleep_for(restart_every - down);
            if (!restarts.empty()) collect_streams(restarts.back());
            Restart r;
            r.node = restarts.size() % net.size();
            for (auto& f : followers) f.new_lines();  // what the nodes logged before this restart
            net.kill(r.node);
            std::this_thread::sleep_for(down);
            net.start(r.node);
            const auto started = Clock::now();
            followers[r.node].reset(net.log_path(r.node));
            wait_until(
                120s,
                [&] {
                    for (const auto& line : followers[r.node].new_lines()) {
                        std::smatch m;
                        if (!std::regex_search(line, m, caught)) continue;
                        r.logged_s = std::stod(m[1]);
                        r.lists = m[3].matched ? std::stoull(m[3]) : 0;
                        r.measured_s = std::chrono::duration<double>(Clock::now() - started).count();
                        return true;
                    }
                    return false;
                },
                250ms);
            restarts.push_back(std::move(r));
        }
        if (Clock::now() < end) std::this_thread::sleep_for(end - Clock::now());
        if (!restarts.empty()) collect_streams(restarts.back());
        stop = true;
        for (auto& t : threads) t.join();

        // The ledgers after the traffic: identical on every node.
        std::vector<core::Pubkey> keys = recipients;
        for (const auto& s : senders) keys.push_back(s.public_key);
        keys.push_back(vm::BURNED_SUPPLY_ACCOUNT_ID);
        keys.push_back(vm::FEE_STATE_ACCOUNT_ID);
        std::vector<std::string> differing;
        wait_until(
            120s,
            [&] {
                differing.clear();
                for (const auto& k : keys) {
                    const AccountReply first = fetch_account(net.node(0).rpc_port, k);
                    for (size_t i = 1; i < net.size(); ++i) {
                        const AccountReply other = fetch_account(net.node(i).rpc_port, k);
                        if (!first.answered || !other.answered || !(first == other)) {
                            differing.push_back(fmt::format("{}: node1 {}, node{} {}", core::key_prefix(k),
                                                            describe(first), i + 1, describe(other)));
                            break;
                        }
                    }
                }
                return differing.empty();
            },
            1s);
        std::vector<double> times;
        uint64_t vertices = 0, streams = 0, missed = 0;
        for (const auto& r : restarts) {
            if (r.measured_s)
                times.push_back(*r.measured_s);
            else
                ++missed;
            for (uint64_t v : r.vertices_sent) vertices += v;
            streams += r.vertices_sent.size();
        }
        std::sort(times.begin(), times.end());
        say(fmt::format(
            "{} restarts over {} min ({} s down each); caught up: median {:.1f} s, max {:.1f} s, {} not "
            "within 120 s; vertices sent per stream: {:.0f} on average ({} streams)",
            restarts.size(), std::chrono::duration_cast<std::chrono::minutes>(run_for).count(), down.count(),
            times.empty() ? 0.0 : times[times.size() / 2], times.empty() ? 0.0 : times.back(), missed,
            streams ? static_cast<double>(vertices) / static_cast<double>(streams) : 0.0, streams));
        say(fmt::format("transfers executed: {}; accounts compared: {}; differing: {}", executed.load(),
                        keys.size(), differing.size()));
        for (size_t i = 0; i < differing.size() && i < 20; ++i) say("  " + differing[i]);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        state.counters["restarts"] = static_cast<double>(restarts.size());
        state.counters["caught_up_median_s"] = times.empty() ? 0.0 : times[times.size() / 2];
        state.counters["caught_up_max_s"] = times.empty() ? 0.0 : times.back();
        state.counters["differing_accounts"] = static_cast<double>(differing.size());
        if (!differing.empty() || missed != 0)
            state.SkipWithError("the ledgers differ or a restart did not catch up");
    }
}

}  // namespace

BENCHMARK(BM_RestartSoak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
