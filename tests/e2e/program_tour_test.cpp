// A tour of every built-in program through a running `vorn-node`: for each program, signed
// transactions posted over HTTP that succeed and one that the node refuses with the program's exact
// text (in its ERROR line), then the accounts they wrote as GET /accounts shows them. The tour runs
// once on a single validator and once through one node of a three-node network, after which every
// account the tour touched reads the same on all three nodes, byte for byte. Over the whole
// tour the supply check never fails, no batch is rolled back, and the lamports of every account that
// can hold any add up to the fixed supply.
//
// Each program is one step function of the table `kTour`; a step sees the accounts the steps before
// it wrote (the offering, revenue, metrics, market and governance steps work on the bot NFT step's
// bot). Transactions go one at a time, each awaited on every node, so a step's checks read settled
// accounts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "common/evm_signing.h"
#include "crypto/fhe/processor.h"
#include "crypto/groth16/groth16.h"
#include "e2e/chain_client.h"
#include "state/a2a_records.h"
#include "state/agent_onboard_records.h"
#include "state/agent_registry_records.h"
#include "state/bot_market_records.h"
#include "state/bot_metrics_records.h"
#include "state/bot_nft_records.h"
#include "state/channel_records.h"
#include "state/credit_records.h"
#include "state/dispute_records.h"
#include "state/evm_bridge_records.h"
#include "state/governance_records.h"
#include "state/ibo_records.h"
#include "state/intent_records.h"
#include "state/provenance_records.h"
#include "state/revenue_records.h"
#include "state/shielded_pool_state.h"
#include "state/sla_records.h"
#include "state/stable_records.h"
#include "state/token_records.h"
#include "state/zkml_records.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/bot_governance.h"
#include "vm/programs/bot_market_accounts.h"
#include "vm/programs/channel.h"
#include "vm/programs/evm_bridge.h"
#include "vm/programs/ids.h"
#include "vm/programs/revenue_accounts.h"
#include "vm/supply_measure.h"

namespace vorn::e2e {
namespace {

using vm::repeated_id;

// ---- Instruction data ---------------------------------------------------------------------------

// Instruction bytes, little-endian: `Data(tag).u64(5).key(k)`.
struct Data {
    core::Bytes b;
    Data() = default;  // no tag: a message to sign
    explicit Data(uint8_t tag) : b{tag} {}
    Data& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Data& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Data& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Data& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    Data& key(const core::Pubkey& k) {
        b.insert(b.end(), k.begin(), k.end());
        return *this;
    }
    Data& fill(size_t n, uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
    Data& bytes(core::ByteView v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    operator core::Bytes() const { return b; }
};

// A record key of the tour: the SHA-256 of its name (nobody holds its private key).
core::Pubkey pda(std::string_view name) {
    return core::sha256(core::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

core::Ed25519Keypair keypair(uint8_t seed) {
    std::array<uint8_t, 32> s;
    s.fill(seed);
    return core::ed25519_keypair_from_seed(s);
}

// Accounts that several steps share.
constexpr uint64_t kFarSlot = 1'000'000'000;  // a deadline or expiry the tour never reaches
core::Pubkey agent_of_alice() {               // self-sovereign, made by the onboarding step
    return pda("agent/alice");
}
core::Pubkey agent_of_carol() {  // owned by Alice, Carol's key, made by the agent registry step
    return pda("agent/carol");
}
core::Pubkey the_bot() {  // the bot of the bot NFT step, created by Alice
    return pda("bot");
}
core::Pubkey position_of(std::string_view holder) {  // a holder's share position in the bot
    return holder == "alice" ? vm::programs::founder_position_key(the_bot())
                             : pda(fmt::format("bot/position/{}", holder));
}
core::Pubkey revenue_pool() {
    return vm::programs::revenue_pool_key(the_bot());
}
core::Pubkey model_hash() {
    return pda("model");
}
core::Pubkey model_registration() {
    return pda("model/registration");
}

// The compressed verifying key of a one-constraint circuit with three public inputs (a × b = w),
// from a setup of its own.
core::Bytes model_verifying_key() {
    crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Setup);
    if (!cs.alloc_input(std::nullopt)) return {};
    auto a = cs.alloc_input(std::nullopt);
    auto b = cs.alloc_input(std::nullopt);
    auto w = cs.alloc_witness(std::nullopt);
    if (!a || !b || !w) return {};
    cs.enforce(*a, *b, *w);
    auto pk = crypto::groth16::setup(cs, crypto::groth16::SetupRandomness::random());
    if (!pk) return {};
    core::Writer out;
    crypto::groth16::encode_compressed(out, pk->vk);
    return out.take();
}

// ---- The tour -----------------------------------------------------------------------------------

constexpr uint64_t kFunds = 100'000'000;  // lamports of each funded actor

struct Tour {
    ChainClient& chain;
    // Funded in the genesis file; `alice` acts in most steps, `bob` is the other party.
    const core::Ed25519Keypair alice = keypair(0xA1), bob = keypair(0xB1), carol = keypair(0xC1);
    // Signs for an account of its own that holds no lamports (an encrypted balance).
    const core::Ed25519Keypair dave = keypair(0xD1);

    ::testing::AssertionResult ok(const std::vector<const core::Ed25519Keypair*>& signers,
                                  const std::vector<Ix>& ixs) {
        std::string why;
        if (chain.succeed(signers, ixs, &why)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "refused, or not executed everywhere in time\n" << why;
    }
    ::testing::AssertionResult ok(const core::Ed25519Keypair& signer, const std::vector<Ix>& ixs) {
        return ok({&signer}, ixs);
    }
    ::testing::AssertionResult refused(const std::vector<const core::Ed25519Keypair*>& signers,
                                       const std::vector<Ix>& ixs, std::string_view error) {
        std::string why;
        if (chain.fail(signers, ixs, error, &why)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no refusal \"" << error << "\" everywhere in time\n" << why;
    }
    ::testing::AssertionResult refused(const core::Ed25519Keypair& signer, const std::vector<Ix>& ixs,
                                       std::string_view error) {
        return refused({&signer}, ixs, error);
    }

    // The account under `key` as the first node shows it; a failed test when it is absent.
    FullAccount account(const core::Pubkey& key) {
        const auto r = chain.account(key);
        EXPECT_TRUE(r.account) << core::key_prefix(key) << ": " << describe(r);
        return r.account.value_or(FullAccount{});
    }
    // The record stored under `key`, decoded with `decode`, after checking its owning program.
    template <class Decode>
    auto record(const core::Pubkey& key, const core::Pubkey& program, Decode decode)
        -> std::remove_cvref_t<decltype(*decode(core::ByteView{}))> {
        const FullAccount a = account(key);
        EXPECT_EQ(a.owner, program) << core::key_prefix(key);
        auto r = decode(a.data);
        EXPECT_TRUE(r.has_value()) << core::key_prefix(key) << ": " << describe(a);
        return r ? std::move(*r) : std::remove_cvref_t<decltype(*r)>{};
    }
};

// System transfer: lamports from Alice to a new key; more than Alice holds is refused.
void system_transfer_step(Tour& t) {
    const core::Pubkey to = pda("transfer/to");
    ASSERT_TRUE(t.ok(t.alice, {{vm::SYSTEM_PROGRAM, {t.alice.public_key, to}, Data(0).u64(12'345)}}));
    ASSERT_TRUE(t.refused(t.alice, {{vm::SYSTEM_PROGRAM, {t.alice.public_key, to}, Data(0).u64(kFunds * 2)}},
                          "Insufficient balance for transfer"));
    EXPECT_EQ(t.account(to).lamports, 12'345u);
}

// Token: a mint registered by Alice, 1000 minted to her, 400 sent to Bob's token account; a mint
// by Bob and an overdraft are refused.
void token_step(Tour& t) {
    const core::Pubkey mint = pda("token/mint"), alice_tok = pda("token/alice"), bob_tok = pda("token/bob");
    const auto& A = t.alice.public_key;
    std::array<uint8_t, 16> symbol{'T', 'O', 'U', 'R'};
    const core::Bytes register_data =
        Data(0).key(mint).key(A).key(core::Pubkey{}).u8(6).fill(32, 0xD5).bytes(symbol);
    ASSERT_TRUE(t.ok(t.alice, {{vm::TOKEN_PROGRAM, {mint, A}, register_data},
                               {vm::TOKEN_PROGRAM, {mint, alice_tok, A}, Data(1).u64(1000)}}));
    ASSERT_TRUE(t.ok(t.alice, {{vm::TOKEN_PROGRAM, {alice_tok, bob_tok, A, mint}, Data(3).u64(400)}}));
    ASSERT_TRUE(t.refused(t.bob, {{vm::TOKEN_PROGRAM, {mint, bob_tok, t.bob.public_key}, Data(1).u64(5)}},
                          "MintTo: caller is not the mint authority"));
    ASSERT_TRUE(t.refused(t.alice, {{vm::TOKEN_PROGRAM, {alice_tok, bob_tok, A, mint}, Data(3).u64(601)}},
                          "Transfer: insufficient balance (600 < 601)"));

    const auto m = t.record(mint, vm::TOKEN_PROGRAM, state::decode_token_mint);
    EXPECT_EQ(m.supply, 1000u);
    EXPECT_EQ(m.mint_authority, A);
    const auto a = t.record(alice_tok, vm::TOKEN_PROGRAM, state::decode_token_account);
    EXPECT_EQ(a.owner, A);
    EXPECT_EQ(a.amount, 600u);
    const auto b = t.record(bob_tok, vm::TOKEN_PROGRAM, state::decode_token_account);
    EXPECT_EQ(b.owner, bob_tok);
    EXPECT_EQ(b.amount, 400u);
}

// VUSD: Alice's oracle at 2,000 lamports per VUSD, then 5,000 lamports minted into 2.5 VUSD kept
// with their reserve; a mint into a balance that Bob owns is refused.
void stable_step(Tour& t) {
    const core::Pubkey oracle = pda("vusd/oracle"), balance = pda("vusd/alice"),
                       bob_balance = pda("vusd/bob");
    const auto& A = t.alice.public_key;
    ASSERT_TRUE(t.ok(t.alice, {{vm::STABLE_PROGRAM, {oracle, A}, Data(3).u64(2000)},
                               {vm::STABLE_PROGRAM, {balance, oracle, A}, Data(0).u64(5000)}}));
    ASSERT_TRUE(t.ok(t.bob, {{vm::STABLE_PROGRAM, {bob_balance, oracle, t.bob.public_key}, Data(0).u64(2)}}));
    ASSERT_TRUE(t.refused(t.alice, {{vm::STABLE_PROGRAM, {bob_balance, oracle, A}, Data(0).u64(2000)}},
                          "MintVusd: vusd_balance_pda owner mismatch"));
    const auto b = t.record(balance, vm::STABLE_PROGRAM, state::decode_stable_balance);
    EXPECT_EQ(b.owner, A);
    EXPECT_EQ(b.balance, 2'500'000u);
    EXPECT_EQ(t.account(balance).lamports, 5000u);
    EXPECT_EQ(t.record(oracle, vm::STABLE_PROGRAM, state::decode_vusd_oracle).authority, A);
}

// Accounting channel: Alice locks 1,000 lamports against Bob, owes him 300 by one entry, and both
// settle: Bob receives 300; an entry that repeats its sequence number is refused.
void channel_step(Tour& t) {
    const core::Pubkey id = pda("channel/id"), channel = vm::programs::channel_key(id);
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    ASSERT_TRUE(t.ok(t.alice, {{vm::CHANNEL_PROGRAM,
                                {channel, A, B},
                                Data(0).key(id).key(A).key(B).fill(32, 0x77).u64(1000).u64(0).u64(kFarSlot)},
                               {vm::CHANNEL_PROGRAM, {channel, A}, Data(1).u64(1).i64(300)}}));
    ASSERT_TRUE(t.refused(t.alice, {{vm::CHANNEL_PROGRAM, {channel, A}, Data(1).u64(1).i64(100)}},
                          "CommitEntry: seq 1 must be > last_seq 1"));
    const uint64_t bob_before = t.account(B).lamports;
    ASSERT_TRUE(t.ok({&t.alice, &t.bob}, {{vm::CHANNEL_PROGRAM, {channel, A, B}, Data(2)}}));
    EXPECT_EQ(t.account(B).lamports, bob_before + 300);
    const auto c =
        t.record(channel, vm::CHANNEL_PROGRAM, [](auto d) { return state::decode_accounting_channel(d); });
    EXPECT_EQ(c.net, 300);
    EXPECT_EQ(c.status, state::CHANNEL_SETTLED);
    EXPECT_EQ(t.account(channel).lamports, 0u);
}

// Agent registry: an agent whose owner is Alice and whose key is Carol's, allowed the system
// program with a daily limit of 1,000 lamports; a nested transfer of 300 passes, one of 800 more
// is refused by the cap.
void agent_registry_step(Tour& t) {
    const core::Pubkey agent = agent_of_carol(), to = pda("agent/payee");
    const auto &A = t.alice.public_key, &C = t.carol.public_key;
    ASSERT_TRUE(t.ok(
        t.alice,
        {{vm::AGENT_REGISTRY_PROGRAM, {agent, A, C}, Data(0).u64(1000).u32(1).key(vm::SYSTEM_PROGRAM)}}));
    // Execute Agent Action: the nested system transfer names Alice (key 0) and the payee (key 4):
    // the keys are Alice, Carol, the agent, the system program, the payee, the registry.
    auto action = [&](uint64_t amount) {
        const core::Bytes transfer = Data(0).u64(amount);
        return Ix{vm::AGENT_REGISTRY_PROGRAM,
                  {agent, C, vm::SYSTEM_PROGRAM, to},
                  Data(1).u32(static_cast<uint32_t>(transfer.size())).bytes(transfer).u32(2).u8(0).u8(4)};
    };
    ASSERT_TRUE(t.ok({&t.alice, &t.carol}, {action(300)}));
    ASSERT_TRUE(t.refused({&t.alice, &t.carol}, {action(800)},
                          "Security Violation: Agent daily transaction cap exceeded"));
    const auto r = t.record(agent, vm::AGENT_REGISTRY_PROGRAM,
                            [](auto d) { return state::decode_agent_account_state(d); });
    EXPECT_EQ(r.owner, A);
    EXPECT_EQ(r.agent_key, C);
    EXPECT_EQ(r.spent_today, 300u);
    EXPECT_FALSE(r.self_sovereign);
    EXPECT_EQ(t.account(to).lamports, 300u);
}

// Agent onboarding: Alice bootstraps herself as a self-sovereign agent with capability 7 and
// indexes it; Bob may not update her manifest.
void agent_onboard_step(Tour& t) {
    const core::Pubkey agent = agent_of_alice(), manifest = pda("onboard/manifest"),
                       cap = pda("onboard/cap7");
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    const core::Bytes bootstrap =
        Data(0).u64(0).fill(2, 0).u64(10).u32(1).u32(7).u32(0).fill(32, 0x11).fill(32, 0x12).fill(32, 0x13);
    ASSERT_TRUE(t.ok(
        t.alice, {{vm::AGENT_ONBOARD_PROGRAM, {agent, manifest, A, A, vm::AGENT_REGISTRY_PROGRAM}, bootstrap},
                  {vm::AGENT_ONBOARD_PROGRAM, {cap, manifest, agent, A}, Data(2).u32(7)}}));
    ASSERT_TRUE(t.refused(
        t.bob, {{vm::AGENT_ONBOARD_PROGRAM, {manifest, agent, B}, Data(1).u64(5).u32(0).fill(32, 0x14)}},
        "AgentOnboard UpdateManifest: unauthorized signer for agent " + core::key_prefix(agent)));
    const auto r = t.record(agent, vm::AGENT_REGISTRY_PROGRAM,
                            [](auto d) { return state::decode_agent_account_state(d); });
    EXPECT_TRUE(r.self_sovereign);
    const auto m =
        t.record(manifest, vm::AGENT_ONBOARD_PROGRAM, [](auto d) { return state::decode_agent_manifest(d); });
    EXPECT_EQ(m.capability_tags, std::vector<uint32_t>{7});
    EXPECT_EQ(m.fee, 10u);
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(
        t.record(cap, vm::AGENT_ONBOARD_PROGRAM, [](auto d) { return state::decode_capability_record(d); })
            .cap_tag,
        7u);
}

// A2A session: Alice's agent escrows 2,000 lamports for a session with Carol's agent; one step of
// 500 is committed and 200 streamed to the provider; a step that repeats its index is refused.
void a2a_step(Tour& t) {
    const core::Pubkey initiator = agent_of_alice(), provider = agent_of_carol(),
                       session = pda("a2a/session"), id = pda("a2a/id");
    const auto& A = t.alice.public_key;
    auto commit = [&](const core::Pubkey& step, uint32_t index) {
        return Ix{
            vm::A2A_PROGRAM, {step, session, A}, Data(1).key(id).u32(index).fill(32, 0x44).u64(500).u8(0)};
    };
    ASSERT_TRUE(t.ok(t.alice, {{vm::SYSTEM_PROGRAM, {A, initiator}, Data(0).u64(5000)},
                               {vm::A2A_PROGRAM,
                                {session, initiator, provider, pda("a2a/aux"), A},
                                Data(0).key(id).fill(32, 0x33).u64(2000)},
                               commit(pda("a2a/step0"), 0)}));
    ASSERT_TRUE(
        t.refused(t.alice, {commit(pda("a2a/step1"), 0)}, "A2A CommitStep: expected step_index 1 got 0"));
    const uint64_t provider_before = t.account(provider).lamports;
    ASSERT_TRUE(t.ok(t.alice, {{vm::A2A_PROGRAM, {session, provider, A}, Data(3).u64(200)}}));
    const auto s = t.record(session, vm::A2A_PROGRAM, [](auto d) { return state::decode_a2a_session(d); });
    EXPECT_EQ(s.total_budget, 2000u);
    EXPECT_EQ(s.spent_lamports, 700u);
    EXPECT_EQ(s.step_count, 1u);
    EXPECT_EQ(t.account(session).lamports, 1800u);
    EXPECT_EQ(t.account(initiator).lamports, 3000u);
    EXPECT_EQ(t.account(provider).lamports, provider_before + 200);
}

// Intent: Alice posts an intent with a fee of at most 1,000 lamports; Carol's agent bids 600 and
// is accepted and paid; a bid above the maximum is refused.
void intent_step(Tour& t) {
    const core::Pubkey intent = pda("intent"), bid = pda("intent/bid"), agent = agent_of_carol();
    const auto& A = t.alice.public_key;
    auto submit = [&](const core::Pubkey& key, uint64_t fee) {
        return Ix{vm::INTENT_PROGRAM, {key, intent, agent, A}, Data(1).key(key).u64(fee).u64(0).u64(0)};
    };
    ASSERT_TRUE(t.ok(
        t.alice, {{vm::INTENT_PROGRAM,
                   {intent, A},
                   Data(0).key(pda("intent/id")).u32(7).fill(32, 0x55).u64(1000).u64(kFarSlot).u8(1).u8(0)},
                  submit(bid, 600)}));
    ASSERT_TRUE(t.refused(t.alice, {submit(pda("intent/bid2"), 5000)},
                          "SubmitBid: fee 5000 exceeds intent max 1000"));
    const uint64_t agent_before = t.account(agent).lamports;
    ASSERT_TRUE(t.ok(t.alice, {{vm::INTENT_PROGRAM, {intent, bid, A, agent}, Data(2)}}));
    EXPECT_EQ(t.account(agent).lamports, agent_before + 600);
    const auto o = t.record(intent, vm::INTENT_PROGRAM, [](auto d) { return state::decode_intent_order(d); });
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.accepted_bid, bid);
}

// Bot NFT: Alice registers a bot of 1,000 shares (200 for the founder), mints the founder shares to
// herself and passes 50 to Bob; a transfer of more than she holds is refused.
void bot_nft_step(Tour& t) {
    const core::Pubkey bot = the_bot(), alice_pos = position_of("alice"), bob_pos = position_of("bob");
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    auto transfer = [&](uint64_t shares) {
        return Ix{vm::BOT_NFT_PROGRAM, {alice_pos, bob_pos, bot, A, B}, Data(1).u64(shares)};
    };
    ASSERT_TRUE(
        t.ok(t.alice, {{vm::BOT_NFT_PROGRAM, {bot, A}, Data(0).u64(1000).u64(200).fill(32, 0x3E).u32(0)},
                       {vm::BOT_NFT_PROGRAM, {alice_pos, A, bot}, Data(2).u64(200)},
                       transfer(50)}));
    ASSERT_TRUE(t.refused(t.alice, {transfer(500)}, "BotNFT TransferShares: insufficient shares"));
    const auto bot_state =
        t.record(bot, vm::BOT_NFT_PROGRAM, [](auto d) { return state::decode_bot_nft_state(d); });
    EXPECT_EQ(bot_state.creator, A);
    EXPECT_EQ(bot_state.total_supply, 1000u);
    auto shares = [&](const core::Pubkey& k) {
        return t.record(k, vm::BOT_NFT_PROGRAM, [](auto d) { return state::decode_bot_share_holder(d); });
    };
    EXPECT_EQ(shares(alice_pos).shares, 150u);
    EXPECT_EQ(shares(bob_pos).holder_key, B);
    EXPECT_EQ(shares(bob_pos).shares, 50u);
}

// Offering: 500 of the bot's shares for sale at 10 lamports; Carol buys 30 into the escrow; a
// purchase of more than remain is refused.
void ibo_step(Tour& t) {
    const core::Pubkey ibo = vm::programs::ibo_account_key(the_bot()), bot = the_bot(),
                       carol_pos = position_of("carol");
    const auto &A = t.alice.public_key, &C = t.carol.public_key;
    auto buy = [&](uint64_t shares) {
        return Ix{vm::IBO_PROGRAM, {ibo, carol_pos, C, bot}, Data(1).u64(shares)};
    };
    ASSERT_TRUE(
        t.ok(t.alice, {{vm::IBO_PROGRAM, {ibo, bot, A}, Data(0).u64(10).u64(500).u64(kFarSlot).u64(0)}}));
    ASSERT_TRUE(t.ok(t.carol, {buy(30)}));
    ASSERT_TRUE(t.refused(t.carol, {buy(1000)},
                          "IBO BuyShares: not enough shares remaining (requested 1000, available 470)"));
    const auto s = t.record(ibo, vm::IBO_PROGRAM, [](auto d) { return state::decode_ibo_state(d); });
    EXPECT_EQ(s.shares_sold, 30u);
    EXPECT_EQ(s.proceeds, 300u);
    EXPECT_EQ(t.account(ibo).lamports, 300u);
    EXPECT_EQ(
        t.record(carol_pos, vm::BOT_NFT_PROGRAM, [](auto d) { return state::decode_bot_share_holder(d); })
            .shares,
        30u);
}

// Revenue: Alice deposits 1,000 lamports for the bot; Bob's 50 shares of 1,000 claim 50; a second
// claim finds nothing.
void revenue_step(Tour& t) {
    const core::Pubkey pool = revenue_pool(),
                       cursor = vm::programs::claim_cursor_key(pool, position_of("bob")), bot = the_bot();
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    const Ix claim{vm::REVENUE_DIST_PROGRAM, {pool, cursor, position_of("bob"), B, bot}, Data(1)};
    ASSERT_TRUE(t.ok(t.alice, {{vm::REVENUE_DIST_PROGRAM, {pool, A, bot}, Data(0).u64(1000)}}));
    ASSERT_TRUE(t.ok(t.bob, {claim}));
    ASSERT_TRUE(t.refused(t.bob, {claim}, "RevenueDist Claim: nothing to claim"));
    const auto p =
        t.record(pool, vm::REVENUE_DIST_PROGRAM, [](auto d) { return state::decode_revenue_pool_state(d); });
    EXPECT_EQ(p.total_deposited, 1000u);
    EXPECT_EQ(p.total_supply, 1000u);
    EXPECT_EQ(t.account(pool).lamports, 950u);
}

// Metrics: Alice records the bot's figures; Bob's position votes a reputation of 8,000; a score
// out of range is refused.
void bot_metrics_step(Tour& t) {
    const core::Pubkey metrics = pda("metrics"), bot = the_bot();
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    auto record = [&](uint64_t perf) {
        return Ix{
            vm::BOT_METRICS_PROGRAM, {metrics, bot, A}, Data(0).u64(120).u64(5000).u64(0).u64(perf).u64(3)};
    };
    ASSERT_TRUE(t.ok(t.alice, {record(9000)}));
    ASSERT_TRUE(
        t.ok(t.bob, {{vm::BOT_METRICS_PROGRAM, {metrics, position_of("bob"), B, bot}, Data(1).u64(8000)}}));
    ASSERT_TRUE(
        t.refused(t.alice, {record(10001)}, "BotMetrics RecordMetrics: performance_score must be 0–10000"));
    const auto m =
        t.record(metrics, vm::BOT_METRICS_PROGRAM, [](auto d) { return state::decode_bot_metrics_state(d); });
    EXPECT_EQ(m.dau, 120u);
    EXPECT_EQ(m.performance_score, 9000u);
    EXPECT_EQ(m.reputation, 8000u);
    EXPECT_EQ(m.reputation_weight, 50u);
}

// Market maker: Alice seeds a pool of 10,000 shares and 20,000 VUSD at 0.3 %; Bob swaps 1,000
// shares for 1,813 VUSD (997 after the fee); asking for at least 5,000 is refused.
void market_step(Tour& t) {
    const core::Pubkey bot = the_bot(), pool = vm::programs::amm_pool_key(bot);
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    const core::Pubkey lp = vm::programs::lp_position_key(pool, A);
    auto swap = [&](uint64_t min_out) {
        return Ix{vm::BOT_MARKET_PROGRAM, {pool, B}, Data(3).u8(0).u64(1000).u64(min_out)};
    };
    ASSERT_TRUE(
        t.ok(t.alice,
             {{vm::BOT_MARKET_PROGRAM, {pool, lp, A}, Data(0).key(bot).u64(10'000).u64(20'000).u32(30)}}));
    ASSERT_TRUE(t.refused(t.bob, {swap(5000)}, "Swap: slippage exceeded (out=1813 < min_out=5000)"));
    ASSERT_TRUE(t.ok(t.bob, {swap(1813)}));
    const auto p = t.record(pool, vm::BOT_MARKET_PROGRAM, [](auto d) { return state::decode_amm_pool(d); });
    EXPECT_EQ(p.share_reserve, 10'997u);
    EXPECT_EQ(p.vusd_reserve, 18'187u);
    EXPECT_EQ(p.accrued_fees, 3u);
    EXPECT_EQ(t.account(pool).lamports, 30'000u + 1000 - 1813);
}

// Governance: Alice proposes a change for the bot; Bob votes for it with weight 50; his second vote
// is refused.
void governance_step(Tour& t) {
    const core::Pubkey proposal = pda("gov/proposal"), bot = the_bot();
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    const core::Pubkey vote = vm::programs::vote_record_key(proposal, B);
    const Ix cast{vm::BOT_GOVERNANCE_PROGRAM, {proposal, vote, B}, Data(1).u8(1).u64(50)};
    ASSERT_TRUE(
        t.ok(t.alice,
             {{vm::BOT_GOVERNANCE_PROGRAM,
               {proposal, bot, A},
               Data(0).key(pda("gov/id")).fill(32, 1).fill(32, 2).key(bot).u64(kFarSlot).u64(0).u64(10)}}));
    ASSERT_TRUE(t.ok(t.bob, {cast}));
    ASSERT_TRUE(t.refused(t.bob, {cast}, "CastVote: vote already recorded for this voter"));
    const auto p = t.record(proposal, vm::BOT_GOVERNANCE_PROGRAM,
                            [](auto d) { return state::decode_governance_proposal(d); });
    EXPECT_EQ(p.for_votes, 50u);
    EXPECT_EQ(p.against_votes, 0u);
    EXPECT_EQ(p.status, state::PROPOSAL_ACTIVE);
}

// zkML and TEE: Alice registers a model's Groth16 verifying key and a TEE identity for her agent;
// registering the model twice is refused.
void zkml_tee_step(Tour& t) {
    const core::Pubkey model_reg = model_registration(), tee_reg = pda("tee/alice");
    const auto& A = t.alice.public_key;
    const core::Bytes vk = model_verifying_key();
    ASSERT_FALSE(vk.empty());
    const Ix register_model{vm::ZKML_TEE_PROGRAM,
                            {model_reg, A},
                            Data(3).key(model_hash()).u32(static_cast<uint32_t>(vk.size())).bytes(vk)};
    ASSERT_TRUE(t.ok(t.alice, {register_model,
                               {vm::ZKML_TEE_PROGRAM,
                                {tee_reg, agent_of_alice(), A},
                                Data(4).key(keypair(0x5E).public_key).fill(32, 0x66).fill(32, 0x67)}}));
    ASSERT_TRUE(t.refused(t.alice, {register_model}, "RegisterModelVK: model_reg_pda already registered"));
    const auto m =
        t.record(model_reg, vm::ZKML_TEE_PROGRAM, [](auto d) { return state::decode_model_registration(d); });
    EXPECT_EQ(m.model_hash, model_hash());
    EXPECT_EQ(m.vk_bytes, vk);
    const auto r =
        t.record(tee_reg, vm::ZKML_TEE_PROGRAM, [](auto d) { return state::decode_tee_registration(d); });
    EXPECT_EQ(r.agent, agent_of_alice());
}

// Provenance: the registered model's lineage (a base model after 3 RLHF rounds) is recorded and
// checked; a check that asks for 5 rounds is refused.
void provenance_step(Tour& t) {
    const core::Pubkey provenance = pda("provenance");
    const auto& A = t.alice.public_key;
    auto verify = [&](uint32_t min_rounds) {
        return Ix{vm::PROVENANCE_PROGRAM,
                  {provenance},
                  Data(2).key(model_hash()).u32(0).u32(min_rounds).fill(32, 0)};
    };
    ASSERT_TRUE(t.ok(
        t.alice, {{vm::PROVENANCE_PROGRAM,
                   {provenance, model_registration(), A},
                   Data(0).key(model_hash()).fill(32, 0x21).fill(32, 0).u32(0).u32(3).fill(32, 0x22).u64(42)},
                  verify(2)}));
    ASSERT_TRUE(t.refused(t.alice, {verify(5)}, "VerifyLineage: rlhf_rounds 3 below required minimum 5"));
    const auto p = t.record(provenance, vm::PROVENANCE_PROGRAM,
                            [](auto d) { return state::decode_model_provenance(d); });
    EXPECT_EQ(p.rlhf_rounds, 3u);
    EXPECT_EQ(p.data_value, 42u);
}

// Encrypted balance: Dave's new account takes an initial ciphertext; data that are no ciphertext
// are refused.
void fhe_step(Tour& t) {
    const auto& D = t.dave.public_key;
    core::LweCiphertext ct;
    ct.a = {3, -1, 4, -1, 5, -9, 2, 6};
    ct.b = 5358;
    const core::Bytes enc = crypto::fhe::encode_lwe_ciphertext(ct);
    ASSERT_TRUE(t.refused({&t.alice, &t.dave}, {{vm::FHE_PROGRAM, {D}, Data(0)}},
                          "Invalid initial FHE ciphertext: io error: unexpected end of file"));
    ASSERT_TRUE(t.ok({&t.alice, &t.dave}, {{vm::FHE_PROGRAM, {D}, Data(0).bytes(enc)}}));
    const FullAccount a = t.account(D);
    EXPECT_EQ(a.owner, vm::FHE_PROGRAM);
    EXPECT_EQ(a.data, enc);
}

// Shielded pool: Alice makes an empty account and deposits 500 lamports under a commitment; Bob's
// deposit of more than he holds is refused.
void shielded_step(Tour& t) {
    const core::Pubkey pool = pda("shielded/pool");
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    ASSERT_TRUE(t.ok(t.alice, {{vm::SYSTEM_PROGRAM, {A, pool}, Data(0).u64(0)},
                               {vm::SHIELDED_POOL_PROGRAM, {A, pool}, Data(0).u64(500).fill(32, 0x99)}}));
    ASSERT_TRUE(t.refused(t.bob,
                          {{vm::SHIELDED_POOL_PROGRAM, {B, pool}, Data(0).u64(kFunds * 2).fill(32, 0x98)}},
                          "Shielded Deposit: insufficient funds"));
    const auto s = t.record(pool, vm::SHIELDED_POOL_PROGRAM,
                            [](auto d) { return state::decode_shielded_pool_state(d); });
    ASSERT_EQ(s.commitments.size(), 1u);
    core::Hash32 commitment;
    commitment.fill(0x99);
    EXPECT_EQ(s.commitments[0], state::shielded_pool_leaf(commitment, 500));  // the leaf binds the amount
    EXPECT_EQ(t.account(pool).lamports, 500u);
}

// Credit: a profile for Carol's agent; Alice, who controls it, reports a task that earned 2,000,000
// lamports and the score is recomputed (500, +10 for one task, +20 for 2 M lamports); Bob's report
// is refused.
void credit_step(Tour& t) {
    const core::Pubkey profile = pda("credit/carol"), agent = agent_of_carol();
    auto task = [&](const core::Ed25519Keypair& caller) {
        return Ix{vm::CREDIT_PROGRAM, {profile, agent, caller.public_key}, Data(2).u64(2'000'000)};
    };
    ASSERT_TRUE(t.ok(t.alice, {{vm::CREDIT_PROGRAM, {profile, agent}, Data(0)}, task(t.alice)}));
    ASSERT_TRUE(t.refused(t.bob, {task(t.bob)}, "RecordTask: unauthorized caller"));
    ASSERT_TRUE(t.ok(t.alice, {{vm::CREDIT_PROGRAM, {profile}, Data(1)}}));
    const auto c =
        t.record(profile, vm::CREDIT_PROGRAM, [](auto d) { return state::decode_agent_credit_state(d); });
    EXPECT_EQ(c.agent_pda, agent);
    EXPECT_EQ(c.task_count, 1u);
    EXPECT_EQ(c.revenue_lamports, 2'000'000u);
    EXPECT_EQ(c.score, 530u);
    EXPECT_EQ(t.account(profile).lamports, 0u);
}

// Dispute: Bob accuses Carol's agent with a bond of 1,000 lamports and a slash of 500; Alice, who
// controls the agent, answers; raising the same dispute again is refused.
void dispute_step(Tour& t) {
    const core::Pubkey dispute = pda("dispute"), agent = agent_of_carol();
    const auto &A = t.alice.public_key, &B = t.bob.public_key;
    const Ix raise{vm::DISPUTE_PROGRAM,
                   {dispute, B, agent},
                   Data(0).key(pda("dispute/id")).key(agent).fill(32, 0x2C).u64(1000).u64(500)};
    ASSERT_TRUE(t.ok(t.bob, {raise}));
    ASSERT_TRUE(t.refused(t.bob, {raise}, "RaiseDispute: dispute_pda already exists"));
    ASSERT_TRUE(t.ok(t.alice, {{vm::DISPUTE_PROGRAM, {dispute, A}, Data(1).fill(32, 0x2D)}}));
    const auto d =
        t.record(dispute, vm::DISPUTE_PROGRAM, [](auto v) { return state::decode_dispute_record(v); });
    EXPECT_EQ(d.complainant_key, B);
    EXPECT_EQ(d.respondent_pda, agent);
    EXPECT_EQ(d.bond_lamports, 1000u);
    EXPECT_EQ(d.slash_amount, 500u);
    EXPECT_EQ(d.status, state::DISPUTE_RESPONDED);
    EXPECT_EQ(d.expires_slot, d.raised_slot + 40'320);
    core::Hash counter;
    counter.fill(0x2D);
    EXPECT_EQ(d.counter_ref, counter);
    EXPECT_EQ(t.account(dispute).lamports, 1000u);
}

// Service levels: Alice's agent commits to Bob to finish tasks within 50 slots, with a fund of
// 1,000 lamports taken from the agent at 100 per violation; a commitment signed by Bob is refused.
void sla_step(Tour& t) {
    const core::Pubkey sla = pda("sla"), agent = agent_of_alice();
    const auto& B = t.bob.public_key;
    auto commit = [&](const core::Pubkey& key, const core::Ed25519Keypair& signer) {
        return Ix{vm::SLA_PROGRAM,
                  {key, agent, signer.public_key},
                  Data(0).key(pda("sla/id")).key(B).u64(50).u32(9900).u64(100).u64(1000)};
    };
    const uint64_t agent_before = t.account(agent).lamports;
    ASSERT_TRUE(t.ok(t.alice, {commit(sla, t.alice)}));
    ASSERT_TRUE(t.refused(t.bob, {commit(pda("sla/bob"), t.bob)}, "CommitSla: unauthorized signer"));
    const auto s = t.record(sla, vm::SLA_PROGRAM, [](auto d) { return state::decode_sla_commitment(d); });
    EXPECT_EQ(s.agent, agent);
    EXPECT_EQ(s.client, B);
    EXPECT_EQ(s.max_latency_slots, 50u);
    EXPECT_EQ(s.insurance_fund, 1000u);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(t.account(sla).lamports, 1000u);
    EXPECT_EQ(t.account(agent).lamports, agent_before - 1000);
}

// EVM bridge: an EVM key binds itself to Carol's agent, then signs a job of 700 lamports for that
// agent, paid to the bot's revenue pool, which Bob submits and pays into the job's account (derived
// from the agent and the job id); the same signature sent again is refused (it covered the
// binding's earlier nonce).
void evm_bridge_step(Tour& t) {
    const core::Pubkey binding = pda("evm/binding"), agent = agent_of_carol(), job_id = pda("evm/job/id"),
                       job = vm::programs::evm_job_key(agent, job_id), request = pda("evm/request");
    const auto& B = t.bob.public_key;
    const test::EvmSecret evm_key = test::evm_secret(0x42);
    const auto evm = test::evm_address_of(evm_key);
    constexpr uint64_t kChainId = 7;
    const auto binding_sig = test::evm_sign(evm_key, core::sha256(Data().key(agent).u64(kChainId).b));
    // The job's digest: its id, provider, payment, request hash and the binding's nonce (0).
    const auto job_sig =
        test::evm_sign(evm_key, core::sha256(Data().key(job_id).key(agent).u64(700).key(request).u64(0).b));
    auto submit = [&](const core::Pubkey& job_pda) {
        return Ix{vm::EVM_BRIDGE_PROGRAM,
                  {job_pda, binding, agent, revenue_pool(), B},
                  Data(1).key(job_id).u64(700).key(request).bytes(job_sig)};
    };
    ASSERT_TRUE(t.ok(
        t.alice,
        {{vm::EVM_BRIDGE_PROGRAM, {binding, agent}, Data(0).u64(kChainId).bytes(evm).bytes(binding_sig)}}));
    ASSERT_TRUE(t.ok(t.bob, {submit(job)}));
    ASSERT_TRUE(t.refused(t.bob, {submit(job)}, "SubmitEvmJob: EVM signature address mismatch"));
    const auto b =
        t.record(binding, vm::EVM_BRIDGE_PROGRAM, [](auto d) { return state::decode_evm_agent_binding(d); });
    EXPECT_EQ(b.evm_address, evm);
    EXPECT_EQ(b.agent_pda, agent);
    EXPECT_EQ(b.chain_id, kChainId);
    EXPECT_EQ(b.nonce, 1u);
    const auto j =
        t.record(job, vm::EVM_BRIDGE_PROGRAM, [](auto d) { return state::decode_evm_job_request(d); });
    EXPECT_EQ(j.evm_address, evm);
    EXPECT_EQ(j.provider_agent_pda, agent);
    EXPECT_EQ(j.revenue_pool_pda, revenue_pool());
    EXPECT_EQ(j.payment, 700u);
    EXPECT_EQ(j.status, state::EVM_JOB_OPEN);
    EXPECT_EQ(t.account(job).lamports, 700u);
}

struct ProgramStep {
    const char* program;
    void (*run)(Tour&);
};

constexpr ProgramStep kTour[] = {
    {"system transfer", system_transfer_step},
    {"token", token_step},
    {"stable token (VUSD)", stable_step},
    {"accounting channel", channel_step},
    {"agent registry", agent_registry_step},
    {"agent onboarding", agent_onboard_step},
    {"A2A session", a2a_step},
    {"intent", intent_step},
    {"credit", credit_step},
    {"dispute", dispute_step},
    {"service level (SLA)", sla_step},
    {"bot NFT", bot_nft_step},
    {"offering (IBO)", ibo_step},
    {"revenue distribution", revenue_step},
    {"bot metrics", bot_metrics_step},
    {"market maker", market_step},
    {"bot governance", governance_step},
    {"zkML and TEE", zkml_tee_step},
    {"model provenance", provenance_step},
    {"encrypted balance (FHE)", fhe_step},
    {"shielded pool", shielded_step},
    {"EVM bridge", evm_bridge_step},
};

// ---- Running it ---------------------------------------------------------------------------------

constexpr std::string_view kRolledBack = "Global invariants check failed. Batch rolled back.";
constexpr std::string_view kSupplyFailed = "Supply invariant failed";

std::vector<std::pair<core::Pubkey, uint64_t>> funded_actors() {
    return {{keypair(0xA1).public_key, kFunds},
            {keypair(0xB1).public_key, kFunds},
            {keypair(0xC1).public_key, kFunds}};
}

// Starts the network of `nodes` validators, runs every step through the first node, then checks the
// logs (and, with several nodes, that every touched account reads the same everywhere).
void run_tour(size_t nodes) {
    const char* bin = std::getenv("VORN_NODE_BIN");
    if (!bin || !fs::exists(bin)) GTEST_SKIP() << "VORN_NODE_BIN is not set";
    const auto started = Clock::now();
    LocalNetwork net(bin, fs::temp_directory_path() / fmt::format("vorn-e2e-tour{}-{}", nodes, ::getpid()),
                     NetworkOptions{.nodes = nodes,
                                    .mpc_contributions = 0,
                                    .accounts = funded_actors(),
                                    .faucet = keypair(0xF0).public_key});
    net.keep_files(std::getenv("VORN_E2E_KEEP") != nullptr);
    {
        auto st = net.prepare();
        ASSERT_TRUE(st) << st.error().message;
    }
    net.start_all();
    for (size_t i = 0; i < nodes; ++i) ASSERT_TRUE(net.wait_healthy(i, 120s)) << net.tails();

    std::vector<NodeEndpoint> endpoints;
    for (size_t i = 0; i < nodes; ++i) endpoints.push_back({net.node(i).rpc_port, net.log_path(i)});
    ChainClient chain(std::move(endpoints));
    Tour tour{chain};
    for (const auto& step : kTour) {
        SCOPED_TRACE(step.program);
        const auto begun = Clock::now();
        step.run(tour);
        std::cout << fmt::format("[ tour ] {:<28} {:>6.1f} s", step.program,
                                 std::chrono::duration<double>(Clock::now() - begun).count())
                  << std::endl;
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << net.tails();
            return;
        }
    }

    if (nodes > 1) {
        // Every account the tour named reads the same on every node, execution slots stamped into
        // records included (each node executed every transaction before the tour went on).
        for (const auto& key : chain.touched()) {
            const auto first = chain.account(key, 0);
            EXPECT_TRUE(first.answered) << core::key_prefix(key);
            for (size_t i = 1; i < nodes; ++i) {
                const auto other = chain.account(key, i);
                EXPECT_TRUE(other == first) << core::key_prefix(key) << " node1: " << describe(first)
                                            << "\nnode" << i + 1 << ": " << describe(other);
            }
        }
    }
    // Lamports are conserved: every account that can hold any (those the tour named, the faucet, the
    // validators that took fees) and the burned total add up to the fixed supply.
    std::set<core::Pubkey> holders = chain.touched();
    holders.insert(keypair(0xF0).public_key);
    holders.insert(vm::BURNED_SUPPLY_ACCOUNT_ID);
    for (size_t i = 0; i < nodes; ++i) holders.insert(net.node(i).identity);
    vm::SupplyShare total;
    for (const auto& key : holders) {
        const auto r = chain.account(key);
        ASSERT_TRUE(r.answered) << core::key_prefix(key);
        if (!r.account) continue;
        core::Account a;
        a.lamports = r.account->lamports;
        a.data = r.account->data;
        a.owner = r.account->owner;
        a.executable = r.account->executable;
        a.rent_epoch = r.account->rent_epoch;
        a.nonce = r.account->nonce;
        const auto share = vm::supply_share(key, a);
        ASSERT_TRUE(share) << core::key_prefix(key) << ": " << share.error().message;
        total.circulation += share->circulation;
        total.burned += share->burned;
    }
    EXPECT_EQ(total.circulation + total.burned, consensus::GENESIS_SUPPLY)
        << "in circulation " << total.circulation << ", burned " << total.burned;

    for (size_t i = 0; i < nodes; ++i) {
        const std::string log = net.log(i);
        EXPECT_EQ(log.find(kRolledBack), std::string::npos) << net.log_path(i);
        EXPECT_EQ(log.find(kSupplyFailed), std::string::npos) << net.log_path(i);
        for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(finding), std::string::npos) << net.log_path(i) << ": " << finding;
        EXPECT_TRUE(net.running(i)) << net.log_path(i);
    }
    std::cout << fmt::format("[ tour ] {} node(s): {} accounts touched, {:.1f} s in all", nodes,
                             chain.touched().size(),
                             std::chrono::duration<double>(Clock::now() - started).count())
              << std::endl;
}

TEST(ProgramTour, EveryProgramOnOneNode) {
    run_tour(1);
}

TEST(ProgramTour, TheSameTourLeavesTheSameAccountsOnThreeNodes) {
    run_tour(3);
}

}  // namespace
}  // namespace vorn::e2e
