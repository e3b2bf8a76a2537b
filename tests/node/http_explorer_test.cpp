// The explorer page: its constant form, and the page itself in headless Chromium (driven over the
// DevTools pipe) against a test server: live figures, search flows, injected text, the calculator
// and the unreachable state. Skipped where no Chromium is installed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "node/http/explorer_page.h"
#include "node/http/responses.h"
#include "node/http/router.h"
#include "node/http/server.h"

namespace vorn::node::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Asks for the response twice to show that both share one buffer, then searches the page text for
// what it must and must not contain. No browser is needed, so this runs even where the Chromium
// test below is skipped.
TEST(HttpExplorer, PageIsOneSelfContainedConstant) {
    const Response a = explorer_response(), b = explorer_response();
    EXPECT_EQ(a.status, 200u);
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(a.body().data(), b.body().data());  // not built or copied per request
    const std::string_view page = explorer_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string_view::npos);
    for (const char* id :
         {"btn-portal",       "btn-explorer",      "btn-topology",   "panel-portal",  "panel-explorer",
          "panel-topology",   "calc-stake",        "calc-duration",  "lbl-months",    "res-apr",
          "res-vorn",         "res-credits",       "search-pubkey",  "search-result", "stat-slot",
          "stat-peers-count", "blocks-table-body", "txs-table-body", "stat-address",  "stat-error",
          "peers-table-body", "topology-canvas"})
        EXPECT_NE(page.find("id=\"" + std::string(id) + "\""), std::string_view::npos) << id;
    // Offline and markup-safe: no outside addresses, no install link, no HTML built from strings.
    for (const char* banned : {"http://", "https://", "src=\"//", "href=", "install", "innerHTML",
                               "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(page.find(banned), std::string_view::npos) << banned;
}

// ---- a minimal DevTools client over --remote-debugging-pipe ----

std::optional<std::string> find_chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Collects six bits per character in acc and emits a byte whenever eight are waiting. For TWFu, T
// is 19 and W is 22: acc becomes 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 gives 77, the
// letter M, with four bits left over for the next byte.
std::string base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = val(c);
        // Skips padding and line breaks as well as foreign characters. Bits left at the end of the
        // input are dropped.
        if (v < 0) continue;
        acc = acc << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    return out;
}

// Owns a headless browser process, the two pipe ends that talk to it and its temporary profile
// directory. Commands go through call(), which sends one and reads until its answer comes. open()
// must succeed first, because it sets the session that eval(), wait_for() and screenshot()
// address. The buffer and the id counter have no lock, so use an object from one thread.
class Browser {
  public:
    explicit Browser(const std::string& binary) {
        profile_ = std::filesystem::temp_directory_path() / ("vorn-explorer-" + std::to_string(::getpid()));
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) {
            // Above 4, so that placing the child's ends at 3 and 4 cannot overwrite one another.
            const int moved = ::fcntl(*fd, F_DUPFD, 5);
            ::close(*fd);
            *fd = moved;
        }
        // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
        const std::string profile = "--user-data-dir=" + profile_.string();
        // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes
        // answers to 4. The proxy setting diverts outside requests to a loopback port, while
        // loopback addresses, such as the test server's, bypass a proxy by default. The final
        // nullptr ends the list for execv.
        std::vector<const char*> args = {binary.c_str(),
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--proxy-server=127.0.0.1:9",
                                         "--window-size=1280,900",
                                         "--remote-debugging-pipe",
                                         profile.c_str(),
                                         "about:blank",
                                         nullptr};
        const int devnull = ::open("/dev/null", O_WRONLY);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 3);
            ::dup2(from_child[1], 4);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // Closes the child's copies of the parent's pipe ends and other inherited descriptors
            // in this range, such as the test server's socket. With a copy of the write end left
            // open, the browser would see no end of input after the parent closes its own.
            for (int fd = 5; fd < 1024; ++fd) ::close(fd);
            ::execv(binary.c_str(), const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(devnull);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // Set in the parent alone. Its copies of the child's ends are closed above, so a read can
        // report end of file once the browser is gone.
        out_ = to_child[1];
        in_ = from_child[0];
    }
    // Kills and reaps the browser first, so that the process is gone before its profile directory
    // is removed.
    ~Browser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }

    // Sends a command and waits (bounded) for its answer; nullopt on time-out or error.
    std::optional<json> call(const std::string& method, json params = json::object(), bool session = true) {
        json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
        // Commands for the browser itself pass session = false; the rest are routed to the
        // attached tab.
        if (session && !session_.empty()) msg["sessionId"] = session_;
        // The pipe protocol ends a message with a NUL byte. The JSON text holds none itself, since
        // dump() escapes control characters.
        const std::string text = msg.dump() + '\0';
        if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t z;
            // Takes whole messages out of the buffer before waiting for more; a partial one stays
            // there for a later read or call.
            while ((z = buf_.find('\0')) != std::string::npos) {
                json reply = json::parse(buf_.substr(0, z), nullptr, false);
                buf_.erase(0, z + 1);
                // Events carry no id and count as -1, and a late answer to a timed-out command has
                // a smaller id, so both are dropped.
                if (reply.is_object() && reply.value("id", -1) == next_id_) {
                    if (reply.contains("error")) return std::nullopt;
                    return reply["result"];
                }
            }
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char tmp[65536];
            const ssize_t n = ::read(in_, tmp, sizeof tmp);
            // Zero means the browser closed its end, so waiting longer would bring nothing.
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
        }
        return std::nullopt;
    }

    // Creates a blank tab, attaches to it and then navigates. The first two commands go to the
    // browser, as the new tab has no session yet.
    bool open(const std::string& url) {
        auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        if (!target) return false;
        auto attached =
            call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
        if (!attached) return false;
        session_ = (*attached)["sessionId"].get<std::string>();
        // Success says that the navigation was answered, not that the page's scripts have filled
        // in their figures, so the test follows up with wait_for().
        return call("Page.navigate", {{"url", url}}).has_value();
    }

    // The value of a page expression (promises awaited); null on failure.
    json eval(const std::string& expr) {
        auto r =
            call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
        // An exception thrown in the page comes back inside a successful answer and has to be
        // looked for.
        if (!r || r->contains("exceptionDetails")) return nullptr;
        // An undefined result has no value member and turns into null, the same as a failure.
        return (*r)["result"].value("value", json());
    }

    // Waits (bounded) until the expression gives `want`; returns the last value seen.
    json wait_for(const std::string& expr, const json& want, std::chrono::milliseconds limit = 10s) {
        // The limit is checked between evaluations. A single one may block for about the 20 s of
        // call(), so the total can run past it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        json v;
        while (std::chrono::steady_clock::now() < deadline) {
            v = eval(expr);
            if (v == want) return v;
            std::this_thread::sleep_for(100ms);
        }
        return v;
    }

    bool screenshot(const std::filesystem::path& file) {
        auto r = call("Page.captureScreenshot", {{"format", "png"}});
        if (!r) return false;
        std::ofstream(file, std::ios::binary) << base64_decode((*r)["data"].get<std::string>());
        return true;
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int next_id_ = 0;
    std::string buf_;
    std::string session_;
    std::filesystem::path profile_;
};

std::string text_of(const std::string& id) {
    return "document.getElementById('" + id + "').textContent";
}

// If inserted as markup, the image fails to load and its handler sets window.pwned; shown as text
// it does nothing.
const std::string kInjection = "<img src=x onerror=\"window.pwned=1\">";

// The counter is captured by reference and must outlive the server. It is atomic because two
// threads run the handlers.
Router explorer_router(std::atomic<int>& account_requests) {
    Router r;
    r.get("/health", Router::sync([](const Request&) { return health_response(28); }));
    r.get("/explorer", Router::sync([](const Request&) { return explorer_response(); }));
    r.get("/network", Router::sync([](const Request&) {
              // The two latencies get different colours on the page: 51 is expected green and 101
              // red.
              std::vector<PeerSnapshot> peers = {
                  {"10.0.0.1:8001", Direction::Outbound, Coordinates{3, 4, 0, 1}, 51},
                  {"10.0.0.2:40000" + kInjection, Direction::Inbound, Coordinates{-3, 4, 0, 1}, 101},
              };
              return network_response("127.0.0.1:8001" + kInjection, Coordinates{0, 0, 0, 0.125}, peers);
          }));
    r.get("/accounts/:pubkey", Router::sync([&account_requests](const Request& req) {
              ++account_requests;
              auto key = core::parse_hex_key(req.param("pubkey"));
              if (!key) return invalid_pubkey_response();
              core::Account a;
              // The largest u64. A page that read it as a JavaScript number would lose the last
              // digits, which the search check below would catch.
              a.lamports = 18446744073709551615ull;
              a.data = {1, 2};
              a.owner.fill(0xab);
              a.nonce = 3;
              if ((*key)[0] == 0xaa) return account_response(a);
              return account_response(std::nullopt);
          }));
    return r;
}

TEST(HttpExplorer, PageInHeadlessChromium) {
    auto binary = find_chromium();
    if (!binary) GTEST_SKIP() << "no Chromium installed";
    std::atomic<int> account_requests{0};
    // In an optional so that stop_server can destroy it while the browser is still running.
    std::optional<asio::io_context> io(std::in_place, 2);
    auto server = Server::listen(io->get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                 explorer_router(account_requests));
    ASSERT_TRUE(server);
    const uint16_t port = (*server)->local_endpoint().port();
    (*server)->start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io->run(); });
    // The order counts: the threads have to leave run() before the server and the context under
    // them are destroyed.
    auto stop_server = [&] {
        io->stop();
        for (auto& t : threads) t.join();
        threads.clear();
        (*server).reset();
        io.reset();  // ends every connection
    };

    Browser b(*binary);
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.open("http://127.0.0.1:" + std::to_string(port) + "/explorer"));

    // Live figures from the node; node texts are shown as text.
    EXPECT_EQ(b.wait_for(text_of("stat-slot"), "7"), "7");
    // One more than the two peers the router lists. Once this has arrived, the other figures of
    // the same answer are read without waiting.
    EXPECT_EQ(b.wait_for(text_of("stat-peers-count"), "3"), "3");
    EXPECT_EQ(b.eval(text_of("stat-address")), "127.0.0.1:8001" + kInjection);
    EXPECT_EQ(b.eval(text_of("stat-error")), "0.1250");
    EXPECT_EQ(b.eval("document.getElementById('peers-table-body').rows.length"), 2);
    EXPECT_EQ(b.eval("document.getElementById('peers-table-body').rows[0].cells[2].className"), "num green");
    EXPECT_EQ(b.eval("document.getElementById('peers-table-body').rows[1].cells[2].textContent"), "101 ms");
    EXPECT_EQ(b.eval("document.getElementById('peers-table-body').rows[1].cells[2].className"), "num red");

    // Calculator: defaults, then two settings.
    EXPECT_EQ(b.eval(text_of("res-apr")), "10.33%");
    // The default figures fit a rate of 8% + 7% * months / 36 on 10,000 for 12 months: 10.33%, a
    // reward of 1,033.33 and twice that, 2,066.67, in credits. Doubling comes before rounding, or
    // the credits would read 2,066.
    EXPECT_EQ(b.eval(text_of("res-vorn")), "1,033 VORN");
    EXPECT_EQ(b.eval(text_of("res-credits")), "2,067 Credits");
    const std::string set_calc =
        "(s, m) => { const a = document.getElementById('calc-stake'), d = "
        "document.getElementById('calc-duration');"
        " a.value = s; d.value = m; d.dispatchEvent(new Event('input'));"
        " return [document.getElementById('res-apr').textContent, "
        "document.getElementById('res-vorn').textContent,"
        " document.getElementById('res-credits').textContent, "
        "document.getElementById('lbl-months').textContent]; }";
    EXPECT_EQ(b.eval("(" + set_calc + ")('1000', '36')"), json({"15.00%", "450 VORN", "900 Credits", "36"}));
    // One month: 8% + 7% / 36 is 8.19%, and a twelfth of that on 1,000 is 6.83, shown as 7;
    // doubled it is 13.66, shown as 14.
    EXPECT_EQ(b.eval("(" + set_calc + ")('1000', '1')"), json({"8.19%", "7 VORN", "14 Credits", "1"}));

    // Search flows.
    const std::string search =
        "async (q) => { document.getElementById('search-pubkey').value = q; await scanAccount();"
        " return document.getElementById('search-result').textContent; }";
    auto found = b.eval("(" + search + ")('0x" + std::string(64, 'a') + "')");
    ASSERT_TRUE(found.is_string());
    EXPECT_NE(found.get<std::string>().find("18,446,744,073,709,551,615 lamports (VORN)"), std::string::npos)
        << found;
    EXPECT_NE(found.get<std::string>().find("0x" + core::to_hex(std::vector<uint8_t>(32, 0xab))),
              std::string::npos);
    EXPECT_NE(found.get<std::string>().find("0102"), std::string::npos);
    auto missing = b.eval("(" + search + ")('0x" + std::string(64, 'b') + "')");
    EXPECT_NE(missing.get<std::string>().find("Account does not exist"), std::string::npos) << missing;
    auto short_key = b.eval("(" + search + ")('0123456789')");
    EXPECT_NE(short_key.get<std::string>().find("Server response error: 400"), std::string::npos)
        << short_key;
    const int before = account_requests.load();
    // The same 64 digits as in the first search, without 0x: the page takes that for a transaction
    // hash.
    auto bare = b.eval("(" + search + ")('" + std::string(64, 'a') + "')");
    EXPECT_NE(bare.get<std::string>().find("does not look up transactions"), std::string::npos) << bare;
    EXPECT_EQ(account_requests.load(), before);  // no request for a hash-like input
    // dump() writes the text as a quoted script literal, so the quotes in the markup cannot end it
    // early.
    auto injected = b.eval("(" + search + ")(" + json(kInjection + std::string(40, ' ') + "x").dump() + ")");
    EXPECT_NE(injected.get<std::string>().find(kInjection), std::string::npos) << injected;
    EXPECT_EQ(b.eval("document.querySelectorAll('img').length"), 0);
    // typeof yields a string here; a bare undefined would come back as null and look like a
    // failure.
    EXPECT_EQ(b.eval("typeof window.pwned"), "undefined");

    b.eval("switchTab('topology')");
    std::this_thread::sleep_for(300ms);
    // Saved beside the test binary, in the build directory.
    b.screenshot(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "explorer_screenshot.png");

    // The node goes away: the page says so and shows no figures.
    stop_server();
    EXPECT_EQ(b.wait_for(text_of("node-status"), "节点不可达 / Node unreachable"),
              "节点不可达 / Node unreachable");
    EXPECT_EQ(b.eval(text_of("stat-slot")), "--");
    EXPECT_EQ(b.eval(text_of("stat-peers-count")), "--");
    EXPECT_EQ(b.eval(text_of("stat-address")), "--");
    EXPECT_EQ(b.eval(text_of("peers-table-body")), "节点不可达 / Node unreachable");
    auto down = b.eval("(" + search + ")('0x" + std::string(64, 'a') + "')");
    EXPECT_EQ(down, "节点不可达 / Node unreachable");
}

}  // namespace
}  // namespace vorn::node::http
