// Batch execution of signed transfers: one worker against all cores, distinct accounts and with a
// hot account touched by 10% of the transfers; and of agent actions (a system transfer out of an
// agent account, nested in Execute Agent Action) on distinct agents. Signature checks are part of
// the work.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <map>

#include "core/hash.h"
#include "state/agent_registry_records.h"
#include "state/fee_records.h"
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
    st.counters["tx/s"] = benchmark::Counter(static_cast<double>(f.batch.size() * st.iterations()),
                                             benchmark::Counter::kIsRate);
    st.counters["reexecuted"] = static_cast<double>(reexecuted);
    st.counters["failed"] = static_cast<double>(failed);
}

void BM_BatchDistinct(benchmark::State& st) {
    static const Fixture f = make(10000, false);
    run(st, f);
}
void BM_BatchHotAccount(benchmark::State& st) {
    static const Fixture f = make(10000, true);
    run(st, f);
}
void BM_BatchAgentAction(benchmark::State& st) {
    static const Fixture f = make_agent_actions(10000);
    run(st, f);
}

BENCHMARK(BM_BatchDistinct)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchHotAccount)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchAgentAction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
