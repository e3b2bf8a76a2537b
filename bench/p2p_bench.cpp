// Peer-to-peer figures: codec throughput for a block of 1,000 signed transactions (with a deep copy
// as the reference), and messages per second through broadcast to 8 loopback peers.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/p2p/samples.h"
#include "p2p/message.h"
#include "p2p/net.h"
#include "p2p/state.h"

namespace {

using namespace vorn;
using namespace vorn::p2p;

// Built on the first call and then shared. The benchmarks here fetch it before their timed loops,
// so building the 1,000 transactions is not measured.
const NetworkMessage& block_1000() {
    static const NetworkMessage m = testing::sample_block(1, 1000);
    return m;
}

void BM_EncodeBlock1000(benchmark::State& state) {
    const auto& m = block_1000();
    size_t bytes = 0;
    for (auto _ : state) {
        Bytes payload = encode_network_message(m);
        bytes += payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeBlock1000);

void BM_DecodeBlock1000(benchmark::State& state) {
    // Framing happens once, ahead of the loop, so only reading and decoding are timed.
    const Bytes frame = *encode_frame(encode_network_message(block_1000()));
    size_t bytes = 0;
    for (auto _ : state) {
        FrameReader frames;
        size_t fed = 0;
        std::optional<NetworkMessage> got;
        // Asks the reader for a finished frame first and feeds it another piece only when there is
        // none, much as a socket read loop would.
        while (!got) {
            auto next = frames.next();
            if (next && *next) {
                got = *decode_network_message(**next);
                break;
            }
            auto room = frames.prepare();
            // The reader decides the piece size and the last piece is cut to what is left: with
            // 100,000 bytes remaining and room for 65,536, the copies are 65,536 and then 34,464.
            size_t n = std::min(room.size(), frame.size() - fed);
            std::memcpy(room.data(), frame.data() + fed, n);
            frames.commit(n);
            fed += n;
        }
        bytes += frame.size();
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_DecodeBlock1000);

// Reference: the deep copy every broadcast makes per peer.
void BM_CloneBlock1000(benchmark::State& state) {
    const auto& m = block_1000();
    // A clone yields no bytes to count, so the encoded size stands in, making its bytes per second
    // comparable with the encoder's.
    const size_t size = encoded_size(m);
    for (auto _ : state) {
        NetworkMessage copy = network_message_clone(m);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_CloneBlock1000);

// A node and 8 loopback peers that read and count bytes on their own threads.
class BroadcastRig {
  public:
    static constexpr int kPeers = 8;

    // The work guard keeps io_.run() from returning while nothing is queued yet; without it the
    // four threads could exit before the listener is spawned.
    BroadcastRig() : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        // Port 0 lets the system pick a free port, which is why the code below polls listen_port
        // until it is non-zero before connecting.
        auto made = p2p_state_new(SocketAddress::v4({127, 0, 0, 1}, 0), {});
        state_ = made.state;
        inbound_ = std::move(made.inbound_rx);
        boost::asio::co_spawn(io_, p2p_listener_task(*state_), boost::asio::detached);
        while (state_->listen_port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // connect() can return before the node has registered the peer. Hence the wait after this
        // loop: run() expects bytes at all eight peers and would spin forever if one missed a
        // broadcast.
        for (int i = 0; i < kPeers; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(state_->listen_port->load());
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
            fds_.push_back(fd);
            readers_.emplace_back([this, fd, i] {
                std::vector<uint8_t> buf(1 << 16);
                for (;;) {
                    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) return;
                    received_[i].fetch_add(size_t(n), std::memory_order_relaxed);
                }
            });
        }
        while (state_->peer_table->size() < kPeers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BroadcastRig() {
        // Shutdown wakes readers blocked in recv; closing waits until they have joined, so no
        // thread uses a descriptor number that has been released.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : readers_) t.join();
        for (int fd : fds_) ::close(fd);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Broadcasts `count` copies of `m` and waits until every peer has read them all.
    void run(const NetworkMessage& m, int count) {
        const size_t frame = kFrameHeaderSize + encoded_size(m);
        std::vector<size_t> target(kPeers);
        // Targets build on the bytes already counted and must be taken before sending starts. A
        // counter at 5,000 with 1,000 frames of 300 bytes gives 305,000.
        for (int i = 0; i < kPeers; ++i) target[i] = received_[i].load() + frame * size_t(count);
        // State and message are passed as parameters, not captured: the lambda object is a
        // temporary, while parameters live in the coroutine frame.
        auto done = boost::asio::co_spawn(
            io_,
            [](P2pState st, NetworkMessage m, int count) -> boost::asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    NetworkMessage copy = m;
                    co_await p2p_broadcast(st, std::move(copy));
                }
            }(*state_, m, count),
            boost::asio::use_future);
        done.wait();
        for (int i = 0; i < kPeers; ++i)
            while (received_[i].load(std::memory_order_relaxed) < target[i]) std::this_thread::yield();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<P2pState> state_;
    InboundReceiver inbound_;
    std::vector<int> fds_;
    std::vector<std::thread> readers_;
    std::array<std::atomic<size_t>, kPeers> received_{};
};

void BM_BroadcastTo8Peers(benchmark::State& state) {
    // Static, so the repeated calls the library makes to size a run reuse the same connections.
    static BroadcastRig rig;
    const NetworkMessage m = GossipTransaction{testing::signed_transaction(testing::test_key(1), 1), true};
    constexpr int kBatch = 1000;
    for (auto _ : state) rig.run(m, kBatch);
    // Items are broadcasts, not deliveries: 3 iterations give 3,000 items but 24,000 peer
    // deliveries.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["peer_deliveries/s"] = benchmark::Counter(
        double(state.iterations()) * kBatch * BroadcastRig::kPeers, benchmark::Counter::kIsRate);
}
// Wall time is used because the sending and receiving happen on other threads than the one being
// timed.
BENCHMARK(BM_BroadcastTo8Peers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
