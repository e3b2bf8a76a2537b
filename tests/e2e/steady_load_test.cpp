// Three real validators under a steady stream of signed transfers posted over HTTP, one in flight per
// sender, spread over the three nodes: peers' blocks and vertices keep arriving while each node runs
// its own slot. Every node must go on executing and committing slots for the whole run and after it;
// whether the nodes end with the same accounts is reported. Every wait is bounded; a node whose slot
// execution stops for good fails the waits instead of hanging the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr std::string_view kCommitted = "[VornDb] Slot ";
constexpr std::string_view kCommittedTail = " state successfully committed to disk";

// Follows one node's log file as it grows and keeps the highest slot it reported committed.
class CommitFollower {
  public:
    explicit CommitFollower(fs::path log) : path_(std::move(log)) {}

    // Reads what was appended since the last call; the highest committed slot so far.
    uint64_t poll() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return last_;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        // Only whole lines: a line still being written is read again next time.
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return last_;
        offset_ += end + 1;
        for (size_t at = chunk.find(kCommitted); at != std::string::npos && at < end;
             at = chunk.find(kCommitted, at + 1)) {
            const size_t digits = at + kCommitted.size();
            const size_t stop = chunk.find(kCommittedTail, digits);
            if (stop == std::string::npos || stop - digits > 20) continue;
            uint64_t slot = 0;
            bool ok = stop > digits;
            for (size_t i = digits; ok && i < stop; ++i) {
                ok = chunk[i] >= '0' && chunk[i] <= '9';
                slot = slot * 10 + static_cast<uint64_t>(chunk[i] - '0');
            }
            if (ok) last_ = std::max(last_, slot);
        }
        return last_;
    }

  private:
    fs::path path_;
    size_t offset_ = 0;
    uint64_t last_ = 0;
};

void report(const std::string& line) {
    std::cout << "[ steady-load ] " << line << std::endl;
}

// One sender: reads its nonce from its node, posts a transfer with it once and waits until that node
// has executed it, until `stop`; the transfer in flight then is still waited for. A transfer its node
// took and has not executed within a minute counts as lost (a client of a validator never sends one
// again).
void send_loop(const core::Ed25519Keypair& sender, const core::Pubkey& recipient, uint16_t rpc_port,
               const std::atomic<bool>& stop, std::atomic<uint64_t>& sent, std::atomic<uint64_t>& executed,
               std::atomic<uint64_t>& lost) {
    while (!stop) {
        const auto before = get_account(rpc_port, sender.public_key);
        if (!before || !before->found) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        if (!post_transaction(rpc_port, system_transfer(sender, recipient, 1, before->nonce))) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        sent.fetch_add(1);
        if (wait_for_nonce(rpc_port, sender.public_key, before->nonce + 1, 60s)) {
            executed.fetch_add(1);
            continue;
        }
        lost.fetch_add(1);
        return;
    }
}

TEST(SteadyLoad, EveryNodeKeepsCommittingSlotsWhileBlocksArrive) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    // Seconds of traffic and senders (VORN_E2E_LOAD_SECONDS, VORN_E2E_LOAD_SENDERS for longer runs by
    // hand).
    auto setting = [](const char* name, unsigned long fallback) {
        const char* v = std::getenv(name);
        return v ? std::strtoul(v, nullptr, 10) : fallback;
    };
    const auto traffic = std::chrono::seconds(setting("VORN_E2E_LOAD_SECONDS", 90));
    const size_t kSenders = setting("VORN_E2E_LOAD_SENDERS", 30);

    std::vector<core::Ed25519Keypair> senders;
    NetworkOptions options{.faucet = core::ed25519_generate().public_key};
    for (size_t i = 0; i < kSenders; ++i) {
        senders.push_back(core::ed25519_generate());
        // Nine tenths of the supply, shared: enough fees for long runs by hand too.
        options.accounts.emplace_back(senders.back().public_key,
                                      consensus::GENESIS_SUPPLY / 10 * 9 / kSenders);
    }
    const auto recipient = core::ed25519_generate().public_key;
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-load-{}", ::getpid()), options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    report("network directory: " + net.root().string());
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start_all();
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();

    std::vector<CommitFollower> followers;
    for (size_t i = 0; i < net.size(); ++i) followers.emplace_back(net.log_path(i));
    // A node counts as executing once it has committed a slot after start.
    ASSERT_TRUE(wait_until(120s, [&] {
        return std::all_of(followers.begin(), followers.end(), [](auto& f) { return f.poll() > 0; });
    })) << net.tails();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, executed{0}, lost{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kSenders; ++i)
        threads.emplace_back(send_loop, std::cref(senders[i]), std::cref(recipient),
                             net.node(i % net.size()).rpc_port, std::cref(stop), std::ref(sent),
                             std::ref(executed), std::ref(lost));

    // While the traffic runs: the longest stretch in which a node committed no new slot.
    std::vector<uint64_t> last(net.size(), 0);
    std::vector<Clock::time_point> since(net.size(), Clock::now());
    std::vector<Clock::duration> longest(net.size(), Clock::duration::zero());
    const auto end = Clock::now() + traffic;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(500ms);
        for (size_t i = 0; i < net.size(); ++i) {
            const uint64_t now = followers[i].poll();
            if (now > last[i]) {
                last[i] = now;
                since[i] = Clock::now();
            }
            longest[i] = std::max(longest[i], Clock::now() - since[i]);
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < net.size(); ++i)
        report(fmt::format("node{}: last committed slot {}, longest stretch without a commit {} ms", i + 1,
                           last[i],
                           std::chrono::duration_cast<std::chrono::milliseconds>(longest[i]).count()));
    report(fmt::format("transfers posted {}, seen executed by their node {}", sent.load(), executed.load()));
    EXPECT_GT(executed.load(), 0u) << net.tails();
    // Each posted once: every one the nodes took is executed.
    EXPECT_EQ(lost.load(), 0u) << net.tails();
    EXPECT_EQ(executed.load(), sent.load());
    // Each transfer runs once on each node: no copy of one is refused for its nonce. The senders share
    // one recipient, so transfers of one list do conflict and run again in their turn, which is no
    // error: every ERROR line left is a refusal.
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string log = net.log(i);
        const std::vector<std::string> errors = lines_with(log, " ERROR ", SIZE_MAX);
        std::vector<std::string> others;
        for (const auto& line : errors)
            if (line.find("[Parallel SVM] Transaction execution failed: ") == std::string::npos &&
                line.find("[Parallel SVM] Signature verification failed: ") == std::string::npos)
                others.push_back(line);
        const size_t nonce = std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("Nonce mismatch") != std::string::npos;
        });
        report(fmt::format("node{}: ERROR lines {}: {} nonce refusals, {} other refusals, {} others", i + 1,
                           errors.size(), nonce, errors.size() - others.size() - nonce, others.size()));
        for (size_t k = 0; k < std::min<size_t>(others.size(), 5); ++k) report("  " + others[k]);
        EXPECT_EQ(nonce, 0u) << "node" << i + 1;
        EXPECT_TRUE(others.empty()) << "node" << i + 1 << " logged ERROR lines other than refusals (above)";
    }

    // After the traffic every node commits a slot beyond the one its clock showed when it stopped: a
    // node whose slot execution hangs never does.
    for (size_t i = 0; i < net.size(); ++i) {
        ASSERT_TRUE(net.running(i)) << "node" << i + 1 << " ended\n" << net.tails();
        const auto clock = health_slot(net.node(i).rpc_port);
        ASSERT_TRUE(clock.has_value()) << "node" << i + 1 << " does not answer\n" << net.tails();
        EXPECT_TRUE(wait_until(60s, [&] { return followers[i].poll() > *clock; }))
            << "node" << i + 1 << " stopped committing at slot " << followers[i].poll() << " (clock at "
            << *clock << ")\n"
            << net.tails();
    }

    // The accounts the traffic touched, once the last transfers had time to be executed everywhere.
    // Reported, not asserted: each node's slot clock runs from its own start and drifts with its
    // load, and an anchor vertex that reaches a node after that node's one check of it is committed
    // there only through a later anchor's history, or never; nodes whose clocks have drifted apart
    // can then execute different sets of transfers (there is no catch-up).
    std::vector<core::Pubkey> keys{recipient};
    for (const auto& s : senders) keys.push_back(s.public_key);
    std::vector<std::string> differing;
    wait_until(60s, [&] {
        differing.clear();
        for (const auto& k : keys) {
            const auto first = get_account(net.node(0).rpc_port, k);
            for (size_t i = 1; i < net.size(); ++i) {
                const auto other = get_account(net.node(i).rpc_port, k);
                if (!first || !other || !(*first == *other)) {
                    differing.push_back(fmt::format("{}: node1 {}, node{} {}", core::key_prefix(k),
                                                    first ? to_string(*first) : "no answer", i + 1,
                                                    other ? to_string(*other) : "no answer"));
                    break;
                }
            }
        }
        return differing.empty();
    });
    report(fmt::format("accounts that differ between nodes: {} of {}", differing.size(), keys.size()));
    for (const auto& d : differing) report("  " + d);
}

}  // namespace
}  // namespace vorn::e2e
