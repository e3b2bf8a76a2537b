// Batch execution of signed transfers: one worker against all cores, distinct accounts and with a
// hot account touched by 10% of the transfers; beside them, each program's most frequent instruction:
// token transfers between distinct token accounts of one mint, bot share transfers between distinct
// positions of one bot, and agent actions (a system transfer out of an agent account, nested in
// Execute Agent Action) on distinct agents; shielded deposits and withdrawals on distinct pools and
// encrypted transfers between distinct balances (their proofs are made once, before the runs).
// Signature checks are part of the work.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <map>

#include "core/hash.h"
#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"
#include "state/agent_registry_records.h"
#include "state/bot_nft_records.h"
#include "state/fee_records.h"
#include "state/shielded_pool_state.h"
#include "state/token_records.h"
#include "vm/batch.h"
#include "vm/programs/ids.h"
#include "vm/shielded.h"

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

// A transaction signed by the key of seed (i, tag) that pays the fees, with one instruction.
core::Transaction signed_with(size_t i, uint8_t tag, Fixture& f, std::vector<core::Pubkey> others,
                              core::CompiledInstruction ix) {
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    seed[31] = tag;
    auto kp = core::ed25519_keypair_from_seed(seed);
    core::Account payer;
    payer.lamports = 1000000;
    f.ledger.accounts[kp.public_key] = payer;
    core::Transaction tx;
    tx.account_keys = {kp.public_key};
    tx.account_keys.insert(tx.account_keys.end(), others.begin(), others.end());
    tx.instructions = {std::move(ix)};
    auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
    tx.signatures = {core::Bytes(sig.begin(), sig.end())};
    return tx;
}

Fixture with_fee_state() {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    return f;
}

core::Pubkey indexed_key(size_t i, uint8_t tag) {
    core::Pubkey k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = tag;
    return k;
}

// Each signer deposits 1 lamport into a pool of its own.
Fixture make_shielded_deposits(size_t n) {
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey pool = indexed_key(i, 0x90);
        core::Account a;
        a.owner = vm::SHIELDED_POOL_PROGRAM;
        a.data = state::encode_shielded_pool_state({});
        f.ledger.accounts[pool] = a;
        core::Bytes data = {0, 1, 0, 0, 0, 0, 0, 0, 0};
        data.resize(41, 0xC0);
        f.batch.push_back(signed_with(i, 0xD0, f, {pool, vm::SHIELDED_POOL_PROGRAM},
                                      core::CompiledInstruction{2, {0, 1}, std::move(data)}));
    }
    return f;
}

// Each pool holds one note of 100 lamports, withdrawn to a recipient of its own with a proof made
// here with the process's keys.
Fixture make_shielded_withdrawals(size_t n) {
    using crypto::bls::Fr;
    Fixture f = with_fee_state();
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey pool = indexed_key(i, 0x91), recipient = indexed_key(i, 0x92);
        const Fr secret = Fr::from_u64(i + 1) * Fr::from_u64(0x9E3779B97F4A7C15), amount = Fr::from_u64(100);
        const vm::ShieldedPoolCircuit note{secret, amount, vm::shielded_hash(secret + amount),
                                           vm::shielded_hash(secret + Fr::one()), recipient};
        const auto commitment = note.commitment->to_bytes(), nullifier = note.nullifier->to_bytes();
        crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
        (void)vm::shielded_circuit(note, cs);
        const auto proof =
            crypto::groth16::encode_proof(*crypto::groth16::prove(vm::shielded_pool_keys(), cs));
        state::ShieldedPoolState s;
        s.commitments = {commitment};
        core::Account a;
        a.lamports = 1000;
        a.owner = vm::SHIELDED_POOL_PROGRAM;
        a.data = state::encode_shielded_pool_state(s);
        f.ledger.accounts[pool] = a;
        core::Bytes data = {1, 100, 0, 0, 0, 0, 0, 0, 0};
        for (const auto* part : {&nullifier, &commitment, &recipient})
            data.insert(data.end(), part->begin(), part->end());
        data.insert(data.end(), commitment.begin(), commitment.end());
        data.insert(data.end(), nullifier.begin(), nullifier.end());
        data.insert(data.end(), proof.begin(), proof.end());
        f.batch.push_back(signed_with(i, 0xD1, f, {pool, vm::SHIELDED_POOL_PROGRAM},
                                      core::CompiledInstruction{2, {1}, std::move(data)}));
    }
    return f;
}

// Each signer's encrypted balance sends the same proved amount to a balance of its own.
Fixture make_fhe_transfers(size_t n) {
    using crypto::fhe::LWE_N;
    Fixture f = with_fee_state();
    crypto::fhe::LweRangeProofCircuit v;
    v.a.emplace(LWE_N);
    v.s.emplace(LWE_N);
    int64_t b = 77 * 1024;
    for (size_t i = 0; i < LWE_N; ++i) {
        (*v.a)[i] = static_cast<int64_t>((i * 7919) % crypto::fhe::LWE_MODULUS);
        (*v.s)[i] = static_cast<int64_t>(i & 1);
        b += (*v.a)[i] * (*v.s)[i];
    }
    v.b = b;
    v.e = 0;
    v.m = 77;
    v.k = 200;
    crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
    (void)crypto::fhe::lwe_range_proof_circuit(v, cs);
    const auto proof =
        crypto::groth16::encode_proof(*crypto::groth16::prove(crypto::fhe::lwe_range_proof_keys(), cs));
    const core::Bytes amount = crypto::fhe::encode_lwe_ciphertext({*v.a, *v.b, 0});
    core::Bytes data = {1};
    const auto len = static_cast<uint32_t>(amount.size());
    for (int k = 0; k < 4; ++k) data.push_back(static_cast<uint8_t>(len >> (8 * k)));
    data.insert(data.end(), amount.begin(), amount.end());
    data.insert(data.end(), proof.begin(), proof.end());
    core::Account balance;
    balance.owner = vm::FHE_PROGRAM;
    balance.data = crypto::fhe::encode_lwe_ciphertext({std::vector<int64_t>(LWE_N, 3), 5, 0});
    for (size_t i = 0; i < n; ++i) {
        const core::Pubkey to = indexed_key(i, 0x93);
        f.ledger.accounts[to] = balance;
        core::Transaction tx =
            signed_with(i, 0xD2, f, {to, vm::FHE_PROGRAM}, core::CompiledInstruction{2, {0, 1}, data});
        core::Account from = balance;
        from.lamports = 1000000;  // the sender's balance is its fee-paying account too
        f.ledger.accounts[tx.account_keys[0]] = from;
        f.batch.push_back(std::move(tx));
    }
    return f;
}

void run(benchmark::State& st, const Fixture& f) {
    const int workers = static_cast<int>(st.range(0));
    tbb::task_arena arena(workers);
    vm::ParallelFor pfor = [&](size_t n, const std::function<void(size_t)>& body) {
        arena.execute([&] { tbb::parallel_for(size_t{0}, n, [&](size_t i) { body(i); }); });
    };
    size_t reexecuted = 0, failed = 0;
    for (auto _ : st) {
        auto out = vm::execute_batch(f.ledger, f.batch, 5, vm::repeated_id(0x1E), pfor);
        reexecuted = out.reexecuted;
        failed = out.failed;
        benchmark::DoNotOptimize(out);
    }
    if (failed != 0) st.SkipWithError("transactions of the batch failed");
    st.counters["tx/s"] = benchmark::Counter(static_cast<double>(f.batch.size() * st.iterations()),
                                             benchmark::Counter::kIsRate);
    st.counters["reexecuted"] = static_cast<double>(reexecuted);
}

void BM_BatchDistinct(benchmark::State& st) {
    static const Fixture f = make(10000, false);
    run(st, f);
}
void BM_BatchHotAccount(benchmark::State& st) {
    static const Fixture f = make(10000, true);
    run(st, f);
}
void BM_BatchTokenTransfer(benchmark::State& st) {
    static const Fixture f = make_token_transfers(10000);
    run(st, f);
}
void BM_BatchAgentAction(benchmark::State& st) {
    static const Fixture f = make_agent_actions(10000);
    run(st, f);
}
void BM_BatchBotShareTransfer(benchmark::State& st) {
    static const Fixture f = make_share_transfers(10000);
    run(st, f);
}

void BM_BatchShieldedDeposit(benchmark::State& st) {
    static const Fixture f = make_shielded_deposits(10000);
    run(st, f);
}
void BM_BatchShieldedWithdraw(benchmark::State& st) {
    static const Fixture f = make_shielded_withdrawals(1000);
    run(st, f);
}
void BM_BatchFheTransfer(benchmark::State& st) {
    static const Fixture f = make_fhe_transfers(1000);
    run(st, f);
}

BENCHMARK(BM_BatchDistinct)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchHotAccount)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchTokenTransfer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchAgentAction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchBotShareTransfer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchShieldedDeposit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchShieldedWithdraw)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchFheTransfer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
