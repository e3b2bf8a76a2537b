// The README's network of three validators, set up and run with `scripts/network` exactly as the
// README shows (`scripts/network setup`, then `scripts/network node 1`, `2` and `3`), against the
// node binary under test (VORN_NODE_BIN) and in a directory and on ports of the test's choosing:
//   - the set-up leaves what the node reads: a 32-byte key file per validator whose public key, as
//     the script prints it (at the set-up and by `scripts/network pubkey`), is the one the node logs
//     ("[Validator Identity]") and the one the genesis file lists; the trusted setup and its
//     transcript in every data directory;
//   - the three nodes build one network: the README's transfer (`scripts/transfer` with the network's
//     faucet key, posted once to node 1) executes on all three, which then show the same sender and
//     recipient accounts.
// Every wait is bounded on a condition; the nodes are killed when the test ends. Settings:
// VORN_E2E_KEEP (keep the network's directory).

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "e2e/chain_client.h"
#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr size_t kNodes = 3;

// True when a TCP socket can bind 127.0.0.1:`port`.
bool port_free(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A base for the script's ports (node k listens on base + 10 k + 1 and + 2) whose six ports are
// free, below the kernel's range of ephemeral ports (from which free_port takes the other tests').
std::optional<uint16_t> free_port_base() {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(1000, 3000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto base = static_cast<uint16_t>(pick(rng) * 10);
        bool all = true;
        for (size_t k = 1; k <= kNodes && all; ++k)
            all = port_free(base + 10 * k + 1) && port_free(base + 10 * k + 2);
        if (all) return base;
    }
    return std::nullopt;
}

std::optional<core::Pubkey> key_of(const std::string& hex) {
    auto key = core::parse_hex_key(hex);
    return key ? std::optional(*key) : std::nullopt;
}

class NetworkScript : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* bin = std::getenv("VORN_NODE_BIN");
        const char* src = std::getenv("VORN_SOURCE_DIR");
        if (!bin || !*bin || !src || !*src) GTEST_SKIP() << "VORN_NODE_BIN and VORN_SOURCE_DIR are not set";
        bin_ = bin;
        scripts_ = fs::path(src) / "scripts";
        root_ = fs::temp_directory_path() / fmt::format("vorn-e2e-network-script-{}", ::getpid());
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_, ec);
        ASSERT_FALSE(ec) << ec.message();
        const auto base = free_port_base();
        ASSERT_TRUE(base) << "no six free ports";
        base_ = *base;
        env_ = {{"VORN_NODE_BIN", bin_},
                {"VORN_NETWORK_DIR", (root_ / "network-data").string()},
                {"VORN_NETWORK_PORT", std::to_string(base_)},
                {"NO_COLOR", "1"}};
    }
    void TearDown() override {
        for (auto& n : nodes_) n.kill();
        std::error_code ec;
        if (!std::getenv("VORN_E2E_KEEP")) fs::remove_all(root_, ec);
    }

    uint16_t http_port(size_t k) const { return static_cast<uint16_t>(base_ + 10 * k + 2); }
    fs::path dir() const { return root_ / "network-data"; }
    fs::path node_log(size_t k) const { return root_ / fmt::format("node{}.log", k); }

    // Runs a script to its end (at most `bound`); its exit code and its output.
    std::pair<std::optional<int>, std::string> run_script(const std::string& name,
                                                          const std::vector<std::string>& args,
                                                          const std::string& log_name,
                                                          std::chrono::milliseconds bound) {
        const fs::path log = root_ / log_name;
        ChildProcess p((scripts_ / name).string(), args, log, env_);
        const auto code = p.wait(bound);
        return {code, read_text(log)};
    }

    std::string logs() const {
        std::string out;
        for (size_t k = 1; k <= kNodes; ++k) {
            const auto lines = lines_with(read_text(node_log(k)), "", 1u << 20);
            out += fmt::format("---- node {} (last lines)\n", k);
            for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i)
                out += lines[i] + "\n";
        }
        return out;
    }

    std::string bin_;
    fs::path scripts_;
    fs::path root_;
    uint16_t base_ = 0;
    std::map<std::string, std::string> env_;
    std::vector<ChildProcess> nodes_;
};

TEST_F(NetworkScript, ThreeValidatorsSetUpAsTheReadmeShowsExecuteATransferOnEveryNode) {
    // scripts/network setup: keys, genesis file, trusted setup (three ceremony runs of the node).
    const auto [setup_code, setup_out] = run_script("network", {"setup"}, "setup.log", 900s);
    ASSERT_EQ(setup_code, 0) << setup_out;

    // The keys it prints, one per validator, are those of the key files and of the genesis file.
    static const std::regex printed(
        R"(network: node (\d): key 0x([0-9a-f]{64}), peer-to-peer 127\.0\.0\.1:(\d+), HTTP http://127\.0\.0\.1:(\d+))");
    std::map<size_t, core::Pubkey> keys;
    for (auto it = std::sregex_iterator(setup_out.begin(), setup_out.end(), printed);
         it != std::sregex_iterator(); ++it) {
        const size_t k = std::stoul((*it)[1]);
        EXPECT_EQ(std::stoul((*it)[4]), http_port(k)) << (*it)[0];
        EXPECT_EQ(std::stoul((*it)[3]), http_port(k) - 1u) << (*it)[0];
        const auto key = key_of((*it)[2]);
        ASSERT_TRUE(key) << (*it)[0];
        keys[k] = *key;
    }
    ASSERT_EQ(keys.size(), kNodes) << setup_out;
    const auto genesis = nlohmann::json::parse(read_text(dir() / "genesis.json"), nullptr, false);
    ASSERT_TRUE(genesis.is_object() && genesis["validators"].is_array() && genesis["accounts"].is_array())
        << read_text(dir() / "genesis.json");
    std::set<core::Pubkey> listed;
    for (const auto& v : genesis["validators"]) {
        const auto key = v.is_string() ? key_of(v.get<std::string>()) : std::nullopt;
        ASSERT_TRUE(key) << v.dump();
        listed.insert(*key);
    }
    EXPECT_EQ(listed, (std::set<core::Pubkey>{keys[1], keys[2], keys[3]}));
    for (size_t k = 1; k <= kNodes; ++k) {
        const fs::path d = dir() / fmt::format("node{}", k);
        EXPECT_EQ(fs::file_size(d / "validator_key.bin"), 32u);
        const auto [pubkey_code, pubkey_out] = run_script(
            "network", {"pubkey", (d / "validator_key.bin").string()}, fmt::format("pubkey{}.log", k), 30s);
        EXPECT_EQ(pubkey_code, 0);
        EXPECT_EQ(pubkey_out, core::to_hex(keys[k]) + "\n");
        EXPECT_EQ(read_text(d / "zk_trusted_setup.bin"), read_text(dir() / "setup" / "zk_trusted_setup.bin"));
        EXPECT_EQ(read_text(d / "zk_trusted_setup.bin.transcript.json"),
                  read_text(dir() / "setup" / "zk_trusted_setup.bin.transcript.json"));
    }

    // scripts/network node 1, 2, 3, as in three terminals.
    for (size_t k = 1; k <= kNodes; ++k)
        nodes_.emplace_back((scripts_ / "network").string(),
                            std::vector<std::string>{"node", std::to_string(k)}, node_log(k), env_);
    for (size_t k = 1; k <= kNodes; ++k) {
        ASSERT_TRUE(wait_until(180s, [&] { return !nodes_[k - 1].running() || health_slot(http_port(k)); }) &&
                    nodes_[k - 1].running())
            << logs();
        const std::string log = read_text(node_log(k));
        EXPECT_NE(log.find(fmt::format("HTTP API on http://127.0.0.1:{}", http_port(k))), std::string::npos)
            << log;
        EXPECT_NE(log.find("[Validator Identity] Loaded public key: 0x" + core::to_hex(keys[k])),
                  std::string::npos)
            << "node " << k << ": " << log;
    }

    // The README's transfer, posted once to node 1 (VORN_DATA_DIR=network-data scripts/transfer --node
    // <node 1> 5000): from the faucet key to a new key made beside it; it returns once node 1 executed it.
    env_["VORN_DATA_DIR"] = dir().string();
    const auto [transfer_code, transfer_out] =
        run_script("transfer", {"--node", fmt::format("http://127.0.0.1:{}", http_port(1)), "5000"},
                   "transfer.log", 180s);
    ASSERT_EQ(transfer_code, 0) << transfer_out << logs();
    std::smatch m;
    static const std::regex from_re(R"(from ([0-9a-f]{64}) \(nonce 0\))"), to_re(R"(\nto   ([0-9a-f]{64}))");
    ASSERT_TRUE(std::regex_search(transfer_out, m, from_re)) << transfer_out;
    const auto faucet = key_of(m[1]);
    ASSERT_TRUE(std::regex_search(transfer_out, m, to_re)) << transfer_out;
    const auto recipient = key_of(m[1]);
    ASSERT_TRUE(faucet && recipient);

    // Every node executes it, and the three show the same two accounts.
    for (size_t k = 1; k <= kNodes; ++k)
        EXPECT_TRUE(wait_for_nonce(http_port(k), *faucet, 1, 120s)) << "node " << k << "\n" << logs();
    const AccountReply sender = fetch_account(http_port(1), *faucet);
    const AccountReply credited = fetch_account(http_port(1), *recipient);
    ASSERT_TRUE(credited.account) << describe(credited);
    EXPECT_EQ(credited.account->lamports, 5000u);
    ASSERT_TRUE(sender.account) << describe(sender);
    EXPECT_EQ(sender.account->nonce, 1u);
    for (size_t k = 2; k <= kNodes; ++k) {
        EXPECT_EQ(fetch_account(http_port(k), *faucet), sender) << "node " << k;
        EXPECT_EQ(fetch_account(http_port(k), *recipient), credited) << "node " << k;
    }
}

}  // namespace
}  // namespace vorn::e2e
