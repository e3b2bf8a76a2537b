// Three real validators on loopback: one trusted setup distributed to all, a genesis that lists the
// three keys, every node started with the other two as peers. The test watches each node from the
// outside, as a peer of its own (an observer connection that reads what the node broadcasts and
// relays) and through the HTTP API and the log files:
//   - the nodes exchange vertices and blocks, every node relays blocks of all three leaders, each
//     at a slot that the leader schedule gives it, and slots become final;
//   - a transfer sent over the peer wire to node 1 is executed alike on all three nodes;
//   - a node killed and started again on the same data directory keeps its identity and ledger
//     and reconnects to the others; its signing record covers everything it sent before the kill,
//     it stays silent until its slot passes that record, and no peer takes it for a double
//     proposer or slashes it. What it does beyond that is reported, not asserted (its clock
//     restarts from slot zero, far behind its peers).
// Every wait is bounded; the network kills its processes when the test ends.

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

    // ---- Start: three nodes within a fraction of a slot --------------------------------------------
    net.start_all();
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();
    {
        std::string slots;
        for (size_t i = 0; i < net.size(); ++i) {
            auto s = health_slot(net.node(i).rpc_port);
            slots += fmt::format(" node{}={}", i + 1, s ? std::to_string(*s) : "?");
        }
        report("slots right after start:" + slots);
    }
    std::vector<std::unique_ptr<Observer>> observers;
    for (size_t i = 0; i < net.size(); ++i) {
        observers.push_back(std::make_unique<Observer>(net.node(i).p2p_port, client_key));
        ASSERT_TRUE(observers.back()->connected());
    }

    // ---- Vertices, blocks of every leader, finality ------------------------------------------------
    // Through observer i: node i's own vertices and those it received and relayed from the others;
    // node i's own blocks and the blocks of the others that it accepted (only accepted blocks are
    // relayed).
    auto all_authors_seen = [&] {
        for (auto& o : observers)
            if (o->with([](Seen& s) { return s.vertex_rounds.size(); }) < 3) return false;
        return true;
    };
    EXPECT_TRUE(wait_until(60s, all_authors_seen)) << net.tails();

    auto leaders_seen = [&](Observer& o) {
        return o.with([&](Seen& s) {
            std::set<core::Pubkey> l;
            for (const auto& [slot, b] : s.blocks) l.insert(b.leader);
            return l.size();
        });
    };
    const bool every_leader = wait_until(120s, [&] {
        for (auto& o : observers)
            if (leaders_seen(*o) < 3) return false;
        return true;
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
    }
    ASSERT_TRUE(every_leader) << "every node produces blocks and accepts those of the other two leaders\n"
                              << net.tails();
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string log = net.log(i);
        EXPECT_NE(log.find("[P2P Gossip] Received DAG vertex for round"), std::string::npos)
            << "node" << i + 1;
        EXPECT_NE(log.find("[Slot Scheduler] Local validator proposed & signed block for slot"),
                  std::string::npos)
            << "node" << i + 1;
        EXPECT_NE(log.find("[P2P] Gossiped block"), std::string::npos) << "node" << i + 1;
    }

    const bool final_everywhere = wait_until(60s, [&] {
        for (size_t i = 0; i < net.size(); ++i)
            if (net.log(i).find("[Finality] Slot ") == std::string::npos) return false;
        return true;
    });
    EXPECT_TRUE(final_everywhere) << net.tails();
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
    // the sender's balance included (every node charges the same fee).
    std::vector<std::optional<AccountView>> recipient_views, faucet_views;
    const bool agreed = wait_until(
        90s,
        [&] {
            recipient_views = views(net, recipient);
            faucet_views = views(net, faucet.public_key);
            for (size_t i = 0; i < net.size(); ++i) {
                if (!recipient_views[i] || recipient_views[i] != recipient_views[0]) return false;
                if (!faucet_views[i] || faucet_views[i] != faucet_views[0]) return false;
            }
            return recipient_views[0]->found && faucet_views[0]->nonce == faucet_before->nonce + 1;
        },
        250ms);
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
    observers[kRestarted].reset();
    net.kill(kRestarted);
    const auto killed_at = Clock::now();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(net.running(0) && net.running(1)) << net.tails();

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
    // The ledger on disk: the balances the node had before it was killed.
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
    // reach them (each side accepted the other's handshake on the new connections).
    const bool reconnected = wait_until(60s, [&] {
        const std::string log = net.log(kRestarted);
        for (size_t i = 0; i < 2; ++i) {
            if (log.find("from author " + core::key_prefix(net.node(i).identity)) == std::string::npos)
                return false;
            if (net.log(i).find("from author " + n3_display, others_logs_from[i]) == std::string::npos)
                return false;
        }
        return true;
    });
    EXPECT_TRUE(reconnected) << net.tails();

    // What it does next: watch for a while and report.
    const auto restarted_observer = std::make_unique<Observer>(n3.p2p_port, client_key);
    std::this_thread::sleep_for(20s);
    {
        std::string slots;
        for (size_t i = 0; i < net.size(); ++i) {
            auto s = health_slot(net.node(i).rpc_port);
            slots += fmt::format(" node{}={}", i + 1, s ? std::to_string(*s) : "?");
        }
        report("slots 20 s after the restart:" + slots);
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
