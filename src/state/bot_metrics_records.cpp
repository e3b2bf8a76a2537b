/*
 * Stores bot metrics as a fixed run of one key and eight u64 values, and computes how a vote moves
 * the reputation. The vote function works on a separate value pair and changes no record, so its
 * caller has to copy both results back.
 */
#include "state/bot_metrics_records.h"

#include "core/checked_math.h"

namespace vorn::state {

core::Bytes encode_bot_metrics_state(const BotMetricsState& s) {
    core::Writer w(BOT_METRICS_STATE_SIZE);
    w.raw(s.bot_pda);
    w.u64(s.dau);
    w.u64(s.mrr);
    w.u64(s.aux_metric);
    w.u64(s.performance_score);
    w.u64(s.reputation);
    w.u64(s.holders);
    w.u64(s.updated_slot);
    w.u64(s.reputation_weight);
    return w.take();
}

Result<BotMetricsState> decode_bot_metrics_state(core::ByteView data) {
    core::Reader r(data);
    BotMetricsState s;
    s.bot_pda = VORN_TRY(r.array<32>());
    s.dau = VORN_TRY(r.u64());
    s.mrr = VORN_TRY(r.u64());
    s.aux_metric = VORN_TRY(r.u64());
    s.performance_score = VORN_TRY(r.u64());
    s.reputation = VORN_TRY(r.u64());
    s.holders = VORN_TRY(r.u64());
    s.updated_slot = VORN_TRY(r.u64());
    s.reputation_weight = VORN_TRY(r.u64());
    return s;
}

std::optional<Reputation> vote_reputation(const Reputation& current, uint64_t score, uint64_t vote_weight) {
    using core::u128;
    const auto weight = core::checked_add(current.weight, vote_weight);
    // The zero check keeps the division below defined. A vote of weight 0 on an existing weight
    // passes and leaves the reputation as it was.
    if (!weight || *weight == 0) return std::nullopt;
    // Each product is below 2^128 and so is their sum: W × R + s × w <= (W + w) × max(R, s).
    const u128 sum = u128{current.weight} * current.reputation + u128{score} * vote_weight;
    // A reputation of 6000 with weight 100 and a vote of 9000 with weight 50 give 1,050,000 / 150
    // = 7000, weight 150. The quotient lies between the two inputs, so the cast loses nothing.
    return Reputation{static_cast<uint64_t>(sum / *weight), *weight};
}

}  // namespace vorn::state
