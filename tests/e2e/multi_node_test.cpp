// Three real validators on loopback: one trusted setup distributed to all, a genesis that lists the
// three keys, the three nodes started at the same instant, each with the other two as peers. The
// test watches each node from the outside, as a peer of its own (an observer connection that reads
// what the node broadcasts and relays) and through the HTTP API and the log files.
//
// It asserts what the design guarantees:
//   - every node accepts the others' handshakes and receives the vertices of both others;
//   - every block a node relays (its own, or another's that it accepted) comes from the leader of
//     its slot and carries a burn proof;
//   - when the three slot clocks started within a slot of each other (the start is made again, at
//     most three times, until they do), blocks are accepted across nodes and slots become final on
//     every node;
//   - a transfer sent once over the peer wire to node 1 is executed alike on all three nodes;
//   - a node killed and started again on the same data directory keeps its identity and the ledger
//     it committed, starts its slot clock again from zero, and exchanges vertices with the others
//     again; its signing record covers everything it sent before the kill, it stays silent until
//     its slot passes that record, and no peer takes it for a double proposer or slashes it.
// Each node counts slots from the end of its own start-up, so even nodes started together run their
// clocks apart by the difference of their start-up times (reported). Clocks more than a slot apart
// let a node produce its first blocks before the others listen, and the chains fork from there; a
// node whose clock runs a slot or more behind the next leader's finds the tip at or above its own
// slot and produces no block; blocks built on different tips fork the chain.
// Which leaders produce, which blocks each node accepts and what the restarted node does beyond the
// above are therefore reported, not asserted (README, "What it does not do").
// Every wait is bounded on a condition; the network kills its processes when the test ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>

#include "core/fs.h"
#include "e2e/local_network.h"
#include "node/signing_record.h"

namespace vorn::e2e {
namespace {

std::vector<core::Pubkey> sorted_validators(LocalNetwork& net) {
    std::vector<core::Pubkey> v;
    for (size_t i = 0; i < net.size(); ++i) v.push_back(net.node(i).identity);
    std::sort(v.begin(), v.end());
    return v;
}

// Every node's view of one account, or nullopt where a node did not answer.
std::vector<std::optional<AccountView>> views(LocalNetwork& net, const core::Pubkey& key) {
    std::vector<std::optional<AccountView>> out;
    for (size_t i = 0; i < net.size(); ++i) out.push_back(get_account(net.node(i).rpc_port, key));
    return out;
}

std::string describe(const std::vector<std::optional<AccountView>>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i)
        out += fmt::format("{}node{}: {}", i ? ", " : "", i + 1, v[i] ? to_string(*v[i]) : "no answer");
    return out;
}

void report(const std::string& line) {
    std::cout << "[ multi-node ] " << line << std::endl;
}

// True when a line of `text` contains both `first` and, after it, `then`.
bool has_line(const std::string& text, std::string_view first, std::string_view then) {
    for (size_t at = text.find(first); at != std::string::npos; at = text.find(first, at + 1)) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (std::string_view(text).substr(at, end - at).find(then) != std::string_view::npos) return true;
    }
    return false;
}

constexpr double kSlotMs = 400;

// How far apart, in milliseconds, the nodes' slot clocks started, as their logs show (reported);
// nullopt when a node's log does not show it within the bound.
std::optional<double> clock_spread_ms(LocalNetwork& net) {
    const bool shown = wait_until(30s, [&] {
        for (size_t i = 0; i < net.size(); ++i)
            if (!net.clock_start(i)) return false;
        return true;
    });
    if (!shown) return std::nullopt;
    double first = *net.clock_start(0), last = first;
    for (size_t i = 1; i < net.size(); ++i) {
        first = std::min(first, *net.clock_start(i));
        last = std::max(last, *net.clock_start(i));
    }
    std::string offsets;
    for (size_t i = 0; i < net.size(); ++i) {
        const double ms = (*net.clock_start(i) - first) * 1000;
        offsets += fmt::format(" node{} +{:.0f} ms ({:.1f} slots)", i + 1, ms, ms / kSlotMs);
    }
    report("slot clocks started:" + offsets);
    return (last - first) * 1000;
}

std::string slots_now(LocalNetwork& net) {
    std::string slots;
    for (size_t i = 0; i < net.size(); ++i) {
        auto s = health_slot(net.node(i).rpc_port);
        slots += fmt::format(" node{}={}", i + 1, s ? std::to_string(*s) : "?");
    }
    return slots;
}

TEST(MultiNode, ThreeValidatorsAgreeAndARestartedNodeKeepsItsLedger) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";

    const auto faucet = core::ed25519_generate();
    const auto recipient = core::ed25519_generate().public_key;
    const auto client_key = core::ed25519_generate();
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-multi-{}", ::getpid()),
                     NetworkOptions{.faucet = faucet.public_key});
    // Keep the logs when VORN_E2E_KEEP is set (the directory is printed).
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    report("network directory: " + net.root().string());
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    const auto leaders = sorted_validators(net);
    auto node_of = [&](const core::Pubkey& k) {
        for (size_t i = 0; i < net.size(); ++i)
            if (net.node(i).identity == k) return static_cast<int>(i);
        return -1;
    };

    // ---- Start: three nodes at the same instant ----------------------------------------------------
    // Blocks and finality need the slot clocks to start within a slot of each other: then every node
    // is up and connected when the first block goes out, and all hold the same tip. A node's clock
    // starts when its start-up ends, and the start-up (loading the binary included) takes longer
    // and varies more on a loaded machine; a start whose clocks lie further apart is made again,
    // and when none of kLaunches does, the checks that need it are reported instead of asserted.
    constexpr int kLaunches = 3;
    bool clocks_within_a_slot = false;
    for (int launch = 1; launch <= kLaunches && !clocks_within_a_slot; ++launch) {
        if (launch > 1) net.reset_all();
        net.start_all();
        for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();
        const auto spread = clock_spread_ms(net);
        clocks_within_a_slot = spread && *spread < kSlotMs;
        report(fmt::format("start {}: slots right after start:{}; clocks {}", launch, slots_now(net),
                           clocks_within_a_slot ? "within a slot" : "further apart"));
    }
    std::vector<std::unique_ptr<Observer>> observers;
    for (size_t i = 0; i < net.size(); ++i) {
        observers.push_back(std::make_unique<Observer>(net.node(i).p2p_port, client_key));
        ASSERT_TRUE(observers.back()->connected());
    }

    // ---- Vertices, accepted blocks, finality -------------------------------------------------------
    // Through observer i: node i's own vertices and those it received and relayed from the others;
    // node i's own blocks and the blocks of the others that it accepted (only accepted blocks are
    // relayed).
    auto all_authors_seen = [&] {
        for (auto& o : observers)
            if (o->with([](Seen& s) { return s.vertex_rounds.size(); }) < 3) return false;
        return true;
    };
    EXPECT_TRUE(wait_until(60s, all_authors_seen)) << net.tails();
    // Each node received the vertices of both others itself.
    auto vertices_from_both_others = [&] {
        for (size_t i = 0; i < net.size(); ++i) {
            const std::string log = net.log(i);
            for (size_t j = 0; j < net.size(); ++j)
                if (j != i && !has_line(log, "[P2P Gossip] Received DAG vertex for round",
                                        "from author " + core::key_prefix(net.node(j).identity)))
                    return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(60s, vertices_from_both_others)) << net.tails();

    // Blocks are accepted: some node applies or validates a block of another leader. (Which nodes
    // accept which leaders' blocks depends on how their clocks and block production times fall.)
    const bool some_block_accepted = wait_until(clocks_within_a_slot ? 120s : 20s, [&] {
        for (size_t i = 0; i < net.size(); ++i)
            if (net.log(i).find("[P2P] Gossiped block") != std::string::npos) return true;
        return false;
    });
    for (size_t i = 0; i < net.size(); ++i) {
        observers[i]->with([&](Seen& s) {
            std::string blocks;
            for (const auto& [slot, b] : s.blocks) {
                blocks += fmt::format(" {}:node{}", slot, node_of(b.leader) + 1);
                // Each block comes from the leader of its slot: sorted validators, slot modulo 3.
                EXPECT_EQ(b.leader, leaders[slot % leaders.size()])
                    << "block of slot " << slot << " via node" << i + 1;
                EXPECT_TRUE(b.zk_burn_proof.has_value()) << "block of slot " << slot;
            }
            report(fmt::format("node{} relayed blocks (slot:leader):{}", i + 1, blocks));
        });
        const std::string log = net.log(i);
        report(
            fmt::format("node{}: {} blocks produced, {} leader slots passed (tip not below), {} peer "
                        "blocks accepted, {} rejected",
                        i + 1, count_of(log, "[Slot Scheduler] Local validator proposed & signed block"),
                        count_of(log, "is not below slot"), count_of(log, "[P2P] Gossiped block"),
                        count_of(log, "[P2P] Rejected invalid block")));
    }
    if (clocks_within_a_slot) {
        ASSERT_TRUE(some_block_accepted) << "a node accepts a block of another leader\n" << net.tails();
    } else {
        report(
            fmt::format("not asserted (clocks more than a slot apart): a node accepts a block of another "
                        "leader: {}",
                        some_block_accepted ? "yes" : "no"));
    }

    const bool final_everywhere = wait_until(clocks_within_a_slot ? 60s : 20s, [&] {
        for (size_t i = 0; i < net.size(); ++i)
            if (net.log(i).find("[Finality] Slot ") == std::string::npos) return false;
        return true;
    });
    if (clocks_within_a_slot) {
        EXPECT_TRUE(final_everywhere) << net.tails();
    } else {
        report(fmt::format("not asserted (clocks more than a slot apart): slots final on every node: {}",
                           final_everywhere ? "yes" : "no"));
    }
    for (size_t i = 0; i < net.size(); ++i)
        for (const auto& line : lines_with(net.log(i), "[Finality] Slot ", 2))
            report(fmt::format("node{}: {}", i + 1, line));

    // ---- A transfer over the peer wire -------------------------------------------------------------
    const auto faucet_before = get_account(net.node(0).rpc_port, faucet.public_key);
    ASSERT_TRUE(faucet_before && faucet_before->found);
    constexpr uint64_t kAmount = 123'456;
    const core::Transaction transfer = system_transfer(faucet, recipient, kAmount, faucet_before->nonce);
    ASSERT_TRUE(observers[0]->send(p2p::NetworkMessage(p2p::GossipTransaction{transfer, true})));

    // Every node executes the transfer through the DAG commit: both accounts agree everywhere,
    // the sender's balance included (every node charges the same fee). It is sent once: a node that
    // took it puts it into a vertex again until it executes (README).
    std::vector<std::optional<AccountView>> recipient_views, faucet_views;
    auto all_agree = [&] {
        recipient_views = views(net, recipient);
        faucet_views = views(net, faucet.public_key);
        for (size_t i = 0; i < net.size(); ++i) {
            if (!recipient_views[i] || recipient_views[i] != recipient_views[0]) return false;
            if (!faucet_views[i] || faucet_views[i] != faucet_views[0]) return false;
        }
        return recipient_views[0]->found && faucet_views[0]->nonce == faucet_before->nonce + 1;
    };
    const bool agreed = wait_until(90s, all_agree, 250ms);
    ASSERT_TRUE(agreed) << "recipient: " << describe(recipient_views)
                        << "\nfaucet: " << describe(faucet_views) << "\n"
                        << net.tails();
    EXPECT_EQ(recipient_views[0]->lamports, kAmount);
    EXPECT_EQ(recipient_views[0]->nonce, 0u);
    EXPECT_LE(faucet_views[0]->lamports, faucet_before->lamports - kAmount);
    report("after the wire transfer: recipient " + describe(recipient_views) + "; faucet " +
           describe(faucet_views));
    EXPECT_NE(net.log(0).find("[P2P Gossip] Queued transaction into DAG mempool. Total: "),
              std::string::npos);

    // ---- Node 3 killed and started again on its data directory -------------------------------------
    constexpr size_t kRestarted = 2;
    const auto& n3 = net.node(kRestarted);
    const auto recipient_before = get_account(n3.rpc_port, recipient);
    const auto faucet_before_kill = get_account(n3.rpc_port, faucet.public_key);
    ASSERT_TRUE(recipient_before && faucet_before_kill);
    const auto stake_before = views(net, n3.identity);
    // What a node has executed is on disk once it has committed a slot since (the commit ends each
    // slot): the kill comes after the next commit.
    constexpr std::string_view kCommitted = "state successfully committed to disk";
    const size_t commits = count_of(net.log(kRestarted), kCommitted);
    ASSERT_TRUE(wait_until(30s, [&] { return count_of(net.log(kRestarted), kCommitted) > commits; }))
        << net.tails();
    observers[kRestarted].reset();
    net.kill(kRestarted);
    const auto killed_at = Clock::now();
    // The others go on: both keep running and their slot clocks advance.
    {
        std::vector<std::optional<uint64_t>> at_kill{health_slot(net.node(0).rpc_port),
                                                     health_slot(net.node(1).rpc_port)};
        const bool others_go_on = wait_until(30s, [&] {
            for (size_t i = 0; i < 2; ++i) {
                const auto now = health_slot(net.node(i).rpc_port);
                if (!now || !at_kill[i] || *now < *at_kill[i] + 2) return false;
            }
            return true;
        });
        EXPECT_TRUE(others_go_on && net.running(0) && net.running(1)) << net.tails();
    }

    // Killed at any moment, its signing record already holds every round and slot that it signed
    // and that reached the others (seen here as they relay its vertices, blocks and votes).
    const auto record_bytes = core::read_file(n3.data_dir / node::kSigningRecordFile, 64);
    ASSERT_TRUE(record_bytes) << record_bytes.error().message;
    const auto record = node::decode_signing_record(*record_bytes);
    ASSERT_TRUE(record) << record.error().message;
    for (size_t i = 0; i < 2; ++i)
        observers[i]->with([&](Seen& s) {
            if (const auto it = s.vertex_rounds.find(n3.identity); it != s.vertex_rounds.end()) {
                EXPECT_LE(*it->second.rbegin(), record->vertex_round) << "via node" << i + 1;
            }
            for (const auto& [slot, b] : s.blocks) {
                if (b.leader == n3.identity) {
                    EXPECT_LE(slot, record->block_slot) << "via node" << i + 1;
                }
            }
            for (const auto& [slot, voters] : s.votes) {
                if (voters.contains(n3.identity)) {
                    EXPECT_LE(slot, record->vote_slot) << "via node" << i + 1;
                }
            }
        });
    const uint64_t silent_through = record->highest();
    report(fmt::format("node3's signing record: vertex round {}, block slot {}, vote slot {}",
                       record->vertex_round, record->block_slot, record->vote_slot));

    net.start(kRestarted);
    ASSERT_TRUE(net.wait_healthy(kRestarted, 120s)) << net.tails();
    report(
        fmt::format("node3 answers again {} ms after the kill",
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()));
    // Its clock starts again from slot zero, behind the others.
    {
        const auto own = health_slot(n3.rpc_port), other = health_slot(net.node(0).rpc_port);
        ASSERT_TRUE(own && other);
        EXPECT_LT(*own, *other);
        report(fmt::format("right after the restart: node3 at slot {}, node1 at slot {}", *own, *other));
    }
    const std::string first_log = net.log(kRestarted, 1);
    EXPECT_NE(
        net.log(kRestarted).find("[Validator Identity] Loaded public key: " + core::key_hex(n3.identity)),
        std::string::npos);
    // The ledger on disk: the balances the node had committed before it was killed.
    EXPECT_EQ(get_account(n3.rpc_port, recipient), recipient_before);
    EXPECT_EQ(get_account(n3.rpc_port, faucet.public_key), faucet_before_kill);

    // It names the round it waits for, signs nothing until its slot has passed it, then signs
    // again (its clock runs at about a slot per 400 ms from zero).
    const std::string n3_display = core::key_prefix(n3.identity);
    const auto others_logs_from = std::vector<size_t>{net.log(0).size(), net.log(1).size()};
    EXPECT_NE(net.log(kRestarted)
                  .find(fmt::format("WARN vorn_node: [Signing Record] This validator signed up to "
                                    "round {} before this start",
                                    silent_through)),
              std::string::npos)
        << net.tails();
    const bool signs_again = wait_until(std::chrono::milliseconds(800 * (silent_through + 1)) + 60s, [&] {
        return net.log(kRestarted).find("[Signing Record] Slot ") != std::string::npos;
    });
    EXPECT_TRUE(signs_again) << net.tails();
    for (const auto& line : lines_with(net.log(kRestarted), "[Signing Record] Slot ", 1)) {
        report("restarted node3: " + line);
        const uint64_t first_signed = std::stoull(line.substr(line.find("Slot ") + 5));
        EXPECT_GT(first_signed, silent_through) << line;
        EXPECT_NE(line.find(fmt::format("past the recorded round {}: signing again", silent_through)),
                  std::string::npos)
            << line;
    }

    // Reconnection: the other nodes' vertices reach the restarted node again, and its vertices
    // reach them (each side accepted the other's handshake on the new connections), and each side
    // takes the other's into its DAG.
    constexpr std::string_view kReceived = "[P2P Gossip] Received DAG vertex for round";
    const bool reconnected = wait_until(60s, [&] {
        const std::string log = net.log(kRestarted);
        for (size_t i = 0; i < 2; ++i) {
            if (!has_line(log, kReceived, "from author " + core::key_prefix(net.node(i).identity)))
                return false;
            if (!has_line(net.log(i).substr(others_logs_from[i]), kReceived, "from author " + n3_display))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(reconnected) << net.tails();

    // What it does next: watch it for 50 of its slots (20 s) and report.
    const auto restarted_observer = std::make_unique<Observer>(n3.p2p_port, client_key);
    constexpr uint64_t kWatchedSlots = 50;
    EXPECT_TRUE(wait_until(120s,
                           [&] {
                               const auto s = health_slot(n3.rpc_port);
                               return s && *s >= kWatchedSlots;
                           }))
        << "the restarted node's slot clock runs\n"
        << net.tails();
    {
        report(fmt::format("slots {} slots after the restart:", kWatchedSlots) + slots_now(net));
        const std::string log = net.log(kRestarted);
        const std::vector<std::pair<std::string, std::string>> counters{
            {"blocks produced", "[Slot Scheduler] Local validator proposed & signed block"},
            {"peer blocks applied", "[P2P] Gossiped block validated and executed successfully"},
            {"peer blocks validated only", "[P2P] Gossiped block metadata validated successfully"},
            {"peer blocks rejected", "[P2P] Rejected invalid block"},
            {"slots finalized", "[Finality] Slot "},
            {"own commits", "[Slot Scheduler] Bullshark Consensus agreed on"},
        };
        for (const auto& [what, needle] : counters)
            report(fmt::format("restarted node3: {} {} (first run: {})", what, count_of(log, needle),
                               count_of(first_log, needle)));
        for (const auto& line : lines_with(log, "[P2P] Rejected invalid block", 3))
            report("restarted node3: " + line);
        for (size_t i = 0; i < 2; ++i) {
            const std::string other = net.log(i).substr(others_logs_from[i]);
            report(fmt::format(
                "node{} since the restart: {} double-propose warnings about node3, {} blocks rejected, "
                "{} slots finalized",
                i + 1, count_of(other, "[Slashing] Double-propose detected for validator " + n3_display),
                count_of(other, "[P2P] Rejected invalid block"), count_of(other, "[Finality] Slot ")));
            for (const auto& line : lines_with(other, "[P2P] Rejected invalid block", 2))
                report(fmt::format("node{}: {}", i + 1, line));
        }
        restarted_observer->with([&](Seen& s) {
            std::string blocks;
            for (const auto& [slot, b] : s.blocks)
                blocks += fmt::format(" {}:node{}", slot, node_of(b.leader) + 1);
            report("restarted node3 relayed blocks (slot:leader):" + blocks);
        });
        report("after the restart: recipient " + describe(views(net, recipient)) + "; faucet " +
               describe(views(net, faucet.public_key)));
    }
    // Nobody took the restarted node for a double proposer: no slashing transaction queued against
    // it, none executed, and its validator account keeps its stake everywhere.
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string since = i == kRestarted ? net.log(i) : net.log(i).substr(others_logs_from[i]);
        EXPECT_EQ(count_of(since, "[Slashing] Double-propose detected for validator " + n3_display), 0u)
            << "node" << i + 1;
        EXPECT_EQ(count_of(net.log(i), "[VVM] Validator " + n3_display + " slashed"), 0u) << "node" << i + 1;
        const auto stake = get_account(net.node(i).rpc_port, n3.identity);
        ASSERT_TRUE(stake && stake_before[i]) << "node" << i + 1;
        EXPECT_EQ(stake->lamports, stake_before[i]->lamports) << "node" << i + 1;
        EXPECT_GT(stake->lamports, 0u) << "node" << i + 1;
    }

    // The restart disturbs nobody: all three processes still run, and no run of any node reported a
    // sanitizer finding (in a sanitizer build).
    for (size_t i = 0; i < net.size(); ++i) {
        EXPECT_TRUE(net.running(i)) << "node" << i + 1 << "\n" << net.tails();
        for (size_t run = 1; run <= net.runs(i); ++run)
            for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
                EXPECT_EQ(net.log(i, run).find(finding), std::string::npos)
                    << net.log_path(i, run) << ": " << finding;
    }
}

}  // namespace
}  // namespace vorn::e2e
