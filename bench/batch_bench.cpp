// Batch execution of signed transfers: one worker against all cores, distinct accounts and with a
// hot account touched by 10% of the transfers; beside them, each program's most frequent instruction:
// token transfers between distinct token accounts of one mint, bot share transfers between distinct
// positions of one bot, and agent actions (a system transfer out of an agent account, nested in
// Execute Agent Action) on distinct agents. Each on one worker and on eight, with every signature
// checked, and again with the signatures already verified and remembered.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <map>

#include "core/hash.h"
#include "core/signatures.h"
#include "state/agent_registry_records.h"
#include "state/bot_nft_records.h"
#include "state/fee_records.h"
#include "state/token_records.h"
#include "vm/batch.h"
#include "vm/programs/ids.h"

namespace {

using namespace vorn;

struct Source final : vm::AccountSource {
    std::map<core::Pubkey, core::Account> accounts;
    std::optional<core::Account> get_account(const core::Pubkey& k) const override {
        auto it = accounts.find(k);
        if (it == accounts.end()) return std::nullopt;
        return it->second;
    }
};

struct Fixture {
    Source ledger;
    std::vector<core::Transaction> batch;
};

Fixture make(size_t n, bool hot) {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey hot_key = vm::repeated_id(0x77);
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account a;
        a.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = a;
        core::Pubkey to{};
        std::memcpy(to.data(), &i, sizeof i);
        to[31] = 0xEE;
        if (hot && i % 10 == 0) to = hot_key;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, to, vm::SYSTEM_PROGRAM};
        core::CompiledInstruction ix{2, {0, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each signer moves one share from its own position of one bot to a new position.
Fixture make_share_transfers(size_t n) {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey bot = vm::repeated_id(0xB0);
    state::BotNftState bot_state;
    bot_state.bot_pda = bot;
    bot_state.creator = vm::repeated_id(0xC0);
    bot_state.total_supply = 1000 * n;
    core::Account bot_account;
    bot_account.owner = vm::BOT_NFT_PROGRAM;
    bot_account.data = state::encode_bot_nft_state(bot_state);
    f.ledger.accounts[bot] = bot_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account wallet;
        wallet.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = wallet;
        core::Pubkey from{}, to{};
        std::memcpy(from.data(), &i, sizeof i);
        std::memcpy(to.data(), &i, sizeof i);
        from[31] = 0xF0;
        to[31] = 0xEE;
        core::Account position;
        position.owner = vm::BOT_NFT_PROGRAM;
        position.data = state::encode_bot_share_holder({bot, kp.public_key, 1000, 0});
        f.ledger.accounts[from] = position;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, from, to, bot, vm::BOT_NFT_PROGRAM};
        core::CompiledInstruction ix{4, {1, 2, 3, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Each transaction: its signer owns a token account of the one mint and sends 1 token from it to a
// key with no account yet (the transfer creates the destination); the mint is only read.
Fixture make_token_transfers(size_t n) {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey mint_key = vm::repeated_id(0x4B);
    state::TokenMint mint;
    mint.mint = mint_key;
    mint.mint_authority = vm::repeated_id(0x4C);
    mint.supply = 1000000 * n;
    mint.is_initialized = true;
    core::Account mint_account;
    mint_account.owner = vm::TOKEN_PROGRAM;
    mint_account.data = state::encode_token_mint(mint);
    f.ledger.accounts[mint_key] = mint_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x70;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey src{}, dest{};
        std::memcpy(src.data(), &i, sizeof i);
        std::memcpy(dest.data(), &i, sizeof i);
        src[31] = 0x5A;
        dest[31] = 0xD5;
        state::TokenAccount holding;
        holding.mint = mint_key;
        holding.owner = kp.public_key;
        holding.amount = 1000000;
        core::Account src_account;
        src_account.owner = vm::TOKEN_PROGRAM;
        src_account.data = state::encode_token_account(holding);
        f.ledger.accounts[src] = src_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, src, dest, mint_key, vm::TOKEN_PROGRAM};
        core::CompiledInstruction ix{4, {1, 2, 0, 3}, {3, 1, 0, 0, 0, 0, 0, 0, 0}};
        tx.instructions = {ix};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Agent i's key signs and pays; its agent account (owned by the agent registry) sends 1 lamport.
Fixture make_agent_actions(size_t n) {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0xA6;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, to{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(to.data(), &i, sizeof i);
        agent[31] = 0xA0;
        to[31] = 0xEE;
        state::AgentAccountState record;
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        record.daily_limit = 1000000;
        record.allowed_programs = {vm::SYSTEM_PROGRAM};
        core::Account a;
        a.lamports = 1000000;
        a.owner = vm::AGENT_REGISTRY_PROGRAM;
        a.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = a;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, agent, to, vm::SYSTEM_PROGRAM, vm::AGENT_REGISTRY_PROGRAM};
        // Tag 1; 9 bytes of nested data (a transfer of 1 lamport); 2 nested accounts (agent, to).
        core::Bytes data = {1, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2};
        tx.instructions = {core::CompiledInstruction{4, {1, 0, 3}, std::move(data)}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// One batch per iteration on `workers` threads (first argument). Second argument 0: the node meets
// each transaction for the first time, so every signature is checked (the remembered verifications
// are forgotten before each iteration, outside the timing); 1: every transaction was verified
// before (as when it reached the node by gossip), so its check is remembered. A run on more than
// one worker reports its rate against the one-worker run of the same work ("vs_1_worker").
void run(benchmark::State& st, const Fixture& f, const std::string& work) {
    static std::map<std::string, double> one_worker_rate;
    const int workers = static_cast<int>(st.range(0));
    const bool remembered = st.range(1) != 0;
    tbb::task_arena arena(workers);
    vm::ParallelFor pfor = [&](size_t n, const std::function<void(size_t)>& body) {
        arena.execute([&] { tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }); });
    };
    core::forget_verified_transactions();
    if (remembered)
        for (const auto& tx : f.batch) (void)core::verify_transaction_signatures(tx);
    size_t reexecuted = 0, failed = 0;
    std::chrono::duration<double> busy{0};
    for (auto _ : st) {
        if (!remembered) {
            st.PauseTiming();
            core::forget_verified_transactions();
            st.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto out = vm::execute_batch(f.ledger, f.batch, 5, vm::repeated_id(0x1E), pfor);
        busy += std::chrono::steady_clock::now() - t0;
        reexecuted = out.reexecuted;
        failed = out.failed;
        benchmark::DoNotOptimize(out);
    }
    if (failed != 0) st.SkipWithError("transactions of the batch failed");
    const double rate =
        busy.count() > 0 ? static_cast<double>(f.batch.size() * st.iterations()) / busy.count() : 0;
    const std::string key = work + (remembered ? "/remembered" : "/checked");
    if (workers == 1) one_worker_rate[key] = rate;
    st.counters["tx/s"] = rate;
    st.counters["reexecuted"] = static_cast<double>(reexecuted);
    if (workers != 1 && one_worker_rate.contains(key) && one_worker_rate[key] > 0)
        st.counters["vs_1_worker"] = rate / one_worker_rate[key];
}

void BM_BatchDistinct(benchmark::State& st) {
    static const Fixture f = make(10000, false);
    run(st, f, "distinct");
}
void BM_BatchHotAccount(benchmark::State& st) {
    static const Fixture f = make(10000, true);
    run(st, f, "hot");
}
void BM_BatchTokenTransfer(benchmark::State& st) {
    static const Fixture f = make_token_transfers(10000);
    run(st, f, "token");
}
void BM_BatchAgentAction(benchmark::State& st) {
    static const Fixture f = make_agent_actions(10000);
    run(st, f, "agent");
}
void BM_BatchBotShareTransfer(benchmark::State& st) {
    static const Fixture f = make_share_transfers(10000);
    run(st, f, "share");
}

// Workers, then signatures checked (0) or remembered (1).
void worker_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"workers", "remembered"});
    for (int remembered : {0, 1})
        for (int workers : {1, 8}) b->Args({workers, remembered});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BatchDistinct)->Apply(worker_args);
BENCHMARK(BM_BatchHotAccount)->Apply(worker_args);
BENCHMARK(BM_BatchTokenTransfer)->Apply(worker_args);
BENCHMARK(BM_BatchAgentAction)->Apply(worker_args);
BENCHMARK(BM_BatchBotShareTransfer)->Apply(worker_args);

}  // namespace
