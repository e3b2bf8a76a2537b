// The epoch key from DKG shares: which share messages are kept, when a key is derived, which point
// each dealer contributes, and the derived key itself for shares of a known polynomial.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "consensus/block.h"
#include "core/hash.h"
#include "core/log.h"
#include "crypto/dkg.h"
#include "node/epoch_key.h"
#include "node/inbound.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using crypto::bls::Fr;

// The key pair depends only on the seed byte, so a test can call this again with the same byte to
// get the same validator or dealer.
core::Ed25519Keypair key_of(uint8_t b) {
    std::array<uint8_t, 32> seed;
    seed.fill(b);
    return core::ed25519_keypair_from_seed(seed);
}

core::Bytes scalar(uint64_t v) {
    const auto b = Fr::from_u64(v).to_bytes();
    return core::Bytes(b.begin(), b.end());
}

// The first field is 0 for every dealer. The tests still expect distinct points, because
// dkg_points numbers dealers by their place in the list and not by this field.
core::DkgShare share(uint32_t recipient, core::Bytes value) {
    return core::DkgShare{0, recipient, std::move(value)};
}

core::EpochDkgShare deal(uint64_t epoch, const core::Pubkey& dealer, std::vector<core::DkgShare> shares) {
    core::EpochDkgShare m;
    m.epoch = epoch;
    m.dealer = dealer;
    m.shares = std::move(shares);
    return m;
}

// Runs the message handler on a two-thread io_context against a memory-only ledger. A test calls
// start() first, since handle(), key() and held() all go through the context it creates.
class EpochKey : public ::testing::Test {
  protected:
    EpochKey() {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
        // Two dealers, in ascending key order.
        dealers_ = {key_of(1).public_key, key_of(2).public_key};
        // The order matters: the dealer with the lower key gets x = 1 and the other x = 2, so the
        // tests can give each one the right value of the polynomial.
        std::sort(dealers_.begin(), dealers_.end());
    }
    ~EpochKey() override {
        // The work guard is still alive here, so without stop() the run() calls would not return
        // and the joins would hang.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // An account owned by the validator program is what registers a key as a validator here; its
    // other fields keep their defaults.
    void start(std::vector<core::Pubkey> validators) {
        auto ledger = core::LedgerStore::vorndb_new_in_memory();
        core::Account v;
        v.owner = vm::VALIDATOR_PROGRAM_ID;
        for (const auto& k : validators) ledger.vorndb_put_account(k, v);
        ledger.vorndb_flush_pending();
        auto p2p = p2p::p2p_state_new(*p2p::SocketAddress::parse("127.0.0.1:8001"), {});
        ctx_ = make_node_context(NodeContextParts{std::move(ledger), p2p.state, 1});
    }

    void handle(core::EpochDkgShare m) {
        auto f =
            asio::co_spawn(io_, handle_p2p_message(ctx_, std::move(m), from_, identity_), asio::use_future);
        // Bounds the wait, so a stuck handler fails the test after 10 s. The get() below rethrows
        // whatever the handler threw. Once handle() has returned normally, the effects of the
        // message can be read.
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        f.get();
    }

    std::optional<core::Hash> key() { return *ctx_->epoch_key->try_read().value(); }
    // Dealers held per epoch.
    std::map<uint64_t, size_t> held() {
        std::map<uint64_t, size_t> out;
        for (const auto& [epoch, dealers] : *ctx_->dkg_shares->try_read().value())
            out[epoch] = dealers.size();
        return out;
    }

    const core::Ed25519Keypair identity_ = key_of(0x60);
    const p2p::SocketAddress from_ = *p2p::SocketAddress::parse("10.0.0.1:9000");
    std::vector<core::Pubkey> dealers_;
    NodeContext ctx_;
    asio::io_context io_;
    // Keeps run() from returning while no handler is queued, so the threads stay available between
    // messages.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::array<std::thread, 2> threads_;
};

// f(x) = 5 + 3x: the dealer walked first contributes f(1) = 8, the second f(2) = 11, so the
// secret is 5 and the key SHA-256 of its 32 bytes.
TEST_F(EpochKey, SecondDealerDerivesTheKey) {
    start(dealers_);  // this node is no validator: its index is 1
    log::Capture cap;
    // The share for recipient 2 comes first and must be passed over: this node reads recipient 1,
    // which holds 11. One dealer gives one point, too few for a key.
    handle(deal(0, dealers_[1], {share(2, scalar(99)), share(1, scalar(11))}));
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 1}}));
    EXPECT_FALSE(key());
    // The same dealer again replaces its list and still counts once.
    handle(deal(0, dealers_[1], {share(1, scalar(11))}));
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 1}}));
    EXPECT_FALSE(key());
    EXPECT_TRUE(cap.records().empty());

    // This dealer arrives last but has the lower key, so it takes x = 1. Interpolating at zero
    // gives 2 * 8 - 11 = 5; numbering by arrival would give 2 * 11 - 8 = 14 and another key.
    handle(deal(0, dealers_[0], {share(1, scalar(8))}));
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 2}}));
    const auto secret = Fr::from_u64(5).to_bytes();
    EXPECT_EQ(key(), core::sha256(secret));
    EXPECT_TRUE(
        cap.contains(log::Level::Info,
                     "[DKG] Epoch 0 threshold key reconstructed via Lagrange interpolation from 2 shares"));
}

TEST_F(EpochKey, NoKeyFromFewerThanTwoPoints) {
    start(dealers_);
    core::Bytes too_big(32, 0xFF);  // not below r
    log::Capture cap;
    handle(deal(0, dealers_[0], {share(1, scalar(8))}));
    handle(deal(0, dealers_[1], {share(1, too_big)}));
    // The dealer with the unusable scalar is still held, so two dealers are counted but only one
    // point comes out. The number of dealers alone does not decide whether a key is derived.
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 2}}));
    EXPECT_FALSE(key());
    EXPECT_TRUE(cap.records().empty());
}

TEST_F(EpochKey, OnlyValidatorDealersOfTheCurrentOrNextEpochAreKept) {
    const auto outsider = key_of(3).public_key;
    start(dealers_);
    handle(deal(0, outsider, {share(1, scalar(1))}));     // not a validator
    // Nothing has been executed yet, so the current epoch is 0 and only epochs 0 and 1 are
    // accepted.
    handle(deal(2, dealers_[0], {share(1, scalar(1))}));  // two epochs ahead
    EXPECT_TRUE(held().empty());
    handle(deal(0, dealers_[0], {share(1, scalar(1))}));
    handle(deal(1, dealers_[0], {share(1, scalar(1))}));
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 1}, {1, 1}}));

    // Once the node has executed a slot of epoch 2, epochs below it go and are refused.
    *ctx_->executed_slot->try_write().value() = 2 * consensus::SLOTS_PER_EPOCH + 5;
    handle(deal(1, dealers_[1], {share(1, scalar(1))}));
    // A refused message also prunes nothing: the old epochs remain until the next accepted one,
    // for epoch 3, removes them.
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{0, 1}, {1, 1}}));
    handle(deal(3, dealers_[1], {share(1, scalar(1))}));
    EXPECT_EQ(held(), (std::map<uint64_t, size_t>{{3, 1}}));
}

// The index is the one-based place in the validator list, and 1 when the key is absent or the list
// empty. An absent key therefore shares its index with the first validator.
TEST(EpochKeyPoints, LocalRecipientIndex) {
    std::vector<core::Pubkey> set(3);
    for (size_t i = 0; i < set.size(); ++i) set[i].fill(static_cast<uint8_t>(0x10 * (i + 1)));
    core::Pubkey absent;
    absent.fill(0x05);
    EXPECT_EQ(local_recipient_idx({}, absent), 1u);
    EXPECT_EQ(local_recipient_idx(set, absent), 1u);
    EXPECT_EQ(local_recipient_idx(set, set[0]), 1u);
    EXPECT_EQ(local_recipient_idx(set, set[2]), 3u);
}

TEST(EpochKeyPoints, WhichShareEachDealerContributes) {
    const core::Bytes seven = scalar(7);
    core::Bytes short_share(seven.begin(), seven.begin() + 31);
    core::Bytes longer = seven;
    longer.push_back(0xEE);  // bytes after the 32nd are not read
    // Each list is read for recipient 2, and point tells whether it yields one. The first entry
    // for that recipient settles it: a bad later entry does no harm, and a good later one does not
    // rescue a short first one.
    const struct {
        const char* what;
        std::vector<core::DkgShare> shares;
        bool point;
    } cases[] = {
        {"32 bytes", {share(2, seven)}, true},
        {"zero", {share(2, scalar(0))}, true},
        {"longer than 32 bytes", {share(2, longer)}, true},
        {"the first match decides",
         {share(1, scalar(1)), share(2, seven), share(2, core::Bytes(32, 0xFF))},
         true},
        {"31 bytes, then 32", {share(2, short_share), share(2, seven)}, false},
        {"not below r", {share(2, core::Bytes(32, 0xFF))}, false},
        {"no share for this index", {share(1, seven), share(3, seven)}, false},
        {"no shares", {}, false},
    };
    for (const auto& c : cases) {
        const core::Bytes encoded = crypto::serialize_dkg_shares(c.shares);
        const core::Bytes* lists[] = {&encoded};
        EXPECT_EQ(dkg_points(lists, 2).size(), c.point ? 1u : 0u) << c.what;
    }

    // Every dealer takes a number, also one without a point; a list cut short gives none.
    const core::Bytes good = crypto::serialize_dkg_shares({share(2, seven)});
    // Dropping the last byte makes the encoding incomplete, so the whole list yields no point.
    const core::Bytes cut(good.begin(), good.end() - 1);
    const core::Bytes* lists[] = {&good, &cut, &good};
    const auto points = dkg_points(lists, 2);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].first, 1u);
    // The cut list used up number 2, so the third dealer keeps x = 3. Closing the gap would pair
    // its share with the wrong x and change the interpolated secret.
    EXPECT_EQ(points[1].first, 3u);
    EXPECT_EQ(points[1].second, Fr::from_u64(7));
}

}  // namespace
}  // namespace vorn::node
