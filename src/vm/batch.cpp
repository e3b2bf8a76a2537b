#include "vm/batch.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/signatures.h"
#include "vm/cost_table.h"
#include "vm/executor.h"
#include "vm/programs/ids.h"

namespace vorn::vm {
namespace {

// Two accounts that every fee-paying transaction writes, the fee state and the burned-supply record,
// would make every pair of transactions conflict. A run that read an older version of one of them is
// still taken when its write is a pure addition to a counter (units used, total burned) whose result
// in the merged state is what running the transaction there would have written.
struct CounterDeltas {
    bool fee = false;
    bool burned = false;
};

bool same_but_data(const core::Account& a, const core::Account& b) {
    return a.lamports == b.lamports && a.owner == b.owner && a.executable == b.executable &&
           a.rent_epoch == b.rent_epoch && a.nonce == b.nonce;
}

// The fee state that was read and the merged one differ at most in the units used.
bool fee_delta_compatible(const std::optional<core::Account>& seen, const core::Account& now) {
    if (!seen || seen->data.size() != 16 || now.data.size() != 16 || !same_but_data(*seen, now)) return false;
    auto a = state::read_fee_state(seen->data), b = state::read_fee_state(now.data);
    return a && b && a->base_fee == b->base_fee;
}

// The burned-supply record that was read and the merged one differ at most in the total burned (a
// record found absent counts as one of total 0).
// The burned-supply record as the executor creates it where there is none: no lamports, owned by the
// burn program, a total and nothing else.
bool fresh_burned_record(const core::Account& a) {
    return a.lamports == 0 && a.owner == VORN_BURN_PROGRAM_ID && !a.executable && a.rent_epoch == 0 &&
           a.nonce == 0 && a.data.size() == 24 &&
           std::all_of(a.data.begin() + 8, a.data.end(), [](uint8_t b) { return b == 0; });
}

bool burned_delta_compatible(const std::optional<core::Account>& seen, const core::Account& now) {
    // The run found no record, which an earlier transaction of the batch has created since.
    if (!seen) return fresh_burned_record(now);
    if (seen->data.size() != 24 || now.data.size() != 24 || !same_but_data(*seen, now)) return false;
    return std::equal(seen->data.begin() + 8, seen->data.end(), now.data.begin() + 8);
}

// Whether every value the speculative run read still holds in `merged`, up to counter deltas. Only
// the keys the batch wrote can have changed; their merged values are compared where they lie.
bool reads_hold(const SpeculativeResult& spec, const WorkingState& merged, CounterDeltas& deltas) {
    deltas = {};
    const WorkingState::WriteMap& changed = merged.writes();
    std::optional<core::Account> base_fee_state;
    for (const auto& [key, seen] : spec.reads) {
        const auto it = changed.find(key);
        const core::Account* now_ptr = nullptr;
        if (it != changed.end()) {
            now_ptr = &it->second;
        } else if (key == FEE_STATE_ACCOUNT_ID) {
            // The run may have read a settled fee state in place of the base's (speculate).
            base_fee_state = merged.get_account(key);
            if (base_fee_state == seen) continue;
            if (!base_fee_state) return false;
            now_ptr = &*base_fee_state;
        } else {
            continue;  // untouched by the batch: still the base value
        }
        const core::Account& now = *now_ptr;
        if (seen && *seen == now) continue;
        if (key == FEE_STATE_ACCOUNT_ID && fee_delta_compatible(seen, now)) {
            deltas.fee = true;
            continue;
        }
        if (key == BURNED_SUPPLY_ACCOUNT_ID && burned_delta_compatible(seen, now)) {
            deltas.burned = true;
            continue;
        }
        return false;
    }
    return true;
}

const core::Account* written(const SpeculativeResult& spec, const core::Pubkey& key) {
    auto it = spec.writes.find(key);
    return it == spec.writes.end() ? nullptr : &it->second;
}

// The merged fee state after the run's units are added, when that is exactly what running the
// transaction on the merged state would write.
std::optional<core::Account> fee_after_delta(const SpeculativeResult& spec, const WorkingState& merged) {
    const core::Account* w = written(spec, FEE_STATE_ACCOUNT_ID);
    if (!w || w->data.size() != 16) return std::nullopt;
    auto wrote = state::read_fee_state(w->data);
    auto seen = state::read_fee_state(spec.reads.at(FEE_STATE_ACCOUNT_ID)->data);
    if (!wrote || !seen || wrote->compute_units_used == UINT64_MAX ||
        wrote->compute_units_used < seen->compute_units_used)
        return std::nullopt;
    const uint64_t consumed = wrote->compute_units_used - seen->compute_units_used;
    auto now = *merged.get_account(FEE_STATE_ACCOUNT_ID);
    auto current = *state::read_fee_state(now.data);
    if (current.compute_units_used >= UINT64_MAX - consumed) return std::nullopt;
    current.compute_units_used += consumed;
    if (adjusted_base_fee(current.base_fee, current.compute_units_used) != wrote->base_fee)
        return std::nullopt;
    current.base_fee = wrote->base_fee;
    now.data = state::encode_fee_state(current);
    return now;
}

// The merged burned-supply record after the run's burn is added.
std::optional<core::Account> burned_after_delta(const SpeculativeResult& spec, const WorkingState& merged) {
    const core::Account* w = written(spec, BURNED_SUPPLY_ACCOUNT_ID);
    if (!w || w->data.size() != 24) return std::nullopt;
    auto wrote = state::decode_burned_supply(w->data);
    const auto& seen_account = spec.reads.at(BURNED_SUPPLY_ACCOUNT_ID);
    // A run that found no record created it: its write must be that creation alone.
    if (!seen_account && !fresh_burned_record(*w)) return std::nullopt;
    auto seen = seen_account ? state::decode_burned_supply(seen_account->data)
                             : Result<state::BurnedSupplyRecord>(state::BurnedSupplyRecord{});
    if (!wrote || !seen || wrote->total_burned < seen->total_burned) return std::nullopt;
    const uint64_t burned = wrote->total_burned - seen->total_burned;
    auto now = *merged.get_account(BURNED_SUPPLY_ACCOUNT_ID);
    auto current = *state::decode_burned_supply(now.data);
    if (current.total_burned > UINT64_MAX - burned) return std::nullopt;
    current.total_burned += burned;
    now.data = state::encode_burned_supply(current);
    return now;
}

// Puts the run's writes into `merged`, the counters as deltas; false (and nothing written) when a
// delta would not give the sequential result.
bool apply_writes(WorkingState& merged, const SpeculativeResult& spec, const CounterDeltas& deltas) {
    std::optional<core::Account> fee, burned;
    if (deltas.fee && !(fee = fee_after_delta(spec, merged))) return false;
    if (deltas.burned && !(burned = burned_after_delta(spec, merged))) return false;
    for (const auto& [key, account] : spec.writes) {
        if (key == FEE_STATE_ACCOUNT_ID && fee)
            merged.put_account(key, std::move(*fee));
        else if (key == BURNED_SUPPLY_ACCOUNT_ID && burned)
            merged.put_account(key, std::move(*burned));
        else
            merged.put_account(key, account);
    }
    return true;
}

// The base with the fee-state account replaced.
class FeeStateSource final : public AccountSource {
  public:
    FeeStateSource(const AccountSource& base, const core::Account& fee_state)
        : base_(base), fee_state_(fee_state) {}
    std::optional<core::Account> get_account(const core::Pubkey& key) const override {
        if (key == FEE_STATE_ACCOUNT_ID) return fee_state_;
        return base_.get_account(key);
    }

  private:
    const AccountSource& base_;
    const core::Account& fee_state_;
};

// The unit counter of the fee state in `state`, when it holds one.
std::optional<uint64_t> fee_counter(const AccountSource& state) {
    auto account = state.get_account(FEE_STATE_ACCOUNT_ID);
    auto fee = account ? state::read_fee_state(account->data) : std::nullopt;
    if (!fee) return std::nullopt;
    return fee->compute_units_used;
}

// One transaction of the merge and the fee counter's pieces (batch.h): when the transaction begins a
// new piece, the merged fee state's counter is 0 while it runs, and unless the transaction is taken,
// the step's end puts the counter back. `piece_start` is the counter where the current piece began.
class PieceStep {
  public:
    PieceStep(WorkingState& merged, const core::Transaction& tx, uint64_t& piece_start)
        : merged_(merged), piece_start_(piece_start) {
        const uint64_t counter = fee_counter(merged).value_or(0);
        if (auto reset = fee_state_for_new_piece(merged, tx, counter - std::min(counter, piece_start))) {
            before_ = merged.get_account(FEE_STATE_ACCOUNT_ID);
            merged.put_account(FEE_STATE_ACCOUNT_ID, std::move(*reset));
        }
    }
    PieceStep(const PieceStep&) = delete;
    PieceStep& operator=(const PieceStep&) = delete;
    ~PieceStep() {
        if (before_ && !taken_) merged_.put_account(FEE_STATE_ACCOUNT_ID, std::move(*before_));
    }
    // The transaction's writes are in the merged state.
    void taken() {
        taken_ = true;
        if (before_) piece_start_ = 0;
    }

  private:
    WorkingState& merged_;
    uint64_t& piece_start_;
    std::optional<core::Account> before_;  // the fee state before the counter was set back
    bool taken_ = false;
};

}  // namespace

std::optional<core::Account> settled_fee_state(const AccountSource& base) {
    auto account = base.get_account(FEE_STATE_ACCOUNT_ID);
    if (!account) return std::nullopt;
    auto fee = state::read_fee_state(account->data);
    if (!fee) return std::nullopt;
    uint64_t settled = fee->base_fee;
    for (int step = 0; step < 128; ++step) {  // halving or doubling: at most 64 steps either way
        const uint64_t next = adjusted_base_fee(settled, fee->compute_units_used);
        if (next == settled) break;
        settled = next;
    }
    if (settled == fee->base_fee) return std::nullopt;
    account->data = state::encode_fee_state({settled, fee->compute_units_used});
    return account;
}

SpeculativeResult speculate(const AccountSource& base, const core::Transaction& tx, uint64_t slot,
                            const core::Pubkey& leader, const std::optional<core::Account>& fee_state) {
    SpeculativeResult out;
    if (auto v = core::verify_transaction_signatures(tx); !v) {
        out.signature_error = std::move(v.error());
        return out;
    }
    std::optional<FeeStateSource> settled;
    if (fee_state) settled.emplace(base, *fee_state);
    WorkingState ws(settled ? static_cast<const AccountSource&>(*settled) : base, /*track_reads=*/true);
    state::FeeState fee = kBatchInitialFeeState;
    {
        log::Hold hold(log::target::vm);
        out.status = execute_transaction(ws, tx, slot, leader, fee);
        out.log_lines = hold.take();
    }
    out.reads = ws.take_reads();
    out.writes = ws.take_writes();
    return out;
}

std::vector<size_t> first_copies(const std::vector<core::Transaction>& batch) {
    // Candidates by a hash of what tells copies apart cheaply (signatures, sender, nonce); equality
    // of the whole transaction decides. At most kProbe earlier first copies are compared per entry.
    constexpr size_t kProbe = 4;
    std::vector<size_t> first(batch.size());
    std::unordered_multimap<uint64_t, size_t> seen;
    seen.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const core::Transaction& tx = batch[i];
        uint64_t h = std::hash<uint64_t>{}(tx.nonce);
        auto mix = [&h](std::string_view bytes) {
            h ^= std::hash<std::string_view>{}(bytes) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        };
        for (const auto& sig : tx.signatures)
            mix(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
        if (!tx.account_keys.empty())
            mix(std::string_view(reinterpret_cast<const char*>(tx.account_keys[0].data()), 32));
        first[i] = i;
        auto [lo, hi] = seen.equal_range(h);
        size_t probed = 0;
        for (auto it = lo; it != hi && probed < kProbe; ++it, ++probed)
            if (batch[it->second] == tx) {
                first[i] = it->second;
                break;
            }
        if (first[i] == i) seen.emplace(h, i);
    }
    return first;
}

uint64_t compute_estimate(const core::Transaction& tx) {
    uint64_t units = 0;
    for (const auto& ix : tx.instructions) units += instruction_compute_cost(ix, tx.account_keys);
    return units;
}

std::optional<core::Account> fee_state_for_new_piece(const AccountSource& state, const core::Transaction& tx,
                                                     uint64_t piece_units) {
    if (piece_units == 0 || piece_units + compute_estimate(tx) <= MAX_BLOCK_COMPUTE_UNITS)
        return std::nullopt;
    auto account = state.get_account(FEE_STATE_ACCOUNT_ID);
    auto fee = account ? state::read_fee_state(account->data) : std::nullopt;
    if (!fee) return std::nullopt;
    account->data = state::encode_fee_state({fee->base_fee, 0});
    return account;
}

BatchOutcome merge_in_order(const AccountSource& base, const std::vector<core::Transaction>& batch,
                            const std::vector<SpeculativeResult>& speculative, uint64_t slot,
                            const core::Pubkey& leader, const std::vector<size_t>& first_copy) {
    BatchOutcome outcome;
    WorkingState merged(base);
    // A transfer writes two accounts beside the shared counters, and a committed list mostly carries
    // each transaction once per validator's vertex: room for one key per entry saves the rehashes.
    merged.reserve_writes(batch.size());
    uint64_t piece_start = fee_counter(base).value_or(0);
    outcome.outcomes.assign(batch.size(), TxOutcome::Failed);
    // By first copy: whether a copy of that transaction has executed.
    std::vector<bool> executed(batch.size(), false);
    for (size_t i = 0; i < batch.size(); ++i) {
        const size_t first = first_copy.empty() ? i : first_copy[i];
        if (executed[first]) {
            outcome.outcomes[i] = TxOutcome::Copy;
            ++outcome.copies;
            continue;
        }
        const auto& spec = speculative[first];
        if (spec.signature_error) {
            log::error(log::target::node, "[Parallel SVM] Signature verification failed: {}",
                       spec.signature_error->message);
            ++outcome.failed;
            continue;
        }
        PieceStep piece(merged, batch[i], piece_start);
        CounterDeltas deltas;
        if (reads_hold(spec, merged, deltas)) {
            // A refusal does not depend on the units used, only on the base fee, which a fee delta
            // leaves equal; a changed burned total can decide a refusal (its overflow), so that
            // run is repeated.
            if (!spec.status && !deltas.burned) {
                log::error(log::target::node, "[Parallel SVM] Transaction execution failed: {}",
                           spec.status.error().message);
                ++outcome.failed;
                continue;
            }
            if (spec.status && apply_writes(merged, spec, deltas)) {
                log::write_held(spec.log_lines);
                ++outcome.succeeded;
                piece.taken();
                outcome.outcomes[i] = TxOutcome::Executed;
                executed[first] = true;
                continue;
            }
        }
        // The speculative run does not stand for the transaction's turn: it runs again on the merged
        // state, which is its turn exactly. Nothing is lost, so nothing above DEBUG says so; a refusal
        // of the second run is logged as any refusal, once.
        log::debug(log::target::node,
                   "[Parallel SVM] OCC conflict: transaction re-executed on the merged state");
        ++outcome.reexecuted;
        WorkingState again(as_source(merged));
        state::FeeState fee = kBatchInitialFeeState;
        auto st = execute_transaction(again, batch[i], slot, leader, fee);
        if (!st) {
            log::error(log::target::node, "[Parallel SVM] Transaction execution failed: {}",
                       st.error().message);
            ++outcome.failed;
            continue;
        }
        for (auto& [key, account] : again.take_writes()) merged.put_account(key, std::move(account));
        ++outcome.succeeded;
        piece.taken();
        outcome.outcomes[i] = TxOutcome::Executed;
        executed[first] = true;
    }
    outcome.writes = merged.take_writes();
    return outcome;
}

ParallelFor sequential_for() {
    return [](size_t n, const std::function<void(size_t)>& body) {
        for (size_t i = 0; i < n; ++i) body(i);
    };
}

BatchOutcome execute_batch(const AccountSource& base, const std::vector<core::Transaction>& batch,
                           uint64_t slot, const core::Pubkey& leader, const ParallelFor& parallel_for) {
    const std::vector<size_t> first = first_copies(batch);
    const std::optional<core::Account> fee_state = settled_fee_state(base);
    std::vector<SpeculativeResult> speculative(batch.size());
    parallel_for(batch.size(), [&](size_t i) {
        if (first[i] == i) speculative[i] = speculate(base, batch[i], slot, leader, fee_state);
    });
    return merge_in_order(base, batch, speculative, slot, leader, first);
}

}  // namespace vorn::vm
