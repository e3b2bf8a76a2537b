// Network load: a local network of real validators (three by default, set up as in the end-to-end
// test) takes signed system transfers from many distinct senders funded in the genesis file, over
// the peer wire (GossipTransaction, fluff) or over HTTP (POST /transaction), spread over all nodes.
//
// A transfer counts as committed when it first appears in a block broadcast by its slot's leader
// (a leader's block carries the transactions that the slot committed; every node executes the same
// commit list). Reported: committed transfers per second across the network (first send to last
// commit), the rate at which the generator sent, and the time from send to commit (median, p99).
// At the end every recipient is looked up over HTTP on every node, to check that the transfers
// really are in each node's ledger. The goal to compare against is 20,000 transfers per second.
//
// Settings (environment): VORN_BENCH_SENDERS (20000 transfers, one per sender), VORN_BENCH_MODE
// (wire | http), VORN_BENCH_RATE (transfers per second to aim at; 0 = as fast as the nodes take
// them), VORN_BENCH_NODES (3), VORN_BENCH_LOG (the nodes' log filter, "error"), VORN_BENCH_DRAIN_S
// (how long to wait for commits after the last send, 60), VORN_BENCH_HTTP_CONNECTIONS (16 per
// node), VORN_NODE_BIN (the node binary; the one built beside this benchmark by default),
// VORN_BENCH_KEEP (keep the network directory and its logs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "../tests/e2e/local_network.h"
#include "../tests/node/http_test_client.h"

#ifndef VORN_NODE_BIN_DEFAULT
#define VORN_NODE_BIN_DEFAULT ""
#endif

namespace {

using namespace vorn;
using namespace vorn::e2e;

constexpr double kGoalTps = 20'000;
constexpr uint64_t kFunding = 1'000'000;  // per sender; the transfer itself moves 1,000
constexpr uint64_t kAmount = 1'000;

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
std::string env_str(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string load_average() {
    std::string s = read_text("/proc/loadavg");
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

struct SigHash {
    size_t operator()(const core::Signature& s) const noexcept {
        size_t h = 0;
        std::memcpy(&h, s.data(), std::min(sizeof h, s.size()));
        return h;
    }
};

// First time each transfer (by its signature) appeared in a block, shared by the observers.
class CommitLog {
  public:
    explicit CommitLog(const std::vector<core::Transaction>& txs) {
        for (size_t i = 0; i < txs.size(); ++i) index_.emplace(txs[i].signatures[0], i);
        at_.assign(txs.size(), Clock::time_point{});
    }
    void block(const core::Block& b, Clock::time_point now) {
        std::lock_guard lk(mu_);
        if (!slots_.insert(b.slot).second) return;
        for (const auto& tx : b.transactions) {
            if (tx.signatures.empty()) continue;
            auto it = index_.find(tx.signatures[0]);
            if (it == index_.end() || at_[it->second] != Clock::time_point{}) continue;
            at_[it->second] = now;
            ++committed_;
        }
    }
    size_t committed() {
        std::lock_guard lk(mu_);
        return committed_;
    }
    size_t blocks() {
        std::lock_guard lk(mu_);
        return slots_.size();
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lk(mu_);
        return at_;
    }

  private:
    std::mutex mu_;
    std::unordered_map<core::Signature, size_t, SigHash> index_;
    std::vector<Clock::time_point> at_;
    std::set<uint64_t> slots_;
    size_t committed_ = 0;
};

// A peer connection to one node: introduces itself, then reads everything the node sends and hands
// blocks to the commit log. Sends (wire mode) go out on the same connection from another thread.
class Peer {
  public:
    Peer(uint16_t port, const core::Ed25519Keypair& key, CommitLog& log) : client_(port), log_(log) {
        if (client_.connected()) client_.send(p2p::NetworkMessage(p2p::make_handshake(key)));
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    PeerClient& client() { return client_; }
    std::set<core::Pubkey> authors() {
        std::lock_guard lk(mu_);
        return authors_;
    }

  private:
    void run() {
        while (!stop_ && client_.connected()) {
            auto payload = client_.receive_payload(200ms);
            if (!payload) continue;
            const auto kind = peek_kind(*payload);
            if (kind == p2p::MessageKind::Block) {
                auto m = p2p::decode_network_message(*payload);
                if (m) log_.block(*m->get<core::Block>(), Clock::now());
            } else if (kind == p2p::MessageKind::DagVertex) {
                auto m = p2p::decode_network_message(*payload);
                std::lock_guard lk(mu_);
                if (m) authors_.insert(m->get<core::DagVertex>()->author);
            }
        }
    }

    PeerClient client_;
    CommitLog& log_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<core::Pubkey> authors_;
    std::thread thread_;
};

// Sends transfers[i] for every i of `share` to one node, paced to `rate` per second (0: no pacing),
// recording when each left.
void send_wire(PeerClient& client, const std::vector<core::Transaction>& txs,
               const std::vector<size_t>& share, double rate, Clock::time_point start,
               std::vector<Clock::time_point>& sent_at) {
    constexpr size_t kChunk = 64;
    core::Bytes buf;
    for (size_t k = 0; k < share.size(); k += kChunk) {
        const size_t end = std::min(share.size(), k + kChunk);
        if (rate > 0) {
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate));
            std::this_thread::sleep_until(due);
        }
        buf.clear();
        for (size_t j = k; j < end; ++j) {
            auto frame = p2p::encode_frame(p2p::encode_network_message(
                p2p::NetworkMessage(p2p::GossipTransaction{txs[share[j]], true})));
            buf.insert(buf.end(), frame->begin(), frame->end());
        }
        if (!client.send_bytes(buf)) return;
        const auto now = Clock::now();
        for (size_t j = k; j < end; ++j) sent_at[share[j]] = now;
    }
}

// POSTs transfers[i] for every i of `share` to one node on one keep-alive connection.
void send_http(uint16_t port, const std::vector<core::Transaction>& txs, const std::vector<size_t>& share,
               double rate, Clock::time_point start, std::vector<Clock::time_point>& sent_at,
               std::atomic<size_t>& refused) {
    using node::http::test_client::Client;
    auto client = std::make_unique<Client>(port, 10000ms);
    for (size_t k = 0; k < share.size(); ++k) {
        if (rate > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate)));
        const auto t = Clock::now();
        auto reply = client->send(node::http::test_client::post("/transaction", "application/json",
                                                                transaction_json(txs[share[k]])))
                         ? client->read()
                         : std::nullopt;
        if (!reply || reply->status != 200) {
            ++refused;
            if (!reply) client = std::make_unique<Client>(port, 10000ms);
            continue;
        }
        sent_at[share[k]] = t;
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

void BM_NetworkLoad(benchmark::State& state) {
    const std::string bin = env_str("VORN_NODE_BIN", VORN_NODE_BIN_DEFAULT);
    if (bin.empty() || !fs::exists(bin)) {
        state.SkipWithError("vorn-node binary not found (set VORN_NODE_BIN)");
        return;
    }
    const size_t senders = env_u64("VORN_BENCH_SENDERS", 20'000);
    const std::string mode = env_str("VORN_BENCH_MODE", "wire");
    const double rate = static_cast<double>(env_u64("VORN_BENCH_RATE", 0));
    const size_t node_count = env_u64("VORN_BENCH_NODES", 3);
    const auto drain = std::chrono::seconds(env_u64("VORN_BENCH_DRAIN_S", 60));
    const size_t http_connections = env_u64("VORN_BENCH_HTTP_CONNECTIONS", 16);

    // Senders, each funded in the genesis file, and one transfer each to a fresh recipient.
    std::vector<core::Ed25519Keypair> keys(senders);
    std::vector<core::Pubkey> recipients(senders);
    NetworkOptions options;
    options.nodes = node_count;
    options.log_filter = env_str("VORN_BENCH_LOG", "error");
    options.faucet = core::ed25519_generate().public_key;
    for (size_t i = 0; i < senders; ++i) {
        keys[i] = core::ed25519_generate();
        core::random_bytes(recipients[i]);
        options.accounts.emplace_back(keys[i].public_key, kFunding);
    }
    std::vector<core::Transaction> txs;
    txs.reserve(senders);
    for (size_t i = 0; i < senders; ++i) txs.push_back(system_transfer(keys[i], recipients[i], kAmount, 0));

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
        CommitLog commits(txs);
        const auto client_key = core::ed25519_generate();
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < net.size(); ++i)
            peers.push_back(std::make_unique<Peer>(net.node(i).p2p_port, client_key, commits));
        // The nodes dial each other a few seconds after start: wait until every node relays the
        // vertices of every other.
        const bool meshed = wait_until(60s, [&] {
            for (auto& p : peers)
                if (p->authors().size() < net.size()) return false;
            return true;
        });
        if (!meshed)
            std::fprintf(stderr, "warning: the nodes did not all relay each other's vertices within 60 s\n");

        // Send, spread over the nodes.
        std::vector<std::vector<size_t>> shares(net.size());
        for (size_t i = 0; i < senders; ++i) shares[i % net.size()].push_back(i);
        std::vector<Clock::time_point> sent_at(senders);
        std::atomic<size_t> refused{0};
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
                            send_http(port, txs, part, per, start, sent_at, refused);
                        });
                }
            } else {
                for (size_t n = 0; n < net.size(); ++n)
                    threads.emplace_back([&, n] {
                        send_wire(peers[n]->client(), txs, shares[n], rate / static_cast<double>(net.size()),
                                  start, sent_at);
                    });
            }
            for (auto& t : threads) t.join();
        }
        const auto sent_done = Clock::now();
        size_t sent = 0;
        for (const auto& t : sent_at) sent += t != Clock::time_point{};

        // Wait for commits: until every sent transfer is in a block, the drain time passes, or
        // nothing new commits for 15 s.
        size_t last = 0;
        auto last_change = Clock::now();
        wait_until(
            drain,
            [&] {
                const size_t c = commits.committed();
                if (c != last) {
                    last = c;
                    last_change = Clock::now();
                }
                return c >= sent || Clock::now() - last_change > 15s;
            },
            200ms);

        // Figures.
        const auto times = commits.times();
        std::vector<double> latency_ms;
        Clock::time_point last_commit = start;
        for (size_t i = 0; i < senders; ++i) {
            if (times[i] == Clock::time_point{} || sent_at[i] == Clock::time_point{}) continue;
            latency_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - sent_at[i]).count());
            last_commit = std::max(last_commit, times[i]);
        }
        const size_t committed = latency_ms.size();
        const double span_s = std::chrono::duration<double>(last_commit - start).count();
        const double send_s = std::chrono::duration<double>(sent_done - start).count();
        const double tps = span_s > 0 ? committed / span_s : 0;
        const double p50 = percentile(latency_ms, 0.50), p99 = percentile(latency_ms, 0.99);

        // Every recipient on every node: are the transfers in each ledger?
        std::vector<size_t> in_ledger(net.size(), 0);
        for (size_t n = 0; n < net.size(); ++n) {
            node::http::test_client::Client c(net.node(n).rpc_port, 10000ms);
            for (size_t i = 0; i < senders; ++i) {
                if (!c.send(
                        node::http::test_client::get("GET", "/accounts/0x" + core::to_hex(recipients[i]))))
                    break;
                auto r = c.read();
                if (!r) break;
                in_ledger[n] +=
                    r->status == 200 && r->body.starts_with("{\"lamports\":" + std::to_string(kAmount) + ",");
            }
        }
        state.SetIterationTime(span_s);

        std::printf("\nnetwork load: %zu nodes, %zu transfers (one per sender) over %s, rate %s\n",
                    net.size(), senders, mode.c_str(),
                    rate > 0 ? fmt::format("{:.0f}/s", rate).c_str() : "unpaced");
        std::printf("  load average at the end: %s (%u cores)\n", load_average().c_str(),
                    std::thread::hardware_concurrency());
        std::printf("  sent %zu in %.2f s (%.0f/s)%s\n", sent, send_s, send_s > 0 ? sent / send_s : 0,
                    refused ? fmt::format(", {} refused", refused.load()).c_str() : "");
        std::printf(
            "  committed (seen in %zu leader blocks): %zu in %.2f s from the first send: %.0f transfers/s "
            "(%.1f%% of the %.0f/s goal)\n",
            commits.blocks(), committed, span_s, tps, 100.0 * tps / kGoalTps, kGoalTps);
        std::printf("  send to commit: median %.0f ms, p99 %.0f ms\n", p50, p99);
        for (size_t n = 0; n < net.size(); ++n)
            std::printf("  node%zu ledger holds %zu of the %zu transfers\n", n + 1, in_ledger[n], senders);
        if (std::getenv("VORN_BENCH_KEEP")) std::printf("  logs: %s\n", net.root().c_str());

        state.counters["sent"] = static_cast<double>(sent);
        state.counters["committed"] = static_cast<double>(committed);
        state.counters["committed_per_s"] = tps;
        state.counters["goal_ratio"] = tps / kGoalTps;
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        for (size_t n = 0; n < net.size(); ++n)
            state.counters[fmt::format("node{}_in_ledger", n + 1)] = static_cast<double>(in_ledger[n]);
        peers.clear();
    }
}
BENCHMARK(BM_NetworkLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
