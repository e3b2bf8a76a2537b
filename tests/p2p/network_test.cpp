/*
 * Runs a node against scripted peers and other nodes and checks what reaches its inbound queue,
 * its peer table, its scores, its log and the wire. The usual path is to connect a RawPeer, read
 * the node's opening frame, send a handshake, send application messages and take them from the
 * node with next_inbound. The node works asynchronously, so results with no message to wait for
 * are polled with eventually. Some tests bypass the listener by registering connections or table
 * entries themselves, and the admission and state tests at the end need no sockets.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/log.h"
#include "p2p/net_harness.h"
#include "p2p/samples.h"

namespace vorn::p2p {
namespace {

using namespace testing;
using log::Level;

// An empty transaction decodes but carries no signatures, so it fails the node's signature check
// and costs the sender 20 points.
NetworkMessage bad_transaction() {
    return GossipTransaction{core::Transaction{}, false};
}

// Log lines are written while the node works, so the capture is polled. A plain contains is enough
// where a later effect of the same step has already been seen.
bool has_line(const log::Capture& cap, Level level, const std::string& text) {
    return eventually([&] { return cap.contains(level, text); });
}

// A node given an identity sends its own handshake before GetPeers. Tests that read a single
// opening frame and expect GetPeers use a node without one.
P2pOptions with_identity(uint8_t seed) {
    P2pOptions o;
    o.identity = test_key(seed);
    return o;
}

// The raw peer proves a key, then the node forwards application messages.
void handshake(RawPeer& p, uint8_t seed = 40) {
    p.send(make_handshake(test_key(seed)));
}

// The peer proves no key here: Ping, Pong, GetPeers and Peers are accepted before a handshake and
// leave the score at its initial value.
TEST(Network, MaintenanceTrafficKeepsTheConnectionAndIsAnswered) {
    Runtime rt;
    Node node(rt);
    RawPeer p(node.port());
    auto first = p.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), MessageKind::GetPeers);
    EXPECT_EQ(p.bytes_received(), 8u);  // 00 00 00 04 0A 00 00 00
    ASSERT_TRUE(eventually([&] { return node.state->peer_table->contains(p.address()); }));
    EXPECT_EQ(node.state->peer_table->find(p.address())->direction, ConnectionType::Inbound);
    EXPECT_EQ(node.state->peer_scores->get(p.address()), kInitialPeerScore);

    for (int round = 0; round < 2; ++round) {
        p.send(Ping{1234 + uint64_t(round), {1, 2, 3, 0.5}, 9});
        auto pong = p.recv();
        ASSERT_TRUE(pong && pong->get<Pong>());
        EXPECT_EQ(*pong->get<Pong>(),
                  (Pong{1234 + uint64_t(round), VivaldiCoordinate{}, node.state->local_addr.port}));
        // Checked without waiting: the Ping's coordinate must be in the entry by the time its Pong
        // arrives.
        EXPECT_EQ(node.state->peer_table->find(p.address())->coord->get(), (VivaldiCoordinate{1, 2, 3, 0.5}));
        p.send(GetPeers{});
        auto peers = p.recv();
        ASSERT_TRUE(peers && peers->get<Peers>());
        EXPECT_TRUE(peers->get<Peers>()->peers.empty());  // only inbound connections
        p.send(Pong{1, {}, 2});
        p.send(Peers{});
    }
    EXPECT_TRUE(node.state->peer_table->contains(p.address()));
    EXPECT_EQ(node.state->peer_scores->get(p.address()), kInitialPeerScore);
    // Without a discovery hook, a Pong's round trip and coordinate go into the entry.
    const auto now_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    // Claims that the Ping left 40 ms ago, so the computed round trip must come to at least 40 ms.
    p.send(Pong{now_ms - 40, {7, 8, 9, 0.5}, 3});
    // The copy shares its latency and coordinate objects with the entry in the table, so the later
    // update shows through it.
    auto entry = *node.state->peer_table->find(p.address());
    EXPECT_TRUE(eventually([&] {
        return entry.latency_ms->load() >= 40 && entry.coord->get() == VivaldiCoordinate{7, 8, 9, 0.5};
    }));
}

// With an identity two frames open the connection, the handshake first and GetPeers second.
TEST(Network, OwnHandshakeIsTheFirstFrame) {
    Runtime rt;
    Node node(rt, with_identity(1));
    RawPeer p(node.port());
    auto first = p.recv();
    ASSERT_TRUE(first && first->get<HandshakeIdent>());
    EXPECT_TRUE(verify_handshake(*first->get<HandshakeIdent>()));
    EXPECT_EQ(first->get<HandshakeIdent>()->pubkey, test_key(1).public_key);
    auto second = p.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), MessageKind::GetPeers);
    // A second connection gets a fresh nonce.
    RawPeer q(node.port());
    auto other = q.recv();
    ASSERT_TRUE(other && other->get<HandshakeIdent>());
    EXPECT_NE(other->get<HandshakeIdent>()->nonce, first->get<HandshakeIdent>()->nonce);
}

// Each case gets a connection of its own and must leave four traces: the log line, a closed
// socket, no table entry and no score.
TEST(Network, RulesThatEndTheConnection) {
    Runtime rt;
    Node node(rt);
    auto key = test_key(50);
    // Starts from a valid handshake and changes one field after signing, so the refusal can only
    // come from that change.
    auto spoiled = [&](auto spoil) {
        HandshakeIdent h = make_handshake(key);
        spoil(h);
        return h;
    };
    // The bytes 01 00 … 00 encode the curve's neutral element. The test expects it to be refused
    // as a public key, with the text for a point that cannot be decompressed.
    core::Pubkey identity{};
    identity[0] = 1;
    // Length 0x00800001, one above the frame limit; no payload byte is sent.
    Bytes over = {0x00, 0x80, 0x00, 0x01};
    Bytes empty_frame = {0, 0, 0, 0};
    // A Ping frame has 50 bytes, so 25 are sent: the header announces 46 payload bytes and 21
    // arrive before the stream ends.
    Bytes half = *encode_frame(encode_network_message(Ping{}));
    half.resize(half.size() / 2);
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> act;
        Level level;
        std::string line;  // "{}" stands for the peer's address
    } cases[] = {
        {"application message first", [](RawPeer& p) { p.send(sample_block(1)); }, Level::Warn,
         "P2P peer {} sent application message before Handshake — disconnecting"},
        {"bad key", [&](RawPeer& p) { p.send(spoiled([&](HandshakeIdent& h) { h.pubkey = identity; })); },
         Level::Warn,
         "P2P Handshake rejected from {}: Handshake: invalid pubkey: signature error: Cannot decompress "
         "Edwards point — "
         "disconnecting"},
        {"63-byte signature",
         [&](RawPeer& p) { p.send(spoiled([](HandshakeIdent& h) { h.signature.resize(63); })); }, Level::Warn,
         "P2P Handshake rejected from {}: Handshake: signature must be 64 bytes — disconnecting"},
        {"high S",
         [&](RawPeer& p) {
             // The second half of an Ed25519 signature is the scalar S, which must be below the
             // group order. 32 bytes of FF are far above it, so the check fails before the
             // signature equation matters.
             p.send(spoiled(
                 [](HandshakeIdent& h) { std::fill(h.signature.begin() + 32, h.signature.end(), 0xFF); }));
         },
         Level::Warn,
         "P2P Handshake rejected from {}: Handshake: non-canonical (malleable) signature — disconnecting"},
        {"wrong signature", [&](RawPeer& p) { p.send(spoiled([](HandshakeIdent& h) { h.nonce[5] ^= 1; })); },
         Level::Warn,
         "P2P Handshake rejected from {}: Handshake: Ed25519 verification failed: signature error: "
         "Verification "
         "equation was not satisfied — disconnecting"},
        {"frame over the limit", [&](RawPeer& p) { p.send_bytes(over); }, Level::Warn,
         "P2P error reading from peer {}: frame size too big"},
        {"empty frame", [&](RawPeer& p) { p.send_bytes(empty_frame); }, Level::Warn,
         "P2P failed to deserialize message from {}: io error: unexpected end of file"},
        {"stream ends inside a frame",
         [&](RawPeer& p) {
             p.send_bytes(half);
             p.shutdown_write();
         },
         Level::Warn, "P2P error reading from peer {}: bytes remaining on stream"},
        {"clean end", [&](RawPeer& p) { p.shutdown_write(); }, Level::Info,
         "P2P peer connection closed by {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps lines of an earlier case from satisfying this one.
        log::Capture cap;
        RawPeer p(node.port());
        ASSERT_TRUE(p.recv());  // GetPeers
        c.act(p);
        std::string line = c.line;
        line.replace(line.find("{}"), 2, p.address().to_string());
        EXPECT_TRUE(has_line(cap, c.level, line)) << line;
        EXPECT_TRUE(p.wait_closed());
        EXPECT_TRUE(eventually([&] { return !node.state->peer_table->contains(p.address()); }));
        // Not polled: once the table entry is gone, the score must be gone too.
        EXPECT_FALSE(node.state->peer_scores->get(p.address()));
    }
}

// Sends a good handshake, then one that would be refused as a first message, then a block. The
// block's arrival shows that the second handshake neither closed the gate nor ended the
// connection.
TEST(Network, HandshakeOpensTheGateOnceAndLaterOnesAreIgnored) {
    Runtime rt;
    Node node(rt);
    log::Capture cap;
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    handshake(p, 41);
    auto key = test_key(41).public_key;
    EXPECT_TRUE(has_line(cap, Level::Debug,
                         fmt::format("P2P peer {} authenticated (pubkey {:02x}{:02x}{:02x}{:02x}…)",
                                     p.address(), key[0], key[1], key[2], key[3])));
    // Another key and a 10-byte signature: as the first handshake this would end the connection.
    HandshakeIdent bad = make_handshake(test_key(42));
    bad.signature.resize(10);
    p.send(bad);  // ignored unchecked
    // A block with trailing bytes in its frame is forwarded unchecked and earns +1.
    Bytes payload = encode_network_message(sample_block(9));
    // The decoder ignores bytes behind a complete message, so these seven do not keep the block
    // from being forwarded.
    payload.insert(payload.end(), 7, 0xEE);
    p.send_bytes(*encode_frame(payload));
    auto in = node.next_inbound();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->from, p.address());
    EXPECT_EQ(in->message, NetworkMessage(sample_block(9)));
    EXPECT_EQ(node.state->peer_scores->get(p.address()), kInitialPeerScore + 1);
    // Conclusive because frames are handled in order: the block sent after the second handshake
    // has already arrived, so a refusal would be in the log by now.
    EXPECT_FALSE(cap.contains("Handshake rejected"));
}

// A failure costs 20, a forwarded block earns 1, the score stops at 150 and the peer is closed
// below 50. For "ffbf" that is 100, 80, 60, 61 and then 41, which closes it. Exactly 50 is still
// allowed: 70 becomes 50 and the peer stays, and the next failure takes it to 30.
TEST(Network, ScoreSequences) {
    Runtime rt;
    Node node(rt);
    // 'f' a failed check, 'b' a forwarded block; the expected score after each step (0: closed).
    struct Case {
        const char* name;
        std::string steps;
        std::vector<int> scores;
    } cases[] = {
        {"three failures from 100, one forwarded between", "ffbf", {80, 60, 61, 0}},
        {"70 survives a failure at exactly 50",
         "ffbbbbbbbbbbff",
         {80, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 50, 0}},
        {"from the cap, the sixth failure closes", std::string(60, 'b') + "ffffff", {}},
    };
    // Blocks give 101, 102 and so on; the fiftieth reaches 150 and the last ten change nothing.
    for (int i = 0; i < 60; ++i) cases[2].scores.push_back(std::min(101 + i, 150));
    // Five failures bring 150 down to 50, and the sixth would give 30, so the connection closes.
    for (int s : {130, 110, 90, 70, 50, 0}) cases[2].scores.push_back(s);

    uint8_t key = 40;  // a key of its own per case: a peer closed for its score stays banned
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture cap;
        RawPeer p(node.port());
        ASSERT_TRUE(p.recv());
        handshake(p, key++);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.steps[i] == 'f') {
                p.send(bad_transaction());
            } else {
                p.send(sample_block(i));
                // Taking the block out keeps the test in step with the node and the inbound queue
                // empty.
                ASSERT_TRUE(node.next_inbound());
            }
            if (c.scores[i] == 0) {
                EXPECT_TRUE(has_line(
                    cap, Level::Warn,
                    fmt::format("P2P peer {} score dropped below 50. Disconnecting and banning peer.",
                                p.address())));
                EXPECT_TRUE(p.wait_closed());
                // The score is removed with the connection, so after the closing step there is no
                // value left to compare.
                EXPECT_TRUE(eventually([&] { return !node.state->peer_scores->get(p.address()); }));
            } else {
                EXPECT_TRUE(eventually([&] {
                    return node.state->peer_scores->get(p.address()) == c.scores[i];
                })) << "score "
                    << node.state->peer_scores->get(p.address()).value_or(-1);
            }
        }
        EXPECT_TRUE(cap.contains(Level::Warn,
                                 fmt::format("P2P signature verification failed for Transaction from {}: "
                                             "Missing signatures",
                                             p.address())));
    }
    // A new connection from the same host starts at 100.
    RawPeer again(node.port());
    ASSERT_TRUE(again.recv());
    EXPECT_EQ(node.state->peer_scores->get(again.address()), kInitialPeerScore);
}

// Frames that arrive together are read as if one at a time: the transactions among them, whose
// signatures are checked side by side, reach the node's queue in their order; one that fails its
// check is reported and costs the peer its penalty in its place; a broken frame behind them ends the
// connection only after the messages before it.
TEST(Network, FramesReadTogetherAreHandledInOrder) {
    Runtime rt;
    Node node(rt);
    log::Capture cap;
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    handshake(p, 43);
    auto key = test_key(44);
    core::Transaction forged = signed_transaction(key, 7);
    forged.nonce = 8;  // no longer what was signed
    std::vector<NetworkMessage> sent;
    for (uint64_t n = 0; n < 6; ++n)
        sent.emplace_back(GossipTransaction{signed_transaction(key, n), n % 2 == 0});
    Bytes burst;
    for (size_t i = 0; i < sent.size(); ++i) {
        // The forged copy sits between the third and fourth good transactions, so the node has to
        // step over it in the middle of a batch.
        if (i == 3) {
            auto frame =
                *encode_frame(encode_network_message(NetworkMessage(GossipTransaction{forged, true})));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        auto frame = *encode_frame(encode_network_message(sent[i]));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes over = {0x00, 0x80, 0x00, 0x01};
    // The oversized header comes last, behind seven complete frames that must still be handled.
    burst.insert(burst.end(), over.begin(), over.end());
    p.send_bytes(burst);
    // The six good transactions arrive in order with the forged one missing. Its penalty leaves
    // the score at 100 + 3 - 20 + 3 = 86, so the score is not what closes the connection.
    for (const auto& want : sent) {
        auto in = node.next_inbound();
        ASSERT_TRUE(in);
        EXPECT_EQ(in->message, want);
    }
    EXPECT_TRUE(has_line(cap, Level::Warn,
                         fmt::format("P2P signature verification failed for Transaction from {}: Signature "
                                     "verification failed for signer at index 0: signature error: "
                                     "Verification equation was not satisfied",
                                     p.address())));
    EXPECT_TRUE(has_line(cap, Level::Warn,
                         fmt::format("P2P error reading from peer {}: frame size too big", p.address())));
    EXPECT_TRUE(p.wait_closed());
}

// A copy of a transaction that the node reports as settled (held or executed, and sent on) is
// dropped as it is read: it neither reaches the node's queue nor has its signatures checked (a copy
// whose body no longer matches them costs the peer nothing), and counts as a valid message; every
// other transaction, in the same frames, reaches the queue in order. Before the handshake nothing is
// dropped this way: the first application message ends the connection as always.
TEST(Network, SettledTransactionCopiesAreDroppedAsTheyAreRead) {
    Runtime rt;
    auto key = test_key(45);
    P2pOptions options;
    // Atomic because the hook runs on the node's side while the test thread reads the count. It is
    // declared before the node, as is the key, since the hook refers to both.
    std::atomic<size_t> asked{0};
    // Reports nonces 1 and 3 as settled by comparing the first signature, which works because
    // signing the same content with the same key repeats the signature. front() requires at least
    // one signature, which holds for the transactions sent here.
    options.transaction_settled = [&](const GossipTransaction& g) {
        ++asked;
        return g.transaction.signatures.front() == signed_transaction(key, 1).signatures.front() ||
               g.transaction.signatures.front() == signed_transaction(key, 3).signatures.front();
    };
    Node node(rt, options);
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    handshake(p, 46);
    p.send(sample_block(6, 0));  // read once the handshake is done with
    ASSERT_TRUE(node.next_inbound());
    core::Transaction altered = signed_transaction(key, 3);
    altered.nonce = 9;  // the signatures of nonce 3 over another body
    std::vector<NetworkMessage> burst;
    for (uint64_t n = 0; n < 5; ++n) burst.emplace_back(GossipTransaction{signed_transaction(key, n), true});
    burst.emplace_back(GossipTransaction{altered, true});
    Bytes bytes;
    for (const auto& m : burst) {
        auto frame = *encode_frame(encode_network_message(m));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    p.send_bytes(bytes);
    // Nonces 1 and 3 are dropped as settled, and so is the altered copy with nonce 9, because it
    // still carries the signature of nonce 3.
    for (uint64_t n : {0, 2, 4}) {
        auto in = node.next_inbound();
        ASSERT_TRUE(in && in->message.get<GossipTransaction>());
        EXPECT_EQ(in->message.get<GossipTransaction>()->transaction.nonce, n);
    }
    p.send(sample_block(7, 0));
    auto block = node.next_inbound();
    ASSERT_TRUE(block && block->message.get<core::Block>()) << "a settled copy reached the queue";
    // Eight points: two blocks, three forwarded transactions and three dropped ones. Had the
    // altered copy been checked, it would have cost 20 instead.
    EXPECT_EQ(node.state->peer_scores->get(p.address()), kInitialPeerScore + 8);
    // The hook is asked once per transaction of the burst and not for the blocks.
    EXPECT_EQ(asked.load(), 6u);

    // This peer skips the handshake. Its transaction is one the hook calls settled, yet it must
    // still end the connection.
    RawPeer early(node.port());
    ASSERT_TRUE(early.recv());
    early.send(GossipTransaction{signed_transaction(key, 1), true});
    EXPECT_TRUE(early.wait_closed());
}

TEST(Network, FullInboundQueuePausesReadingWithoutLoss) {
    Runtime rt;
    Node node(rt);
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    handshake(p);
    constexpr size_t kCount = kInboundQueueCapacity + 100;
    // The peer writes from a second thread because a blocking send stalls once the node stops
    // reading and the socket buffers fill; the test thread has to watch and drain the queue
    // meanwhile.
    std::thread writer([&] {
        for (size_t i = 0; i < kCount; ++i) p.send(sample_block(i, 0));
    });
    ASSERT_TRUE(eventually([&] { return node.inbound.size() == kInboundQueueCapacity; }));
    // Gives a reader that had not paused time to go past the capacity or lose a block.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(node.inbound.size(), kInboundQueueCapacity);  // reading paused, nothing dropped
    EXPECT_TRUE(node.state->peer_table->contains(p.address()));
    for (size_t i = 0; i < kCount; ++i) {
        auto in = node.next_inbound();
        ASSERT_TRUE(in) << i;
        // Consecutive slots show that nothing was lost or reordered across the pause.
        ASSERT_EQ(in->message.get<core::Block>()->slot, i);
        EXPECT_EQ(in->from, p.address());
    }
    writer.join();
    // At least 100 blocks earn a point apiece, and 50 are enough to go from 100 to the cap of 150.
    EXPECT_EQ(node.state->peer_scores->get(p.address()), kMaxPeerScore);
}

TEST(Network, NinthInboundConnectionIsClosedWithoutBytes) {
    Runtime rt;
    Node node(rt);
    log::Capture cap;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (size_t i = 0; i < kMaxInboundPeers; ++i) {
        peers.push_back(std::make_unique<RawPeer>(node.port()));
        // Reading the node's first frame confirms this peer was admitted before the next one
        // connects.
        ASSERT_TRUE(peers.back()->recv());
    }
    ASSERT_EQ(node.state->peer_table->count(ConnectionType::Inbound), kMaxInboundPeers);
    RawPeer ninth(node.port());
    EXPECT_TRUE(ninth.wait_closed());
    // The refusal happens at accept, before the node would send its GetPeers.
    EXPECT_EQ(ninth.bytes_received(), 0u);
    EXPECT_TRUE(has_line(
        cap, Level::Warn,
        fmt::format("P2P connection rejected: max inbound limit (8) reached. Peer: {}", ninth.address())));
    // When one leaves, the next is admitted (loopback: no /24 limit for eight peers of 127.0.0.1).
    peers.front()->close();
    // The slot is free only once the node has noticed the close; connecting earlier would be
    // refused as well.
    ASSERT_TRUE(eventually([&] { return node.state->peer_table->count(ConnectionType::Inbound) == 7; }));
    RawPeer tenth(node.port());
    EXPECT_TRUE(tenth.recv());
}

// Registers two connections under the same invented address, so the second replaces the first in
// the table. When the first connection's reader ends, its clean-up must recognise that the entry
// now belongs to another connection.
TEST(Network, AReaderThatEndsRemovesOnlyItsOwnEntry) {
    Runtime rt;
    Node node(rt, {}, false);
    tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddress key = SocketAddress::v4({10, 9, 8, 7}, 6000);
    RawPeer first(acceptor.local_endpoint().port());
    // The connect has already completed in the listen backlog, so this accept on the same thread
    // does not block.
    spawn_peer_connection(acceptor.accept(), key, ConnectionType::Outbound, *node.state);
    ASSERT_TRUE(first.recv());
    RawPeer second(acceptor.local_endpoint().port());
    spawn_peer_connection(acceptor.accept(), key, ConnectionType::Outbound, *node.state);
    ASSERT_TRUE(second.recv());
    // The replaced connection's writer lost its queue and shut down its sending direction.
    EXPECT_TRUE(first.wait_closed());
    first.close();
    // A plain sleep, because the right outcome is that nothing changes and there is no event to
    // wait for. It gives the old reader time to run its clean-up.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(node.state->peer_table->contains(key));
    EXPECT_EQ(node.state->peer_scores->get(key), kInitialPeerScore);
    // Shows that the surviving entry leads to the live connection, not just that some entry
    // exists.
    EXPECT_TRUE(rt.run(p2p_send_to(*node.state, key, Ping{77, {}, 1})));
    auto m = second.recv();
    ASSERT_TRUE(m && m->get<Ping>());
    EXPECT_EQ(m->get<Ping>()->timestamp_ms, 77u);
}

TEST(Network, TwoNodesHandshakeAndExchangeBroadcastTransactions) {
    Runtime rt;
    log::Capture cap;
    // The hook fills this from the node's side while the test reads it, hence the mutex; the
    // hook's copy of the shared pointer keeps it alive for as long as the hook exists.
    struct Seen {
        std::mutex mu;
        std::vector<std::pair<std::vector<PeerAdvert>, bool>> lists;
    };
    auto seen = std::make_shared<Seen>();
    P2pOptions a_opts = with_identity(11);
    a_opts.hooks.on_peers = [seen](const P2pState&, const SocketAddress&, std::vector<PeerAdvert> peers,
                                   bool auth) {
        std::lock_guard lock(seen->mu);
        seen->lists.emplace_back(std::move(peers), auth);
    };
    Node a(rt, a_opts);
    Node b(rt, with_identity(12));
    b.dial(a.address());
    ASSERT_TRUE(
        eventually([&] { return a.state->peer_table->size() == 1 && b.state->peer_table->size() == 1; }));
    auto ka = test_key(11).public_key, kb = test_key(12).public_key;
    // The two keys appear in one capture: a logs b's key and b logs a's, so both directions have
    // been authenticated before anything is broadcast.
    EXPECT_TRUE(has_line(cap, Level::Debug,
                         fmt::format("(pubkey {:02x}{:02x}{:02x}{:02x}…)", kb[0], kb[1], kb[2], kb[3])));
    EXPECT_TRUE(has_line(cap, Level::Debug,
                         fmt::format("(pubkey {:02x}{:02x}{:02x}{:02x}…)", ka[0], ka[1], ka[2], ka[3])));

    NetworkMessage from_a = GossipTransaction{signed_transaction(test_key(20), 1), true};
    a.broadcast(from_a);
    auto at_b = b.next_inbound();
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->message, from_a);
    EXPECT_EQ(at_b->from, a.address());  // keyed by the dialled address

    NetworkMessage from_b = GossipTransaction{signed_transaction(test_key(21), 2), false};
    b.broadcast(from_b);
    auto at_a = a.next_inbound();
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->message, from_b);
    // On a's side b is known by the ephemeral port it dialled from, not by b.address(), so the
    // expected sender is taken from the table.
    EXPECT_EQ(a.state->peer_table->snapshot().front().first, at_a->from);
    EXPECT_EQ(a.state->peer_table->snapshot().front().second.direction, ConnectionType::Inbound);
    EXPECT_EQ(b.state->peer_table->snapshot().front().second.direction, ConnectionType::Outbound);
    // A's GetPeers was answered by B with B's outbound peers: A itself, as B dialled it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mu);
        return !seen->lists.empty();
    }));
    {
        std::lock_guard lock(seen->mu);
        ASSERT_EQ(seen->lists.front().first.size(), 1u);
        EXPECT_EQ(seen->lists.front().first[0].address, a.address());
        EXPECT_EQ(seen->lists.front().first[0].coordinate, VivaldiCoordinate{});
    }
    EXPECT_FALSE(cap.contains(Level::Warn, "P2P"));
}

// Transactions a peer sends faster than the node takes them fill three quarters of the node's
// inbound queue and the rest are dropped; the reader goes on, and a block sent after them is read
// and queued at once.
TEST(Network, TransactionsBeyondTheirShareOfTheInboundQueueAreDropped) {
    Runtime rt;
    Node node(rt);
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    handshake(p);
    constexpr size_t kCount = kInboundQueueCapacity + 100;
    // Sent from the test thread without a helper: surplus transactions are dropped and do not
    // pause the reader, so these sends keep making progress.
    for (size_t i = 0; i < kCount; ++i) p.send(GossipTransaction{signed_transaction(test_key(3), i), true});
    p.send(sample_block(7, 0));
    // Transactions alone cannot exceed their share, so the extra element must be the block. As it
    // was sent last, the transactions before it have been dealt with by then.
    ASSERT_TRUE(eventually([&] { return node.inbound.size() == kInboundQueueTransactionShare + 1; }));
    for (size_t i = 0; i < kInboundQueueTransactionShare; ++i) {
        auto in = node.next_inbound();
        ASSERT_TRUE(in && in->message.get<GossipTransaction>()) << i;
        // The earliest transactions are the ones kept; later arrivals are dropped and do not push
        // out queued ones.
        EXPECT_EQ(in->message.get<GossipTransaction>()->transaction.nonce, i);
    }
    auto block = node.next_inbound();
    ASSERT_TRUE(block && block->message.get<core::Block>());
    EXPECT_EQ(block->message.get<core::Block>()->slot, 7u);
    EXPECT_TRUE(node.state->peer_table->contains(p.address()));
}

// One connected peer reads nothing while another is healthy. The healthy one must receive the
// blocks in order, and a broadcast may be held up for about one send time-out at most.
TEST(Network, AStalledPeerDelaysNoBroadcastBeyondTheBound) {
    Runtime rt(4);
    log::Capture cap;
    P2pOptions opts = with_identity(13);
    // Long enough for the healthy peer to drain its queue on a loaded machine; the stalled one
    // never does, whatever the bound.
    opts.send_timeout = 1000ms;
    // 2 MiB, the size of eight of the 256 KiB blocks below. The 48 broadcasts amount to 12 MiB,
    // far more than the stalled peer's queue can take.
    opts.peer_queue_bytes = 2 << 20;
    Node a(rt, opts);
    Node b(rt, with_identity(14), false);
    b.dial(a.address());
    // The small receive buffer makes the node's writes to this peer block early.
    RawPeer stalled(a.port(), 4096);  // never reads
    ASSERT_TRUE(eventually([&] { return a.state->peer_table->size() == 2; }));
    ASSERT_TRUE(eventually([&] { return b.state->peer_table->size() == 1; }));
    // No message is expected; the call just waits up to 300 ms.
    b.next_inbound(300ms);  // let the handshakes settle

    constexpr int kBroadcasts = 48;
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < kBroadcasts; ++i) {
        auto start = std::chrono::steady_clock::now();
        // broadcast returns after the coroutine has finished, so the time measured includes any
        // wait for room in a peer's queue.
        a.broadcast(sample_block(i, 0, 256 << 10));
        took.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
    for (int i = 0; i < kBroadcasts; ++i) {
        // 1000 ms for one put that gives up, plus 800 ms of slack for a loaded machine: 1800 ms in
        // all.
        EXPECT_LE(took[i].count(), (opts.send_timeout + 800ms).count()) << "broadcast " << i;
        auto in = b.next_inbound();
        ASSERT_TRUE(in) << i;
        EXPECT_EQ(in->message.get<core::Block>()->slot, uint64_t(i));
    }
    // The stalled peer was counted out and disconnected.
    EXPECT_TRUE(has_line(cap, Level::Warn, fmt::format("P2P peer {} stopped reading", stalled.address())));
    EXPECT_TRUE(eventually([&] { return !a.state->peer_table->contains(stalled.address()); }));
}

// A peer whose writer takes nothing (a queue the test never reads) while a flood of transactions is
// broadcast and relayed to it: the transactions fill three quarters of its queue and the rest are
// shed at once, blocks and votes still go in without waiting, and the peer is not counted as
// stalled. Only when its queue is full of blocks does a put wait, give up and count against it.
TEST(Network, TransactionsAreShedBeforeOtherTrafficAndCostAPeerNothing) {
    Runtime rt;
    P2pOptions opts;
    opts.send_timeout = 10ms;
    opts.stall_strikes = 1;  // one put that gives up disconnects the peer
    auto node = p2p_state_new(kLoopback0, {}, opts);
    // The test holds the receiving end and takes nothing from it, so the queue's size shows
    // exactly what was accepted.
    auto queue = make_peer_queue(*node.state->options);
    PeerEntry entry;
    entry.sender = queue.sender;
    entry.link = std::make_shared<PeerLink>(1, nullptr);
    const auto peer = *SocketAddress::parse("10.0.0.1:9000");
    node.state->peer_table->insert(peer, entry);
    // Not in the table, so excluding it from a relay still leaves the one peer as a target.
    const auto other = *SocketAddress::parse("10.0.0.2:9000");

    // Three times the queue's capacity, alternating between broadcast and relay so that both paths
    // have to shed.
    for (uint64_t i = 0; i < 3 * kPeerQueueCapacity; ++i) {
        NetworkMessage tx = GossipTransaction{signed_transaction(test_key(1), i), true};
        if (i % 2)
            rt.run(p2p_broadcast(*node.state, std::move(tx)));
        else
            rt.run(p2p_relay(*node.state, std::move(tx), other));
    }
    const auto stem =
        rt.run(p2p_stem(*node.state, GossipTransaction{signed_transaction(test_key(1), 0), false}));
    // A full transaction share is told apart from having no peers: the outcome is Shed, not
    // NoPeers.
    EXPECT_EQ(stem.kind, StemOutcome::Kind::Shed);
    EXPECT_EQ(queue.receiver.size(), kPeerQueueTransactionShare);
    // Fills the remaining quarter exactly, with votes and blocks in turn.
    for (uint64_t i = 0; i < kPeerQueueCapacity - kPeerQueueTransactionShare; ++i)
        rt.run(p2p_broadcast(*node.state, i % 2 ? NetworkMessage(sample_block(i, 0))
                                                : NetworkMessage(signed_vote(test_key(2), i))));
    EXPECT_EQ(queue.receiver.size(), kPeerQueueCapacity);
    // With a single strike allowed, one put that had timed out so far would already have
    // disconnected the link.
    EXPECT_FALSE(entry.link->disconnected());

    // The queue is now full, so this block waits 10 ms, gives up and uses the only strike.
    rt.run(p2p_broadcast(*node.state, sample_block(99, 0)));
    EXPECT_TRUE(entry.link->disconnected());
}

TEST(Network, FrameLimitOnBothSides) {
    Runtime rt;
    Node node(rt);
    log::Capture cap;
    RawPeer p(node.port());
    ASSERT_TRUE(p.recv());
    // Receiving: a payload of exactly 8,388,608 bytes (a Ping and padding) is read and answered.
    Bytes payload(kMaxFrameLength, 0);
    Bytes ping = encode_network_message(Ping{5, {}, 1});
    // A Ping followed by zeros. The decoder ignores the padding, so a frame of the maximal size
    // still yields a message that gets an answer.
    std::copy(ping.begin(), ping.end(), payload.begin());
    p.send_bytes(*encode_frame(payload));
    auto pong = p.recv(20s);
    ASSERT_TRUE(pong && pong->get<Pong>());
    // Sending: a message of exactly the limit goes out; one byte more ends the writer unsent.
    const size_t overhead = encoded_size(NetworkMessage(sample_block(0, 0, 1))) - 1;
    // The overhead is the encoded size of a block with a one-byte proof, less that byte. A proof
    // of the limit minus the overhead therefore brings the message to the limit exactly.
    NetworkMessage exact = sample_block(1, 0, kMaxFrameLength - overhead);
    ASSERT_EQ(encoded_size(exact), kMaxFrameLength);
    EXPECT_TRUE(rt.run(p2p_send_to(*node.state, p.address(), exact)));
    auto got = p.recv(20s);
    ASSERT_TRUE(got && got->get<core::Block>());
    EXPECT_EQ(got->get<core::Block>()->zk_burn_proof->size(), kMaxFrameLength - overhead);
    const size_t before = p.bytes_received();
    // The send reports success because it only queues the message; the size is found to be too big
    // later, when the writer frames it.
    EXPECT_TRUE(
        rt.run(p2p_send_to(*node.state, p.address(), sample_block(2, 0, kMaxFrameLength - overhead + 1))));
    EXPECT_TRUE(
        has_line(cap, Level::Warn,
                 fmt::format("P2P failed to write message to peer {}: frame size too big", p.address())));
    EXPECT_TRUE(p.wait_closed());
    // Not even a header of the oversized message went out.
    EXPECT_EQ(p.bytes_received(), before);
    // The entry stays until the reader ends; later sends fail at once.
    EXPECT_TRUE(node.state->peer_table->contains(p.address()));
    EXPECT_FALSE(rt.run(p2p_send_to(*node.state, p.address(), GetPeers{})));
}

TEST(Network, BroadcastRelayAndStem) {
    Runtime rt;
    Node node(rt);
    EXPECT_EQ(rt.run(p2p_stem(*node.state, GetPeers{})).kind, StemOutcome::Kind::NoPeers);
    node.broadcast(Ping{1, {}, 1});  // empty table: nothing to do
    RawPeer p(node.port()), q(node.port());
    ASSERT_TRUE(p.recv());
    ASSERT_TRUE(q.recv());
    node.broadcast(Ping{2, {}, 1});
    EXPECT_EQ(p.recv()->get<Ping>()->timestamp_ms, 2u);
    EXPECT_EQ(q.recv()->get<Ping>()->timestamp_ms, 2u);
    // Relay leaves out the address it is given, here p, as if the message had come from there.
    rt.run(p2p_relay(*node.state, Ping{3, {}, 1}, p.address()));
    EXPECT_EQ(q.recv()->get<Ping>()->timestamp_ms, 3u);
    // 100 ms of silence is taken as proof that p was left out.
    EXPECT_FALSE(p.recv(100ms));
    // With q excluded p is the one remaining choice, which makes the chosen peer predictable.
    auto stem = rt.run(p2p_stem(*node.state, Ping{4, {}, 1}, q.address()));
    EXPECT_EQ(stem.kind, StemOutcome::Kind::Sent);
    EXPECT_EQ(stem.peer, p.address());
    EXPECT_EQ(p.recv()->get<Ping>()->timestamp_ms, 4u);
    log::Capture cap;
    log_stem_no_peers();
    log_stem_path_ended();
    log_stem_routed(p.address());
    EXPECT_TRUE(cap.contains(Level::Warn, "P2P stem route failed: no connected peers. Dropping stem tx."));
    EXPECT_TRUE(
        cap.contains(Level::Info, "P2P stem route path ended, fluffing transaction to all other peers"));
    EXPECT_TRUE(cap.contains(Level::Info, "P2P stem-routed transaction to peer " + p.address().to_string()));
}

TEST(Network, BindFailureIsLoggedAndTheListenerEnds) {
    Runtime rt;
    Node first(rt);
    log::Capture cap;
    auto made = p2p_state_new(first.address(), {first.address(), first.address()});
    // The same anchor given twice is stored once.
    EXPECT_EQ(made.state->anchor_set->size(), 1u);
    // A listener that managed to bind would go on accepting and not return here.
    rt.run(p2p_listener_task(*made.state));  // returns: the address is taken
    EXPECT_TRUE(
        cap.contains(Level::Error, "P2P failed to bind listener on " + first.address().to_string() + ": "));
    EXPECT_FALSE(cap.contains("listening on TCP " + first.address().to_string()));
}

}  // namespace
}  // namespace vorn::p2p

namespace vorn::p2p {
namespace {

// admit_inbound decides without changing the table, so the counts below come from the explicit
// inserts. The subnet rule looks at the first three bytes of an IPv4 address and counts entries of
// both directions, while the inbound limit counts inbound entries alone.
TEST(Admission, SubnetAndInboundLimits) {
    auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 5000) {
        return SocketAddress::v4({a, b, c, d}, port);
    };
    auto entry = [](ConnectionType dir) {
        PeerEntry e;
        e.direction = dir;
        return e;
    };
    // A node address outside loopback, since the subnet rule is off for a node on loopback, as
    // checked further down.
    const auto local = v4(10, 0, 0, 5, 8001);
    PeerTable table;
    table.insert(v4(192, 168, 1, 20), entry(ConnectionType::Inbound));
    table.insert(v4(192, 168, 1, 30, 8001), entry(ConnectionType::Outbound));
    table.insert(v4(192, 168, 2, 1), entry(ConnectionType::Inbound));
    std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
    table.insert(SocketAddress::v6(v6, 1), entry(ConnectionType::Inbound));
    // Two entries share 192.168.1, one inbound and one outbound, so a third fits. The insert below
    // makes it three, and the same address is then refused.
    EXPECT_TRUE(admit_inbound(table, local, v4(192, 168, 1, 40)));
    table.insert(v4(192, 168, 1, 50), entry(ConnectionType::Outbound));
    log::Capture cap;
    EXPECT_FALSE(admit_inbound(table, local, v4(192, 168, 1, 40)));
    EXPECT_TRUE(
        cap.contains(log::Level::Warn,
                     "P2P connection rejected: IP subnet limit (max 3) reached for [192, 168, 1]. Peer: "
                     "192.168.1.40:5000"));
    EXPECT_TRUE(admit_inbound(table, local, v4(192, 168, 3, 1)));
    EXPECT_TRUE(admit_inbound(table, local, SocketAddress::v6(v6, 2)));  // IPv6: no subnet limit
    std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 40};
    // An IPv4-mapped address counts as IPv6 here, so the full 192.168.1 subnet does not apply to
    // it.
    EXPECT_TRUE(admit_inbound(table, local, SocketAddress::v6(mapped, 2)));
    for (auto loop : {v4(127, 0, 0, 1, 8001), v4(127, 3, 2, 1, 8001), *SocketAddress::parse("[::1]:8001")})
        EXPECT_TRUE(admit_inbound(table, loop, v4(192, 168, 1, 40)));
    // Inbound limit: outbound entries do not count.
    for (uint8_t i = 0; i < 4; ++i) table.insert(v4(172, 16, i, 1), entry(ConnectionType::Inbound));
    // Three inbound entries from above plus four new ones; the two outbound ones are left out. The
    // eighth inbound entry, inserted below, then closes admission.
    EXPECT_EQ(table.count(ConnectionType::Inbound), 7u);
    EXPECT_TRUE(admit_inbound(table, local, v4(172, 20, 0, 1)));
    table.insert(v4(172, 17, 0, 1), entry(ConnectionType::Inbound));
    EXPECT_FALSE(admit_inbound(table, local, v4(172, 20, 0, 1)));
    EXPECT_TRUE(cap.contains(
        log::Level::Warn, "P2P connection rejected: max inbound limit (8) reached. Peer: 172.20.0.1:5000"));
}

TEST(State, NewStateAndConnectionTypeText) {
    auto a = SocketAddress::v4({10, 0, 0, 1}, 1);
    auto made = p2p_state_new(SocketAddress::v4({127, 0, 0, 1}, 8001), {a, a});
    EXPECT_EQ(made.state->anchor_set->size(), 1u);
    EXPECT_EQ(made.state->peer_table->size(), 0u);
    EXPECT_EQ(made.state->peer_scores->size(), 0u);
    // The fourth component starts at 1.0, not 0, and a default PeerEntry must agree with it.
    EXPECT_EQ(made.state->local_coord->get(), (VivaldiCoordinate{0, 0, 0, 1.0}));
    EXPECT_EQ(to_string(ConnectionType::Inbound), "Inbound");
    EXPECT_EQ(to_string(ConnectionType::Outbound), "Outbound");
    // A default entry must come with its latency and coordinate objects allocated, because callers
    // dereference them without a check.
    PeerEntry e;
    EXPECT_EQ(e.latency_ms->load(), 0u);
    EXPECT_EQ(e.coord->get(), (VivaldiCoordinate{0, 0, 0, 1.0}));
}

}  // namespace
}  // namespace vorn::p2p
