#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "p2p/connection.h"
#include "p2p/discovery.h"
#include "p2p/error_text.h"
#include "p2p/gossip_check.h"
#include "p2p/net.h"

namespace vorn::p2p {
namespace {

constexpr auto kTarget = log::target::p2p;

enum class Next { Continue, End };

void log_check_failure(MessageKind kind, const SocketAddress& remote, const std::string& text) {
    switch (kind) {
        case MessageKind::GossipTransaction:
            log::warn(kTarget, "P2P signature verification failed for Transaction from {}: {}", remote, text);
            break;
        case MessageKind::DagVertex:
            log::warn(kTarget, "P2P signature verification failed for DagVertex from {}: {}", remote, text);
            break;
        case MessageKind::StrategySignal:
            log::warn(kTarget, "P2P signature verification failed for StrategySignal from {}: {}", remote,
                      text);
            break;
        case MessageKind::AgentMessage:
            log::warn(kTarget, "P2P signature verification failed for AgentMessage from {}: {}", remote,
                      text);
            break;
        case MessageKind::EpochDkgShare:
            log::warn(kTarget, "P2P DKG share signature invalid from {}: {}", remote, text);
            break;
        case MessageKind::GossipVote:
            log::warn(kTarget, "P2P vote signature invalid from {}: {}", remote, text);
            break;
        default:
            break;
    }
}

// Without a discovery hook: the round trip and the advertised coordinate go into the entry.
void store_pong(const P2pState& h, const SocketAddress& remote, const Pong& pong) {
    const uint64_t now = system_wall_clock_ms();
    const uint64_t rtt = now > pong.timestamp_ms ? now - pong.timestamp_ms : 0;
    if (rtt == 0) return;
    if (auto entry = h.peer_table->find(remote)) {
        entry->latency_ms->store(rtt, std::memory_order_relaxed);
        entry->coord->set(pong.coordinate);
    }
}

class Reader {
  public:
    Reader(std::shared_ptr<tcp::socket> socket, SocketAddress remote, P2pState handles,
           std::shared_ptr<PeerLink> link)
        : socket_(std::move(socket)), remote_(remote), h_(std::move(handles)), link_(std::move(link)) {}

    asio::awaitable<void> run() {
        std::vector<NetworkMessage> ready;
        std::vector<std::optional<Status>> checked;
        std::vector<uint8_t> settled;
        for (;;) {
            // Every complete frame buffered now (up to a bound) is decoded first, so that the
            // signatures of the transactions among them are checked on several threads; then the
            // messages are handled one by one, in order, as if read one at a time. A frame or
            // decoding error ends the connection after the messages before it.
            ready.clear();
            std::optional<std::string> ending;
            while (ready.size() < kReadBatch) {
                auto payload = frames_.next();
                if (!payload) {
                    ending =
                        fmt::format("P2P error reading from peer {}: {}", remote_, payload.error().message);
                    break;
                }
                if (!*payload) break;
                auto message = decode_network_message(**payload);
                if (!message) {
                    ending = fmt::format("P2P failed to deserialize message from {}: {}", remote_,
                                         message.error().message);
                    break;
                }
                ready.push_back(std::move(*message));
            }
            find_settled_transactions(ready, settled);
            co_await precheck_transactions(ready, settled, checked);
            bool ended = false;
            for (size_t i = 0; i < ready.size() && !ended; ++i) {
                if (settled[i]) {
                    // Counted as a valid message, as its handling would have counted it.
                    h_.peer_scores->reward(remote_);
                    continue;
                }
                ended = co_await handle(std::move(ready[i]), std::move(checked[i])) == Next::End;
            }
            if (ended) break;
            if (ending) {
                log::warn(kTarget, "{}", *ending);
                break;
            }
            if (ready.empty() && !co_await read_more()) break;
        }
        finish();
    }

  private:
    static constexpr size_t kReadBatch = 256;
    static constexpr size_t kCheckChunks = 8;

    // Marks the copies of transactions that the node is done with (the options'
    // transaction_settled), once the peer has proven its key: they are neither checked nor queued.
    void find_settled_transactions(const std::vector<NetworkMessage>& ready,
                                   std::vector<uint8_t>& settled) const {
        settled.assign(ready.size(), 0);
        const auto& is_settled = h_.options->transaction_settled;
        if (!authenticated_ || !is_settled) return;
        for (size_t i = 0; i < ready.size(); ++i)
            if (const auto* gossip = ready[i].get<GossipTransaction>())
                settled[i] = is_settled(*gossip) ? 1 : 0;
    }

    // The signature checks of the gossiped transactions in `ready`, spread over the runtime's
    // threads, once the peer has proven its key (before that, a message past the gate ends the
    // connection unchecked). Resumes when every check is done. The reader takes chunks itself while
    // the helpers it posted wait for a free thread, so on a busy node the checks (and the vertices,
    // blocks and votes read behind them) never wait for the work queued before the helpers.
    asio::awaitable<void> precheck_transactions(const std::vector<NetworkMessage>& ready,
                                                const std::vector<uint8_t>& settled,
                                                std::vector<std::optional<Status>>& checked) const {
        checked.assign(ready.size(), std::nullopt);
        if (!authenticated_) co_return;
        std::vector<size_t> txs;
        for (size_t i = 0; i < ready.size(); ++i)
            if (ready[i].kind() == MessageKind::GossipTransaction && !settled[i]) txs.push_back(i);
        if (txs.size() < 2) co_return;
        const size_t chunks = std::min<size_t>(txs.size(), kCheckChunks);
        using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        struct Progress {
            std::atomic<size_t> next{0};
            std::atomic<size_t> remaining;
            Done done;
            Progress(const asio::any_io_executor& ex, size_t n) : remaining(n), done(ex, 1) {}
        };
        const auto ex = socket_->get_executor();
        auto progress = std::make_shared<Progress>(ex, chunks);
        // Runs unclaimed chunks until none is left. A chunk reads this frame's locals, which outlive
        // it: the frame resumes only after the last chunk is done, and a helper that comes later
        // claims nothing.
        auto take_chunks = [&, chunks](Progress& p) {
            for (size_t c; (c = p.next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
                for (size_t k = c; k < txs.size(); k += chunks)
                    checked[txs[k]] = check_gossip(ready[txs[k]], h_.options->feldman);
                if (p.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    if (!p.done.try_send(boost::system::error_code{}))
                        VORN_FATAL("signature checks could not signal their end");
            }
        };
        for (size_t c = 1; c < chunks; ++c)
            asio::post(ex, [take_chunks, progress] { take_chunks(*progress); });
        take_chunks(*progress);
        co_await progress->done.async_receive(asio::use_awaitable);
    }

    // False when the reader ends (clean end of stream or a read failure, logged here).
    asio::awaitable<bool> read_more() {
        auto room = frames_.prepare();
        auto [ec, n] = co_await socket_->async_read_some(asio::buffer(room.data(), room.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            if (auto end = frames_.finish(); !end) {
                log::warn(kTarget, "P2P error reading from peer {}: {}", remote_, end.error().message);
            } else {
                log::info(kTarget, "P2P peer connection closed by {}", remote_);
            }
            co_return false;
        }
        if (ec) {
            log::warn(kTarget, "P2P error reading from peer {}: {}", remote_, error_text(ec));
            co_return false;
        }
        frames_.commit(n);
        co_return true;
    }

    // `checked`: the outcome of check_gossip for this message when already known.
    asio::awaitable<Next> handle(NetworkMessage message, std::optional<Status> checked) {
        if (!message.passes_gate() && !authenticated_) {
            log::warn(kTarget, "P2P peer {} sent application message before Handshake — disconnecting",
                      remote_);
            co_return Next::End;
        }
        switch (message.kind()) {
            case MessageKind::Ping:
                co_await on_ping(*message.get<Ping>());
                co_return Next::Continue;
            case MessageKind::Pong:
                on_pong(*message.get<Pong>());
                co_return Next::Continue;
            case MessageKind::HandshakeIdent:
                co_return on_handshake(*message.get<HandshakeIdent>());
            case MessageKind::GetPeers:
                co_await on_get_peers();
                co_return Next::Continue;
            case MessageKind::Peers:
                on_peers(std::move(message.get<Peers>()->peers));
                co_return Next::Continue;
            case MessageKind::Block:
                co_return co_await forward(std::move(message));
            default:
                break;
        }
        if (!checked) checked = check_gossip(message, h_.options->feldman);
        if (const Status& check = *checked; !check) {
            log_check_failure(message.kind(), remote_, check.error().message);
            auto score = h_.peer_scores->penalize(remote_);
            if (score && *score < kBanScoreThreshold) {
                log::warn(kTarget, "P2P peer {} score dropped below 50. Disconnecting and banning peer.",
                          remote_);
                ban();
                co_return Next::End;
            }
            co_return Next::Continue;
        }
        co_return co_await forward(std::move(message));
    }

    asio::awaitable<Next> forward(NetworkMessage message) {
        h_.peer_scores->reward(remote_);
        // Named, not a temporary inside the co_await (GCC 12 mishandles such temporaries).
        InboundMessage item{std::move(message), remote_};
        // A transaction never holds up the reader: without room in its share of the node's queue
        // it is dropped, so the vertices, blocks and votes behind it are read on.
        if (sheddable(item.message)) {
            const SendStatus shed = h_.inbound_tx.try_send_within(
                item, kInboundQueueTransactionShare, transaction_byte_share(h_.options->inbound_queue_bytes));
            co_return shed == SendStatus::Closed ? Next::End : Next::Continue;
        }
        auto status = co_await h_.inbound_tx.send(std::move(item));
        co_return status == SendStatus::Sent ? Next::Continue : Next::End;
    }

    Next on_handshake(const HandshakeIdent& ident) {
        if (authenticated_) return Next::Continue;
        if (auto ok = verify_handshake(ident); !ok) {
            log::warn(kTarget, "P2P Handshake rejected from {}: {} — disconnecting", remote_,
                      ok.error().message);
            return Next::End;
        }
        if (h_.bans->banned(ident.pubkey)) {
            log::warn(kTarget, "P2P Handshake rejected from {}: Handshake: key is banned — disconnecting",
                      remote_);
            return Next::End;
        }
        authenticated_ = true;
        link_->set_peer_key(ident.pubkey);
        log::debug(kTarget, "P2P peer {} authenticated (pubkey {:02x}{:02x}{:02x}{:02x}…)", remote_,
                   ident.pubkey[0], ident.pubkey[1], ident.pubkey[2], ident.pubkey[3]);
        if (h_.options->peer_authenticated) h_.options->peer_authenticated(remote_, link_);
        return Next::Continue;
    }

    asio::awaitable<void> on_ping(const Ping& ping) {
        auto entry = h_.peer_table->find(remote_);
        if (!entry) co_return;
        entry->coord->set(ping.coordinate);
        NetworkMessage pong(Pong{ping.timestamp_ms, h_.local_coord->get(), h_.local_addr.port});
        PeerEntry to = std::move(*entry);
        co_await send_to_peer(std::move(to), remote_, std::move(pong), h_.options);
    }

    void on_pong(const Pong& pong) {
        link_->pong_received();
        if (h_.options->hooks.on_pong) {
            h_.options->hooks.on_pong(h_, remote_, pong);
        } else {
            store_pong(h_, remote_, pong);
        }
    }

    asio::awaitable<void> on_get_peers() {
        Peers list;
        std::optional<PeerEntry> requester;
        h_.peer_table->for_each([&](const SocketAddress& addr, const PeerEntry& e) {
            if (e.direction == ConnectionType::Outbound) list.peers.push_back({addr, e.coord->get()});
        });
        requester = h_.peer_table->find(remote_);
        if (!requester) co_return;
        NetworkMessage reply(std::move(list));
        PeerEntry to = std::move(*requester);
        co_await send_to_peer(std::move(to), remote_, std::move(reply), h_.options);
    }

    void on_peers(std::vector<PeerAdvert> peers) {
        if (h_.options->hooks.on_peers)
            h_.options->hooks.on_peers(h_, remote_, std::move(peers), authenticated_);
    }

    // Refuses this connection's address and its proven key until the ban ends, and ends the other
    // connections that proved the same key.
    void ban() {
        const std::optional<core::Pubkey> key = link_->peer_key();
        h_.bans->ban(remote_, key);
        if (!key) return;
        std::vector<std::shared_ptr<PeerLink>> same_key;
        h_.peer_table->for_each([&](const SocketAddress&, const PeerEntry& e) {
            if (e.link && e.link != link_ && e.link->peer_key() == key) same_key.push_back(e.link);
        });
        for (const auto& other : same_key) other->disconnect();
    }

    // The end on every path: only this connection's own entry leaves the table; the score goes with
    // it unless a newer connection under the same address owns it now.
    void finish() {
        if (h_.peer_table->remove_connection(remote_, link_->id()) != PeerTable::Removal::Replaced)
            h_.peer_scores->erase(remote_);
    }

    std::shared_ptr<tcp::socket> socket_;
    const SocketAddress remote_;
    const P2pState h_;
    const std::shared_ptr<PeerLink> link_;
    FrameReader frames_;
    bool authenticated_ = false;
};

}  // namespace

asio::awaitable<void> peer_reader_task(std::shared_ptr<tcp::socket> socket, SocketAddress remote,
                                       P2pState handles, std::shared_ptr<PeerLink> link) {
    Reader reader(std::move(socket), remote, std::move(handles), std::move(link));
    co_await reader.run();
}

}  // namespace vorn::p2p
