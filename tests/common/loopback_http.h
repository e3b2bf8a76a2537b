#pragma once
// Blocking loopback clients for tests and the load benchmark: a TCP connection to 127.0.0.1 whose
// every send and receive gives up after a time-out, and an HTTP/1.1 client on it, so a caller never
// waits without bound. Sockets are close-on-exec: a node process started by a test inherits none.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::test_client {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago (the kernel's choice for an ephemeral bind); 0 when
// none could be had.
inline uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

// A connected socket to 127.0.0.1:`port` whose sends and receives time out after `timeout`, or -1.
inline int connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// An HTTP/1.1 connection: sends raw request bytes, reads responses framed by Content-Length.
class Client {
  public:
    explicit Client(uint16_t port, std::chrono::milliseconds timeout = 5000ms)
        : fd_(connect_loopback(port, timeout)) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends everything unless the peer goes away or the time-out passes.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // One response; nullopt when the connection ends, the time-out passes first or the head is not
    // an HTTP/1.x response head.
    std::optional<Reply> read(bool head_request = false, bool skip_interim = true) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Reply r;
        const std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        const size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
            !number(std::string_view(status_line).substr(9, 3), r.status))
            return std::nullopt;
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            const std::string line = head.substr(pos, e - pos);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
            pos = e + 2;
        }
        if (r.status == 100 && skip_interim) return read(head_request);
        if (r.status == 100) return r;
        size_t len = 0;
        if (r.has("content-length") && !number(r.headers["content-length"], len)) return std::nullopt;
        if (head_request) len = 0;
        while (buf_.size() < len)
            if (!fill()) return std::nullopt;
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        return r;
    }

    // True when the server ends the connection (orderly or by reset) before the time-out.
    bool closed_by_peer() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 0) return true;
        return n < 0 && (errno == ECONNRESET || errno == EPIPE);
    }
    // True when the connection is open and nothing has arrived on it (does not wait).
    bool quiet_now() const {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

  private:
    template <class T>
    static bool number(std::string_view s, T& out) {
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size();
    }
    bool fill() {
        char tmp[65536];
        ssize_t n;
        while ((n = ::recv(fd_, tmp, sizeof tmp, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
};

inline std::string get(std::string_view method, std::string_view target, std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
           "\r\n";
}

inline std::string post(std::string_view target, std::string_view content_type, std::string_view body) {
    std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
    if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return req + std::string(body);
}

// One request on a connection of its own ("Connection: close"; a JSON body when `body` is not
// empty); nullopt when the server does not answer within `timeout` for any single send or receive.
inline std::optional<Reply> request(uint16_t port, std::string_view method, std::string_view target,
                                    std::string_view body = "", std::chrono::milliseconds timeout = 3000ms) {
    Client c(port, timeout);
    if (!c.connected()) return std::nullopt;
    std::string raw =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (!body.empty())
        raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    if (!c.send(raw)) return std::nullopt;
    return c.read(method == "HEAD");
}

}  // namespace vorn::test_client
