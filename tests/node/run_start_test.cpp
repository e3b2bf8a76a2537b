// The start sequence of `vorn-node run`: each failing step ends the process with its own text and
// exit status 1, before any task of the node runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/loopback_http.h"
#include "core/fs.h"
#include "node/node_binary.h"
#include "node/signing_record.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;

using test_client::free_port;

class RunStart : public test::NodeBinaryTest {
  protected:
    RunStart() : NodeBinaryTest("run") {}
    void SetUp() override {
        NodeBinaryTest::SetUp();
        if (IsSkipped()) return;
        std::ofstream(dir_ / "genesis.json") << R"({"accounts":[],"validators":[]})";
    }
    // The test's defaults, with `extra` (option, value pairs) replacing or adding options.
    std::vector<std::string> args(const std::vector<std::string>& extra) const {
        std::vector<std::pair<std::string, std::string>> opts = {
            {"--data-dir", (dir_ / "data").string()},
            {"--genesis", (dir_ / "genesis.json").string()},
            {"--keyfile", (dir_ / "key.bin").string()},
            {"--bind", "127.0.0.1:" + std::to_string(free_port())},
            {"--rpc-bind", "127.0.0.1:" + std::to_string(free_port())}};
        for (size_t i = 0; i + 1 < extra.size(); i += 2) {
            auto it =
                std::find_if(opts.begin(), opts.end(), [&](const auto& o) { return o.first == extra[i]; });
            if (it != opts.end())
                it->second = extra[i + 1];
            else
                opts.emplace_back(extra[i], extra[i + 1]);
        }
        std::vector<std::string> a = {"run"};
        for (const auto& [k, v] : opts) {
            a.push_back(k);
            a.push_back(v);
        }
        return a;
    }
    test::ProcessResult run(std::vector<std::string> extra, int timeout_ms = 60000) const {
        test::ProcessOptions o;
        o.timeout_ms = timeout_ms;
        o.env["VORN_LOG"] = std::nullopt;
        return test::run_process(bin_, args(std::move(extra)), o);
    }
};

TEST_F(RunStart, EachFailingStepEndsWithItsText) {
    {
        auto r = run({"--bind", "localhost:8001"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: invalid socket address syntax\n");
    }
    {
        std::ofstream(dir_ / "short.bin") << std::string(31, 'k');
        auto r = run({"--keyfile", (dir_ / "short.bin").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: failed to fill whole buffer\n");
    }
    {
        // A damaged signing record is never reset: the start ends before the trusted setup.
        const fs::path record = dir_ / "data" / "signing_record.bin";
        fs::create_directories(record.parent_path());
        std::ofstream(record) << "abc";
        auto r = run({});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Signing record " + record.string() + " is damaged: 3 bytes, expected 64\n");
        EXPECT_FALSE(fs::exists(dir_ / "data" / "zk_trusted_setup.bin"));
        fs::remove(record);
    }
    {
        auto r = run({"--min-mpc-contributions", "0", "--genesis", (dir_ / "missing.json").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(
            r.err,
            "Error: FATAL: genesis.json not found at '" + (dir_ / "missing.json").string() +
                "'. Mainnet nodes MUST provide an explicit genesis configuration. Refusing to start with a "
                "hardcoded test fallback.\n");
    }
    {
        std::ofstream(dir_ / "empty.json") << "";
        auto r = run({"--min-mpc-contributions", "0", "--genesis", (dir_ / "empty.json").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Invalid genesis.json: EOF while parsing a value at line 1 column 0\n");
    }
    {
        // The first start generates the trusted setup; with no transcript the ceremony check fails.
        auto r = run({});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Error: ZK trusted-setup ceremony check failed: "), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(dir_ / "data" / "zk_trusted_setup.bin"));
    }
    {
        // Two contributions where three are required.
        const auto setup = (dir_ / "data" / "zk_trusted_setup.bin").string();
        for (const char* who : {"a", "b"})
            ASSERT_EQ(test::run_process(bin_, {"mpc-contribute", "--setup-path", setup, "--contributor", who})
                          .exit_code,
                      0);
        auto r = run({});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(
            r.err.find("Error: FATAL: ZK trusted-setup has only 2 contribution(s) but 3 are required. Run "
                       "'vorn-node mpc-contribute --contributor <name>' with 1 more independent parties"),
            std::string::npos)
            << r.err;
    }
    {
        // A validator that has signed, with its ledger gone: never a genesis state. The temporary
        // file of a signing-record write that a stop cut short is removed first.
        const fs::path data = dir_ / "data", record = data / "signing_record.bin";
        const auto bytes = encode_signing_record(SigningMarks{12, 9, 10});
        ASSERT_TRUE(core::write_file_atomic(record, bytes));
        std::ofstream(data / "signing_record.bin.tmp-0badf00d") << "cut short";
        auto r = run({"--min-mpc-contributions", "0"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("Error: The ledger at " + (data / "vorn-ledger").string() +
                                      " holds no committed state and there is no snapshot to restore, but "
                                      "this validator has run before: its signing record " +
                                      record.string()))
            << r.err;
        EXPECT_FALSE(fs::exists(data / "signing_record.bin.tmp-0badf00d"));
        EXPECT_FALSE(fs::exists(data / "vorn-ledger"));
        fs::remove(record);
    }
}

// A start that ends at the HTTP bind has printed every line of the steps before it (the log output
// is buffered; it is flushed before the process ends), and the bind error reads as every other
// system error. Several starts in a row: the lines were lost to a race with the process's end.
TEST_F(RunStart, TakenHttpPortStopsTheNodeAfterEveryStartLine) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string rpc = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string bind = "127.0.0.1:" + std::to_string(free_port());
    const std::string rule(56, '=');
    const std::vector<std::string> lines = {
        " INFO vorn_node: " + rule,
        " INFO vorn_node: Starting Vorn Chain Node Daemon...",
        " INFO vorn_node: Parallel transaction execution environment active",
        " INFO vorn_node: Gossip Network Bind: " + bind,
        " INFO vorn_node: RPC HTTP Bind:       " + rpc,
        " INFO vorn_node: Consensus Slot Duration: 400ms",
        " INFO vorn_node: " + rule,
        " INFO vorn_node: [Validator Identity] Loaded public key: 0x",
        " INFO vorn_node: [ZK Setup] Trusted setup ready at " +
            (dir_ / "data" / "zk_trusted_setup.bin").string(),
        " WARN vorn_node: [MPC] min_contributions=0 — ceremony enforcement disabled.",
        " INFO vorn_node: [Genesis State] Auto-registered local validator key: 0x",
    };
    for (int i = 0; i < 3; ++i) {
        test::ProcessOptions o;
        o.env["VORN_LOG"] = "info";
        o.env["NO_COLOR"] = "1";
        auto r = test::run_process(
            bin_, args({"--min-mpc-contributions", "0", "--bind", bind, "--rpc-bind", rpc}), o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
        size_t at = 0;
        for (const auto& line : lines) {
            const size_t found = r.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "run " << i << " lacks" << line << " after:\n"
                                                << r.out.substr(0, at);
            at = found + line.size();
        }
        EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    }
    ::close(fd);
}

// A termination signal ends a running node by that signal, each line it wrote whole.
TEST_F(RunStart, TerminationSignalEndsTheNodeBySignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        test::ProcessOptions o;
        o.env["VORN_LOG"] = "info";
        o.env["NO_COLOR"] = "1";
        o.stop_signal = sig;
        o.stop_when = [](const std::string& out) {
            return out.find("RPC server listening on HTTP") != std::string::npos;
        };
        auto r = test::run_process(bin_, args({"--min-mpc-contributions", "0"}), o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    }
}

}  // namespace
}  // namespace vorn::node

namespace vorn::node {
namespace {

TEST_F(RunStart, RunsTicksAndKeepsItsStateAcrossRestarts) {
    std::ofstream(dir_ / "genesis.json")
        << R"({"accounts":[{"pubkey":")" << std::string(64, '1') << R"(","lamports":999999000,"owner":")"
        << std::string(64, '0') << R"(","executable":false}],"validators":[]})";
    // Runs the node until it has printed every line of `until` (at most 120 s), then kills it.
    auto run_until = [&](std::vector<std::string> until) {
        test::ProcessOptions o;
        o.timeout_ms = 120000;
        o.stop_when = [until](const std::string& out) {
            return std::all_of(until.begin(), until.end(),
                               [&](const std::string& line) { return out.find(line) != std::string::npos; });
        };
        o.env["VORN_LOG"] = "info";
        o.env["NO_COLOR"] = "1";
        return test::run_process(bin_, args({"--min-mpc-contributions", "0"}), o);
    };
    auto first =
        run_until({"[PoH Clock] Slot Tick - Count: 20,", "[VornDb] Slot 1 state successfully committed"});
    EXPECT_TRUE(first.stopped);  // a node runs until it is stopped
    EXPECT_NE(first.out.find("Starting Vorn Chain Node Daemon..."), std::string::npos);
    EXPECT_NE(first.out.find("[PoH Clock] Slot Tick - Count: 10, Hash prefix: [f1, 35, 87, bc]"),
              std::string::npos);
    EXPECT_NE(first.out.find("[PoH Clock] Slot Tick - Count: 20, Hash prefix: [98, 21, 18, 82]"),
              std::string::npos);
    EXPECT_NE(first.out.find("[VornDb] Slot 1 state successfully committed to disk"), std::string::npos);
    EXPECT_NE(first.out.find("[Genesis State] Seeded user account 1111111"), std::string::npos);
    auto key_line = [](const std::string& out) {
        auto at = out.find("[Validator Identity] Loaded public key: 0x");
        return at == std::string::npos ? std::string() : out.substr(at, 106);
    };
    // A fresh validator (no signing record yet) signs from slot 1 and records what it signed.
    EXPECT_EQ(first.out.find("[Signing Record]"), std::string::npos);
    const auto record = core::read_file(dir_ / "data" / "signing_record.bin", 64);
    ASSERT_TRUE(record) << record.error().message;
    const auto marks = decode_signing_record(*record);
    ASSERT_TRUE(marks) << marks.error().message;
    EXPECT_GT(marks->vertex_round, 0u);
    EXPECT_GT(marks->block_slot, 0u);

    // Until it has produced a block again.
    auto second = run_until({"[Signing Record] Block slot ", "proposed & signed block for slot "});
    EXPECT_TRUE(second.stopped);
    EXPECT_FALSE(key_line(first.out).empty());
    EXPECT_EQ(key_line(first.out), key_line(second.out));
    EXPECT_EQ(second.out.find("[Genesis State]"), std::string::npos) << "seeded again";
    // The restarted node names what it signed and starts its clock after the highest slot it has
    // recorded, so its first block is for the first slot above its record.
    EXPECT_NE(second.out.find(fmt::format(
                  " INFO vorn_node: [Signing Record] Before this start this validator signed up to vertex "
                  "round {}, block slot {} and vote slot {}; it signs none of them again",
                  marks->vertex_round, marks->block_slot, marks->vote_slot)),
              std::string::npos)
        << second.out.substr(0, 4000);
    const uint64_t signed_slot = std::max(marks->block_slot, marks->vote_slot);
    const std::string starts = "[PoH Clock] Starts at slot ";
    const auto start_at = second.out.find(starts);
    ASSERT_NE(start_at, std::string::npos) << second.out.substr(0, 4000);
    const uint64_t start_slot = std::stoull(second.out.substr(start_at + starts.size()));
    const std::string recorded = fmt::format(
        ", after the highest slot this node has recorded (signed up to {}, committed up to ", signed_slot);
    const auto recorded_at = second.out.find(recorded, start_at);
    ASSERT_NE(recorded_at, std::string::npos) << second.out.substr(start_at, 300);
    const uint64_t committed_slot = std::stoull(second.out.substr(recorded_at + recorded.size()));
    EXPECT_GT(committed_slot, 0u);
    EXPECT_EQ(start_slot, std::max(signed_slot, committed_slot) + 1);
    const std::string produced = "proposed & signed block for slot ";
    const auto at = second.out.find(produced);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoull(second.out.substr(at + produced.size())), start_slot);
    EXPECT_NE(
        second.out.find(fmt::format("[Signing Record] Block slot {} is past the recorded {}: signing again",
                                    start_slot, marks->block_slot)),
        std::string::npos);
}

}  // namespace
}  // namespace vorn::node
