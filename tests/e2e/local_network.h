#pragma once
// A local network of real `vorn-node` validators on loopback ports, shared by the multi-node
// end-to-end test and the network load benchmark.
//
// `LocalNetwork::prepare` lays the network out the way operators would: one trusted setup made
// once with `vorn-node mpc-contribute` and copied (file and transcript) into every data directory,
// one identity key file per validator made beforehand, and one genesis file that lists every
// validator and funds the given accounts, the faucet taking the rest of the fixed supply. `start`
// runs a node with every other node as its --peer and its log (standard output and error) in a
// file of the network's directory. Every node process is killed when the network goes out of
// scope.
//
// Beside it: a bounded HTTP request to the node's API (on the shared loopback client), a peer
// client that speaks the framed peer protocol with the library's own codec, an observer that
// records what a node broadcasts, and signed system transfers. Every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/loopback_http.h"
#include "consensus/validator_set.h"
#include "consensus/zkb/ceremony.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/records.h"
#include "node/genesis.h"
#include "node/identity.h"
#include "p2p/gossip_check.h"
#include "p2p/message.h"

extern char** environ;

namespace vorn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Small helpers ------------------------------------------------------------------------------

using test_client::free_port;

// Calls `done` every `step` until it returns true or `bound` has passed; the last call's result.
template <class F>
bool wait_until(std::chrono::milliseconds bound, F&& done, std::chrono::milliseconds step = 100ms) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline size_t count_of(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The lines of `text` that contain `needle`, at most `limit` of them (the first ones).
inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle,
                                           size_t limit = 5) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size() && out.size() < limit) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

// The time of day, in seconds, of a log line that starts with the node's UTC timestamp
// ("2026-01-02T03:04:05.123456Z ..."); nullopt for any other line.
inline std::optional<double> log_line_time(std::string_view line) {
    if (line.size() < 27 || line[10] != 'T' || line[26] != 'Z') return std::nullopt;
    auto field = [&](size_t at, size_t len) {
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(line.data() + at, line.data() + at + len, v);
        return ec == std::errc() && p == line.data() + at + len ? std::optional<unsigned>(v) : std::nullopt;
    };
    const auto h = field(11, 2), m = field(14, 2), sec = field(17, 2), us = field(20, 6);
    if (!h || !m || !sec || !us) return std::nullopt;
    return *h * 3600.0 + *m * 60.0 + *sec + *us / 1e6;
}

// ---- Child processes ----------------------------------------------------------------------------

// Holds children between fork and exec until it opens, so that several programs start at the same
// instant: each child waits for the end of a pipe whose write end, once the children have dropped
// their copies, only the gate holds.
class StartGate {
  public:
    StartGate() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StartGate() {
        open();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // Lets every waiting child go on to its exec.
    void open() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // In a child, right after fork (exec-safe calls only).
    void wait_in_child() const {
        if (fds_[1] >= 0) ::close(fds_[1]);
        char c;
        while (fds_[0] >= 0 && ::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    int fds_[2];
};

// A child process with standard input from /dev/null and standard output and error appended to a
// log file; killed (SIGKILL) and reaped when this goes out of scope, and killed by the kernel when
// the thread that started it ends (so a test killed on its time-out leaves no node behind). With a
// `gate`, the child runs its program only once the gate opens.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const fs::path& log_file,
                 const std::map<std::string, std::string>& env = {}, const StartGate* gate = nullptr) {
        // Everything the child needs is prepared before fork: only exec-safe calls after it.
        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.contains(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
        }
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) {
            if (out >= 0) ::close(out);
            if (in >= 0) ::close(in);
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Dies with the thread that started it, also when that is killed without unwinding.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            if (gate) gate->wait_in_child();
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
    }
    ~ChildProcess() { kill(); }
    ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            kill();
            pid_ = std::exchange(o.pid_, -1);
            status_ = o.status_;
        }
        return *this;
    }

    bool started() const { return pid_ > 0 || status_.has_value(); }
    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool running() {
        reap(false);
        return pid_ > 0;
    }
    // Waits up to `bound` for the child to end; its exit code (-1 when a signal ended it), or
    // nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds bound) {
        wait_until(
            bound, [&] { return !running(); }, 20ms);
        if (pid_ > 0) return std::nullopt;
        return exit_code();
    }
    // SIGKILL (a crash, as the node has no shutdown path of its own) and reap.
    // Sends `sig` (the child goes on running until it handles it).
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    std::optional<int> exit_code() const {
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

  private:
    void reap(bool block) {
        if (pid_ <= 0) return;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            status_ = status;
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// ---- HTTP ---------------------------------------------------------------------------------------

using HttpReply = test_client::Reply;

// One request on its own connection; nullopt when the node does not answer within `timeout` for
// any single receive or send.
inline std::optional<HttpReply> http_request(uint16_t port, const std::string& method,
                                             const std::string& target, const std::string& body = "",
                                             std::chrono::milliseconds timeout = 3000ms) {
    return test_client::request(port, method, target, body, timeout);
}

// What GET /accounts/<hex> tells about one account.
struct AccountView {
    bool found = false;  // false: 404 "Account not found"
    uint64_t lamports = 0;
    uint64_t nonce = 0;
    bool operator==(const AccountView&) const = default;
};

inline std::string to_string(const AccountView& a) {
    return a.found ? fmt::format("{{lamports {}, nonce {}}}", a.lamports, a.nonce) : "absent";
}

// nullopt when the node does not answer or answers something else than an account or a 404.
inline std::optional<AccountView> get_account(uint16_t rpc_port, const core::Pubkey& key) {
    auto r = http_request(rpc_port, "GET", "/accounts/0x" + core::to_hex(key));
    if (!r) return std::nullopt;
    if (r->status == 404) return AccountView{};
    if (r->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j["lamports"].is_number_unsigned() ||
        !j["nonce"].is_number_unsigned())
        return std::nullopt;
    return AccountView{true, j["lamports"].get<uint64_t>(), j["nonce"].get<uint64_t>()};
}

// The slot of GET /health, or nullopt.
inline std::optional<uint64_t> health_slot(uint16_t rpc_port) {
    auto r = http_request(rpc_port, "GET", "/health", "", 1000ms);
    if (!r || r->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j["slot"].is_number_unsigned()) return std::nullopt;
    return j["slot"].get<uint64_t>();
}

// ---- Transactions -------------------------------------------------------------------------------

// A system transfer (instruction tag 0 and the amount, little-endian) from `from` to `to`,
// signed by `from`.
inline core::Transaction system_transfer(const core::Ed25519Keypair& from, const core::Pubkey& to,
                                         uint64_t amount, uint64_t nonce) {
    core::Transaction tx;
    const core::Pubkey system_program{};
    tx.account_keys = {from.public_key, to, system_program};
    core::Bytes data(9, 0);
    for (int i = 0; i < 8; ++i) data[1 + i] = static_cast<uint8_t>(amount >> (8 * i));
    tx.instructions.push_back({2, {0, 1}, std::move(data)});
    tx.nonce = nonce;
    const auto sig = core::ed25519_sign(from, core::transaction_message_bytes(tx));
    tx.signatures.emplace_back(sig.begin(), sig.end());
    return tx;
}

// The JSON body of POST /transaction for a transaction of plain instructions.
inline std::string transaction_json(const core::Transaction& tx) {
    // Appends only (GCC 12 warns falsely about `const char* + std::string&&` in optimised builds).
    std::string s;
    auto bytes = [&s](std::span<const uint8_t> b) {
        s += '[';
        for (size_t i = 0; i < b.size(); ++i)
            fmt::format_to(std::back_inserter(s), "{}{}", i ? "," : "", b[i]);
        s += ']';
    };
    s += "{\"signatures\":[";
    for (size_t i = 0; i < tx.signatures.size(); ++i) {
        if (i) s += ',';
        bytes(tx.signatures[i]);
    }
    s += "],\"account_keys\":[";
    for (size_t i = 0; i < tx.account_keys.size(); ++i) {
        if (i) s += ',';
        bytes(tx.account_keys[i]);
    }
    s += "],\"instructions\":[";
    for (size_t i = 0; i < tx.instructions.size(); ++i) {
        const auto& ix = tx.instructions[i];
        fmt::format_to(std::back_inserter(s), "{}[{},", i ? "," : "", ix.program_id_index);
        bytes(ix.accounts);
        s += ',';
        bytes(ix.data);
        s += ']';
    }
    fmt::format_to(std::back_inserter(s), "],\"nonce\":{}}}", tx.nonce);
    return s;
}

// POST /transaction of `tx` to the node at `rpc_port`; true when the node took it (status 200).
inline bool post_transaction(uint16_t rpc_port, const core::Transaction& tx) {
    const auto reply = http_request(rpc_port, "POST", "/transaction", transaction_json(tx));
    return reply && reply->status == 200;
}

// Waits, at most `bound`, until the node at `rpc_port` shows the account `key` with the nonce
// `nonce` (it has executed the transactions of `key` below that nonce).
inline bool wait_for_nonce(uint16_t rpc_port, const core::Pubkey& key, uint64_t nonce,
                           std::chrono::milliseconds bound) {
    return wait_until(bound, [&] {
        const auto a = get_account(rpc_port, key);
        return a && a->nonce == nonce;
    });
}

// One sender with one transfer in flight, until `stop`: posts a transfer of 1 lamport with its node's
// view of its nonce and waits until that node has executed it (or gives up after 10 s and reads the
// nonce again); `executed` counts the transfers seen executed.
inline void send_transfers_until(const core::Ed25519Keypair& sender, const core::Pubkey& recipient,
                                 uint16_t rpc_port, const std::atomic<bool>& stop,
                                 std::atomic<uint64_t>& executed) {
    while (!stop) {
        const auto before = get_account(rpc_port, sender.public_key);
        if (!before || !before->found ||
            !post_transaction(rpc_port, system_transfer(sender, recipient, 1, before->nonce))) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        const bool done = wait_until(
            10s,
            [&] {
                if (stop) return true;
                const auto now = get_account(rpc_port, sender.public_key);
                return now && now->found && now->nonce > before->nonce;
            },
            100ms);
        if (done && !stop) executed.fetch_add(1);
    }
}

// Posts `tx` to the node at `rpc_port` and waits, at most `bound`, until the node has executed it
// (its sender's nonce has passed it). The transaction is posted once: a node that took it executes it
// without the client sending it again (docs/design.md, "Committed lists and their execution"); only a post
// the node did not answer with 200 is made again.
inline bool post_and_wait_executed(uint16_t rpc_port, const core::Transaction& tx,
                                   std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!wait_until(
            bound, [&] { return post_transaction(rpc_port, tx); }, 500ms))
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return wait_for_nonce(rpc_port, tx.account_keys.at(0), tx.nonce + 1, std::max(left, 0ms));
}

// ---- The peer protocol --------------------------------------------------------------------------

// A blocking peer connection that speaks the node's framed protocol through the library's codec.
// Sends and receives are bounded by the time-out given to each call. One thread may send while
// another receives.
class PeerClient {
  public:
    explicit PeerClient(uint16_t port) : fd_(test_client::connect_loopback(port, 5s)) {
        if (fd_ < 0) return;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected_ = true;
    }
    ~PeerClient() { close(); }
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        connected_ = false;
    }
    // Half-closes the sending side: the node reads the end of the stream after what was sent.
    void shutdown_send() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    // Frames and sends one message; false when the connection failed or a send timed out (5 s).
    bool send(const p2p::NetworkMessage& m) {
        auto frame = p2p::encode_frame(p2p::encode_network_message(m));
        return frame && send_bytes(*frame);
    }
    // Sends bytes as they are (several frames, for instance).
    bool send_bytes(std::span<const uint8_t> data) {
        while (connected_ && !data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                connected_ = false;
                return false;
            }
            data = data.subspan(static_cast<size_t>(n));
        }
        return connected_;
    }

    // The next complete frame's payload within `bound`; nullopt on time-out, end of stream or a
    // frame over the size limit (the connection is then unusable).
    std::optional<core::Bytes> receive_payload(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            auto next = frames_.next();
            if (!next) {
                connected_ = false;
                return std::nullopt;
            }
            if (*next) return core::Bytes(next->value().begin(), next->value().end());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!connected_ || left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            auto room = frames_.prepare();
            const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                connected_ = false;
                return std::nullopt;
            }
            frames_.commit(static_cast<size_t>(n));
        }
    }

    // The next decodable message within `bound`.
    std::optional<p2p::NetworkMessage> receive(std::chrono::milliseconds bound) {
        auto payload = receive_payload(bound);
        if (!payload) return std::nullopt;
        auto m = p2p::decode_network_message(*payload);
        if (!m) return std::nullopt;
        return std::move(*m);
    }

  private:
    int fd_ = -1;
    std::atomic<bool> connected_{false};  // one thread may send while another receives
    p2p::FrameReader frames_;
};

// The variant index of an encoded message (its first four bytes, little-endian), without decoding.
inline std::optional<p2p::MessageKind> peek_kind(std::span<const uint8_t> payload) {
    if (payload.size() < 4) return std::nullopt;
    const uint32_t v = uint32_t{payload[0]} | uint32_t{payload[1]} << 8 | uint32_t{payload[2]} << 16 |
                       uint32_t{payload[3]} << 24;
    if (v >= p2p::kMessageVariants) return std::nullopt;
    return static_cast<p2p::MessageKind>(v);
}

// What one node sent to an observer connection: its own and relayed vertices, blocks and votes.
struct Seen {
    std::map<core::Pubkey, std::set<uint64_t>> vertex_rounds;  // author -> rounds
    std::map<uint64_t, core::Block> blocks;                    // slot -> first block seen
    std::map<uint64_t, std::set<core::Pubkey>> votes;          // slot -> voters
};

// A peer connection to one node that introduces itself with its own key, then reads every message
// the node sends it on a thread of its own until it is destroyed. It answers the node's Pings, as
// a node does: a peer that leaves them unanswered is disconnected.
class Observer {
  public:
    Observer(uint16_t p2p_port, const core::Ed25519Keypair& key) : client_(p2p_port) {
        if (client_.connected()) send(p2p::NetworkMessage(p2p::make_handshake(key)));
        thread_ = std::thread([this] { run(); });
    }
    ~Observer() {
        stop_ = true;
        thread_.join();
    }
    bool connected() const { return client_.connected(); }
    bool send(const p2p::NetworkMessage& m) {
        std::lock_guard lk(send_mu_);
        return client_.send(m);
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(mu_);
        return f(seen_);
    }

  private:
    void run() {
        while (!stop_ && client_.connected()) {
            auto m = client_.receive(200ms);
            if (!m) continue;
            if (auto* ping = m->get<p2p::Ping>())
                send(p2p::NetworkMessage(p2p::Pong{ping->timestamp_ms, {}, 0}));
            std::lock_guard lk(mu_);
            if (auto* v = m->get<core::DagVertex>()) seen_.vertex_rounds[v->author].insert(v->round);
            if (auto* b = m->get<core::Block>()) seen_.blocks.try_emplace(b->slot, *b);
            if (auto* g = m->get<p2p::GossipVote>()) seen_.votes[g->slot].insert(g->voter);
        }
    }

    PeerClient client_;
    std::atomic<bool> stop_{false};
    std::mutex send_mu_;  // the test's sends and the answers to Pings
    std::mutex mu_;
    Seen seen_;
    std::thread thread_;
};

// ---- The network --------------------------------------------------------------------------------

struct NetworkOptions {
    size_t nodes = 3;
    // Contributions made to the shared trusted setup, and the minimum each node is started with.
    uint64_t mpc_contributions = 3;
    // The nodes' log filter (VORN_LOG).
    std::string log_filter = "info";
    // Funded in the genesis file besides the faucet (lamports each).
    std::vector<std::pair<core::Pubkey, uint64_t>> accounts;
    // Receives the rest of the supply: GENESIS_SUPPLY - validators' stakes - `accounts`.
    core::Pubkey faucet{};
};

struct NodeInfo {
    fs::path data_dir;
    fs::path keyfile;
    core::Pubkey identity{};
    uint16_t p2p_port = 0;
    uint16_t rpc_port = 0;
};

// A steady stream of transfers: senders, each with a recipient of its own and one transfer in
// flight (send_transfers_until), funded in the genesis file.
struct Traffic {
    std::vector<core::Ed25519Keypair> senders;
    std::vector<core::Pubkey> recipients;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> executed{0};
    std::vector<std::thread> threads;

    explicit Traffic(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            senders.push_back(core::ed25519_generate());
            recipients.push_back(core::ed25519_generate().public_key);
        }
    }
    ~Traffic() { halt(); }
    void fund(NetworkOptions& options) const {
        for (const auto& s : senders)
            options.accounts.emplace_back(s.public_key, consensus::GENESIS_SUPPLY / 10 / senders.size());
    }
    // Spread over the nodes `to` (their RPC ports).
    void start(const std::vector<uint16_t>& to) {
        for (size_t i = 0; i < senders.size(); ++i)
            threads.emplace_back(send_transfers_until, std::cref(senders[i]), std::cref(recipients[i]),
                                 to[i % to.size()], std::cref(stop), std::ref(executed));
    }
    void halt() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }
    std::vector<core::Pubkey> touched() const {
        std::vector<core::Pubkey> keys = recipients;
        for (const auto& s : senders) keys.push_back(s.public_key);
        return keys;
    }
};

class LocalNetwork {
  public:
    LocalNetwork(std::string node_bin, fs::path root, NetworkOptions options)
        : bin_(std::move(node_bin)), root_(std::move(root)), options_(std::move(options)) {}
    ~LocalNetwork() {
        for (auto& p : processes_) p.kill();
        if (!keep_) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }
    LocalNetwork(const LocalNetwork&) = delete;
    LocalNetwork& operator=(const LocalNetwork&) = delete;

    // Keep the directory (logs, ledgers) after the network ends, for a look at a failure.
    void keep_files(bool keep) { keep_ = keep; }
    const fs::path& root() const { return root_; }
    size_t size() const { return nodes_.size(); }
    const NodeInfo& node(size_t i) const { return nodes_.at(i); }
    const fs::path& genesis_path() const { return genesis_; }

    // Makes the directories, the shared trusted setup, the identity keys and the genesis file.
    Status prepare() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_ / "setup", ec);
        if (ec) return fail("cannot create " + root_.string() + ": " + ec.message());
        VORN_CHECK(make_trusted_setup());
        const fs::path setup = root_ / "setup" / "zk_trusted_setup.bin";
        for (size_t i = 0; i < options_.nodes; ++i) {
            NodeInfo n;
            n.data_dir = root_ / fmt::format("node{}", i + 1);
            n.keyfile = n.data_dir / "validator_key.bin";
            fs::create_directories(n.data_dir, ec);
            // Operators distribute the ceremony's result: the setup file and its transcript.
            fs::copy_file(setup, n.data_dir / setup.filename(), ec);
            if (!ec)
                fs::copy_file(consensus::zkb::transcript_path(setup),
                              consensus::zkb::transcript_path(n.data_dir / setup.filename()), ec);
            if (ec) return fail("cannot copy the trusted setup: " + ec.message());
            auto key = node::load_or_create_identity(n.keyfile);
            if (!key) return fail("identity: " + key.error().message);
            n.identity = key->public_key;
            n.p2p_port = free_port();
            n.rpc_port = free_port();
            if (n.p2p_port == 0 || n.rpc_port == 0) return fail("no free port");
            nodes_.push_back(std::move(n));
        }
        processes_.resize(nodes_.size());
        runs_.assign(nodes_.size(), 0);
        return write_genesis();
    }

    // The `run` arguments of node i: every other node as --peer.
    std::vector<std::string> run_args(size_t i) const {
        const NodeInfo& n = nodes_.at(i);
        std::vector<std::string> args{"run",
                                      "--bind",
                                      fmt::format("127.0.0.1:{}", n.p2p_port),
                                      "--rpc-bind",
                                      fmt::format("127.0.0.1:{}", n.rpc_port),
                                      "--genesis",
                                      genesis_.string(),
                                      "--keyfile",
                                      n.keyfile.string(),
                                      "--data-dir",
                                      n.data_dir.string(),
                                      "--min-mpc-contributions",
                                      std::to_string(options_.mpc_contributions)};
        for (size_t j = 0; j < nodes_.size(); ++j)
            if (j != i) {
                args.push_back("--peer");
                args.push_back(fmt::format("127.0.0.1:{}", nodes_[j].p2p_port));
            }
        return args;
    }

    // Starts node i (again); each run logs to a file of its own (`log_path`).
    void start(size_t i, const StartGate* gate = nullptr) { start(i, bin_, {}, gate); }
    // The same with another build of the node (`program`, same command line) and more environment.
    void start(size_t i, const std::string& program, std::map<std::string, std::string> env,
               const StartGate* gate = nullptr) {
        ++runs_.at(i);
        env.emplace("VORN_LOG", options_.log_filter);
        env.emplace("NO_COLOR", "1");
        processes_.at(i) = ChildProcess(program, run_args(i), log_path(i), env, gate);
    }
    // Waits up to `bound` for node i to end; its exit code, or nullopt while it runs.
    std::optional<int> wait_exit(size_t i, std::chrono::milliseconds bound) {
        return processes_.at(i).wait(bound);
    }
    // Starts every node at the same instant: each counts its slots from its own start, so nodes
    // started one after the other would run their slot clocks apart by the start-up of the others.
    void start_all() {
        StartGate gate;
        for (size_t i = 0; i < nodes_.size(); ++i) start(i, &gate);
        gate.open();
    }
    void kill(size_t i) { processes_.at(i).kill(); }
    // Sends `sig` to node i (a node ends on SIGTERM or SIGINT once it has written out what it must).
    void signal(size_t i, int sig) { processes_.at(i).signal(sig); }
    bool running(size_t i) { return processes_.at(i).running(); }
    // The process id of node i's current run (-1 when it is not running).
    pid_t pid(size_t i) const { return processes_.at(i).pid(); }

    // Kills every node and takes the network back to before its first start: everything the nodes
    // wrote into their data directories is removed, the identity keys, the trusted setup and the
    // genesis file stay. The logs so far are kept beside as "<log>.attempt<k>" (k counts resets).
    void reset_all() {
        ++resets_;
        const fs::path setup = "zk_trusted_setup.bin";
        const std::set<fs::path> prepared{setup, consensus::zkb::transcript_path(setup)};
        for (size_t i = 0; i < nodes_.size(); ++i) {
            processes_[i].kill();
            std::error_code ec;
            for (size_t run = 1; run <= runs_[i]; ++run) {
                const fs::path log = log_path(i, run);
                fs::rename(log, fs::path(log.string() + fmt::format(".attempt{}", resets_)), ec);
            }
            std::vector<fs::path> written;
            for (const auto& e : fs::directory_iterator(nodes_[i].data_dir, ec))
                if (e.path() != nodes_[i].keyfile && !prepared.contains(e.path().filename()))
                    written.push_back(e.path());
            for (const auto& p : written) fs::remove_all(p, ec);
            runs_[i] = 0;
        }
    }
    // The log of node i's latest run (or of run `run`, counted from 1).
    fs::path log_path(size_t i, size_t run = 0) const {
        const size_t r = run ? run : runs_.at(i);
        return root_ /
               (r <= 1 ? fmt::format("node{}.log", i + 1) : fmt::format("node{}-run{}.log", i + 1, r));
    }
    std::string log(size_t i, size_t run = 0) const { return read_text(log_path(i, run)); }

    // When node i's slot clock started, as a time of day in seconds, read from its log: the clock
    // logs its tenth tick one second after it starts. nullopt before that line is written.
    std::optional<double> clock_start(size_t i, size_t run = 0) const {
        const auto lines = lines_with(log(i, run), "[PoH Clock] Slot Tick - Count: 10,", 1);
        if (lines.empty()) return std::nullopt;
        const auto t = log_line_time(lines.front());
        if (!t) return std::nullopt;
        return *t - 1.0;
    }
    size_t runs(size_t i) const { return runs_.at(i); }

    // Waits until node i answers GET /health; false when it ended or the bound passed.
    bool wait_healthy(size_t i, std::chrono::milliseconds bound) {
        return wait_until(bound,
                          [&] { return !running(i) || health_slot(nodes_[i].rpc_port).has_value(); }) &&
               running(i);
    }

    // The last lines of every node's current log, for failure messages, without the lines every
    // slot writes (clock ticks, ledger commits, received vertices).
    std::string tails(size_t lines = 30) const {
        static constexpr std::string_view kNoise[] = {"[PoH Clock]", "state successfully committed",
                                                      "[P2P Gossip] Received DAG vertex"};
        std::string out;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            std::vector<std::string_view> kept;
            const std::string text = log(i);
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                std::string_view line(text.data() + start, end - start);
                if (std::none_of(std::begin(kNoise), std::end(kNoise),
                                 [&](std::string_view n) { return line.find(n) != std::string_view::npos; }))
                    kept.push_back(line);
                start = end + 1;
            }
            out += fmt::format("---- {} (last {} lines without per-slot lines)\n",
                               log_path(i).filename().string(), lines);
            for (size_t k = kept.size() > lines ? kept.size() - lines : 0; k < kept.size(); ++k)
                out += fmt::format("{}\n", kept[k]);
            // Whether the node still took transactions, received vertices, agreed on rounds,
            // executed and committed slots, however long ago each of these last happened.
            static constexpr std::string_view kLastOf[] = {
                "[RPC] Queued transaction",     "[P2P Gossip] Received DAG vertex",
                "Bullshark Consensus agreed",   "Transaction executed successfully",
                "state successfully committed", "[Finality]"};
            for (std::string_view marker : kLastOf) {
                const size_t at = text.rfind(marker);
                if (at == std::string::npos) {
                    out += fmt::format("  last \"{}\": none\n", marker);
                    continue;
                }
                const size_t begin = text.rfind('\n', at);
                const size_t end = text.find('\n', at);
                out += fmt::format("  last: {}\n", std::string_view(text).substr(
                                                       begin == std::string::npos ? 0 : begin + 1,
                                                       (end == std::string::npos ? text.size() : end) -
                                                           (begin == std::string::npos ? 0 : begin + 1)));
            }
        }
        return out;
    }

  private:
    Status make_trusted_setup() {
        const fs::path setup = root_ / "setup" / "zk_trusted_setup.bin";
        for (uint64_t k = 1; k <= options_.mpc_contributions; ++k) {
            ChildProcess p(bin_,
                           {"mpc-contribute", "--setup-path", setup.string(), "--contributor",
                            fmt::format("e2e-party-{}", k)},
                           root_ / "setup" / "ceremony.log");
            const auto code = p.wait(300s);
            if (code != 0)
                return fail(fmt::format("mpc-contribute {} failed ({}): {}", k,
                                        code ? std::to_string(*code) : "timed out",
                                        read_text(root_ / "setup" / "ceremony.log")));
        }
        if (options_.mpc_contributions == 0) {
            // Without contributions the nodes would each generate a setup of their own: make one here.
            ChildProcess p(bin_, {"mpc-contribute", "--setup-path", setup.string(), "--contributor", "e2e"},
                           root_ / "setup" / "ceremony.log");
            if (p.wait(300s) != 0) return fail("mpc-contribute failed");
        }
        return {};
    }

    Status write_genesis() {
        uint64_t rest = consensus::GENESIS_SUPPLY - node::GENESIS_VALIDATOR_LAMPORTS * nodes_.size();
        nlohmann::json accounts = nlohmann::json::array();
        const std::string system_owner = "0x" + std::string(64, '0');
        for (const auto& [key, lamports] : options_.accounts) {
            if (lamports > rest) return fail("genesis accounts exceed the supply");
            rest -= lamports;
            accounts.push_back({{"pubkey", "0x" + core::to_hex(key)},
                                {"lamports", lamports},
                                {"owner", system_owner},
                                {"executable", false}});
        }
        accounts.push_back({{"pubkey", "0x" + core::to_hex(options_.faucet)},
                            {"lamports", rest},
                            {"owner", system_owner},
                            {"executable", false}});
        nlohmann::json validators = nlohmann::json::array();
        for (const auto& n : nodes_) validators.push_back("0x" + core::to_hex(n.identity));
        genesis_ = root_ / "genesis.json";
        std::ofstream out(genesis_);
        out << nlohmann::json{{"accounts", accounts}, {"validators", validators}}.dump();
        out.close();
        if (!out) return fail("cannot write " + genesis_.string());
        return {};
    }

    std::string bin_;
    fs::path root_;
    NetworkOptions options_;
    fs::path genesis_;
    std::vector<NodeInfo> nodes_;
    std::vector<ChildProcess> processes_;
    std::vector<size_t> runs_;
    size_t resets_ = 0;
    bool keep_ = false;
};

}  // namespace vorn::e2e
