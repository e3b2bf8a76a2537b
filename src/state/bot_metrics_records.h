#pragma once
// Record of the bot metrics program: `BotMetricsState`, one per metrics account (owner the bot
// metrics program): figures the bot's creator reports and a reputation its shareholders vote on.
//
// BotMetricsState (96 bytes):
//   0   bot_pda            32 bytes   the bot, set when the record is first written
//   32  dau                u64        as last reported
//   40  mrr                u64        as last reported
//   48  aux_metric         u64        stored as given, never read
//   56  performance_score  u64        0 to 10000, as last reported
//   64  reputation         u64        share-weighted mean of all votes, 0 to 10000 (0 before any)
//   72  holders            u64        as last reported
//   80  updated_slot       u64        slot of the last report
//   88  reputation_weight  u64        sum of the shares behind all votes
//
// The decoder ignores bytes after the record; a record cut short fails with
// "io error: unexpected end of file".

#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct BotMetricsState {
    core::Pubkey bot_pda{};
    uint64_t dau = 0;
    uint64_t mrr = 0;
    uint64_t aux_metric = 0;
    uint64_t performance_score = 0;
    uint64_t reputation = 0;
    uint64_t holders = 0;
    uint64_t updated_slot = 0;
    uint64_t reputation_weight = 0;
    bool operator==(const BotMetricsState&) const = default;
};

inline constexpr size_t BOT_METRICS_STATE_SIZE = 96;

core::Bytes encode_bot_metrics_state(const BotMetricsState& s);
Result<BotMetricsState> decode_bot_metrics_state(core::ByteView data);

struct Reputation {
    uint64_t reputation = 0;
    uint64_t weight = 0;
    bool operator==(const Reputation&) const = default;
};

// One vote of `score` with `vote_weight` shares on a reputation of `current`:
// weight W + w and reputation floor((W × R + score × w) / (W + w)) over exact 128-bit products.
// Nothing when W + w overflows (or both weights are 0). The result is a weighted mean, so it never
// exceeds the larger of R and the score.
std::optional<Reputation> vote_reputation(const Reputation& current, uint64_t score, uint64_t vote_weight);

}  // namespace vorn::state
