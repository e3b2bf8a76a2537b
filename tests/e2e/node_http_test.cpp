// The real `vorn-node run` on loopback ports with a temporary data directory: its HTTP API answers,
// and a system transfer posted over HTTP is executed by the node's own slots and becomes visible
// through /accounts. Every wait is bounded and the node is killed at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/hex.h"
#include "core/records.h"
#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The node process ---------------------------------------------------------------------

// A child process that is killed and reaped when this goes out of scope.
class NodeProcess {
  public:
    NodeProcess(const std::string& bin, const std::vector<std::string>& args, const fs::path& log_file) {
        std::vector<std::string> argv_s{bin};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("VORN_LOG", "info", 1);
            ::setenv("NO_COLOR", "1", 1);
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~NodeProcess() { stop(); }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // True while the child has not exited.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGTERM, then SIGKILL after 5 seconds; always reaps.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

std::string byte_array(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

// A system transfer (instruction tag 0, amount LE) from `from` to `to`, signed, as the JSON body of
// POST /transaction (array form of the instruction, object form of the transaction).
std::string transfer_json(const core::Ed25519Keypair& from, const core::Pubkey& to, uint64_t amount,
                          uint64_t nonce) {
    core::Transaction tx;
    const core::Pubkey system{};
    tx.account_keys = {from.public_key, to, system};
    core::Bytes data(9, 0);
    for (int i = 0; i < 8; ++i) data[1 + i] = static_cast<uint8_t>(amount >> (8 * i));
    tx.instructions.push_back({2, {0, 1}, data});
    tx.nonce = nonce;
    const auto sig = core::ed25519_sign(from, core::transaction_message_bytes(tx));
    return "{\"signatures\":[" + byte_array(sig) + "],\"account_keys\":[" + byte_array(from.public_key) +
           "," + byte_array(to) + "," + byte_array(system) + "],\"instructions\":[[2,[0,1]," +
           byte_array(data) + "]],\"nonce\":" + std::to_string(nonce) + "}";
}

template <class F>
bool wait_until(std::chrono::milliseconds bound, F&& done) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(NodeHttp, TransferPostedOverHttpIsExecuted) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";

    const fs::path dir = fs::temp_directory_path() / ("vorn-e2e-http-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::array<uint8_t, 32> seed;
    seed.fill(0x21);
    const auto sender = core::ed25519_keypair_from_seed(seed);
    seed.fill(0x22);
    const core::Pubkey receiver = core::ed25519_keypair_from_seed(seed).public_key;
    // The genesis supply is 1,000,000,000 lamports, 1,000 of them for the node's own validator.
    constexpr uint64_t kFunded = 1'000'000'000 - 1'000;
    {
        std::ofstream g(dir / "genesis.json");
        g << R"({"accounts":[{"pubkey":")" << core::to_hex(sender.public_key) << R"(","lamports":)" << kFunded
          << R"(,"owner":")" << std::string(64, '0') << R"(","executable":false}],"validators":[]})";
    }
    const uint16_t p2p_port = free_port(), rpc_port = free_port();
    NodeProcess node(bin,
                     {"run", "--bind", "127.0.0.1:" + std::to_string(p2p_port), "--rpc-bind",
                      "127.0.0.1:" + std::to_string(rpc_port), "--genesis", (dir / "genesis.json").string(),
                      "--keyfile", (dir / "validator_key.bin").string(), "--data-dir",
                      (dir / "data").string(), "--min-mpc-contributions", "0"},
                     dir / "node.log");
    ASSERT_TRUE(node.started());

    std::optional<HttpReply> health;
    const bool up = wait_until(90s, [&] {
        health = http_request(rpc_port, "GET", "/health");
        return health.has_value() || !node.running();
    });
    ASSERT_TRUE(up && health) << read_text(dir / "node.log");
    EXPECT_EQ(health->status, 200u);
    EXPECT_TRUE(health->body.starts_with(R"({"slot":)")) << health->body;
    EXPECT_TRUE(health->body.ends_with(R"(,"status":"OK"})")) << health->body;

    const std::string sender_path = "/accounts/0x" + core::to_hex(sender.public_key);
    auto before = http_request(rpc_port, "GET", sender_path);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200u);
    EXPECT_TRUE(before->body.starts_with(R"({"lamports":999999000,"data":[],"owner":[0,)")) << before->body;
    auto absent = http_request(rpc_port, "GET", "/accounts/" + core::to_hex(receiver));
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 404u);
    EXPECT_EQ(absent->body, "Account not found");

    auto posted = http_request(rpc_port, "POST", "/transaction", transfer_json(sender, receiver, 12'345, 0));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200u);
    EXPECT_EQ(posted->body, R"({"message":"Transaction queued in mempool","status":"success"})");

    // The node commits its own vertices at odd slots (400 ms each): a few seconds, or some more when
    // the vertex that carried it was passed over and the node puts it into a later one (docs/design.md,
    // "Committed lists and their execution").
    std::optional<HttpReply> credited;
    const bool executed = wait_until(60s, [&] {
        credited = http_request(rpc_port, "GET", "/accounts/" + core::to_hex(receiver));
        return credited && credited->status == 200;
    });
    ASSERT_TRUE(executed) << read_text(dir / "node.log");
    EXPECT_EQ(credited->body, R"({"lamports":12345,"data":[],"owner":)" + byte_array(core::Pubkey{}) +
                                  R"(,"executable":false,"rent_epoch":0,"nonce":0})");
    auto after = http_request(rpc_port, "GET", sender_path);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->body.ends_with(R"("nonce":1})")) << after->body;

    EXPECT_TRUE(node.running());
    node.stop();
    const std::string log = read_text(dir / "node.log");
    EXPECT_NE(log.find("RPC server listening on HTTP http://127.0.0.1:" + std::to_string(rpc_port)),
              std::string::npos);
    EXPECT_NE(log.find("[RPC] Queued transaction into DAG mempool. Total: 1"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::e2e
