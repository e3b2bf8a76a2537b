// A validator that restarts catches up what the network committed while it was down. Three real
// validators under a steady stream of transfers (each sender with one transfer in flight, posted to
// the two nodes that stay up, each to a recipient of its own); the third is killed and started again
// on its data directory:
//   - after about 10 s down, within 30 s of its start its ledger equals the others' on every account
//     the transfers touched, and on the burned total and the fee state (so no list ran twice there),
//     and it executes and commits new slots with the others afterwards;
//   - with the nodes keeping only 8 DAG rounds below their newest committed anchor (the test-only
//     setting VORN_DAG_KEPT_ROUNDS) and a downtime far beyond that, it logs at ERROR which rounds its
//     ledger misses and goes on.
// The stream of kept rounds that makes this possible goes to validators only: a peer that proves a
// fresh key outside the validator set gets the ordinary gossip and no vertex of an older round, while
// a peer with a validator's key is sent the old rounds.
// Reported: the time from its start to "[Catch-up] Caught up", and the vertices each peer sent it.
// Each test takes about two minutes on a loaded machine; every wait is bounded on a condition.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>

#include "consensus/commit_progress.h"
#include "e2e/chain_client.h"
#include "e2e/local_network.h"
#include "e2e/network_checks.h"
#include "vm/programs/ids.h"

namespace vorn::e2e {
namespace {

constexpr size_t kRestarted = 2;

void report(const std::string& line) {
    std::cout << "[ catch-up ] " << line << std::endl;
}

// Starts every node at the same instant with `env` added to its environment.
void start_all(LocalNetwork& net, const std::string& bin, const std::map<std::string, std::string>& env) {
    StartGate gate;
    for (size_t i = 0; i < net.size(); ++i) net.start(i, bin, env, &gate);
    gate.open();
}

// What the peers' logs say they sent node `to` since `since` lines: "[Catch-up] Sent ..." lines.
void report_streams(LocalNetwork& net) {
    for (size_t i = 0; i < net.size(); ++i) {
        if (i == kRestarted) continue;
        for (const auto& line : lines_with(net.log(i), "[Catch-up] Sent", 20))
            report(fmt::format("node{}: {}", i + 1, line.substr(line.find("[Catch-up]"))));
    }
}

// Seconds from the restarted node's first log line to its "Caught up" line.
std::optional<double> seconds_to_caught_up(LocalNetwork& net, size_t i) {
    const std::string log = net.log(i);
    const auto caught = lines_with(log, "[Catch-up] Caught up", 1);
    if (caught.empty() || log.empty()) return std::nullopt;
    const auto first = log_line_time(log.substr(0, log.find('\n')));
    const auto last = log_line_time(caught.front());
    if (!first || !last) return std::nullopt;
    return *last - *first;
}

TEST(CatchUp, ARestartedValidatorExecutesWhatTheNetworkCommittedWhileItWasDown) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    Traffic traffic(40);
    NetworkOptions options{.faucet = core::ed25519_generate().public_key};
    traffic.fund(options);
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-catchup-{}", ::getpid()),
                     options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    ASSERT_TRUE(net.prepare());
    net.start_all();
    wait_network_committing(net);
    traffic.start({net.node(0).rpc_port, net.node(1).rpc_port});
    ASSERT_TRUE(wait_until(120s, [&] { return traffic.executed.load() >= 100; })) << net.tails();

    net.kill(kRestarted);
    const auto killed = Clock::now();
    std::this_thread::sleep_for(10s);  // the downtime itself; the others go on meanwhile
    const uint64_t executed_while_down = traffic.executed.load();
    net.start(kRestarted);
    const auto started = Clock::now();
    ASSERT_TRUE(net.wait_healthy(kRestarted, 60s)) << net.tails();
    report(fmt::format("node3 down {} ms; transfers executed before its start: {}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(started - killed).count(),
                       executed_while_down));
    // The stream of transfers goes on while it catches up, then stops so that the ledgers can settle.
    std::this_thread::sleep_for(5s);
    traffic.halt();

    std::vector<core::Pubkey> keys = traffic.touched();
    keys.push_back(vm::BURNED_SUPPLY_ACCOUNT_ID);
    keys.push_back(vm::FEE_STATE_ACCOUNT_ID);
    std::vector<std::string> differing;
    const bool equal = wait_until(
        std::chrono::duration_cast<std::chrono::milliseconds>(started + 30s - Clock::now()),
        [&] {
            differing = differences(net, kRestarted, keys);
            if (!differing.empty()) return false;
            differing = differences(net, 1, keys);
            return differing.empty();
        },
        250ms);
    report_streams(net);
    const auto caught_up = seconds_to_caught_up(net, kRestarted);
    report(caught_up ? fmt::format("node3 caught up {:.1f} s after its first log line", *caught_up)
                     : "node3 did not report catching up");
    for (const auto& line : lines_with(net.log(kRestarted), "[Catch-up]", 10)) report("node3: " + line);
    EXPECT_TRUE(equal) << differing.size() << " of " << keys.size() << " accounts differ, e.g.\n"
                       << (differing.empty() ? "" : differing.front()) << "\n"
                       << net.tails();
    EXPECT_TRUE(caught_up.has_value()) << net.tails();
    // The ledger names the same last executed anchor on every node once they have settled.
    const auto progress = [&](size_t i) {
        return fetch_account(net.node(i).rpc_port, consensus::COMMIT_PROGRESS_ACCOUNT_ID);
    };
    EXPECT_TRUE(
        wait_until(20s, [&] { return progress(kRestarted) == progress(0) && progress(1) == progress(0); }));

    // Afterwards it executes and commits new slots with the others.
    const uint64_t slot_then = last_committed_slot(net, kRestarted);
    const auto& payer = traffic.senders.front();
    const auto nonce = get_account(net.node(0).rpc_port, payer.public_key);
    ASSERT_TRUE(nonce && nonce->found);
    const core::Transaction after = system_transfer(payer, traffic.recipients.front(), 1, nonce->nonce);
    ASSERT_TRUE(post_and_wait_executed(net.node(0).rpc_port, after, 60s)) << net.tails();
    EXPECT_TRUE(wait_for_nonce(net.node(kRestarted).rpc_port, payer.public_key, nonce->nonce + 1, 30s))
        << net.tails();
    EXPECT_TRUE(wait_until(30s, [&] { return last_committed_slot(net, kRestarted) > slot_then + 5; }))
        << net.tails();
    EXPECT_TRUE(net.running(kRestarted));
}

TEST(CatchUp, AValidatorDownLongerThanThePeersKeepRoundsNamesTheRoundsItsLedgerMisses) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    const std::map<std::string, std::string> short_history{{"VORN_DAG_KEPT_ROUNDS", "8"}};
    Traffic traffic(10);
    NetworkOptions options{.faucet = core::ed25519_generate().public_key};
    traffic.fund(options);
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-catchup-short-{}", ::getpid()),
                     options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    ASSERT_TRUE(net.prepare());
    start_all(net, bin, short_history);
    wait_network_committing(net);
    traffic.start({net.node(0).rpc_port, net.node(1).rpc_port});
    ASSERT_TRUE(wait_until(120s, [&] { return traffic.executed.load() >= 20; })) << net.tails();

    net.kill(kRestarted);
    // Far beyond 8 rounds: the others commit 40 slots more (rounds follow slots, about one a slot).
    const uint64_t at_kill = last_committed_slot(net, 0);
    ASSERT_TRUE(wait_until(120s, [&] { return last_committed_slot(net, 0) >= at_kill + 40; })) << net.tails();
    net.start(kRestarted, bin, short_history);
    ASSERT_TRUE(net.wait_healthy(kRestarted, 60s)) << net.tails();

    static const std::regex misses(
        R"(ERROR vorn_node: \[Catch-up\] The ledger misses the rounds from (\d+) to (\d+))");
    std::smatch m;
    std::string log;
    const bool named = wait_until(60s, [&] {
        log = net.log(kRestarted);
        return std::regex_search(log, m, misses);
    });
    ASSERT_TRUE(named) << net.tails();
    const uint64_t from = std::stoull(m[1]), to = std::stoull(m[2]);
    report(fmt::format("node3: its ledger misses the rounds from {} to {}", from, to));
    EXPECT_LE(from, to);
    EXPECT_GE(to - from + 1, 8u);  // at least the kept depth was lost
    // It goes on: caught up, executing and committing slots.
    EXPECT_TRUE(wait_until(60s, [&] {
        return !lines_with(net.log(kRestarted), "[Catch-up] Caught up", 1).empty();
    })) << net.tails();
    const uint64_t slot_then = last_committed_slot(net, kRestarted);
    EXPECT_TRUE(wait_until(30s, [&] { return last_committed_slot(net, kRestarted) > slot_then + 5; }))
        << net.tails();
    EXPECT_TRUE(net.running(kRestarted));
    traffic.halt();
}

// The lowest round of a vertex that `o` has received, and whether it has received from every one of
// `authors` a vertex of round `round` or later.
struct RoundsSeen {
    std::optional<uint64_t> lowest;
    bool all_reached = false;
};
RoundsSeen rounds_seen(Observer& o, const std::vector<core::Pubkey>& authors, uint64_t round) {
    return o.with([&](const Seen& seen) {
        RoundsSeen r;
        for (const auto& [author, rounds] : seen.vertex_rounds)
            if (!rounds.empty()) r.lowest = std::min(r.lowest.value_or(*rounds.begin()), *rounds.begin());
        r.all_reached = std::all_of(authors.begin(), authors.end(), [&](const core::Pubkey& a) {
            auto it = seen.vertex_rounds.find(a);
            return it != seen.vertex_rounds.end() && !it->second.empty() && *it->second.rbegin() >= round;
        });
        return r;
    });
}

TEST(CatchUp, APeerOutsideTheValidatorSetIsSentNoKeptRounds) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    NetworkOptions options{.log_filter = "info,vorn_node=debug",
                           .faucet = core::ed25519_generate().public_key};
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-catchup-outsider-{}", ::getpid()),
                     options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    ASSERT_TRUE(net.prepare());
    net.start_all();
    wait_network_committing(net);
    // Node 1 keeps the rounds below its newest committed anchor: by slot 50 the oldest lie far below
    // the rounds being gossiped.
    ASSERT_TRUE(wait_until(180s, [&] { return last_committed_slot(net, 0) >= 50; })) << net.tails();
    std::vector<core::Pubkey> validators;
    for (size_t i = 0; i < net.size(); ++i) validators.push_back(net.node(i).identity);
    // Gossiped vertices reach a new peer at most a few slots after their round began; the kept rounds
    // reach back to round 1 here.
    constexpr uint64_t kGossipLag = 10;

    // A fresh key: ordinary gossip only, watched until every validator's vertices of 5 rounds after the
    // connection have come.
    const core::Ed25519Keypair outsider_key = core::ed25519_generate();
    const auto slot = health_slot(net.node(0).rpc_port);
    ASSERT_TRUE(slot.has_value()) << net.tails();
    Observer outsider(net.node(0).p2p_port, outsider_key);
    ASSERT_TRUE(outsider.connected());
    ASSERT_TRUE(wait_until(60s, [&] { return rounds_seen(outsider, validators, *slot + 5).all_reached; }))
        << net.tails();
    const RoundsSeen seen = rounds_seen(outsider, validators, *slot + 5);
    ASSERT_TRUE(seen.lowest.has_value());
    report(fmt::format("outsider connected at slot {}; lowest round it received: {}", *slot, *seen.lowest));
    EXPECT_GE(*seen.lowest + kGossipLag, *slot) << "a vertex of an older round than the gossip";
    // The node says once why it sent nothing.
    const auto lines = lines_with(net.log(0), core::key_prefix(outsider_key.public_key), 10);
    ASSERT_EQ(lines.size(), 1u) << net.tails();
    EXPECT_NE(
        lines.front().find("DEBUG vorn_node: [Catch-up] Not sending the kept rounds to peer 127.0.0.1:"),
        std::string::npos)
        << lines.front();
    EXPECT_NE(lines.front().find("its key is not a validator's"), std::string::npos) << lines.front();

    // The same connection with a validator's key is sent the old rounds (what a restarted validator
    // catches up from).
    const auto validator_key = node::load_or_create_identity(net.node(2).keyfile);
    ASSERT_TRUE(validator_key.has_value());
    const auto slot_then = health_slot(net.node(0).rpc_port);
    ASSERT_TRUE(slot_then.has_value()) << net.tails();
    Observer validator(net.node(0).p2p_port, *validator_key);
    ASSERT_TRUE(validator.connected());
    EXPECT_TRUE(wait_until(60s, [&] {
        const auto lowest = rounds_seen(validator, validators, 0).lowest;
        return lowest && *lowest + kGossipLag < *slot_then;
    })) << net.tails();
    // The outsider still has nothing older.
    EXPECT_GE(*rounds_seen(outsider, validators, 0).lowest + kGossipLag, *slot);
}

}  // namespace
}  // namespace vorn::e2e
