// Batch execution of signed transfers: one worker against all cores, distinct accounts and with a
// hot account touched by 10% of the transfers; beside them, each program's most frequent instruction:
// token transfers between distinct token accounts of one mint, bot share transfers between distinct
// positions of one bot, agent actions (a system transfer out of an agent account, nested in
// Execute Agent Action) on distinct agents, and VerifyAndSettle of one registered model's Groth16
// proof for distinct agents' tasks (beside one bare Groth16 verification of the same proof), and
// VerifyLineage of distinct models' provenances.
// Signature checks are part of the work.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <map>

#include "core/hash.h"
#include "crypto/groth16/groth16.h"
#include "state/agent_registry_records.h"
#include "state/bot_nft_records.h"
#include "state/fee_records.h"
#include "state/provenance_records.h"
#include "state/revenue_records.h"
#include "state/token_records.h"
#include "state/zkml_records.h"
#include "vm/batch.h"
#include "vm/programs/ids.h"
#include "vm/programs/task_proofs.h"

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

// One model: public inputs (model, a, b) and the constraint a · b = w; its key, and one proof of the
// statement (model 0x11…, a = 5, b = 7) that every settlement below carries.
struct ModelProof {
    crypto::groth16::ProvingKey pk;
    core::Bytes statement;
    std::array<uint8_t, crypto::groth16::Proof::kSize> proof{};
};

const ModelProof& model_proof() {
    using namespace crypto::groth16;
    static const ModelProof* m = [] {
        auto circuit = [](ConstraintSystem& cs, bool values) {
            auto v = [&](uint64_t x) -> std::optional<Fr> {
                if (!values) return std::nullopt;
                return Fr::from_u64(x);
            };
            (void)cs.alloc_input(v(0x11));
            const auto a = *cs.alloc_input(v(5));
            const auto b = *cs.alloc_input(v(7));
            const auto w = *cs.alloc_witness(v(35));
            cs.enforce(a, b, w);
        };
        auto* out = new ModelProof;
        ConstraintSystem setup_cs(ConstraintSystem::Mode::Setup);
        circuit(setup_cs, false);
        out->pk = *setup(setup_cs, SetupRandomness::random());
        ConstraintSystem cs(ConstraintSystem::Mode::Prove);
        circuit(cs, true);
        out->proof = encode_proof(*prove(out->pk, cs));
        out->statement.assign(96, 0);
        out->statement[0] = 0x11;
        out->statement[32] = 5;
        out->statement[64] = 7;
        return out;
    }();
    return *m;
}

// Agent i's key signs and pays 1 lamport into its own bot's pool for task i, proven against the one
// registered model (read by every transaction).
Fixture make_verify_and_settle(size_t n) {
    const ModelProof& model = model_proof();
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    const core::Pubkey registry = vm::repeated_id(0xE0);
    core::Writer vk;
    crypto::groth16::encode_compressed(vk, model.pk.vk);
    core::Hash model_hash{};
    model_hash[0] = 0x11;
    core::Account registry_account;
    registry_account.owner = vm::ZKML_TEE_PROGRAM;
    registry_account.data =
        state::encode_model_registration({model_hash, vm::repeated_id(0xE1), vk.take(), 1});
    f.ledger.accounts[registry] = registry_account;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x74;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey agent{}, pool{}, task{};
        std::memcpy(agent.data(), &i, sizeof i);
        std::memcpy(pool.data(), &i, sizeof i);
        std::memcpy(task.data(), &i, sizeof i);
        agent[31] = 0xA0;
        pool[31] = 0x9A;
        task[31] = 0x7A;
        state::AgentAccountState record;
        record.owner = record.agent_key = kp.public_key;
        record.self_sovereign = true;
        core::Account agent_account;
        agent_account.owner = vm::AGENT_REGISTRY_PROGRAM;
        agent_account.data = state::encode_agent_account_state(record);
        f.ledger.accounts[agent] = agent_account;
        core::Account pool_account;
        pool_account.owner = vm::REVENUE_DIST_PROGRAM;
        pool_account.data = state::encode_revenue_pool_state({agent, 0, 0, 100});
        f.ledger.accounts[pool] = pool_account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key,
                           vm::programs::task_proof_key(agent, task),
                           agent,
                           pool,
                           vm::REVENUE_DIST_PROGRAM,
                           registry,
                           vm::ZKML_TEE_PROGRAM};
        core::Writer data;
        data.u8(2);
        data.u8(0);  // ZK_ML
        data.raw(task);
        data.raw(model.statement);
        data.u64(1);
        data.raw(core::Hash{});
        data.raw(model.proof);
        tx.instructions = {core::CompiledInstruction{6, {1, 2, 3, 0, 4, 5}, data.take()}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
        f.batch.push_back(std::move(tx));
    }
    return f;
}

// Signer i checks the lineage of model i (depth 3 of at most 5, 2 RLHF rounds of at least 1, its
// alignment hash required).
Fixture make_verify_lineage(size_t n) {
    Fixture f;
    core::Account fs;
    fs.data = state::encode_fee_state({0, 0});
    f.ledger.accounts[vm::FEE_STATE_ACCOUNT_ID] = fs;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        seed[31] = 0x85;
        auto kp = core::ed25519_keypair_from_seed(seed);
        core::Account payer;
        payer.lamports = 1000000;
        f.ledger.accounts[kp.public_key] = payer;
        core::Pubkey provenance{};
        core::Hash model{};
        std::memcpy(provenance.data(), &i, sizeof i);
        std::memcpy(model.data(), &i, sizeof i);
        provenance[31] = 0xF2;
        model[31] = 0x22;
        state::ModelProvenance p;
        p.model_hash = model;
        p.base_model_hash = vm::repeated_id(0x21);
        p.finetune_depth = 3;
        p.rlhf_rounds = 2;
        p.alignment_hash = vm::repeated_id(0x44);
        core::Account account;
        account.owner = vm::PROVENANCE_PROGRAM;
        account.data = state::encode_model_provenance(p);
        f.ledger.accounts[provenance] = account;
        core::Transaction tx;
        tx.account_keys = {kp.public_key, provenance, vm::PROVENANCE_PROGRAM};
        core::Writer data;
        data.u8(2);
        data.raw(model);
        data.u32(5);
        data.u32(1);
        data.raw(p.alignment_hash);
        tx.instructions = {core::CompiledInstruction{2, {1}, data.take()}};
        auto sig = core::ed25519_sign(kp, core::transaction_message_bytes(tx));
        tx.signatures = {core::Bytes(sig.begin(), sig.end())};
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
void BM_BatchVerifyAndSettle(benchmark::State& st) {
    static const Fixture f = make_verify_and_settle(1000);
    run(st, f);
}
void BM_BatchVerifyLineage(benchmark::State& st) {
    static const Fixture f = make_verify_lineage(10000);
    run(st, f);
}
// The reference for VerifyAndSettle: one Groth16 verification of the same proof with a key prepared
// beforehand (no key decoding, no preparation, no transaction around it).
void BM_BareGroth16Verify(benchmark::State& st) {
    using namespace crypto::groth16;
    const ModelProof& model = model_proof();
    const PreparedVerifyingKey pvk = prepare_verifying_key(model.pk.vk);
    const Proof proof = *decode_proof(model.proof);
    const std::vector<Fr> inputs = {Fr::from_u64(0x11), Fr::from_u64(5), Fr::from_u64(7)};
    for (auto _ : st) benchmark::DoNotOptimize(verify(pvk, proof, inputs));
    st.counters["verify/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
void BM_BatchBotShareTransfer(benchmark::State& st) {
    static const Fixture f = make_share_transfers(10000);
    run(st, f);
}

BENCHMARK(BM_BatchDistinct)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchHotAccount)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchTokenTransfer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchAgentAction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchBotShareTransfer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchVerifyAndSettle)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchVerifyLineage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGroth16Verify)->Unit(benchmark::kMillisecond);

}  // namespace
