// Validation and application of a block of system transfers, one signed transaction per transfer,
// each from its own sender, on a memory-only ledger. The ZK-Burn check is replaced by one that
// accepts (it costs one Groth16 verification, measured in the groth16 benchmark). Blocks of 2,000
// and 10,000 transfers. Reference: the bare signature checks of the same transactions.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench_ledger.h"
#include "consensus/block.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/signatures.h"
#include "vm/programs/ids.h"

namespace {

using namespace vorn;

using bench::system_account;

// Senders take n from 0 upwards and the leader takes UINT64_MAX, so the two roles never share a
// key.
core::Ed25519Keypair keypair_from(uint64_t n) {
    return bench::keypair_from(n, 0xB1);
}

struct Fixture {
    core::LedgerStore store = core::LedgerStore::vorndb_new_in_memory();
    core::Block parent;
    core::Block block;
    consensus::BlockOptions options;

    explicit Fixture(size_t transfers) {
        const auto leader = keypair_from(UINT64_MAX);
        store.vorndb_put_account(leader.public_key, system_account(0, vm::VALIDATOR_PROGRAM_ID));
        const core::Pubkey recipient = vm::repeated_id(0x33);
        std::vector<core::Transaction> txs;
        txs.reserve(transfers);
        for (size_t i = 0; i < transfers; ++i) {
            const auto sender = keypair_from(i);
            // A balance of 1000 covers the single lamport this sender pays, and with one transfer
            // per sender no transfer depends on another sender's.
            store.vorndb_put_account(sender.public_key, system_account(1000));
            txs.push_back(bench::one_lamport_transfer(sender, recipient));
        }
        // One more account holds the rest, so the balances add up to GENESIS_SUPPLY: with 2,000
        // transfers the senders hold 2,000,000 lamports and this account GENESIS_SUPPLY -
        // 2,000,000.
        store.vorndb_put_account(vm::repeated_id(0x21),
                                 system_account(consensus::GENESIS_SUPPLY - 1000 * transfers));
        (void)store.vorndb_maintain(0);

        parent.slot = 1;
        parent.hash.fill(0x11);
        block.slot = 2;
        block.parent_hash = parent.hash;
        // The hash is derived from the parent's hash and the two slots, so those are set before
        // it.
        block.hash = *consensus::poh_hash_for_slot(parent.hash, parent.slot, block.slot);
        block.transactions = std::move(txs);
        block.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 0x5A);
        block.leader = leader.public_key;
        // Signing comes last, once the transactions, proof and leader are in place, so the
        // signature is made over the finished block.
        consensus::sign_block(block, leader);
        options.verify_zk_burn = [](core::ByteView, uint64_t) { return true; };
    }
};

// A fixture is built on first use and kept for the life of the process, so the benchmarks share
// one per block size and must leave its store as built. Callers fetch it before their timed loop,
// which keeps key generation and signing out of the figures.
Fixture& fixture(size_t transfers) {
    static std::map<size_t, std::unique_ptr<Fixture>> cache;
    auto& f = cache[transfers];
    if (!f) f = std::make_unique<Fixture>(transfers);
    return *f;
}

void BM_ValidateBlock(benchmark::State& state) {
    auto& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = consensus::validate_block(f.block, f.parent, f.store, f.options);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ApplyBlock(benchmark::State& state) {
    auto& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // Application writes to the ledger it is given, so each iteration works on a fresh fork,
        // made while the timer is stopped.
        auto work = f.store.vorndb_fork();
        state.ResumeTiming();
        auto r = consensus::apply_block(f.block, f.parent, work, f.options);
        if (!r) state.SkipWithError(r.error().message.c_str());
        // Moving the fork into an inner scope destroys it here, before timing resumes, so its
        // teardown is not counted.
        state.PauseTiming();
        { auto drop = std::move(work); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Reference: only the transactions' signature checks, which application also performs.
void BM_TransactionSignaturesOnly(benchmark::State& state) {
    auto& f = fixture(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        for (const auto& tx : f.block.transactions)
            benchmark::DoNotOptimize(core::verify_transaction_signatures(tx));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ValidateBlock)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyBlock)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransactionSignaturesOnly)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
