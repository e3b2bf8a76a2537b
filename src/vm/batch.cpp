#include "vm/batch.h"

#include "core/log.h"
#include "core/signatures.h"
#include "vm/executor.h"
#include "vm/programs/ids.h"

namespace vorn::vm {
namespace {

// Whether `seen` (the fee-state account a speculative run read) and `now` (the merged state's)
// differ at most in the units-used word, with a base fee of 0 in both.
bool fee_delta_compatible(const std::optional<core::Account>& seen, const std::optional<core::Account>& now) {
    if (!seen || !now) return false;
    auto a = state::read_fee_state(seen->data), b = state::read_fee_state(now->data);
    if (!a || !b || a->base_fee != 0 || b->base_fee != 0) return false;
    if (seen->data.size() != 16 || now->data.size() != 16) return false;
    return seen->lamports == now->lamports && seen->owner == now->owner && seen->executable == now->executable &&
           seen->rent_epoch == now->rent_epoch && seen->nonce == now->nonce;
}

// Whether every value the speculative run read still holds in `merged`; sets `fee_delta` when the
// fee-state account is to be merged as a delta.
bool reads_hold(const SpeculativeResult& spec, const WorkingState& merged, bool& fee_delta) {
    fee_delta = false;
    for (const auto& [key, seen] : spec.reads) {
        if (!merged.writes().contains(key)) continue;  // untouched by the batch: still the base value
        auto now = merged.get_account(key);
        if (now == seen) continue;
        if (key == FEE_STATE_ACCOUNT_ID && fee_delta_compatible(seen, now)) {
            fee_delta = true;
            continue;
        }
        return false;
    }
    return true;
}

void apply_writes(WorkingState& merged, const SpeculativeResult& spec, bool fee_delta) {
    for (const auto& [key, account] : spec.writes) {
        if (key == FEE_STATE_ACCOUNT_ID && fee_delta) {
            const auto seen = state::read_fee_state(spec.reads.at(key)->data)->compute_units_used;
            const auto wrote = state::read_fee_state(account.data);
            auto now = *merged.get_account(key);
            auto current = *state::read_fee_state(now.data);
            const uint64_t consumed = wrote->compute_units_used - seen;
            current.compute_units_used =
                current.compute_units_used > UINT64_MAX - consumed ? UINT64_MAX : current.compute_units_used + consumed;
            now.data = state::encode_fee_state(current);
            merged.put_account(key, std::move(now));
            continue;
        }
        merged.put_account(key, account);
    }
}

// A delta merge needs the speculative run's own fee write to be base 0 and unsaturated.
bool fee_write_is_delta(const SpeculativeResult& spec) {
    auto it = spec.writes.find(FEE_STATE_ACCOUNT_ID);
    if (it == spec.writes.end()) return false;
    auto wrote = state::read_fee_state(it->second.data);
    auto seen_it = spec.reads.find(FEE_STATE_ACCOUNT_ID);
    if (!wrote || seen_it == spec.reads.end() || !seen_it->second) return false;
    auto seen = state::read_fee_state(seen_it->second->data);
    return seen && wrote->base_fee == 0 && wrote->compute_units_used != UINT64_MAX &&
           wrote->compute_units_used >= seen->compute_units_used;
}

}  // namespace

SpeculativeResult speculate(const AccountSource& base, const core::Transaction& tx, uint64_t slot, const core::Pubkey& leader) {
    SpeculativeResult out;
    if (auto v = core::verify_transaction_signatures(tx); !v) {
        out.signature_error = std::move(v.error());
        return out;
    }
    WorkingState ws(base, /*track_reads=*/true);
    state::FeeState fee = kBatchInitialFeeState;
    out.status = execute_transaction(ws, tx, slot, leader, fee);
    out.reads = ws.reads();
    out.writes = ws.take_writes();
    return out;
}

BatchOutcome merge_in_order(const AccountSource& base, const std::vector<core::Transaction>& batch,
                            std::vector<SpeculativeResult>& speculative, uint64_t slot, const core::Pubkey& leader) {
    BatchOutcome outcome;
    WorkingState merged(base);
    for (size_t i = 0; i < batch.size(); ++i) {
        auto& spec = speculative[i];
        if (spec.signature_error) {
            log::error(log::target::node, "[Parallel SVM] Signature verification failed: {}", spec.signature_error->message);
            ++outcome.failed;
            continue;
        }
        bool fee_delta = false;
        if (reads_hold(spec, merged, fee_delta) && (!fee_delta || fee_write_is_delta(spec))) {
            if (!spec.status) {
                log::error(log::target::node, "[Parallel SVM] Transaction execution failed: {}", spec.status.error().message);
                ++outcome.failed;
                continue;
            }
            apply_writes(merged, spec, fee_delta);
            ++outcome.succeeded;
            continue;
        }
        log::error(log::target::node, "[Parallel SVM] OCC Conflict detected! Aborting transaction to prevent double spending.");
        ++outcome.reexecuted;
        WorkingState again(as_source(merged));
        state::FeeState fee = kBatchInitialFeeState;
        auto st = execute_transaction(again, batch[i], slot, leader, fee);
        if (!st) {
            log::error(log::target::node, "[Parallel SVM] Transaction execution failed: {}", st.error().message);
            ++outcome.failed;
            continue;
        }
        for (auto& [key, account] : again.take_writes()) merged.put_account(key, std::move(account));
        ++outcome.succeeded;
    }
    outcome.writes = merged.take_writes();
    return outcome;
}

ParallelFor sequential_for() {
    return [](size_t n, const std::function<void(size_t)>& body) {
        for (size_t i = 0; i < n; ++i) body(i);
    };
}

BatchOutcome execute_batch(const AccountSource& base, const std::vector<core::Transaction>& batch, uint64_t slot,
                           const core::Pubkey& leader, const ParallelFor& parallel_for) {
    std::vector<SpeculativeResult> speculative(batch.size());
    parallel_for(batch.size(), [&](size_t i) { speculative[i] = speculate(base, batch[i], slot, leader); });
    return merge_in_order(base, batch, speculative, slot, leader);
}

}  // namespace vorn::vm
