/*
 * Gives network tests real TCP connections over 127.0.0.1. Node spawns the listener on the
 * Runtime's io context and waits for its port; a RawPeer then connects to it and plays the remote
 * side from the test's thread. RawPeer reads from its socket only inside recv and wait_closed, so
 * until then the node's bytes wait in kernel buffers. Node keeps a reference to the Runtime, which
 * must outlive it.
 */
#pragma once
// Loopback helpers: a node (P2pState plus listener) on an ephemeral port, and a scripted raw peer
// on a plain blocking socket whose every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/message.h"
#include "p2p/net.h"
#include "p2p/runtime.h"
#include "p2p/state.h"

namespace vorn::p2p::testing {

// Port 0 lets the system pick a free port; the real one is known once the listener has bound.
inline const SocketAddress kLoopback0 = SocketAddress::v4({127, 0, 0, 1}, 0);

struct Node {
    Runtime& rt;
    std::shared_ptr<P2pState> state;
    InboundReceiver inbound;

    // With listen false, port() stays 0; such a node can still dial or be handed connections.
    explicit Node(Runtime& r, P2pOptions options = {}, bool listen = true) : rt(r) {
        auto made = p2p_state_new(kLoopback0, {}, std::move(options));
        state = made.state;
        inbound = std::move(made.inbound_rx);
        if (listen) {
            asio::co_spawn(rt.io(), p2p_listener_task(*state), asio::detached);
            // The listener has merely been spawned at this point, so port() could still return 0
            // without this wait.
            EXPECT_TRUE(eventually([&] { return state->listen_port->load() != 0; }));
        }
    }
    uint16_t port() const { return state->listen_port->load(); }
    SocketAddress address() const { return SocketAddress::v4({127, 0, 0, 1}, port()); }
    std::optional<InboundMessage> next_inbound(std::chrono::milliseconds timeout = 5s) {
        // The outer limit is longer, so an empty queue ends as an empty result from receive_for.
        return rt.run(inbound.receive_for(timeout), timeout + 5s);
    }
    // Dials `other` and registers the connection as outbound under the dialled address.
    void dial(const SocketAddress& other) {
        tcp::socket s(rt.io());
        boost::system::error_code ec;
        s.connect(to_endpoint(other), ec);
        // A failed ASSERT returns from dial alone; the calling test goes on.
        ASSERT_FALSE(ec) << ec.message();
        spawn_peer_connection(std::move(s), other, ConnectionType::Outbound, *state);
    }
    void broadcast(NetworkMessage m) { rt.run(p2p_broadcast(*state, std::move(m))); }
};

class RawPeer {
  public:
    // `before_connect` learns the address the node will see (the socket is bound first).
    explicit RawPeer(uint16_t port, int receive_buffer = 0,
                     const std::function<void(const SocketAddress&)>& before_connect = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Must be set before connect, as TCP settles its window scaling during connection set-up.
        if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 before connecting fixes the port early, so address_ can be handed to
        // before_connect.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        address_ = SocketAddress::v4({127, 0, 0, 1}, ntohs(local.sin_port));
        if (before_connect) before_connect(address_);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Our address as the node keys it.
    const SocketAddress& address() const { return address_; }
    size_t bytes_received() const { return total_; }

    void send_bytes(ByteView b) {
        size_t off = 0;
        while (off < b.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end
            // the test process.
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }
    void send(const NetworkMessage& m) { send_bytes(*encode_frame(encode_network_message(m))); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // The next message from the node; nothing after `timeout` or at the end of the stream.
    std::optional<NetworkMessage> recv(std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Frames already buffered are handed out first, even after the stream has ended.
            auto p = frames_.next();
            if (!p) return std::nullopt;
            if (*p) {
                auto m = decode_network_message(**p);
                if (!m) return std::nullopt;
                return std::move(*m);
            }
            if (eof_ || !fill(end)) return std::nullopt;
        }
    }
    // True when the node closes the connection within `timeout`; incoming bytes are drained.
    bool wait_closed(std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            if (!fill(end)) return false;
            // Taking the frames out keeps the reader's buffer from growing.
            while (true) {
                auto p = frames_.next();
                if (!p || !*p) break;
            }
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close harmless: tests close early and the destructor closes again.
        fd_ = -1;
    }

  private:
    // Reads what is available before `end`; false on timeout.
    bool fill(std::chrono::steady_clock::time_point end) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // poll takes a negative timeout as no limit, so an expired deadline must stop here.
        if (left.count() < 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, int(left.count())) <= 0) return false;
        auto room = frames_.prepare();
        ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        // A reset counts as the end, like an orderly close; callers look at eof_.
        if (n <= 0) {
            eof_ = true;
            return true;
        }
        frames_.commit(size_t(n));
        total_ += size_t(n);
        return true;
    }

    int fd_ = -1;
    SocketAddress address_;
    FrameReader frames_;
    size_t total_ = 0;
    bool eof_ = false;
};

}  // namespace vorn::p2p::testing
