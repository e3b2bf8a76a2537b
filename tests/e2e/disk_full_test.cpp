// A validator whose disk fills up while it runs. The node under test is vorn-node built with a
// full-disk switch (tests/tools/disk_full_node.cpp): while a flag file exists, every write to its
// ledger directory fails with ENOSPC. A one-validator network leads, signs, votes for and finalizes
// every slot itself, so everything it announces is visible to one observer connection and its log.
//
// The disk fills up right after a transfer was posted: the next commit fails, the node logs the
// failed commit and stops with a FATAL line, and no block, vote or finality it announced lies
// beyond its last durable slot. Started again (the real vorn-node, the space freed) on the same
// data directory, it holds every transfer of every block it announced.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

// The numbers that follow `prefix` in the log, one per line that holds it.
std::vector<uint64_t> numbers_after(const std::string& log, std::string_view prefix) {
    std::vector<uint64_t> out;
    for (const auto& line : lines_with(log, prefix, SIZE_MAX)) {
        const size_t at = line.find(prefix) + prefix.size();
        out.push_back(std::strtoull(line.c_str() + at, nullptr, 10));
    }
    return out;
}

uint64_t max_of(const std::vector<uint64_t>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The amount of a system transfer made by `system_transfer`.
uint64_t transfer_amount(const core::Transaction& tx) {
    uint64_t amount = 0;
    const auto& data = tx.instructions.at(0).data;
    for (int i = 0; i < 8; ++i) amount |= uint64_t{data.at(1 + i)} << (8 * i);
    return amount;
}

TEST(DiskFull, AFailedCommitStopsTheNodeAndARestartKeepsAllItAnnounced) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    const char* disk_full_bin = std::getenv("VORN_DISK_FULL_NODE_BIN");
    if (!bin || !fs::exists(bin) || !disk_full_bin || !fs::exists(disk_full_bin))
        GTEST_SKIP() << "VORN_NODE_BIN or VORN_DISK_FULL_NODE_BIN is not set";

    const auto faucet = core::ed25519_generate();
    const auto recipient = core::ed25519_generate().public_key;
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-disk-full-{}", ::getpid()),
                     NetworkOptions{.nodes = 1, .mpc_contributions = 0, .faucet = faucet.public_key});
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    const NodeInfo& node = net.node(0);
    const fs::path disk_full_flag = net.root() / "disk-is-full";
    net.start(0, disk_full_bin, {{"VORN_TEST_DISK_FULL_FLAG", disk_full_flag.string()}});
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    Observer observer(node.p2p_port, core::ed25519_generate());
    ASSERT_TRUE(observer.connected());

    // Transfers of 1000, 1001, ... lamports, each executed before the next is posted.
    uint64_t nonce = 0;
    auto post_transfer = [&] {
        const bool taken =
            post_transaction(node.rpc_port, system_transfer(faucet, recipient, 1000 + nonce, nonce));
        ++nonce;
        return taken;
    };
    for (; nonce < 3; ++nonce)
        ASSERT_TRUE(post_and_wait_executed(node.rpc_port,
                                           system_transfer(faucet, recipient, 1000 + nonce, nonce), 60s))
            << net.tails();
    // The block of the last one has been announced and is final.
    uint64_t last_transfer_slot = 0;
    ASSERT_TRUE(wait_until(60s, [&] {
        observer.with([&](Seen& seen) {
            for (const auto& [slot, b] : seen.blocks)
                for (const auto& tx : b.transactions)
                    if (tx.nonce == nonce - 1) last_transfer_slot = slot;
        });
        return last_transfer_slot != 0 &&
               max_of(numbers_after(net.log(0), "[Finality] Slot ")) >= last_transfer_slot;
    })) << net.tails();

    // The disk fills up just after one more transfer: the node stops at the next commit.
    ASSERT_TRUE(post_transfer());
    { std::ofstream(disk_full_flag.string()) << "full\n"; }
    const auto code = net.wait_exit(0, 60s);
    ASSERT_TRUE(code.has_value()) << "the node runs on with a full disk\n" << net.tails();
    EXPECT_EQ(*code, 1);

    const std::string log = net.log(0);
    const auto failed = numbers_after(log, "[VornDb Error] Failed to commit slot ");
    ASSERT_EQ(failed.size(), 1u) << net.tails();
    const uint64_t failed_slot = failed.front();
    EXPECT_NE(log.find(fmt::format("[VornDb Error] Failed to commit slot {}: No space left on device (os "
                                   "error 28)",
                                   failed_slot)),
              std::string::npos);
    EXPECT_NE(log.find(fmt::format("FATAL: Failed to commit slot {} to the ledger store: No space left on "
                                   "device (os error 28).",
                                   failed_slot)),
              std::string::npos)
        << net.tails();
    // Nothing announced beyond the last durable slot: no block, no vote, no finality.
    const uint64_t durable = max_of(numbers_after(log, "[VornDb] Slot "));
    ASSERT_LT(durable, failed_slot);
    EXPECT_LE(max_of(numbers_after(log, "proposed & signed block for slot ")), durable);
    EXPECT_LE(max_of(numbers_after(log, "[Finality] Slot ")), durable);
    const auto announced = observer.with([](Seen& seen) { return seen.blocks; });
    ASSERT_FALSE(announced.empty());
    EXPECT_LE(announced.rbegin()->first, durable);
    const auto votes = observer.with([](Seen& seen) { return seen.votes; });
    ASSERT_FALSE(votes.empty());
    EXPECT_LE(votes.rbegin()->first, durable);

    // Space again, and the real node on the same data directory: every announced transfer is there.
    uint64_t announced_lamports = 0, announced_nonce = 0;
    for (const auto& [slot, b] : announced)
        for (const auto& tx : b.transactions) {
            announced_lamports += transfer_amount(tx);
            announced_nonce = std::max(announced_nonce, tx.nonce + 1);
        }
    fs::remove(disk_full_flag);
    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    const auto after = get_account(node.rpc_port, recipient);
    const auto faucet_after = get_account(node.rpc_port, faucet.public_key);
    ASSERT_TRUE(after && after->found && faucet_after);
    EXPECT_GE(after->lamports, announced_lamports);
    EXPECT_GE(faucet_after->nonce, announced_nonce);
    // Nothing was made up either: at most the transfers posted, in order.
    EXPECT_LE(faucet_after->nonce, nonce);
    uint64_t posted_lamports = 0;
    for (uint64_t n = 0; n < faucet_after->nonce; ++n) posted_lamports += 1000 + n;
    EXPECT_EQ(after->lamports, posted_lamports);
    // It commits again.
    EXPECT_TRUE(wait_until(60s, [&] {
        return net.log(0).find("state successfully committed to disk") != std::string::npos;
    })) << net.tails();
    EXPECT_TRUE(net.running(0));
    for (size_t run = 1; run <= net.runs(0); ++run)
        for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
            EXPECT_EQ(net.log(0, run).find(finding), std::string::npos)
                << net.log_path(0, run) << ": " << finding;
}

}  // namespace
}  // namespace vorn::e2e
