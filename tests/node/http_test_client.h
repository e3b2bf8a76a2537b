#pragma once
// A blocking HTTP/1.1 test client over a raw socket: every receive and send gives up after a
// time-out, so a test never waits without bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::node::http::test_client {

using namespace std::chrono_literals;

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A blocking client whose every receive and send gives up after `timeout`.
class Client {
  public:
    explicit Client(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Sends everything unless the peer goes away or the time-out passes.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // One response; nullopt when the connection ends or the time-out passes first.
    std::optional<Reply> read(bool head_request = false, bool skip_interim = true) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Reply r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
            pos = e + 2;
        }
        if (r.status == 100 && skip_interim) return read(head_request);
        if (r.status == 100) return r;
        size_t len = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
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
        ssize_t n = ::recv(fd_, &c, 1, 0);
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
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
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

}  // namespace vorn::node::http::test_client
