// A validator whose ledger segment becomes unreadable under it while it runs. The account of a
// holder lies only in that segment (written long ago, evicted from memory). A transfer of the holder
// makes the node read it: the node stops with a FATAL line naming the account and the segment,
// rather than taking the holder for absent and executing on a different ledger. Started again
// without the file, the node refuses to start, with "Error: " and the same text. With the file back
// in place, the node started again on the same data directory holds everything it held, and the
// holder's transfer, accepted before the stop, goes through without being posted again.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/ledger/ledger_store.h"
#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr uint64_t kHolderLamports = 5000;

// The ledger the node finds at its first start: the holder's account written at slot 1 and evicted
// (idle for more than the eviction age when slot 1002 is committed), alone in segment 0, which is
// sealed and fully live (so the node never compacts it away), and the faucet holding its genesis
// balance less what the holder has, so that the supply is whole.
Status prepare_ledger(const fs::path& dir, const core::Pubkey& holder, const core::Pubkey& faucet,
                      uint64_t faucet_lamports) {
    auto store = VORN_TRY(core::LedgerStore::vorndb_new(dir));
    store.set_segment_roll_size(1);  // every record seals its segment
    core::Account a;
    a.lamports = kHolderLamports;
    store.vorndb_put_account(holder, a);
    VORN_CHECK(store.vorndb_maintain(1));
    a.lamports = faucet_lamports - kHolderLamports;
    store.vorndb_put_account(faucet, a);
    VORN_CHECK(store.vorndb_maintain(1001));
    VORN_CHECK(store.vorndb_maintain(1002));
    if (store.resident_accounts().contains(holder) || !store.cold_index().contains(holder))
        return fail("the holder was not evicted");
    return {};
}

TEST(DamagedSegment, TheNodeStopsOnAnUnreadableRecordAndLosesNothingOnceTheFileIsBack) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";

    const auto faucet = core::ed25519_generate(), holder = core::ed25519_generate();
    const auto recipient = core::ed25519_generate().public_key;
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-damaged-segment-{}", ::getpid()),
                     NetworkOptions{.nodes = 1, .mpc_contributions = 0, .faucet = faucet.public_key});
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    const NodeInfo& node = net.node(0);
    const fs::path ledger = node.data_dir / "vorn-ledger";
    {
        const uint64_t faucet_genesis = consensus::GENESIS_SUPPLY - node::GENESIS_VALIDATOR_LAMPORTS;
        auto st = prepare_ledger(ledger, holder.public_key, faucet.public_key, faucet_genesis);
        ASSERT_TRUE(st) << st.error().message;
    }
    const fs::path segment = ledger / "vorndb_0.vec", moved = ledger / "vorndb_0.vec.moved";
    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();

    // A transfer of the faucet, executed and committed while the segment is whole.
    auto post = [&](const core::Ed25519Keypair& from, uint64_t amount, uint64_t nonce) {
        return post_transaction(node.rpc_port, system_transfer(from, recipient, amount, nonce));
    };
    ASSERT_TRUE(post_and_wait_executed(node.rpc_port, system_transfer(faucet, recipient, 1000, 0), 60s))
        << net.tails();

    // The segment goes; the holder's transfer needs the holder's account.
    fs::rename(segment, moved);
    ASSERT_TRUE(post(holder, 100, 0)) << net.tails();
    const auto code = net.wait_exit(0, 60s);
    ASSERT_TRUE(code.has_value()) << "the node runs on without the holder's record\n" << net.tails();
    EXPECT_EQ(*code, 1);
    const std::string unreadable = fmt::format(
        "Cannot read account 0x{} from ledger segment {}: No such file or "
        "directory (os error 2)",
        core::to_hex(holder.public_key), segment.string());
    EXPECT_NE(net.log(0).find("FATAL: " + unreadable), std::string::npos) << net.tails();

    // Started again without the file: the start ends on the holder's record, as every start ends.
    net.start(0);
    const auto refused = net.wait_exit(0, 120s);
    ASSERT_TRUE(refused.has_value()) << "the node starts without the holder's record\n" << net.tails();
    EXPECT_EQ(*refused, 1);
    EXPECT_NE(net.log(0, net.runs(0)).find("Error: " + unreadable + "\n"), std::string::npos) << net.tails();

    // The file back in place and the node started again: nothing is lost, and the holder's transfer,
    // accepted before the stop and kept in the node's DAG, goes through without a second post.
    fs::rename(moved, segment);
    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    const auto faucet_after = get_account(node.rpc_port, faucet.public_key);
    ASSERT_TRUE(faucet_after);
    EXPECT_EQ(faucet_after->nonce, 1u);
    EXPECT_TRUE(wait_for_nonce(node.rpc_port, holder.public_key, 1, 60s)) << net.tails();
    const auto received = get_account(node.rpc_port, recipient);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, (AccountView{true, 1100, 0}));
    EXPECT_TRUE(net.running(0));
    for (size_t run = 1; run <= net.runs(0); ++run)
        for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
            EXPECT_EQ(net.log(0, run).find(finding), std::string::npos)
                << net.log_path(0, run) << ": " << finding;
}

}  // namespace
}  // namespace vorn::e2e
