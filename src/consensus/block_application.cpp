#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>

#include "consensus/block.h"
#include "consensus/block_internal.h"
#include "core/signatures.h"
#include "state/fee_records.h"
#include "vm/account_state.h"
#include "vm/cost_table.h"
#include "vm/executor.h"
#include "vm/programs/ids.h"

namespace vorn::consensus {
namespace {

// The instructions' price by the cost table; none when it does not fit a counter.
std::optional<uint64_t> transaction_cost(const core::Transaction& tx) {
    uint64_t cost = 0;
    for (const auto& ix : tx.instructions)
        if (__builtin_add_overflow(cost, uint64_t{vm::instruction_compute_cost(ix, tx.account_keys)}, &cost))
            return std::nullopt;
    return cost;
}

// Whether the running total of the transactions' costs stays within `limit` (a cost that cannot be
// counted does not).
bool within_compute_limit(const std::vector<core::Transaction>& txs, uint64_t limit) {
    uint64_t total = 0;
    for (const auto& tx : txs) {
        const auto cost = transaction_cost(tx);
        if (!cost || __builtin_add_overflow(total, *cost, &total) || total > limit) return false;
    }
    return true;
}

// The signature checks of the transactions, in parallel (each check is pure).
std::vector<std::optional<Error>> check_signatures(const std::vector<core::Transaction>& txs) {
    std::vector<std::optional<Error>> errors(txs.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, txs.size(), 16),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i)
                              if (auto s = core::verify_transaction_signatures(txs[i]); !s)
                                  errors[i] = std::move(s.error());
                      });
    return errors;
}

// Every transaction in block order on the working copy. The compute limit is applied to the
// running total first (it counts every transaction of the block, run or not). A transaction whose
// signatures or execution fail leaves no trace, as in the node's own slot execution: a block carries
// every transaction its leader committed, also those its executor refused. The signatures are checked
// ahead, in parallel. Each transaction executes on its own overlay of the working copy, whose writes
// go into the working copy only when it succeeded.
Status execute_transactions(const core::Block& block, core::LedgerStore& work, const core::Pubkey& leader,
                            uint64_t limit) {
    if (!within_compute_limit(block.transactions, limit))
        return fail("Block validation failed: block exceeds maximum Compute Budget limit (2,000,000 CU)");
    auto signature_errors = check_signatures(block.transactions);
    const vm::FunctionSource source([&work](const core::Pubkey& k) { return work.vorndb_get_account(k); });
    for (size_t i = 0; i < block.transactions.size(); ++i) {
        if (signature_errors[i]) continue;
        vm::WorkingState overlay(source);
        state::FeeState fee_state{0, 0};
        if (!vm::execute_transaction(overlay, block.transactions[i], block.slot, leader, fee_state)) continue;
        for (auto&& [key, account] : overlay.take_writes()) work.vorndb_put_account(key, std::move(account));
    }
    return {};
}

}  // namespace

void reset_fee_state(core::LedgerStore& store) {
    auto existing = store.vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
    const bool found = existing.has_value();
    core::Account account = found ? std::move(*existing) : core::Account{};
    const int64_t base_fee = next_block_base_fee(found ? core::ByteView(account.data) : core::ByteView{});
    account.data = state::encode_fee_state({static_cast<uint64_t>(base_fee), 0});
    store.vorndb_put_account(vm::FEE_STATE_ACCOUNT_ID, std::move(account));
}

int64_t next_block_base_fee(core::ByteView fee_state_data) {
    int64_t b = 1, u = 0;
    if (auto fs = state::read_fee_state(fee_state_data)) {
        b = static_cast<int64_t>(fs->base_fee);
        u = static_cast<int64_t>(fs->compute_units_used);
    }
    // |u - target| < 2^64 and |b| <= 2^63: the product fits 128 bits.
    const __int128 d = (static_cast<__int128>(u) - FEE_TARGET_UNITS) * b / FEE_ADJUSTMENT_DIVISOR;
    const __int128 next = static_cast<__int128>(b) + d;
    if (next < 1) return 1;
    if (next > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(next);
}

Status apply_block(const core::Block& block, const core::Block& parent, core::LedgerStore& store,
                   const BlockOptions& options) {
    VORN_CHECK(apply_block_without_commit(block, parent, store, options));
    return store.vorndb_maintain(block.slot);
}

Status apply_block_without_commit(const core::Block& block, const core::Block& parent,
                                  core::LedgerStore& store, const BlockOptions& options) {
    store.vorndb_flush_pending();
    // The fork equals the flushed store, so the set that validation took gives the fee recipient.
    const auto validators = VORN_TRY(validate_block_with_set(block, parent, store, options));
    core::LedgerStore work = store.vorndb_fork();
    const core::Pubkey leader = leader_for_slot(validators, block.slot);

    VORN_CHECK(execute_transactions(block, work, leader, options.max_block_compute_units));
    reset_fee_state(work);
    work.vorndb_flush_pending();
    VORN_CHECK(check_supply_invariant(ledger_scan(work)));
    VORN_CHECK(check_margin_solvency(ledger_scan(work)));

    store = std::move(work);
    return {};
}

}  // namespace vorn::consensus
