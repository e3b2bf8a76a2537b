// A client's attack on the supply check of a real one-validator `vorn-node`: a system transfer of 5
// lamports into the burned-supply account (32 x 0x7F), posted in the same slot as an unrelated
// transfer. The node must refuse the first as an instruction and execute the second; the batch that
// carries both is not rolled back. Every wait is bounded; the node is killed at the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "e2e/local_network.h"

namespace vorn::e2e {
namespace {

constexpr std::string_view kRolledBack = "Global invariants check failed. Batch rolled back.";
constexpr std::string_view kGuardFailure =
    "[Parallel SVM] Transaction execution failed: Lamport guard: the instruction may not change the "
    "burned-supply account";
constexpr std::string_view kPairCommitted = "Bullshark Consensus agreed on 2 transactions";

core::Ed25519Keypair keypair(uint8_t seed) {
    std::array<uint8_t, 32> s;
    s.fill(seed);
    return core::ed25519_keypair_from_seed(s);
}

TEST(SupplyGuard, TransferIntoTheBurnedSupplyFailsAloneInItsSlot) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";

    const auto attacker = keypair(0x31), other = keypair(0x32);
    const core::Pubkey warm_receiver = keypair(0x33).public_key, receiver = keypair(0x34).public_key;
    const core::Pubkey burned_supply = [] {
        core::Pubkey k;
        k.fill(0x7F);
        return k;
    }();
    constexpr uint64_t kFunds = 1'000'000;
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-supply-{}", ::getpid()),
                     NetworkOptions{.nodes = 1,
                                    .mpc_contributions = 0,
                                    .accounts = {{attacker.public_key, kFunds}, {other.public_key, kFunds}},
                                    .faucet = keypair(0x35).public_key});
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start(0);
    ASSERT_TRUE(net.wait_healthy(0, 120s)) << net.tails();
    const uint16_t rpc = net.node(0).rpc_port;
    auto post = [&](const core::Transaction& tx) { return post_transaction(rpc, tx); };

    // Warm-up: once blocks have set a base fee, a transfer burns its fee and so creates the
    // burned-supply record, as on any running chain. One transfer at a time, each awaited.
    uint64_t other_nonce = 0;
    std::optional<AccountView> burned_before;
    bool warmed = false;
    for (int transfers = 0; transfers < 10 && !warmed; ++transfers) {
        burned_before = get_account(rpc, burned_supply);
        warmed = burned_before && burned_before->found;
        if (warmed) break;
        ASSERT_TRUE(post_and_wait_executed(rpc, system_transfer(other, warm_receiver, 1, other_nonce), 60s))
            << net.tails();
        ++other_nonce;
    }
    ASSERT_TRUE(warmed) << net.tails();
    ASSERT_EQ(burned_before->lamports, 0u);

    // The pair, posted back to back. Should a commit boundary fall between the two posts, the pair is
    // sent again (the refused transfer leaves the attacker's nonce as it was; its amount changes so
    // that it is a new transaction).
    std::optional<AccountView> attacker_after, receiver_after;
    bool same_commit = false;
    uint64_t expected = 0;
    // An attempt counts when the node refused the one and executed the other.
    int executed_pairs = 0;
    for (int attempt = 0; attempt < 5 && !same_commit; ++attempt) {
        const size_t failures = count_of(net.log(0), kGuardFailure);
        const size_t pairs = count_of(net.log(0), kPairCommitted);
        const auto other_now = get_account(rpc, other.public_key);
        const auto receiver_now = get_account(rpc, receiver);
        ASSERT_TRUE(other_now && receiver_now) << net.tails();
        other_nonce = other_now->nonce;
        expected = receiver_now->lamports + 7;
        ASSERT_TRUE(post(system_transfer(attacker, burned_supply, 5 + attempt, 0)));
        ASSERT_TRUE(post(system_transfer(other, receiver, 7, other_nonce)));
        const bool done = wait_until(30s, [&] {
            receiver_after = get_account(rpc, receiver);
            return receiver_after && receiver_after->lamports == expected &&
                   count_of(net.log(0), kGuardFailure) == failures + 1;
        });
        std::cout << "[ supply-guard ] attempt " << attempt + 1 << ": "
                  << (done ? "refused and executed" : "not executed") << std::endl;
        if (!done) continue;
        ++executed_pairs;
        same_commit = count_of(net.log(0), kPairCommitted) > pairs;
    }
    EXPECT_GT(executed_pairs, 0) << "receiver: "
                                 << (receiver_after ? to_string(*receiver_after) : "no answer") << "\n"
                                 << net.tails();
    EXPECT_TRUE(same_commit) << "the two transfers never shared a commit\n" << net.tails();

    attacker_after = get_account(rpc, attacker.public_key);
    ASSERT_TRUE(attacker_after);
    // A refused transaction leaves no trace in the node's slot execution.
    EXPECT_EQ(*attacker_after, (AccountView{true, kFunds, 0}));
    auto burned_after = get_account(rpc, burned_supply);
    ASSERT_TRUE(burned_after && burned_after->found);
    EXPECT_EQ(burned_after->lamports, 0u);

    const std::string log = net.log(0);
    EXPECT_EQ(log.find(kRolledBack), std::string::npos) << net.tails();
    EXPECT_EQ(log.find("Supply invariant failed"), std::string::npos) << net.tails();
    EXPECT_TRUE(net.running(0));
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(finding), std::string::npos) << finding;
}

}  // namespace
}  // namespace vorn::e2e
