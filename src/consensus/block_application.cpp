#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>

#include "consensus/block.h"
#include "consensus/block_internal.h"
#include "consensus/slot_execution.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::consensus {
namespace {

// The speculation of the block's transactions on the data-parallel pool.
void pool_for(size_t n, const std::function<void(size_t)>& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 8), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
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
                                  core::LedgerStore& store, const BlockOptions& options, FeeStep fee_step) {
    store.vorndb_flush_pending();
    // Validation reads the validator set from the store's running totals, which attaches them
    // before the fork below: the working copy shares them.
    VORN_CHECK(validate_block_with_set(block, parent, store, options));

    // The block's transactions run as the node runs its own slot's (a transaction that fails
    // leaves no trace: a block carries every transaction its leader committed, also those its
    // executor refused), then the fee state moves on to the next block (FeeStep). The block is not
    // refused for its compute total: it carries what the DAG committed for the slot, which the nodes
    // that executed the slot themselves have run whatever its total, so a refusal here would leave
    // this node apart from them. Its size is bounded by the peer frame.
    SlotExecution::Adjust adjust;
    if (fee_step == FeeStep::EveryBlock || !block.transactions.empty()) adjust = reset_fee_state;
    core::LedgerStore work = store.vorndb_fork();
    const InvariantChecks checks =
        execute_slot_transactions(work, block.transactions, block.slot, pool_for, adjust);
    VORN_CHECK(checks.first());

    store = std::move(work);
    return {};
}

}  // namespace vorn::consensus
