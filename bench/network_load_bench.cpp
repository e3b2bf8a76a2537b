// Network load: a local network of real validators (three by default, set up as in the end-to-end
// test) takes signed system transfers from many distinct senders funded in the genesis file, over
// the peer wire (GossipTransaction, fluff) or over HTTP (POST /transaction), spread over all nodes.
//
// A transfer is committed on a node when that node's GET /accounts shows its recipient credited.
// A sample of the transfers (spread evenly over the sending order) is polled on every node while
// the load runs (on four connections per node, each transfer from the moment it is sent), which
// gives the time from send to commit (median, p99; on each node and on all of them); after the
// load every recipient is looked up on every node. Reported: the transfers committed on all nodes
// per second (first send to the moment the last sampled transfer was committed everywhere), the
// rate at which the generator sent, the latencies, and the nodes' CPU time (user and system, from the
// first send to the end of the polling) in all and per transfer committed on all nodes. The goal to
// compare against is 20,000 transfers per second.
//
// Settings (environment): VORN_BENCH_SENDERS (20000 transfers, one per sender), VORN_BENCH_MODE
// (wire | http), VORN_BENCH_RATE (transfers per second to aim at; 0 = as fast as the nodes take
// them), VORN_BENCH_NODES (3), VORN_BENCH_LOG (the nodes' log filter, "error"), VORN_BENCH_DRAIN_S
// (how long to wait for commits after the last send, 60), VORN_BENCH_SAMPLE (sampled transfers,
// 1000), VORN_BENCH_HTTP_CONNECTIONS (16 per node), VORN_NODE_BIN (the node binary; the one built
// beside this benchmark by default), VORN_BENCH_KEEP (keep the network directory and its logs),
// VORN_BENCH_GENESIS_ACCOUNTS (further accounts funded in the genesis file that send nothing, 100
// lamports each, 0: a store of that size under the load). The nodes inherit the environment: each
// runs as many worker threads as the machine has cores unless VORN_WORKER_THREADS says otherwise
// (three nodes on one machine do best with about a third of its cores each).
//
// Slot lag: when the log filter lets the node's info lines through (e.g. VORN_BENCH_LOG=
// "error,vorn_node=info"), each node's "[VornDb] Slot N state successfully committed" lines are set
// against its slot clock (slot N starts N × 400 ms after the clock): the lag of each commit after
// its slot's start (median, p99, max; first and last tenth of the run, which shows a growing lag),
// and the slots that were never committed because the node was still busy with an earlier one.
//
// Run: `scripts/bench network_load`, or the binary itself (build/bench/bench/vorn-bench-network_load)
// with the settings above, e.g. VORN_BENCH_MODE=http VORN_BENCH_RATE=5000 VORN_BENCH_SENDERS=60000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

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
using HttpClient = test_client::Client;

constexpr double kGoalTps = 20'000;
constexpr uint64_t kAmount = 1'000;

// The CPU time (user and system) a process has used so far, in seconds; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    // Fields after the command name (which ends with the last ')'): utime and stime are the 12th and
    // 13th of them.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 1; i <= 13 && in >> field; ++i)
        if (i >= 12) ticks += std::strtoull(field.c_str(), nullptr, 10);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// True when the node's answer shows the recipient credited with the transfer.
bool credited(HttpClient& c, const core::Pubkey& recipient, bool& ok) {
    ok = c.send(test_client::get("GET", "/accounts/0x" + core::to_hex(recipient)));
    auto r = ok ? c.read() : std::nullopt;
    ok = r.has_value();
    static const std::string expected = "{\"lamports\":" + std::to_string(kAmount) + ",";
    return r && r->status == 200 && r->body.starts_with(expected);
}

// The node's JSON answer for an account ("" when it could not be read), to compare nodes' ledgers.
std::string account_body(std::unique_ptr<HttpClient>& c, uint16_t port, const core::Pubkey& key) {
    if (c->send(test_client::get("GET", "/accounts/0x" + core::to_hex(key))))
        if (auto r = c->read()) return std::to_string(r->status) + r->body;
    c = std::make_unique<HttpClient>(port, std::chrono::milliseconds(10000));
    return "";
}

// A peer connection to one node: introduces itself, then reads (and drops) everything the node
// sends, noting the authors of the vertices it relays and answering its Pings (a peer that does
// not is disconnected). Wire-mode sends go out on it from another thread.
class Peer {
  public:
    Peer(uint16_t port, const core::Ed25519Keypair& key) : client_(port) {
        if (client_.connected()) client_.send(p2p::NetworkMessage(p2p::make_handshake(key)));
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    bool send_bytes(std::span<const uint8_t> bytes) {
        std::lock_guard lk(send_mu_);
        return client_.send_bytes(bytes);
    }
    size_t authors() {
        std::lock_guard lk(mu_);
        return authors_.size();
    }

  private:
    void run() {
        while (!stop_ && client_.connected()) {
            auto payload = client_.receive_payload(200ms);
            if (payload && peek_kind(*payload) == p2p::MessageKind::Ping) {
                if (auto ping = p2p::decode_network_message(*payload)) {
                    std::lock_guard lk(send_mu_);
                    client_.send(p2p::NetworkMessage(p2p::Pong{ping->get<p2p::Ping>()->timestamp_ms, {}, 0}));
                }
                continue;
            }
            if (!payload || peek_kind(*payload) != p2p::MessageKind::DagVertex) continue;
            auto m = p2p::decode_network_message(*payload);
            std::lock_guard lk(mu_);
            if (m) authors_.insert(m->get<core::DagVertex>()->author);
        }
    }

    PeerClient client_;
    std::atomic<bool> stop_{false};
    std::mutex send_mu_;  // wire-mode sends and the answers to Pings
    std::mutex mu_;
    std::set<core::Pubkey> authors_;
    std::thread thread_;
};

// The number after `prefix` in `line` ("[PoH Clock] Slot Tick - Count: 40," gives 40).
std::optional<uint64_t> number_after(std::string_view line, std::string_view prefix) {
    const size_t at = line.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    uint64_t v = 0;
    const char* first = line.data() + at + prefix.size();
    const auto [p, ec] = std::from_chars(first, line.data() + line.size(), v);
    return ec == std::errc() && p != first ? std::optional<uint64_t>(v) : std::nullopt;
}

// How far one node's ledger commits trail its slot clock, read from its log.
struct SlotLag {
    std::vector<double> lag_ms;  // per committed slot, in slot order: commit time - slot start
    uint64_t first_slot = 0, last_slot = 0;
    size_t committed = 0;
};

// Slot N starts at PoH tick 4N, ticks of 100 ms; the clock logs every tenth tick, and the start
// of a slot is the last logged tick at or before it plus 100 ms for each tick after that one
// (so a clock that runs slow does not count as lag of the ledger). The first slot after the
// genesis is among them: a slow genesis commit shows as its lag and the slots skipped after it.
SlotLag slot_lag(const std::string& log) {
    constexpr double kTickS = 0.1;
    std::map<uint64_t, double> ticks;  // tick count -> time of day
    for (const auto& line : lines_with(log, "[PoH Clock] Slot Tick - Count: ", SIZE_MAX)) {
        const auto n = number_after(line, "Count: ");
        const auto t = log_line_time(line);
        if (n && t) ticks.emplace(*n, *t);
    }
    SlotLag out;
    if (ticks.empty()) return out;
    for (const auto& line : lines_with(log, "[VornDb] Slot ", SIZE_MAX)) {
        auto slot = number_after(line, "[VornDb] Slot ");
        auto t = log_line_time(line);
        if (!slot || !t || line.find("successfully committed") == std::string::npos) continue;
        // Before the first logged tick, counted back from it.
        auto it = ticks.upper_bound(*slot * 4);
        if (it != ticks.begin()) --it;
        const double start =
            it->second + (static_cast<double>(*slot * 4) - static_cast<double>(it->first)) * kTickS;
        double when = *t < start - 43'200 ? *t + 86'400 : *t;  // past midnight
        if (out.committed++ == 0) out.first_slot = *slot;
        out.last_slot = *slot;
        out.lag_ms.push_back((when - start) * 1000.0);
    }
    return out;
}

// Medians of the first and of the last tenth of `v` (at least one value each).
std::pair<double, double> first_and_last_tenth(const std::vector<double>& v) {
    const auto n = static_cast<ptrdiff_t>(std::max<size_t>(1, v.size() / 10));
    return {percentile(std::vector<double>(v.begin(), v.begin() + n), 0.5),
            percentile(std::vector<double>(v.end() - n, v.end()), 0.5)};
}

// Polls the sampled recipients numbered first, first + step, ... on one node until all are credited
// or `stop` is set. A transfer not sent yet is not asked about, so that a pass over the sample takes
// only as long as the transfers in flight need: how long a pass takes is how late a commit can be seen.
void track(uint16_t port, const std::vector<core::Pubkey>& recipients, const std::vector<size_t>& sample,
           size_t first, size_t step, const std::vector<std::atomic<bool>>& sent_flags,
           std::vector<Clock::time_point>& committed_at, const std::atomic<bool>& stop) {
    auto c = std::make_unique<HttpClient>(port, 10000ms);
    size_t left = 0;
    for (size_t k = first; k < sample.size(); k += step) ++left;
    while (left > 0 && !stop) {
        for (size_t k = first; k < sample.size() && !stop; k += step) {
            if (committed_at[k] != Clock::time_point{} ||
                !sent_flags[sample[k]].load(std::memory_order_acquire))
                continue;
            bool ok = true;
            if (credited(*c, recipients[sample[k]], ok)) {
                committed_at[k] = Clock::now();
                --left;
            }
            if (!ok) c = std::make_unique<HttpClient>(port, 10000ms);
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Sends txs[i] for every i of `share` to one node, paced to `rate` per second (0: no pacing),
// recording when each left.
void send_wire(Peer& peer, const std::vector<core::Transaction>& txs, const std::vector<size_t>& share,
               double rate, Clock::time_point start, std::vector<Clock::time_point>& sent_at,
               std::vector<std::atomic<bool>>& sent_flags) {
    constexpr size_t kChunk = 64;
    core::Bytes buf;
    for (size_t k = 0; k < share.size(); k += kChunk) {
        const size_t end = std::min(share.size(), k + kChunk);
        if (rate > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(k) / rate)));
        buf.clear();
        for (size_t j = k; j < end; ++j) {
            auto frame = p2p::encode_frame(p2p::encode_network_message(
                p2p::NetworkMessage(p2p::GossipTransaction{txs[share[j]], true})));
            buf.insert(buf.end(), frame->begin(), frame->end());
        }
        if (!peer.send_bytes(buf)) return;
        const auto now = Clock::now();
        for (size_t j = k; j < end; ++j) {
            sent_at[share[j]] = now;
            sent_flags[share[j]].store(true, std::memory_order_release);
        }
    }
}

// POSTs txs[i] for every i of `share` to one node on one keep-alive connection.
void send_http(uint16_t port, const std::vector<core::Transaction>& txs, const std::vector<size_t>& share,
               double rate, Clock::time_point start, std::vector<Clock::time_point>& sent_at,
               std::vector<std::atomic<bool>>& sent_flags, std::atomic<size_t>& refused) {
    auto client = std::make_unique<HttpClient>(port, 10000ms);
    for (size_t k = 0; k < share.size(); ++k) {
        if (rate > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(k) / rate)));
        const auto t = Clock::now();
        const bool sent = client->send(
            test_client::post("/transaction", "application/json", transaction_json(txs[share[k]])));
        auto reply = sent ? client->read() : std::nullopt;
        if (!reply || reply->status != 200) {
            ++refused;
            if (!reply) client = std::make_unique<HttpClient>(port, 10000ms);
            continue;
        }
        sent_at[share[k]] = t;
        sent_flags[share[k]].store(true, std::memory_order_release);
    }
}

void BM_NetworkLoad(benchmark::State& state) {
    const std::string bin = env_str("VORN_NODE_BIN", VORN_NODE_BIN_DEFAULT);
    if (bin.empty() || !fs::exists(bin)) {
        state.SkipWithError("vorn-node binary not found (set VORN_NODE_BIN)");
        return;
    }
    const size_t senders = std::max<size_t>(1, env_u64("VORN_BENCH_SENDERS", 20'000));
    const std::string mode = env_str("VORN_BENCH_MODE", "wire");
    const double rate = static_cast<double>(env_u64("VORN_BENCH_RATE", 0));
    const size_t node_count = std::max<size_t>(1, env_u64("VORN_BENCH_NODES", 3));
    const auto drain = std::chrono::seconds(env_u64("VORN_BENCH_DRAIN_S", 60));
    const size_t sample_size = std::clamp<size_t>(env_u64("VORN_BENCH_SAMPLE", 1000), 1, senders);
    const size_t http_connections = std::max<size_t>(1, env_u64("VORN_BENCH_HTTP_CONNECTIONS", 16));
    const uint64_t idle_accounts = env_u64("VORN_BENCH_GENESIS_ACCOUNTS", 0);
    constexpr uint64_t kIdleLamports = 100;
    if (idle_accounts > 400'000'000 / kIdleLamports) {
        state.SkipWithError("VORN_BENCH_GENESIS_ACCOUNTS is larger than the supply allows");
        return;
    }

    // Senders funded in the genesis file (90% of the supply, less the idle accounts' share, shared
    // among them, at most 1,000,000 each), one transfer each to a fresh recipient.
    std::vector<core::Ed25519Keypair> keys(senders);
    std::vector<core::Pubkey> recipients(senders);
    NetworkOptions options;
    options.nodes = node_count;
    options.log_filter = env_str("VORN_BENCH_LOG", "error");
    options.faucet = core::ed25519_generate().public_key;
    options.accounts.reserve(senders + idle_accounts);
    const uint64_t funding =
        std::min<uint64_t>(1'000'000, (900'000'000 - idle_accounts * kIdleLamports) / senders);
    for (size_t i = 0; i < senders; ++i) {
        keys[i] = core::ed25519_generate();
        core::random_bytes(recipients[i]);
        options.accounts.emplace_back(keys[i].public_key, funding);
    }
    for (uint64_t i = 0; i < idle_accounts; ++i) {
        core::Pubkey idle{};
        for (int b = 0; b < 8; ++b) idle[b] = static_cast<uint8_t>(i >> (8 * b));
        idle[31] = 0x1D;
        options.accounts.emplace_back(idle, kIdleLamports);
    }
    std::vector<core::Transaction> txs;
    txs.reserve(senders);
    for (size_t i = 0; i < senders; ++i) txs.push_back(system_transfer(keys[i], recipients[i], kAmount, 0));
    std::vector<size_t> sample(sample_size);
    for (size_t k = 0; k < sample_size; ++k) sample[k] = k * senders / sample_size;

    for (auto _ : state) {
        LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-bench-network-{}", ::getpid()),
                         options);
        net.keep_files(std::getenv("VORN_BENCH_KEEP") != nullptr);
        if (auto st = net.prepare(); !st) {
            state.SkipWithError(st.error().message.c_str());
            return;
        }
        net.start_all();
        for (size_t i = 0; i < net.size(); ++i)
            if (!net.wait_healthy(i, 120s)) {
                std::fprintf(stderr, "%s\n", net.tails().c_str());
                state.SkipWithError("a node did not start");
                return;
            }
        const auto client_key = core::ed25519_generate();
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < net.size(); ++i)
            peers.push_back(std::make_unique<Peer>(net.node(i).p2p_port, client_key));
        // Every node relays the vertices of every other once the network is meshed.
        if (!wait_until(60s, [&] {
                return std::all_of(peers.begin(), peers.end(),
                                   [&](auto& p) { return p->authors() == net.size(); });
            }))
            std::fprintf(stderr, "warning: the nodes did not all relay each other's vertices within 60 s\n");

        std::vector<std::vector<size_t>> shares(net.size());
        for (size_t i = 0; i < senders; ++i) shares[i % net.size()].push_back(i);
        std::vector<Clock::time_point> sent_at(senders);
        std::vector<std::atomic<bool>> sent_flags(senders);
        std::vector<std::vector<Clock::time_point>> committed_at(net.size(),
                                                                 std::vector<Clock::time_point>(sample_size));
        std::atomic<size_t> refused{0};
        std::atomic<bool> stop_tracking{false};
        std::vector<std::thread> trackers;
        constexpr size_t kTrackers = 4;  // connections polling each node
        for (size_t n = 0; n < net.size(); ++n)
            for (size_t r = 0; r < kTrackers; ++r)
                trackers.emplace_back([&, n, r] {
                    track(net.node(n).rpc_port, recipients, sample, r, kTrackers, sent_flags, committed_at[n],
                          stop_tracking);
                });

        // Send, spread over the nodes.
        std::vector<double> cpu_before(net.size());
        for (size_t n = 0; n < net.size(); ++n) cpu_before[n] = cpu_seconds(net.pid(n));
        const auto start = Clock::now();
        {
            std::vector<std::thread> threads;
            if (mode == "http") {
                for (size_t n = 0; n < net.size(); ++n) {
                    std::vector<std::vector<size_t>> parts(http_connections);
                    for (size_t k = 0; k < shares[n].size(); ++k)
                        parts[k % http_connections].push_back(shares[n][k]);
                    const double per = rate / static_cast<double>(net.size() * http_connections);
                    for (auto& part : parts)
                        threads.emplace_back([&, port = net.node(n).rpc_port, part = std::move(part), per] {
                            send_http(port, txs, part, per, start, sent_at, sent_flags, refused);
                        });
                }
            } else {
                for (size_t n = 0; n < net.size(); ++n)
                    threads.emplace_back([&, n] {
                        send_wire(*peers[n], txs, shares[n], rate / static_cast<double>(net.size()), start,
                                  sent_at, sent_flags);
                    });
            }
            for (auto& t : threads) t.join();
        }
        const auto sent_done = Clock::now();
        size_t sent = 0;
        for (const auto& t : sent_at) sent += t != Clock::time_point{};

        // Until every sampled transfer is committed on every node, the drain time has passed, or
        // nothing new was committed for 20 s.
        auto sampled_done = [&] {
            size_t c = 0;
            for (auto& v : committed_at)
                for (auto& t : v) c += t != Clock::time_point{};
            return c;
        };
        size_t last = 0;
        auto last_change = Clock::now();
        wait_until(
            std::chrono::duration_cast<std::chrono::milliseconds>(drain),
            [&] {
                const size_t c = sampled_done();
                if (c != last) {
                    last = c;
                    last_change = Clock::now();
                }
                return c == sample_size * net.size() || Clock::now() - last_change > 20s;
            },
            200ms);
        stop_tracking = true;
        for (auto& t : trackers) t.join();
        peers.clear();
        std::vector<double> cpu_used(net.size());
        for (size_t n = 0; n < net.size(); ++n) cpu_used[n] = cpu_seconds(net.pid(n)) - cpu_before[n];

        // Reads of many accounts from every node, each node's share on kReaders connections at once.
        constexpr size_t kReaders = 8;
        auto read_all = [&](size_t count, auto&& read_one) {
            std::vector<std::thread> readers;
            for (size_t n = 0; n < net.size(); ++n)
                for (size_t r = 0; r < kReaders; ++r)
                    readers.emplace_back([&, n, r] {
                        auto c = std::make_unique<HttpClient>(net.node(n).rpc_port, 10000ms);
                        for (size_t i = r; i < count; i += kReaders) read_one(c, n, i);
                    });
            for (auto& t : readers) t.join();
        };

        // Every recipient on every node.
        std::vector<size_t> in_ledger(net.size(), 0);
        size_t on_all = 0;
        {
            std::vector<std::vector<uint8_t>> hit(net.size(), std::vector<uint8_t>(senders));
            read_all(senders, [&](std::unique_ptr<HttpClient>& c, size_t n, size_t i) {
                bool ok = true;
                hit[n][i] = credited(*c, recipients[i], ok);
                if (!ok) c = std::make_unique<HttpClient>(net.node(n).rpc_port, 10000ms);
            });
            for (size_t i = 0; i < senders; ++i) {
                bool all = true;
                for (size_t n = 0; n < net.size(); ++n) {
                    in_ledger[n] += hit[n][i];
                    all = all && hit[n][i];
                }
                on_all += all;
            }
        }

        // The nodes' ledgers compared: every sender, every recipient, the validators and the fee state.
        size_t differing = 0;
        {
            std::vector<core::Pubkey> compared;
            for (size_t i = 0; i < senders; ++i)
                compared.insert(compared.end(), {keys[i].public_key, recipients[i]});
            for (size_t n = 0; n < net.size(); ++n) compared.push_back(net.node(n).identity);
            core::Pubkey fee_state;
            fee_state.fill(0x7E);
            compared.push_back(fee_state);
            std::vector<std::vector<std::string>> bodies(net.size(),
                                                         std::vector<std::string>(compared.size()));
            read_all(compared.size(), [&](std::unique_ptr<HttpClient>& c, size_t n, size_t i) {
                bodies[n][i] = account_body(c, net.node(n).rpc_port, compared[i]);
            });
            for (size_t n = 1; n < net.size(); ++n)
                for (size_t i = 0; i < compared.size(); ++i)
                    if (bodies[n][i] != bodies[0][i] && ++differing <= 5)
                        std::printf("  ledger differs: 0x%s node1 %s node%zu %s\n",
                                    core::to_hex(compared[i]).c_str(), bodies[0][i].substr(0, 160).c_str(),
                                    n + 1, bodies[n][i].substr(0, 160).c_str());
        }

        // Latencies of the sampled transfers: on each node, and until committed on all of them.
        std::vector<std::vector<double>> per_node(net.size());
        std::vector<double> everywhere;
        Clock::time_point last_commit = start;
        for (size_t k = 0; k < sample_size; ++k) {
            const auto sent_k = sent_at[sample[k]];
            if (sent_k == Clock::time_point{}) continue;
            Clock::time_point latest{};
            bool all = true;
            for (size_t n = 0; n < net.size(); ++n) {
                const auto t = committed_at[n][k];
                if (t == Clock::time_point{}) {
                    all = false;
                    continue;
                }
                per_node[n].push_back(ms_between(sent_k, t));
                latest = std::max(latest, t);
            }
            if (all) {
                everywhere.push_back(ms_between(sent_k, latest));
                last_commit = std::max(last_commit, latest);
            }
        }
        const double span_s = ms_between(start, last_commit) / 1000.0;
        const double send_s = ms_between(start, sent_done) / 1000.0;
        const double tps = span_s > 0 ? static_cast<double>(on_all) / span_s : 0;
        state.SetIterationTime(std::max(span_s, 1e-9));

        std::printf("\nnetwork load: %zu nodes, %zu transfers (one per sender) over %s, %s\n", net.size(),
                    senders, mode.c_str(),
                    rate > 0 ? fmt::format("paced at {:.0f}/s", rate).c_str() : "unpaced");
        std::printf("  load average at the end: %s (%u cores)\n", load_average().c_str(),
                    std::thread::hardware_concurrency());
        std::printf("  sent %zu in %.2f s (%.0f/s)%s\n", sent, send_s,
                    send_s > 0 ? static_cast<double>(sent) / send_s : 0,
                    refused ? fmt::format(", {} refused", refused.load()).c_str() : "");
        std::printf(
            "  committed on all %zu nodes: %zu; the last sampled one %.2f s after the first send: %.0f "
            "transfers/s (%.1f%% of the %.0f/s goal)\n",
            net.size(), on_all, span_s, tps, 100.0 * tps / kGoalTps, kGoalTps);
        std::printf("  send to commit on all nodes (%zu of %zu sampled): median %.0f ms, p99 %.0f ms\n",
                    everywhere.size(), sample_size, percentile(everywhere, 0.5),
                    percentile(everywhere, 0.99));
        for (size_t n = 0; n < net.size(); ++n)
            std::printf("  node%zu: ledger holds %zu of %zu; send to commit median %.0f ms, p99 %.0f ms\n",
                        n + 1, in_ledger[n], senders, percentile(per_node[n], 0.5),
                        percentile(per_node[n], 0.99));
        std::printf("  ledgers: %zu account answers differ from node1's\n", differing);
        double cpu_total = 0;
        std::string cpu_each;
        for (size_t n = 0; n < net.size(); ++n) {
            cpu_total += cpu_used[n];
            cpu_each += fmt::format("{}node{} {:.1f} s", n ? ", " : "", n + 1, cpu_used[n]);
        }
        std::printf(
            "  CPU of the nodes from the first send to the end of the polling: %.1f s (%s); %.2f ms per "
            "transfer committed on all nodes\n",
            cpu_total, cpu_each.c_str(), on_all ? 1000.0 * cpu_total / static_cast<double>(on_all) : 0.0);
        state.counters["node_cpu_s"] = cpu_total;
        if (idle_accounts > 0)
            std::printf("  genesis: %lu idle accounts besides the senders\n", idle_accounts);
        for (size_t n = 0; n < net.size(); ++n) {
            const SlotLag lag = slot_lag(net.log(n));
            if (lag.committed == 0) continue;
            const uint64_t span = lag.last_slot - lag.first_slot + 1;
            const auto [early, late] = first_and_last_tenth(lag.lag_ms);
            std::printf(
                "  node%zu slot lag (commit after slot start), slots %lu-%lu: %zu committed, %lu skipped; "
                "median %.0f ms, p99 %.0f ms, max %.0f ms; first tenth median %.0f ms, last tenth %.0f ms\n",
                n + 1, lag.first_slot, lag.last_slot, lag.committed, span - lag.committed,
                percentile(lag.lag_ms, 0.5), percentile(lag.lag_ms, 0.99), percentile(lag.lag_ms, 1.0), early,
                late);
            state.counters[fmt::format("node{}_lag_p99_ms", n + 1)] = percentile(lag.lag_ms, 0.99);
            state.counters[fmt::format("node{}_skipped_slots", n + 1)] =
                static_cast<double>(span - lag.committed);
        }
        if (std::getenv("VORN_BENCH_KEEP")) std::printf("  logs: %s\n", net.root().c_str());

        state.counters["sent"] = static_cast<double>(sent);
        state.counters["committed_all"] = static_cast<double>(on_all);
        state.counters["committed_per_s"] = tps;
        state.counters["goal_ratio"] = tps / kGoalTps;
        state.counters["p50_ms"] = percentile(everywhere, 0.5);
        state.counters["p99_ms"] = percentile(everywhere, 0.99);
        state.counters["ledger_diffs"] = static_cast<double>(differing);
    }
}
BENCHMARK(BM_NetworkLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
