// Seed resolution through the real libcurl client, against a local DNS-over-HTTPS resolver with
// throw-away self-signed certificates (doh_mock_resolver.py beside this file): the resolver is trusted
// only through VORN_DOH_CA_FILE, the fallback takes over from a primary that fails, and answers that
// are refused, cut, oversized or malformed yield nothing and crash nothing. Skipped when python3 or
// openssl is missing. The client's fixed timeouts are not exercised: a stalled resolver would hold a
// test for their full length.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "node/seed_peers.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;

// The full path of `name` on PATH, empty when it is not there.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The mock resolver process, started once for the suite and killed at its end.
struct Resolver {
    pid_t pid = -1;
    fs::path dir;
    uint16_t good_port = 0;  // certificate for 127.0.0.1
    uint16_t evil_port = 0;  // certificate without subjectAltName, control characters in its name
    int refusing_fd = -1;    // bound, never listening: connections to its port are refused
    uint16_t refusing_port = 0;
    std::string skip;   // why the suite is skipped
    std::string error;  // why the suite fails

    fs::path ca_file() const { return dir / "ca.pem"; }
    std::string url(uint16_t port, const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    std::string good(const std::string& path) const { return url(good_port, path); }

    void start() {
        const std::string python = find_program("python3");
        if (python.empty()) {
            skip = "python3 is not installed";
            return;
        }
        if (find_program("openssl").empty()) {
            skip = "openssl is not installed";
            return;
        }
        dir = fs::temp_directory_path() / ("vorn-doh-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The script is found through the source tree (CTest sets VORN_SOURCE_DIR): __FILE__ is a
        // path relative to the build directory when the compiler runs under ccache's base_dir.
        const char* source_dir = std::getenv("VORN_SOURCE_DIR");
        if (source_dir == nullptr) {
            error = "VORN_SOURCE_DIR is not set";
            return;
        }
        const std::string script =
            (fs::path(source_dir) / "tests" / "node" / "doh_mock_resolver.py").string();
        std::vector<std::string> args{python, script, "--dir", dir.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the resolver never outlives a crashed test
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out[1], 1);
            ::execv(python.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        const std::string line = first_line(out[0], std::chrono::seconds(120));
        ::close(out[0]);
        if (line.starts_with("SKIP ")) {
            skip = line.substr(5);
        } else if (std::istringstream words(line);
                   !line.starts_with("PORTS ") || !(words.ignore(6) >> good_port >> evil_port)) {
            error = "the mock resolver did not start: \"" + line + "\"";
        }
        open_refusing_port();
    }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (refusing_fd >= 0) ::close(refusing_fd);
        refusing_fd = -1;
        if (!dir.empty()) fs::remove_all(dir);
    }

  private:
    // The child's first line of output, or what came before `bound` ran out or the pipe closed.
    static std::string first_line(int fd, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }

    void open_refusing_port() {
        refusing_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (refusing_fd < 0 || ::bind(refusing_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(refusing_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error = "no refusing port";
            return;
        }
        refusing_port = ntohs(addr.sin_port);
    }
};

// Sets environment variables (nullopt removes one) and puts the old values back when it ends.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) put(name, value);
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        put(name, value);
    }

  private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class SeedPeersHttps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { resolver_.start(); }
    static void TearDownTestSuite() { resolver_.stop(); }
    void SetUp() override {
        if (!resolver_.skip.empty()) GTEST_SKIP() << resolver_.skip;
        ASSERT_TRUE(resolver_.error.empty()) << resolver_.error;
    }

    // Every --peer value through the real client, the resolvers and the CA file named in the
    // environment as the node reads them at start; the addresses in text form.
    static std::vector<std::string> resolve(const std::string& primary, const std::string& fallback,
                                            bool trust, const std::vector<std::string>& peers,
                                            const DohFetch& fetch = curl_fetch()) {
        ScopedEnv env;
        env.set("VORN_DOH_PRIMARY", primary);
        env.set("VORN_DOH_FALLBACK", fallback);
        env.set("VORN_DOH_CA_FILE", trust ? std::optional(resolver_.ca_file().string()) : std::nullopt);
        for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, "127.0.0.1");
        std::vector<std::string> out;
        for (const auto& a : resolve_seed_peers(peers, DohSettings::from_env(), fetch))
            out.push_back(a.to_string());
        return out;
    }

    static Resolver resolver_;
};

Resolver SeedPeersHttps::resolver_;

std::vector<std::string> warnings(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.level == log::Level::Warn) out.push_back(r.message);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

TEST_F(SeedPeersHttps, HostNamesResolveThroughTheTrustedPrimary) {
    log::Capture cap;
    const auto out = resolve(resolver_.good("ok/dns-query"), resolver_.good("alt/resolve"), true,
                             {"10.0.0.5:8001", "seed.test:9000", "s e&d.test"});
    // The alias record before the addresses is skipped; the host with a blank and an ampersand only
    // gets its answer when the query carries it URL-encoded.
    EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.5:8001", "203.0.113.7:9000", "[2001:db8::7]:9000",
                                             "203.0.113.7:8001", "[2001:db8::7]:8001"}));
    EXPECT_TRUE(cap.contains(log::Level::Info, "Attempting DoH resolution for seed domain: seed.test:9000"));
    EXPECT_TRUE(cap.contains(
        log::Level::Info, "Resolved seed domain seed.test:9000 to [203.0.113.7:9000, [2001:db8::7]:9000]"));
    EXPECT_TRUE(warnings(cap).empty()) << joined(warnings(cap));
}

struct FallbackCase {
    std::string name;
    std::string primary;  // path on the trusted resolver, or a full URL
    std::string fallback;
    bool trust;
    std::vector<std::string> expected;
    std::vector<std::string>
        warns;  // each the whole text of one WARN line, or its start when it ends in "..."
};

// The whole of one WARN line, or its start when `want` ends in "...".
bool has_warning(const std::vector<std::string>& lines, const std::string& want) {
    const bool prefix = want.ends_with("...");
    const std::string text = prefix ? want.substr(0, want.size() - 3) : want;
    for (const auto& l : lines)
        if (prefix ? l.starts_with(text) : l == text) return true;
    return false;
}

TEST_F(SeedPeersHttps, FallbackAndRefusedResolvers) {
    const std::vector<std::string> kPrimary{"203.0.113.7:8001", "[2001:db8::7]:8001"};
    const std::vector<std::string> kFallback{"198.51.100.9:8001"};
    const std::string refused = resolver_.url(resolver_.refusing_port, "dns-query");
    const std::string evil = resolver_.url(resolver_.evil_port, "ok/dns-query");
    const std::string kNothing = "[Node Warning] DoH resolution failed or empty for: seed.test";
    const std::vector<FallbackCase> cases{
        {"primary unreachable",
         refused,
         "alt/resolve",
         true,
         kFallback,
         {"Cloudflare DoH query failed: Failed to connect to 127.0.0.1 port " +
          std::to_string(resolver_.refusing_port) + "..."}},
        {"primary 503 without Answer", "status/dns-query", "alt/resolve", true, kFallback, {}},
        {"primary 500 with Answer is used", "error/dns-query", "alt/resolve", true, kPrimary, {}},
        {"primary answers aliases only", "aliases/dns-query", "alt/resolve", true, kFallback, {}},
        {"answer of exactly 1 MiB", "pad/1048576/dns-query", "alt/resolve", true, kPrimary, {}},
        {"answer over 1 MiB",
         "pad/1048577/dns-query",
         "alt/resolve",
         true,
         kFallback,
         {"Cloudflare DoH query failed: Failure writing output to destination, trying fallback"}},
        {"answer cut short",
         "cut/dns-query",
         "alt/resolve",
         true,
         kFallback,
         {"Cloudflare DoH query failed: transfer closed with 989 bytes remaining to read, trying fallback"}},
        {"fallback unusable too", "status/dns-query", "raw/notjson/resolve", true, {}, {kNothing}},
        {"both unreachable",
         refused,
         refused,
         true,
         {},
         {"Cloudflare DoH query failed: Failed to connect...",
          "Google DoH query failed: Failed to connect...", kNothing}},
        {"certificate not trusted",
         "ok/dns-query",
         "alt/resolve",
         false,
         {},
         {"Cloudflare DoH query failed: SSL certificate problem: self-signed certificate, trying fallback",
          "Google DoH query failed: SSL certificate problem: self-signed certificate", kNothing}},
        {"certificate for another name",
         evil,
         evil,
         true,
         {},
         {"Cloudflare DoH query failed: SSL: certificate subject name 'evil\\u{1b}[31mred' does not match "
          "target host name '127.0.0.1', trying fallback",
          "Google DoH query failed: SSL: certificate subject name 'evil\\u{1b}[31mred' does not match target "
          "host name '127.0.0.1'",
          kNothing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap;
        const auto full = [](const std::string& p) {
            return p.starts_with("https://") ? p : resolver_.good(p);
        };
        EXPECT_EQ(resolve(full(c.primary), full(c.fallback), c.trust, {"seed.test"}), c.expected);
        const auto lines = warnings(cap);
        EXPECT_EQ(lines.size(), c.warns.size()) << joined(lines);
        for (const auto& w : c.warns) EXPECT_TRUE(has_warning(lines, w)) << w << joined(lines);
        for (const auto& r : cap.records())
            for (unsigned char ch : r.message) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << r.message;
    }
}

// A resolver that sends its headers and then nothing is given up at the client's total timeout
// (short here; the node's is 10 s) and the fallback answers (with the node's timeouts, so that a
// loaded machine does not time it out as well).
TEST_F(SeedPeersHttps, StalledResolverIsBoundedByTheTimeout) {
    log::Capture cap;
    const DohFetch short_timeout = curl_fetch(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    const DohFetch node_timeouts = curl_fetch();
    const auto out =
        resolve(resolver_.good("stall/dns-query"), resolver_.good("alt/resolve"), true, {"seed.test"},
                [&](const std::string& url) {
                    return url.find("/stall/") != std::string::npos ? short_timeout(url) : node_timeouts(url);
                });
    EXPECT_EQ(out, (std::vector<std::string>{"198.51.100.9:8001"}));
    EXPECT_TRUE(has_warning(warnings(cap), "Cloudflare DoH query failed: Operation timed out after..."))
        << joined(warnings(cap));
}

// Answers that arrive whole but give no usable address lead to the fallback without a WARN line; a
// data string with an address before a NUL is no address.
TEST_F(SeedPeersHttps, MalformedAnswersGiveNoAddress) {
    for (const char* kind : {"empty", "notjson", "truncated", "toplevel_array", "answer_object",
                             "answer_lowercase", "records_not_objects", "data_not_string", "not_addresses",
                             "nul_in_data", "bad_utf8", "deep", "deep_unclosed", "huge_number"}) {
        SCOPED_TRACE(kind);
        log::Capture cap;
        const auto out = resolve(resolver_.good(std::string("raw/") + kind + "/dns-query"),
                                 resolver_.good("alt/resolve"), true, {"seed.test"});
        EXPECT_EQ(out, std::vector<std::string>{"198.51.100.9:8001"});
        EXPECT_TRUE(warnings(cap).empty()) << joined(warnings(cap));
    }
}

}  // namespace
}  // namespace vorn::node
