// Real validators on loopback, set up as an operator sets them up (one trusted setup copied to every
// data directory, one genesis file listing every validator, the others as --peer), watched from the
// outside: a peer-wire listener connected to every node records every block and finality vote a node
// sends (its own, and those it took from others and passes on), checks their signatures, burn proofs
// and Proof of History links itself, and the nodes' logs and HTTP API tell the rest.
//
// Three validators, the third started two seconds after the others, under a steady stream of
// transfers (one in flight per sender, each posted once: every one the nodes took executes):
//   - over the last minute of the first phase every block any node took or made lies on one chain
//     (each block's parent is the block before it on the chain), signed by its slot's leader, with a
//     valid burn proof, and named by the votes of at least two validators;
//   - at least a third of those blocks carry transactions, and every transfer executed in that
//     minute is in exactly one block of the chain;
//   - after the first minute no node refuses a block for its parent ("parent block hash mismatch"),
//     and every block a node takes carries, as far as that node can tell, exactly the committed lists
//     after its parent's (none twice, none skipped, none different).
// Then the third node is killed and started again: within 20 slots of its start it has taken the
// others' tip, it leads its next slot on that chain (both others take that block), and nobody
// reports it for a double proposal.
//
// A single validator killed after some slots and started again produces a block within 5 slots of
// its start and executes a transfer posted right after the restart.
//
// Figures (blocks, blocks with transactions, refused or differing blocks per node and minute, slots
// from the restart to the first block led) are printed. Every wait is bounded on a condition; the
// network kills its processes when the test ends. Settings: VORN_E2E_CHAIN_SECONDS (the first
// phase, 150 s), VORN_E2E_CHAIN_SENDERS (40), VORN_E2E_KEEP (keep the network's directory).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>

#include "consensus/block.h"
#include "consensus/mempool.h"
#include "consensus/zkb/zk_burn.h"
#include "core/fs.h"
#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr auto kSlot = 400ms;

void report(const std::string& line) {
    std::cout << "[ one-chain ] " << line << std::endl;
}

unsigned long setting(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

double slots_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a) / std::chrono::duration<double>(kSlot);
}

// ---- The listener ----------------------------------------------------------------------------------

struct SeenBlock {
    size_t via;
    Clock::time_point at;
    core::Hash hash;
};

struct Heard {
    std::map<core::Hash, core::Block> blocks;             // every distinct block, by hash
    std::vector<SeenBlock> seen;                          // every block message, in arrival order
    std::map<core::Hash, std::set<core::Pubkey>> voters;  // block hash -> validators voting for it
    std::map<std::pair<uint64_t, core::Pubkey>, std::set<core::Hash>> votes_by_slot;  // (slot, voter)
};

// One peer connection per node that introduces itself with the listener's key, answers the node's
// Pings, records every block and vote, and connects again when its node was restarted.
class ChainListener {
  public:
    ChainListener(std::vector<uint16_t> ports, core::Ed25519Keypair key) : key_(key) {
        for (size_t i = 0; i < ports.size(); ++i)
            threads_.emplace_back([this, i, p = ports[i]] { run(i, p); });
    }
    ~ChainListener() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(mu_);
        return f(heard_);
    }

  private:
    void run(size_t via, uint16_t port) {
        while (!stop_) {
            PeerClient client(port);
            if (!client.connected() || !client.send(p2p::NetworkMessage(p2p::make_handshake(key_)))) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            while (!stop_ && client.connected()) {
                auto m = client.receive(200ms);
                if (!m) continue;
                if (auto* ping = m->get<p2p::Ping>())
                    client.send(p2p::NetworkMessage(p2p::Pong{ping->timestamp_ms, {}, 0}));
                std::lock_guard lk(mu_);
                if (auto* b = m->get<core::Block>()) {
                    heard_.seen.push_back(SeenBlock{via, Clock::now(), b->hash});
                    heard_.blocks.try_emplace(b->hash, std::move(*b));
                }
                if (auto* v = m->get<p2p::GossipVote>()) {
                    heard_.voters[v->block_hash].insert(v->voter);
                    heard_.votes_by_slot[{v->slot, v->voter}].insert(v->block_hash);
                }
            }
        }
    }

    core::Ed25519Keypair key_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Heard heard_;
    std::vector<std::thread> threads_;
};

// The chain that ends in `tip`: the blocks reached through parent hashes among those heard, newest
// first.
std::vector<const core::Block*> chain_to(const Heard& h, const core::Hash& tip) {
    std::vector<const core::Block*> out;
    for (auto it = h.blocks.find(tip); it != h.blocks.end(); it = h.blocks.find(it->second.parent_hash))
        out.push_back(&it->second);
    return out;
}

const core::Block* highest_block(const Heard& h) {
    const core::Block* top = nullptr;
    for (const auto& [hash, b] : h.blocks)
        if (!top || b.slot > top->slot) top = &b;
    return top;
}

// ---- Transfers -------------------------------------------------------------------------------------

struct Executed {
    core::Hash digest;
    Clock::time_point at;
};

// One sender: posts a transfer with its account's nonce to its node once and waits until that node
// has executed it, then the next, until `stop`. Each transfer executed is recorded with the moment
// its node showed it. Only a post the node did not take (no 200) is made again: a transfer the node
// took and has not executed within a minute counts as lost, and its sender stops (a client of a
// validator never sends one again).
void send_loop(const core::Ed25519Keypair& sender, const core::Pubkey& recipient, uint16_t rpc_port,
               const std::atomic<bool>& stop, std::mutex& mu, std::vector<Executed>& executed,
               std::atomic<size_t>& lost) {
    while (!stop) {
        const auto before = get_account(rpc_port, sender.public_key);
        if (!before || !before->found) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        const core::Transaction tx = system_transfer(sender, recipient, 1, before->nonce);
        if (!post_transaction(rpc_port, tx)) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        bool done = false;
        wait_until(
            60s,
            [&] {
                const auto now = get_account(rpc_port, sender.public_key);
                done = now && now->found && now->nonce > before->nonce;
                return done || stop;
            },
            100ms);
        if (!done) {
            if (!stop) lost.fetch_add(1);
            return;
        }
        std::lock_guard lk(mu);
        executed.push_back(Executed{consensus::transaction_signatures_digest(tx), Clock::now()});
    }
}

class Traffic {
  public:
    Traffic(const std::vector<core::Ed25519Keypair>& senders, const core::Pubkey& recipient,
            const std::vector<uint16_t>& rpc_ports) {
        for (size_t i = 0; i < senders.size(); ++i)
            threads_.emplace_back(send_loop, std::cref(senders[i]), std::cref(recipient),
                                  rpc_ports[i % rpc_ports.size()], std::cref(stop_), std::ref(mu_),
                                  std::ref(executed_), std::ref(lost_));
    }
    ~Traffic() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::vector<Executed> executed() {
        std::lock_guard lk(mu_);
        return executed_;
    }
    // Transfers the nodes took and did not execute within a minute.
    size_t lost() const { return lost_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> lost_{0};
    std::mutex mu_;
    std::vector<Executed> executed_;
    std::vector<std::thread> threads_;
};

// The log lines of a refused or differing block, counted per kind.
struct Mismatches {
    size_t parent = 0, differ = 0, not_committed = 0;
    static Mismatches in(const std::string& log) {
        return Mismatches{count_of(log, "parent block hash mismatch"),
                          count_of(log, "carries transactions that differ from the lists"),
                          count_of(log, "that this node has not committed")};
    }
};

// The time of day (seconds) of the first line of `log` that contains `needle`.
std::optional<double> first_line_time(const std::string& log, std::string_view needle) {
    const auto lines = lines_with(log, needle, 1);
    if (lines.empty()) return std::nullopt;
    return log_line_time(lines.front());
}

TEST(MultiNode, OneChainAcrossThreeValidatorsWithALateStartAndARestart) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    const auto phase = std::chrono::seconds(setting("VORN_E2E_CHAIN_SECONDS", 150));
    const size_t kSenders = setting("VORN_E2E_CHAIN_SENDERS", 40);
    ASSERT_GE(phase, 90s);

    std::vector<core::Ed25519Keypair> senders;
    NetworkOptions options{.faucet = core::ed25519_generate().public_key};
    for (size_t i = 0; i < kSenders; ++i) {
        senders.push_back(core::ed25519_generate());
        options.accounts.emplace_back(senders.back().public_key, consensus::GENESIS_SUPPLY / 2 / kSenders);
    }
    const auto recipient = core::ed25519_generate().public_key;
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-chain-{}", ::getpid()), options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    report("network directory: " + net.root().string());
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    // The listener checks burn proofs with the network's trusted setup.
    ASSERT_TRUE(consensus::zkb::init_global_keys(net.root() / "setup" / "zk_trusted_setup.bin"));
    std::vector<core::Pubkey> leaders;
    for (size_t i = 0; i < net.size(); ++i) leaders.push_back(net.node(i).identity);
    std::sort(leaders.begin(), leaders.end());
    auto name = [&](const core::Pubkey& k) {
        for (size_t i = 0; i < net.size(); ++i)
            if (net.node(i).identity == k) return fmt::format("node{}", i + 1);
        return std::string("?");
    };

    // ---- Start: two nodes together, the third two seconds later ----------------------------------
    {
        StartGate gate;
        net.start(0, &gate);
        net.start(1, &gate);
        gate.open();
    }
    const auto started = Clock::now();
    std::this_thread::sleep_for(2s);  // the late start itself, not a wait for a condition
    net.start(2);
    for (size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();
    std::vector<uint16_t> p2p_ports, rpc_ports;
    for (size_t i = 0; i < net.size(); ++i) {
        p2p_ports.push_back(net.node(i).p2p_port);
        rpc_ports.push_back(net.node(i).rpc_port);
    }
    ChainListener listener(p2p_ports, core::ed25519_generate());

    // Transfers go to the first two nodes, which stay up; the third gets them over the peer wire.
    Traffic traffic(senders, recipient, {rpc_ports[0], rpc_ports[1]});
    const auto first_minute = started + 60s;
    std::this_thread::sleep_until(first_minute);
    std::vector<size_t> logs_after_first_minute;
    for (size_t i = 0; i < net.size(); ++i) logs_after_first_minute.push_back(net.log(i).size());
    const auto phase_end = started + phase;
    std::this_thread::sleep_until(phase_end);
    const auto window_start = phase_end - 60s;
    // The lists committed by the end of the window reach blocks within a few slots.
    std::this_thread::sleep_for(20 * kSlot);
    const std::vector<Executed> executed = traffic.executed();

    // ---- One chain over the last minute ----------------------------------------------------------
    listener.with([&](const Heard& h) {
        const core::Block* top = highest_block(h);
        ASSERT_NE(top, nullptr) << net.tails();
        const auto chain = chain_to(h, top->hash);
        std::set<core::Hash> on_chain;
        for (const auto* b : chain) on_chain.insert(b->hash);
        std::set<core::Hash> window;
        for (const auto& s : h.seen)
            if (s.at >= window_start && s.at <= phase_end) window.insert(s.hash);
        size_t with_transactions = 0, off_chain = 0;
        for (const core::Hash& hash : window) {
            const core::Block& b = h.blocks.at(hash);
            if (!b.transactions.empty()) ++with_transactions;
            if (!on_chain.contains(hash)) {
                ++off_chain;
                ADD_FAILURE() << "block of slot " << b.slot << " by " << name(b.leader)
                              << " is off the chain";
            }
        }
        report(
            fmt::format("last minute: {} blocks, {} with transactions, {} off the chain; the chain has {} "
                        "blocks up to slot {}",
                        window.size(), with_transactions, off_chain, chain.size(), top->slot));
        ASSERT_GE(window.size(), 30u) << "blocks in the last minute\n" << net.tails();
        EXPECT_GE(3 * with_transactions, window.size());

        // Each block of the window: its slot's leader signed it, its burn proof and Proof of History
        // link hold, and the votes of at least two validators name it.
        for (const core::Hash& hash : window) {
            const core::Block& b = h.blocks.at(hash);
            SCOPED_TRACE(fmt::format("block of slot {}", b.slot));
            EXPECT_EQ(b.leader, leaders[b.slot % leaders.size()]);
            EXPECT_TRUE(core::ed25519_check(b.leader, b.signature, consensus::block_signing_bytes(b)));
            ASSERT_TRUE(b.zk_burn_proof.has_value());
            EXPECT_TRUE(consensus::zkb::verify_zk_burn_proof(*b.zk_burn_proof, b.slot));
            if (auto parent = h.blocks.find(b.parent_hash); parent != h.blocks.end()) {
                const auto hash_at = consensus::poh_hash_for_slot(b.parent_hash, parent->second.slot, b.slot);
                EXPECT_TRUE(hash_at && *hash_at == b.hash);
            }
            const auto voters = h.voters.find(hash);
            EXPECT_GE(voters == h.voters.end() ? 0u : voters->second.size(), 2u);
        }

        // Every transfer executed in the window is in exactly one block of the chain.
        std::map<core::Hash, size_t> carried;  // transfer -> blocks of the chain that carry it
        for (const auto* b : chain) {
            std::set<core::Hash> in_block;
            for (const auto& tx : b->transactions)
                in_block.insert(consensus::transaction_signatures_digest(tx));
            for (const core::Hash& d : in_block) ++carried[d];
        }
        size_t checked = 0, missing = 0, repeated = 0;
        for (const Executed& e : executed) {
            if (e.at < window_start || e.at > phase_end) continue;
            ++checked;
            const auto it = carried.find(e.digest);
            if (it == carried.end())
                ++missing;
            else if (it->second > 1)
                ++repeated;
        }
        // Each validator puts what it holds into its own vertex, so the DAG commits copies of a transfer,
        // in one list or several; the chain records each list as it ran, without the copies, so a
        // transfer is in one block. That no list goes into two blocks the nodes check themselves (below).
        report(
            fmt::format("transfers executed in the last minute: {}; in no block of the chain {}, in more "
                        "than one {}",
                        checked, missing, repeated));
        EXPECT_GT(checked, 0u);
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(repeated, 0u);
    });

    // No block refused for its parent after the first minute; the figures per node and minute.
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string log = net.log(i);
        const Mismatches all = Mismatches::in(log);
        const Mismatches late = Mismatches::in(log.substr(logs_after_first_minute[i]));
        report(fmt::format(
            "node{}: per minute {:.1f} parent mismatches, {:.1f} differing blocks, {:.1f} blocks "
            "not committed here; after the first minute {} parent mismatches",
            i + 1, all.parent / minutes, all.differ / minutes, all.not_committed / minutes, late.parent));
        // Each block carries the lists after its parent's, as every node committed them: a list
        // carried twice, skipped or different would show here.
        EXPECT_EQ(late.parent, 0u) << "node" << i + 1;
        EXPECT_EQ(late.differ + late.not_committed, 0u) << "node" << i + 1;
    }

    // ---- The third node killed and started again -------------------------------------------------
    constexpr size_t kRestarted = 2;
    const auto& n3 = net.node(kRestarted);
    const std::string n3_display = core::key_prefix(n3.identity);
    net.kill(kRestarted);
    std::vector<size_t> others_from{net.log(0).size(), net.log(1).size()};
    std::this_thread::sleep_for(10s);  // the downtime itself
    net.start(kRestarted);
    const auto restarted_at = Clock::now();
    ASSERT_TRUE(net.wait_healthy(kRestarted, 120s)) << net.tails();
    // It has taken the others' tip, and then made a block that both others took.
    std::optional<uint64_t> led;
    const bool leads = wait_until(120s, [&] {
        const std::string log = net.log(kRestarted);
        const auto taken = log.find("[P2P] Gossiped block metadata validated successfully");
        if (taken == std::string::npos) return false;
        const std::string produced = "proposed & signed block for slot ";
        for (size_t at = log.find(produced, taken); at != std::string::npos;
             at = log.find(produced, at + 1)) {
            const uint64_t slot = std::stoull(log.substr(at + produced.size()));
            const bool both = listener.with([&](const Heard& h) {
                std::set<size_t> via;
                for (const auto& s : h.seen) {
                    const auto& b = h.blocks.at(s.hash);
                    if (b.slot == slot && b.leader == n3.identity && s.via != kRestarted) via.insert(s.via);
                }
                return via.size() == 2;
            });
            if (both) {
                led = slot;
                return true;
            }
        }
        return false;
    });
    const auto led_at = Clock::now();
    ASSERT_TRUE(leads) << net.tails();
    const std::string log3 = net.log(kRestarted);
    const auto start_time = first_line_time(log3, "[PoH Clock] Starts at slot ");
    const auto taken_time = first_line_time(log3, "[P2P] Gossiped block metadata validated successfully");
    ASSERT_TRUE(start_time && taken_time) << log3.substr(0, 3000);
    const double slots_to_tip = (*taken_time - *start_time) / 0.4;
    report(
        fmt::format("restarted node3: took the others' tip {:.1f} slots after its start; first block it led "
                    "(slot {}) taken by both others within {:.1f} slots of its restart",
                    slots_to_tip, *led, slots_between(restarted_at, led_at)));
    for (const auto& line : lines_with(log3, "[PoH Clock] ", 3)) report("restarted node3: " + line);
    EXPECT_LE(slots_to_tip, 20.0);
    // The block it led lies on the chain the others follow, right after the block it took or later.
    listener.with([&](const Heard& h) {
        const core::Block* top = highest_block(h);
        ASSERT_NE(top, nullptr);
        bool found = false;
        for (const auto* b : chain_to(h, top->hash)) found |= b->slot == *led && b->leader == n3.identity;
        EXPECT_TRUE(found) << "node3's block of slot " << *led << " is not on the chain";
    });
    // Nobody takes it for a double proposer, and it signed no two blocks or votes for one slot.
    std::this_thread::sleep_for(10 * kSlot);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(count_of(net.log(i).substr(others_from[i]),
                           "[Slashing] Double-propose detected for validator " + n3_display),
                  0u)
            << "node" << i + 1;
    listener.with([&](const Heard& h) {
        std::map<uint64_t, std::set<core::Hash>> n3_blocks;
        for (const auto& [hash, b] : h.blocks)
            if (b.leader == n3.identity) n3_blocks[b.slot].insert(hash);
        for (const auto& [slot, hashes] : n3_blocks) EXPECT_EQ(hashes.size(), 1u) << "slot " << slot;
        for (const auto& [key, hashes] : h.votes_by_slot) {
            if (key.second == n3.identity) {
                EXPECT_EQ(hashes.size(), 1u) << "votes of slot " << key.first;
            }
        }
    });
    traffic.stop();
    // Each transfer was posted once: every one the nodes took executed.
    report(fmt::format("transfers executed {}, taken and not executed within a minute {}",
                       traffic.executed().size(), traffic.lost()));
    EXPECT_EQ(traffic.lost(), 0u) << net.tails();

    // Nothing ended, and no run of any node reported a sanitizer finding (in a sanitizer build).
    for (size_t i = 0; i < net.size(); ++i) {
        EXPECT_TRUE(net.running(i)) << "node" << i + 1 << "\n" << net.tails();
        for (size_t run = 1; run <= net.runs(i); ++run)
            for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
                EXPECT_EQ(net.log(i, run).find(finding), std::string::npos)
                    << net.log_path(i, run) << ": " << finding;
    }
}

TEST(MultiNode, ASingleValidatorRestartedLeadsAtOnceAndExecutes) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    const auto sender = core::ed25519_generate();
    const auto recipient = core::ed25519_generate().public_key;
    NetworkOptions options{.nodes = 1, .faucet = sender.public_key};
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-single-{}", ::getpid()), options);
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    constexpr uint64_t kSlotsBefore = 40;
    ASSERT_TRUE(wait_until(120s, [&] {
        const auto s = health_slot(net.node(0).rpc_port);
        return s && *s >= kSlotsBefore;
    })) << net.tails();
    const auto before = get_account(net.node(0).rpc_port, sender.public_key);
    ASSERT_TRUE(before && before->found);
    net.kill(0);

    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    // A transfer posted right after the restart.
    const core::Transaction tx = system_transfer(sender, recipient, 777, before->nonce);
    ASSERT_TRUE(post_transaction(net.node(0).rpc_port, tx));
    EXPECT_TRUE(wait_for_nonce(net.node(0).rpc_port, sender.public_key, before->nonce + 1, 30s))
        << net.tails();
    const auto received = get_account(net.node(0).rpc_port, recipient);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->lamports, 777u);

    // The clock starts after what the first run recorded, and the first block follows at once.
    const std::string log = net.log(0);
    const std::string starts = "[PoH Clock] Starts at slot ";
    const auto start_line = lines_with(log, starts, 1);
    const auto block_line = lines_with(log, "proposed & signed block for slot ", 1);
    ASSERT_EQ(start_line.size(), 1u) << log.substr(0, 3000);
    ASSERT_EQ(block_line.size(), 1u) << log.substr(0, 3000);
    const uint64_t start_slot = std::stoull(start_line[0].substr(start_line[0].find(starts) + starts.size()));
    const uint64_t first_block =
        std::stoull(block_line[0].substr(block_line[0].find("block for slot ") + 15));
    report(
        fmt::format("single validator: first run to slot {} and more; restarted at slot {}, first block at "
                    "slot {}",
                    kSlotsBefore, start_slot, first_block));
    EXPECT_GE(start_slot, kSlotsBefore);
    EXPECT_GE(first_block, start_slot);
    EXPECT_LE(first_block, start_slot + 5);
    EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos);
}

}  // namespace
}  // namespace vorn::e2e
