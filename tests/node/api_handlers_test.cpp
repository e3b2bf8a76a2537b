// The node's API handlers over a real NodeContext (memory-only ledger with one funded account, a
// peer-to-peer state whose peers the tests insert by hand) behind a real listening server: every
// route's answers with exact bodies, what each leaves in the node state, and its log lines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/loopback_http.h"
#include "common/peer_queue.h"
#include "consensus/bridge.h"
#include "consensus/zkb/zk_burn.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/signatures.h"
#include "crypto/bls/curve.h"
#include "node/api_handlers.h"
#include "node/http/server.h"
#include "p2p/net.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_client::Client;
using test_client::get;
using test_client::post;

constexpr const char* kJson = "application/json";

// Writes bytes as a JSON array of decimal numbers, with a comma before each element but the first:
// {1, 2, 3} gives [1,2,3], and an empty span gives [].
std::string byte_array(std::span<const uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

// Builds the request body by hand and checks nothing, so the tests can also send a transaction
// that is unsigned or was changed after signing. Each of the three arrays is opened here and
// closed only in the return statement.
std::string tx_json(const core::Transaction& tx) {
    std::string sigs = "[", keys = "[", ixs = "[";
    for (size_t i = 0; i < tx.signatures.size(); ++i) sigs += (i ? "," : "") + byte_array(tx.signatures[i]);
    for (size_t i = 0; i < tx.account_keys.size(); ++i)
        keys += (i ? "," : "") + byte_array(tx.account_keys[i]);
    for (size_t i = 0; i < tx.instructions.size(); ++i) {
        const auto& ix = tx.instructions[i];
        // The std::string around the separator is needed: without it two character pointers would
        // be added, which does not compile.
        ixs += std::string(i ? "," : "") + "{\"program_id_index\":" + std::to_string(ix.program_id_index) +
               ",\"accounts\":" + byte_array(ix.accounts) + ",\"data\":" + byte_array(ix.data) + "}";
    }
    return "{\"signatures\":" + sigs + "],\"account_keys\":" + keys + "],\"instructions\":" + ixs +
           "],\"nonce\":" + std::to_string(tx.nonce) + "}";
}

// Strings go in without JSON escaping, so ids and symbols used here must hold no quotes,
// backslashes or control characters. The confidence is printed with six decimals (0.5 becomes
// 0.500000); a value that needs more would reach the node rounded and no longer equal the signal
// the test holds.
std::string signal_json(const core::StrategySignal& s) {
    return "{\"id\":\"" + s.id + "\",\"strategy_id\":\"" + s.strategy_id + "\",\"symbol\":\"" + s.symbol +
           "\",\"decision\":\"" + s.decision + "\",\"confidence\":" + std::to_string(s.confidence) +
           ",\"timestamp\":" + std::to_string(s.timestamp) +
           ",\"provider_pubkey\":" + byte_array(s.provider_pubkey) +
           ",\"signature\":" + byte_array(s.signature) + "}";
}

// Builds a signed system transfer. The instruction refers to the keys by position: 2 is the
// program, 0 the sender, 1 the receiver, so the order of account_keys must stay in step with those
// indices.
core::Transaction transfer(const core::Ed25519Keypair& from, const core::Pubkey& to, uint64_t amount,
                           uint64_t nonce) {
    core::Transaction tx;
    tx.account_keys = {from.public_key, to, vm::SYSTEM_PROGRAM};
    core::Bytes data(9, 0);
    // The amount goes in little-endian after a leading zero byte: 500 (0x01F4) puts 0xF4 in
    // data[1], 0x01 in data[2] and leaves the rest zero.
    for (int i = 0; i < 8; ++i) data[1 + i] = static_cast<uint8_t>(amount >> (8 * i));
    tx.instructions.push_back({2, {0, 1}, data});
    tx.nonce = nonce;
    // Signing comes after every other field is set, because the signature covers the message
    // bytes; a nonce changed later makes the verification fail, which the refusal cases below rely
    // on.
    const auto sig = core::ed25519_sign(from, core::transaction_message_bytes(tx));
    tx.signatures.assign(1, core::Signature(sig.begin(), sig.end()));
    return tx;
}

// Makes a signal with a valid signature for the given id. The signature field is still empty when
// the signed bytes are computed, and is filled in afterwards. The initialiser is positional, so it
// follows the field order of the struct.
core::StrategySignal signed_signal(const core::Ed25519Keypair& provider, std::string id) {
    core::StrategySignal s{std::move(id), "momentum", "VRN/USD",           "BUY",
                           0.5,           1700000000, provider.public_key, {}};
    const auto sig = core::ed25519_sign(provider, core::strategy_signal_signed_bytes(s));
    s.signature.assign(sig.begin(), sig.end());
    return s;
}

// One byte repeated 32 times gives a fixed seed, so a keypair is the same in every run and can be
// made again from its number. The tests give each role its own byte, from 5 to 9.
std::array<uint8_t, 32> seed_of(uint8_t b) {
    std::array<uint8_t, 32> s;
    s.fill(b);
    return s;
}

// A peer stand-in: its table entry's queue, read by the test.
struct FakePeer {
    p2p::SocketAddress addr;
    p2p::PeerReceiver receiver;
};

// Each test gets a fresh context, server and port, so nothing queued or recorded carries over. The
// test thread uses a blocking client while two threads run the server's io_context; the test also
// reaches into ctx_ directly, to arrange state and to check what a request left behind.
class NodeApi : public ::testing::Test {
  protected:
    void SetUp() override {
        funded_ = core::ed25519_keypair_from_seed(seed_of(7));
        core::LedgerStore ledger = core::LedgerStore::vorndb_new_in_memory();
        core::Account account;
        account.lamports = 1'000'000;
        account.owner = vm::SYSTEM_PROGRAM;
        account.data = {1, 2, 3};
        // The stored nonce is 4 while the tests send transfers with nonce 0 or 1, which the route
        // still accepts.
        account.nonce = 4;
        ledger.vorndb_put_account(funded_.public_key, account);
        // Done before the ledger is moved into the context below, after which this local object
        // must not be used.
        ledger.vorndb_flush_pending();
        auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
        ctx_ = make_node_context(NodeContextParts{std::move(ledger), p2p.state});
        // Four ticks make a slot here, so tick 28 is slot 7, the value /health must report. The
        // guard is a temporary and is gone at the end of the statement.
        ctx_->poh->try_write().value()->tick_count = 28;
        // Port 0 lets the system pick a free port, so test processes running side by side do not
        // collide. The port actually bound is read back below for the clients.
        auto s = http::Server::listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                      node_router(ctx_));
        ASSERT_TRUE(s);
        server_ = *s;
        port_ = server_->local_endpoint().port();
        server_->start();
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even though work_ still holds the context open. The joins must
    // follow before the members are destroyed: a std::thread destroyed while joinable ends the
    // process, and a handler could otherwise still be using ctx_.
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Sends raw bytes over a new connection and waits for one reply. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value; without a reply the caller gets a
    // default Reply, and its own comparisons then run on that.
    test_client::Reply request(const std::string& raw) {
        Client c(port_);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(raw));
        auto r = c.read();
        EXPECT_TRUE(r) << raw.substr(0, 80);
        return r ? *r : test_client::Reply{};
    }

    // Puts a peer into the table without any network connection: the table entry holds the sending
    // end of a queue and the returned FakePeer the receiving end. The address is dereferenced
    // unchecked, so it must parse.
    FakePeer add_peer(const std::string& addr,
                      p2p::ConnectionType direction = p2p::ConnectionType::Outbound) {
        auto q = p2p::make_peer_queue(*ctx_->p2p->options);
        p2p::PeerEntry e;
        e.sender = std::move(q.sender);
        e.direction = direction;
        // The counter is raised first, so link ids start at 1 and differ between the peers of a
        // test.
        e.link = std::make_shared<p2p::PeerLink>(++link_id_, nullptr);
        const auto a = *p2p::SocketAddress::parse(addr);
        ctx_->p2p->peer_table->insert(a, e);
        return FakePeer{a, std::move(q.receiver)};
    }

    // The wait runs as a coroutine on the io_ threads while the caller blocks on the future, so
    // this must be called from the test thread with io_ running. The wait is limited to 3 seconds,
    // and callers assert the result before reading it.
    std::optional<p2p::NetworkMessage> receive(FakePeer& peer) {
        auto f = asio::co_spawn(io_, peer.receiver.receive_for(3s), asio::use_future);
        return vorn::test::decoded(f.get());
    }

    uint64_t mempool_len() { return consensus::dag_mempool_len(*ctx_->mempool->try_read().value()); }

    // Waits (bounded) for a log line that a detached task writes after the answer.
    static bool eventually_logged(const log::Capture& cap, log::Level level, std::string_view text) {
        // 300 rounds of 10 ms give the task about 3 seconds; a line already present returns at
        // once.
        for (int i = 0; i < 300; ++i) {
            if (cap.contains(level, text)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    core::Ed25519Keypair funded_;
    NodeContext ctx_;
    asio::io_context io_;
    // Keeps run() from returning while no request is pending. It must be declared after io_, whose
    // executor its initialiser uses.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::array<std::thread, 2> threads_;
    std::shared_ptr<http::Server> server_;
    uint16_t port_ = 0;
    uint64_t link_id_ = 0;
};

TEST_F(NodeApi, HealthNetworkAndAccounts) {
    const std::string key = core::to_hex(funded_.public_key);
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string account = R"({"lamports":1000000,"data":[1,2,3],"owner":)" +
                                byte_array(vm::SYSTEM_PROGRAM) +
                                R"(,"executable":false,"rent_epoch":0,"nonce":4})";
    // The table covers how a key may be written: upper-case digits and a repeated 0x prefix find
    // the same account, while 0X or a key of 63 digits is refused with 400. Sixty-four 3s are well
    // formed but name no account, hence 404 rather than 400.
    const struct {
        std::string request;
        unsigned status;
        std::string body;
    } cases[] = {
        {get("GET", "/health"), 200, R"({"slot":7,"status":"OK"})"},
        {get("GET", "/network"), 200,
         R"({"local_address":"127.0.0.1:8001","local_coords":{"error":1.0,"h":0.0,"x":0.0,"y":0.0},"peers":[]})"},
        {get("GET", "/accounts/" + key), 200, account},
        {get("GET", "/accounts/" + upper), 200, account},
        {get("GET", "/accounts/0x0x" + key), 200, account},
        {get("GET", "/accounts/0X" + key), 400, "Invalid pubkey hex format"},
        {get("GET", "/accounts/" + key.substr(1)), 400, "Invalid pubkey hex format"},
        {get("GET", "/accounts/" + std::string(64, '3')), 404, "Account not found"},
    };
    for (const auto& c : cases) {
        auto r = request(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }
    EXPECT_EQ(request(get("GET", "/health")).headers["content-type"], "application/json");

    // The clock moves on: tick 29 is still slot 7, tick 32 slot 8.
    ctx_->poh->try_write().value()->tick_count = 32;
    EXPECT_EQ(request(get("GET", "/health")).body, R"({"slot":8,"status":"OK"})");

    // Peers with their coordinates; a value that is not finite is null, the others unaffected.
    add_peer("10.0.0.5:9000");
    // The fields are in the order x, y, h, error, while the answer lists them alphabetically: this
    // value comes back as error 0.5, h 1e-7, x 0.25, y -3.0.
    ctx_->p2p->local_coord->set(p2p::VivaldiCoordinate{0.25, -3.0, 1e-7, 0.5});
    // Writes through the pointers in the found entry reach the table's own data, as the answer
    // below shows.
    auto entry = ctx_->p2p->peer_table->find(*p2p::SocketAddress::parse("10.0.0.5:9000"));
    entry->latency_ms->store(12);
    entry->coord->set(p2p::VivaldiCoordinate{1.5, std::numeric_limits<double>::quiet_NaN(), 2.0,
                                             std::numeric_limits<double>::infinity()});
    EXPECT_EQ(
        request(get("GET", "/network")).body,
        R"({"local_address":"127.0.0.1:8001","local_coords":{"error":0.5,"h":1e-7,"x":0.25,"y":-3.0},)"
        R"("peers":[{"addr":"10.0.0.5:9000","conn_type":"Outbound","coords":{"error":null,"h":2.0,"x":1.5,)"
        R"("y":null},"latency_ms":12}]})");
    // Removed so that the next answer lists one peer. The new one has had no measurements set, so
    // it shows the starting values: error 1.0 and latency 0.
    ctx_->p2p->peer_table->remove(*p2p::SocketAddress::parse("10.0.0.5:9000"));
    add_peer("[::1]:7000", p2p::ConnectionType::Inbound);
    EXPECT_EQ(request(get("GET", "/network")).body,
              R"({"local_address":"127.0.0.1:8001","local_coords":{"error":0.5,"h":1e-7,"x":0.25,"y":-3.0},)"
              R"("peers":[{"addr":"[::1]:7000","conn_type":"Inbound","coords":{"error":1.0,"h":0.0,"x":0.0,)"
              R"("y":0.0},"latency_ms":0}]})");
}

TEST_F(NodeApi, TransactionIsQueuedAndStemRouted) {
    log::Capture cap;
    const core::Pubkey to = core::ed25519_keypair_from_seed(seed_of(8)).public_key;
    const core::Transaction tx = transfer(funded_, to, 500, 0);
    const std::string accepted = R"({"message":"Transaction queued in mempool","status":"success"})";

    // No peer: answered 200, queued, and the stem copy is dropped with a warning.
    auto r = request(post("/transaction", kJson, tx_json(tx)));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, accepted);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Checked without waiting, so the line must be written before the answer is sent; the stem
    // warning comes from a detached task and needs the bounded wait.
    EXPECT_TRUE(cap.contains(log::Level::Info, "[RPC] Queued transaction into DAG mempool. Total: 1"));
    EXPECT_TRUE(eventually_logged(cap, log::Level::Warn,
                                  "P2P stem route failed: no connected peers. Dropping stem tx."));
    ASSERT_EQ(mempool_len(), 1u);
    EXPECT_EQ(ctx_->mempool->try_read().value()->node(0)->transaction, tx);

    // The very same body again: queued twice; a stale nonce is not the route's business.
    EXPECT_EQ(request(post("/transaction", kJson, tx_json(tx))).body, accepted);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[RPC] Queued transaction into DAG mempool. Total: 2"));
    EXPECT_EQ(mempool_len(), 2u);

    // Signature failures: 400, logged at ERROR, mempool untouched.
    core::Transaction unsigned_tx = tx;
    unsigned_tx.signatures.clear();
    core::Transaction tampered = tx;
    // The signature was made over nonce 0, so it is present and of the right length but no longer
    // matches the message.
    tampered.nonce = 99;
    const struct {
        core::Transaction tx;
        std::string error;
    } refused[] = {
        {unsigned_tx, "Missing signatures"},
        {tampered, "Signature verification failed for signer at index 0: "},
    };
    for (const auto& c : refused) {
        auto bad = request(post("/transaction", kJson, tx_json(c.tx)));
        EXPECT_EQ(bad.status, 400u);
        // Only the start and end of the body are compared, leaving the detail after the index
        // free. The missing-signature text is fixed, so its whole body is compared after the loop.
        EXPECT_TRUE(bad.body.starts_with(R"({"error":"Signature verification failed: )" + c.error))
            << bad.body;
        EXPECT_TRUE(bad.body.ends_with(R"(","status":"failed"})")) << bad.body;
        EXPECT_TRUE(
            cap.contains(log::Level::Error, "[RPC] Transaction signature verification failed: " + c.error));
    }
    EXPECT_EQ(request(post("/transaction", kJson, tx_json(unsigned_tx))).body,
              R"({"error":"Signature verification failed: Missing signatures","status":"failed"})");
    EXPECT_EQ(mempool_len(), 2u);

    // One peer: it gets the stem copy (fluff off).
    FakePeer peer = add_peer("10.0.0.5:9000");
    EXPECT_EQ(request(post("/transaction", kJson, tx_json(tx))).body, accepted);
    auto msg = receive(peer);
    ASSERT_TRUE(msg);
    ASSERT_NE(msg->get<p2p::GossipTransaction>(), nullptr);
    EXPECT_EQ(msg->get<p2p::GossipTransaction>()->transaction, tx);
    EXPECT_FALSE(msg->get<p2p::GossipTransaction>()->fluff);
    EXPECT_TRUE(
        eventually_logged(cap, log::Level::Info, "P2P stem-routed transaction to peer 10.0.0.5:9000"));

    // The peer's queue is closed: the copy is lost with a warning, the client still hears success.
    peer.receiver.close();
    EXPECT_EQ(request(post("/transaction", kJson, tx_json(tx))).body, accepted);
    EXPECT_TRUE(eventually_logged(cap, log::Level::Warn,
                                  "P2P failed to send stem transaction to peer 10.0.0.5:9000"));
    // Two from the start, one sent to the open peer and one to the closed peer make four; the
    // refused transactions added none.
    EXPECT_EQ(mempool_len(), 4u);
}

TEST_F(NodeApi, FullMempoolAnswersServiceUnavailable) {
    *ctx_->mempool->try_write().value() = consensus::dag_mempool_new(consensus::MempoolLimits{1, 1 << 20});
    const core::Pubkey to = core::ed25519_keypair_from_seed(seed_of(8)).public_key;
    EXPECT_EQ(request(post("/transaction", kJson, tx_json(transfer(funded_, to, 1, 0)))).status, 200u);
    // A different amount and nonce make this a distinct transaction, and it is validly signed, so
    // only the limit of one can refuse it.
    auto r = request(post("/transaction", kJson, tx_json(transfer(funded_, to, 2, 1))));
    EXPECT_EQ(r.status, 503u);
    // The x delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(r.body,
              R"x({"error":"DAG mempool is full: 1 transactions pending (limit 1)","status":"failed"})x");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["retry-after"], "1");
    EXPECT_EQ(mempool_len(), 1u);
}

TEST_F(NodeApi, SignalsAreRecordedAndBroadcast) {
    log::Capture cap;
    const auto provider = core::ed25519_keypair_from_seed(seed_of(9));
    const auto signal = signed_signal(provider, "sig-1");
    const std::string published = R"({"message":"Signal published and broadcasted","status":"success"})";
    // Returns a copy of the set, so the checks work on a snapshot and hold no access to the shared
    // state.
    auto seen = [&] { return ctx_->seen_signals->with([](auto& s) { return s; }); };

    // No peer: still published.
    EXPECT_EQ(request(post("/signals", kJson, signal_json(signal))).body, published);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[RPC] Published strategy signal sig-1"));
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_TRUE(seen().contains("sig-1"));

    // The same signal again, now with two peers: each gets it; the id is held once.
    FakePeer a = add_peer("10.0.0.5:9000"), b = add_peer("10.0.0.6:9000", p2p::ConnectionType::Inbound);
    auto r = request(post("/signals", kJson, signal_json(signal)));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, published);
    EXPECT_EQ(seen().size(), 1u);
    for (FakePeer* p : {&a, &b}) {
        auto msg = receive(*p);
        ASSERT_TRUE(msg);
        ASSERT_NE(msg->get<core::StrategySignal>(), nullptr);
        // Compares the whole signal, signature included, so the broadcast must not alter any
        // field.
        EXPECT_EQ(*msg->get<core::StrategySignal>(), signal);
    }

    // Refusals: nothing recorded, nothing sent.
    auto short_sig = signal;
    short_sig.id = "sig-2";
    short_sig.signature.resize(63);
    auto changed = signal;
    // The signature still belongs to sig-1 with confidence 0.5; it has 64 bytes, so this case
    // passes the length check and fails in the verification itself.
    changed.id = "sig-3";
    changed.confidence = 0.6;
    // Signed correctly over the long id, so the length alone, one byte past the bound, is the
    // reason for refusal.
    const auto long_id = signed_signal(provider, std::string(kMaxSignalIdBytes + 1, 'x'));
    const struct {
        core::StrategySignal signal;
        std::string body;
        std::string logged;
    } refused[] = {
        {short_sig,
         R"({"error":"Invalid signal signature: Signature must be exactly 64 bytes","status":"failed"})",
         "[RPC] Strategy signal signature verification failed: Signature must be exactly 64 bytes"},
        {changed, R"({"error":"Invalid signal signature: Signal signature verification failed: )",
         "[RPC] Strategy signal signature verification failed: Signal signature verification failed: "},
        {long_id, R"({"error":"Signal id is longer than 1024 bytes","status":"failed"})", ""},
    };
    for (const auto& c : refused) {
        auto bad = request(post("/signals", kJson, signal_json(c.signal)));
        EXPECT_EQ(bad.status, 400u);
        EXPECT_TRUE(bad.body.starts_with(c.body)) << bad.body;
        // An empty text marks a refusal for which no log line is checked.
        if (!c.logged.empty()) {
            EXPECT_TRUE(cap.contains(log::Level::Error, c.logged));
        }
    }
    EXPECT_EQ(seen().size(), 1u);
    // The earlier broadcast was already taken out by receive(), so anything left here would come
    // from a refused signal.
    EXPECT_EQ(a.receiver.size(), 0u);
    // An id exactly at the bound is accepted.
    EXPECT_EQ(request(post("/signals", kJson,
                           signal_json(signed_signal(provider, std::string(kMaxSignalIdBytes, 'y')))))
                  .body,
              published);
    EXPECT_EQ(seen().size(), 2u);
}

TEST_F(NodeApi, BridgeVerifyUsesTheNodesProofKeys) {
    // The process id keeps runs side by side out of each other's directory. It can be removed
    // right after the initialisation, since the proof below takes its key from the global keys in
    // memory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("vorn-api-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(consensus::zkb::init_global_keys(dir / "zk_trusted_setup.bin"));
    std::filesystem::remove_all(dir);

    // The slot is repeated as a literal 11 in the JSON body below, and the leaf index 1 likewise;
    // change them together.
    const uint64_t slot = 11, amount = 250;
    const core::Pubkey receiver = core::ed25519_keypair_from_seed(seed_of(5)).public_key;
    const auto validator = core::ed25519_keypair_from_seed(seed_of(6));
    auto burn = consensus::zkb::create_zk_burn_proof(slot, validator.public_key, validator.seed,
                                                     consensus::zkb::zk_global_keys().proving_key);
    ASSERT_TRUE(burn);
    consensus::FoldingProof folded;
    const auto point = crypto::bls::G1Affine::generator().compress();
    folded.commitment.assign(point.begin(), point.end());
    folded.burn_proof.assign(burn->begin(), burn->end());
    folded.fold_steps = 1;
    folded.binding_mode = 1;
    // The lock hash ties slot, amount and receiver together, so a request that claims 251 instead
    // of 250 no longer fits it.
    const core::Hash lock = consensus::bridge_lock_hash(slot, amount, receiver);
    core::Hash sibling;
    sibling.fill(0xAB);
    const core::Hash root = consensus::bridge_merkle_root(lock, std::vector<core::Hash>{sibling}, 1);
    // The steps depend on each other: the root is needed for the state digest, the burn proof for
    // the proof digest, and both digests must be set before the proof is encoded.
    folded.state_digest = consensus::bridge_state_digest(slot, root);
    folded.proof_digest = consensus::bridge_proof_digest(folded.burn_proof);
    core::Writer w;
    consensus::encode(w, folded);
    const std::string proof_hex = core::to_hex(w.data());

    // Only the amount and the root vary between cases. root_field brings its own leading comma, so
    // the body stays valid JSON when it is empty. The receiver is sent with a 0x prefix, which the
    // route accepts.
    auto body = [&](uint64_t amt, const std::string& root_field) {
        return R"({"folded_proof":")" + proof_hex + R"(","target_slot":11,"amount":)" + std::to_string(amt) +
               R"(,"receiver":"0x)" + core::to_hex(receiver) + R"(","bridge_lock_hash":")" +
               core::to_hex(lock) + R"(","merkle_proof":[")" + core::to_hex(sibling) +
               R"("],"leaf_index":1)" + root_field + "}";
    };
    const std::string root_field = R"(,"merkle_root":")" + core::to_hex(root) + "\"";
    // A proof that does not hold is still a proper answer, 200 with valid false; 400 is kept for
    // input that cannot be read. The last case differs from the first only in the 0x before the
    // root, a prefix that is accepted for the receiver but not for merkle_root.
    const struct {
        std::string body;
        unsigned status;
        std::string answer;
    } cases[] = {
        {body(amount, root_field), 200, R"({"valid":true,"message":"Bridge transfer proof is valid"})"},
        {body(amount + 1, root_field), 200,
         R"({"valid":false,"message":"Bridge transfer proof verification failed"})"},
        // Without a root the path must end at the lock hash itself, which one sibling cannot.
        {body(amount, ""), 200, R"({"valid":false,"message":"Bridge transfer proof verification failed"})"},
        {body(amount, R"(,"merkle_root":"0x)" + core::to_hex(root) + "\""), 400,
         R"({"valid":false,"message":"Invalid merkle_root hex format"})"},
    };
    for (const auto& c : cases) {
        auto r = request(post("/bridge/verify", kJson, c.body));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.headers["content-type"], "application/json");
    }
}

}  // namespace
}  // namespace vorn::node
