// Bot metrics: the figures a bot's creator reports, and a reputation its shareholders vote on,
// each vote weighted by the voter's shares.
#include <fmt/format.h>

#include "state/bot_metrics_records.h"
#include "state/bot_nft_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr std::string_view kBotNftName = "BOT_NFT_PROGRAM";
constexpr std::string_view kMetricsName = "BOT_METRICS_PROGRAM";
// Upper bound, inclusive, for both the creator's performance_score and a shareholder's reputation
// vote.
constexpr uint64_t MAX_SCORE = 10000;

// Creates the metrics record on the first report and afterwards overwrites the creator's figures
// in place, leaving reputation and its weight as the votes made them.
Status record_metrics(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotMetrics RecordMetrics";
    VORN_CHECK(require_accounts(ix, kName, {"metrics_pda", "bot_pda", "creator_key"}));
    InstructionData d(ix.data, "BotMetrics RecordMetrics: ix.data too short");
    // 41 bytes are the skipped first byte and five u64 values, 1 + 5 * 8.
    VORN_CHECK(d.require(41));
    const auto [metrics_key, bot_key, creator_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t dau = VORN_TRY(d.u64());
    const uint64_t mrr = VORN_TRY(d.u64());
    const uint64_t aux_metric = VORN_TRY(d.u64());
    const uint64_t performance_score = VORN_TRY(d.u64());
    const uint64_t holders = VORN_TRY(d.u64());

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kBotNftName};
    const auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    // The creator is taken from the bot's own record, so naming another key in the account list
    // fails, and the matching key must also have signed.
    if (bot.creator != creator_key || !is_signer(env, creator_key))
        return fail("BotMetrics RecordMetrics: only the creator can record metrics");
    if (performance_score > MAX_SCORE)
        return fail("BotMetrics RecordMetrics: performance_score must be 0–10000");

    static constexpr RecordRef kMetrics{kName, "metrics_pda", "existing state", kMetricsName};
    const auto existing = env.state.get_account(metrics_key);
    state::BotMetricsState metrics;
    // An account with data must be this program's before it is decoded; one without data goes
    // through the creation rule instead, and starts a record whose reputation and weight are still
    // at their defaults.
    if (existing && !existing->data.empty()) {
        VORN_CHECK(require_owner(*existing, BOT_METRICS_PROGRAM, kMetrics));
        metrics = VORN_TRY(decode_record(existing->data, kMetrics, state::decode_bot_metrics_state));
        // The bot stored in the record decides whose metrics these are. Without the comparison,
        // the creator of one bot could overwrite another bot's figures by passing its metrics
        // account.
        if (metrics.bot_pda != bot_key)
            return fail("BotMetrics RecordMetrics: metrics_pda holds the metrics of another bot");
    } else {
        VORN_CHECK(require_creatable(env, metrics_key, existing, kName, "metrics_pda"));
        metrics.bot_pda = bot_key;
    }
    metrics.dau = dau;
    metrics.mrr = mrr;
    metrics.aux_metric = aux_metric;
    metrics.performance_score = performance_score;
    metrics.holders = holders;
    metrics.updated_slot = env.slot;
    write_record(env.state, metrics_key, BOT_METRICS_PROGRAM, state::encode_bot_metrics_state(metrics));
    log::info(log::target::programs, "[BotMetrics] Bot {} DAU={} MRR={} perf={} holders={}",
              core::key_prefix(bot_key), dau, mrr, performance_score, holders);
    return {};
}

// Follows a chain before counting a vote: the position belongs to the signing voter, the position
// and the metrics both name bot_key, and the position holds shares. Only then is the reputation
// changed, with the position's shares as the weight.
Status update_reputation(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotMetrics UpdateReputation";
    VORN_CHECK(require_accounts(ix, kName, {"metrics_pda", "holder_pda", "voter_key", "bot_pda"}));
    InstructionData d(ix.data, "BotMetrics UpdateReputation: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [metrics_key, holder_pda, voter_key, bot_key] = VORN_TRY(account_keys<4>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t score = VORN_TRY(d.u64());
    // The bot's own record decodes as a position of its creator holding one share per member.
    if (holder_pda == bot_key)
        return fail("BotMetrics UpdateReputation: a share position cannot be the bot account");
    if (score > MAX_SCORE) return fail("BotMetrics UpdateReputation: score must be 0–10000");

    static constexpr RecordRef kHolder{kName, "holder_pda", "BotShareHolder", kBotNftName,
                                       "BotMetrics UpdateReputation: holder position not found"};
    const auto [holder_account, position] = VORN_TRY(
        load_record(env.state, holder_pda, BOT_NFT_PROGRAM, kHolder, state::decode_bot_share_holder));
    if (position.holder_key != voter_key || !is_signer(env, voter_key))
        return fail("BotMetrics UpdateReputation: voter_key mismatch");
    // Shares in one bot give no say over another: holding 500 shares of one does not help when
    // bot_pda names a different bot.
    if (position.bot_pda != bot_key)
        return fail("BotMetrics UpdateReputation: holder is for a different bot");
    if (position.shares == 0) return fail("BotMetrics UpdateReputation: voter has no shares");

    static constexpr RecordRef kMetrics{
        kName, "metrics_pda", "state", kMetricsName,
        "BotMetrics UpdateReputation: metrics account not found (RecordMetrics must be called first)"};
    auto [metrics_account, metrics] = VORN_TRY(
        load_record(env.state, metrics_key, BOT_METRICS_PROGRAM, kMetrics, state::decode_bot_metrics_state));
    if (metrics.bot_pda != bot_key) return fail("BotMetrics UpdateReputation: bot_pda mismatch");
    // The vote is folded into the current pair of reputation and weight, with a position of 250
    // shares entering at weight 250. An empty result means the weight does not fit, and nothing
    // has been written by then.
    const auto next =
        state::vote_reputation({metrics.reputation, metrics.reputation_weight}, score, position.shares);
    if (!next) return fail("BotMetrics UpdateReputation: reputation weight overflow");
    // Both values come from the same result and must be saved together, or the next vote would
    // start from a mismatched pair.
    metrics.reputation = next->reputation;
    metrics.reputation_weight = next->weight;
    write_record(env.state, metrics_key, BOT_METRICS_PROGRAM, state::encode_bot_metrics_state(metrics));
    log::info(
        log::target::programs, "[BotMetrics] {} voted reputation {} (weight {}) for bot {} → new rep={}",
        core::key_prefix(voter_key), score, position.shares, core::key_prefix(bot_key), metrics.reputation);
    return {};
}

// dispatch_by_tag gets no tags besides this order, so new handlers go at the end.
constexpr InstructionHandler kHandlers[] = {record_metrics, update_reputation};

}  // namespace

Status bot_metrics_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("BotMetrics", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
