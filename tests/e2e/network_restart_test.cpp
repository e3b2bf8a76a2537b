// A network survives the restart of all its validators. Three real validators under a steady stream
// of transfers are all stopped at once and started again on their data directories:
//   - stopped by SIGTERM or by SIGKILL, two started together and the third 10 s later: a transfer
//     posted after the last start executes on all three; the transfers accepted just before a
//     SIGTERM execute afterwards without being posted again; at the end every account the transfers
//     touched, the burned total, the fee state and the last executed anchor are the same on all
//     three; no validator proposed a second block for a slot or a second vertex for a round (its
//     peers would log the double proposal);
//   - one validator started alone says at INFO that it waits for a majority; with a second one the
//     two execute without the third, which starts 60 s later and catches up.
// Reported: how long after a majority runs the first transfer posted executes on all three.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <set>

#include "consensus/commit_progress.h"
#include "e2e/chain_client.h"
#include "e2e/local_network.h"
#include "e2e/network_checks.h"
#include "vm/programs/ids.h"

namespace vorn::e2e {
namespace {

void report(const std::string& line) {
    std::cout << "[ restart  ] " << line << std::endl;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A network of three validators, the senders of a steady stream of transfers and `extra` funded keys
// for single transfers, all funded in its genesis file.
struct Running {
    Running(const std::string& bin, const std::string& name, size_t extra_senders)
        : traffic(30),
          extra(fresh_keys(extra_senders)),
          net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-{}-{}", name, ::getpid()), options()) {
        net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    }
    static std::vector<core::Ed25519Keypair> fresh_keys(size_t n) {
        std::vector<core::Ed25519Keypair> keys;
        for (size_t i = 0; i < n; ++i) keys.push_back(core::ed25519_generate());
        return keys;
    }
    NetworkOptions options() const {
        NetworkOptions o{.faucet = core::ed25519_generate().public_key};
        traffic.fund(o);
        for (const auto& s : extra) o.accounts.emplace_back(s.public_key, 1'000'000);
        return o;
    }

    Traffic traffic;
    std::vector<core::Ed25519Keypair> extra;
    LocalNetwork net;
};

// Stops every node at once with `sig` and waits for each to end.
void stop_all(LocalNetwork& net, int sig) {
    for (size_t i = 0; i < net.size(); ++i) {
        if (sig == SIGKILL)
            net.kill(i);
        else
            net.signal(i, sig);
    }
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_exit(i, 30s).has_value()) << net.tails();
}

// Starts the nodes `which` at the same instant and waits until they answer.
void start_together(LocalNetwork& net, const std::vector<size_t>& which) {
    {
        StartGate gate;
        for (size_t i : which) net.start(i, &gate);
        gate.open();
    }
    for (size_t i : which) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();
}

// The slots for which node i proposed a block, over all its runs, and whether any came twice.
bool proposed_a_slot_twice(LocalNetwork& net, size_t i, std::string& which) {
    static const std::regex proposed(R"(Local validator proposed & signed block for slot (\d+))");
    std::set<uint64_t> slots;
    for (size_t run = 1; run <= net.runs(i); ++run) {
        const std::string log = net.log(i, run);
        for (auto it = std::sregex_iterator(log.begin(), log.end(), proposed); it != std::sregex_iterator();
             ++it)
            if (!slots.insert(std::stoull((*it)[1])).second) {
                which = fmt::format("node{} proposed slot {} twice", i + 1, (*it)[1].str());
                return true;
            }
    }
    return false;
}

// Every node's ledger equals node 0's on the touched accounts, the burned total and the fee state, and
// every node names the same last executed anchor; no node proposed twice for a slot or round.
void expect_agreement(Running& r) {
    std::vector<core::Pubkey> keys = r.traffic.touched();
    for (const auto& s : r.extra) keys.push_back(s.public_key);
    keys.push_back(vm::BURNED_SUPPLY_ACCOUNT_ID);
    keys.push_back(vm::FEE_STATE_ACCOUNT_ID);
    keys.push_back(consensus::COMMIT_PROGRESS_ACCOUNT_ID);
    std::vector<std::string> differing;
    const bool equal = wait_until(
        90s,
        [&] {
            for (size_t i = 1; i < r.net.size(); ++i) {
                differing = differences(r.net, i, keys);
                if (!differing.empty()) return false;
            }
            return true;
        },
        250ms);
    EXPECT_TRUE(equal) << differing.size() << " of " << keys.size() << " accounts differ, e.g.\n"
                       << (differing.empty() ? "" : differing.front()) << "\n"
                       << r.net.tails();
    for (size_t i = 0; i < r.net.size(); ++i) {
        std::string twice;
        EXPECT_FALSE(proposed_a_slot_twice(r.net, i, twice)) << twice;
        for (size_t run = 1; run <= r.net.runs(i); ++run)
            EXPECT_EQ(count_of(r.net.log(i, run), "Double-propose detected"), 0u)
                << "node" << i + 1 << " run " << run;
    }
}

// Posts one transfer from `sender` (nonce 0) to node `to` and returns when each of the nodes `on` has
// executed it; false after `bound`.
bool executes_on(LocalNetwork& net, const core::Ed25519Keypair& sender, size_t to,
                 const std::vector<size_t>& on, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const core::Transaction tx = system_transfer(sender, core::ed25519_generate().public_key, 1, 0);
    if (!post_transaction(net.node(to).rpc_port, tx)) return false;
    for (size_t i : on) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !wait_for_nonce(net.node(i).rpc_port, sender.public_key, 1, left))
            return false;
    }
    return true;
}

class NetworkRestart : public ::testing::TestWithParam<int> {};

TEST_P(NetworkRestart, EveryValidatorStoppedAndStartedAgainExecutesAndAgrees) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    const int sig = GetParam();
    constexpr size_t kAcceptedAtStop = 8;
    Running r(bin, sig == SIGKILL ? "restart-kill" : "restart-term", kAcceptedAtStop + 1);
    ASSERT_TRUE(r.net.prepare());
    r.net.start_all();
    wait_network_committing(r.net);
    r.traffic.start({r.net.node(0).rpc_port, r.net.node(1).rpc_port, r.net.node(2).rpc_port});
    ASSERT_TRUE(wait_until(120s, [&] { return r.traffic.executed.load() >= 60; })) << r.net.tails();

    // Transfers taken by node 1 right before the stop: after a SIGTERM they execute without a second
    // post.
    for (size_t k = 0; k < kAcceptedAtStop; ++k)
        ASSERT_TRUE(post_transaction(r.net.node(0).rpc_port,
                                     system_transfer(r.extra[k], core::ed25519_generate().public_key, 1, 0)));
    stop_all(r.net, sig);
    const uint64_t executed_before = r.traffic.executed.load();

    start_together(r.net, {0, 1});
    const auto majority = Clock::now();
    std::this_thread::sleep_for(10s);
    r.net.start(2);
    ASSERT_TRUE(r.net.wait_healthy(2, 120s)) << r.net.tails();

    const auto posted = Clock::now();
    const bool executed = executes_on(r.net, r.extra[kAcceptedAtStop], 1, {0, 1, 2}, 90s);
    report(
        fmt::format("{}: a transfer posted after the last start executed on all three {:.1f} s after its "
                    "post, {:.1f} s after two validators ran",
                    sig == SIGKILL ? "SIGKILL" : "SIGTERM", seconds_since(posted), seconds_since(majority)));
    ASSERT_TRUE(executed) << r.net.tails();
    if (sig != SIGKILL) {
        for (size_t k = 0; k < kAcceptedAtStop; ++k)
            EXPECT_TRUE(wait_for_nonce(r.net.node(2).rpc_port, r.extra[k].public_key, 1, 30s))
                << "transfer " << k << " accepted before the stop\n"
                << r.net.tails();
    }
    // The stream of transfers goes on over the restart, then stops so that the ledgers can settle.
    ASSERT_TRUE(wait_until(60s, [&] { return r.traffic.executed.load() >= executed_before + 30; }))
        << r.net.tails();
    r.traffic.halt();
    expect_agreement(r);
}

INSTANTIATE_TEST_SUITE_P(BySignal, NetworkRestart, ::testing::Values(SIGTERM, SIGKILL), [](const auto& info) {
    return std::string(info.param == SIGKILL ? "Kill" : "Term");
});

TEST(NetworkRestartLate, TwoValidatorsExecuteWithoutTheThirdWhichCatchesUpAMinuteLater) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    Running r(bin, "restart-late", 2);
    ASSERT_TRUE(r.net.prepare());
    r.net.start_all();
    wait_network_committing(r.net);
    r.traffic.start({r.net.node(0).rpc_port, r.net.node(1).rpc_port});
    ASSERT_TRUE(wait_until(120s, [&] { return r.traffic.executed.load() >= 40; })) << r.net.tails();
    stop_all(r.net, SIGTERM);

    // Alone, a validator says what it waits for.
    start_together(r.net, {0});
    EXPECT_TRUE(wait_until(60s, [&] {
        return !lines_with(r.net.log(0), "waiting for a majority of the validators to run", 1).empty();
    })) << r.net.tails();
    start_together(r.net, {1});
    const auto majority = Clock::now();
    const bool executed = executes_on(r.net, r.extra[0], 0, {0, 1}, 60s);
    report(fmt::format("two of three: a transfer executed on both {:.1f} s after the second started",
                       seconds_since(majority)));
    ASSERT_TRUE(executed) << r.net.tails();

    const auto down_until = majority + 60s;
    std::this_thread::sleep_until(down_until);
    r.net.start(2);
    ASSERT_TRUE(r.net.wait_healthy(2, 120s)) << r.net.tails();
    EXPECT_TRUE(wait_for_nonce(r.net.node(2).rpc_port, r.extra[0].public_key, 1, 60s)) << r.net.tails();
    EXPECT_TRUE(executes_on(r.net, r.extra[1], 2, {0, 1, 2}, 60s)) << r.net.tails();
    r.traffic.halt();
    expect_agreement(r);
}

}  // namespace
}  // namespace vorn::e2e
