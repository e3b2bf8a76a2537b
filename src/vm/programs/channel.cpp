// Accounting-channel program: two parties lock lamport margins in a channel account, the party that
// owes signs entries moving a signed running net between the margins, and a settlement (by both
// parties at any time, or by either alone after the expiry slot) pays the margins out by the net.
//
// The channel account is the derived account of its channel_id (channel.h), opened only while it
// holds no lamports and is none of the parties. The margins are debited from system-owned accounts
// that sign. A settlement pays exactly the two payouts (their sum is the two margins) and subtracts
// only that from the channel account: lamports that anyone credited to it after opening stay there.
// Nets are compared with the margins exactly; no lamport sum saturates, an overflow fails.
#include "vm/programs/channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "state/channel_records.h"
#include "vm/program_address.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {

core::Pubkey channel_key(const std::array<uint8_t, 32>& channel_id) {
    static constexpr std::string_view kLabel = "channel";
    const std::array<core::ByteView, 2> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
        core::ByteView(channel_id)};
    return hash_program_address(seeds, CHANNEL_PROGRAM);
}

namespace {

using state::AccountingChannel;

constexpr std::string_view kOwnerName = "CHANNEL_PROGRAM";

Result<LoadedRecord<AccountingChannel>> load_channel(const InstructionEnv& env, const core::Pubkey& key,
                                                     std::string_view instruction) {
    const RecordRef ref{instruction, "channel_pda", "AccountingChannel", kOwnerName};
    return load_record(env.state, key, CHANNEL_PROGRAM, ref, state::decode_accounting_channel);
}

Status require_open(const AccountingChannel& c, std::string_view instruction) {
    if (c.status != state::CHANNEL_OPEN) return fail(fmt::format("{}: channel is not OPEN", instruction));
    return {};
}

// Debits `amount` from the account at `key` (read now, so that one account named for both parties
// pays the second margin from what the first left); a margin of 0 writes nothing.
Status debit_margin(InstructionEnv& env, const core::Pubkey& key, uint64_t amount, std::string_view party) {
    if (amount == 0) return {};
    auto account = env.state.get_account(key);
    if (!account) return fail(fmt::format("OpenChannel: {} account not found", party));
    VORN_CHECK(require_signer(env, key, "OpenChannel", fmt::format("{}_key", party)));
    // Only a wallet pays a margin: a record account of a program (another channel's escrow among
    // them) never does, whoever holds a key for it.
    if (account->owner != SYSTEM_PROGRAM)
        return fail(fmt::format("OpenChannel: {}_key is not owned by the system program", party));
    if (account->lamports < amount)
        return fail(
            fmt::format("OpenChannel: {} insufficient balance ({} < {})", party, account->lamports, amount));
    account->lamports -= amount;
    env.state.put_account(key, std::move(*account));
    return {};
}

Status open_channel(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_accounts(ix, "OpenChannel", {"channel_pda", "party_a_key", "party_b_key"}));
    InstructionData d(ix.data, "OpenChannel: ix.data too short");
    VORN_CHECK(d.require(153));
    const auto [channel_pda, party_a_key, party_b_key] = VORN_TRY(account_keys<3>(env, ix, "OpenChannel"));
    VORN_CHECK(d.skip(1));
    AccountingChannel c;
    c.channel_id = VORN_TRY(d.key());
    c.party_a = VORN_TRY(d.key());
    c.party_b = VORN_TRY(d.key());
    c.channel_ref = VORN_TRY(d.key());
    c.margin_a = VORN_TRY(d.u64());
    c.margin_b = VORN_TRY(d.u64());
    c.expiry_slot = VORN_TRY(d.u64());

    if (c.party_a == c.party_b) return fail("OpenChannel: party_a == party_b");
    if (c.expiry_slot <= env.slot) return fail("OpenChannel: expiry_slot must be in the future");
    if (c.margin_a == 0 && c.margin_b == 0) return fail("OpenChannel: at least one party must lock margin");
    const auto escrow = checked_add(c.margin_a, c.margin_b);
    if (!escrow) return fail("OpenChannel: margin_a + margin_b overflows");

    const auto existing = env.state.get_account(channel_pda);
    if (existing && !existing->data.empty()) return fail("OpenChannel: channel_pda already in use");
    if (channel_pda != channel_key(c.channel_id))
        return fail("OpenChannel: channel_pda is not the channel account of channel_id");
    if (channel_pda == party_a_key || channel_pda == party_b_key || channel_pda == c.party_a ||
        channel_pda == c.party_b)
        return fail("OpenChannel: channel_pda is also a party");
    // The escrow starts from nothing, so a settlement never pays out lamports that were there before.
    if (existing && existing->lamports != 0)
        return fail(fmt::format("OpenChannel: channel_pda holds lamports ({})", existing->lamports));
    VORN_CHECK(require_creatable(env, channel_pda, existing, "OpenChannel", "channel_pda"));

    if (!env.state.get_account(party_a_key)) return fail("OpenChannel: party_a account not found");
    if (!env.state.get_account(party_b_key)) return fail("OpenChannel: party_b account not found");
    VORN_CHECK(debit_margin(env, party_a_key, c.margin_a, "party_a"));
    VORN_CHECK(debit_margin(env, party_b_key, c.margin_b, "party_b"));

    c.net = 0;
    c.last_seq = 0;
    c.status = state::CHANNEL_OPEN;
    c.opened_slot = env.slot;
    core::Account channel = record_account(env.state.get_account(channel_pda), CHANNEL_PROGRAM,
                                           state::encode_accounting_channel(c));
    channel.lamports = *escrow;
    env.state.put_account(channel_pda, std::move(channel));
    log::info(log::target::programs, "[CHANNEL] Opened {}: {} ↔ {} margin={}/{} expiry={}",
              core::key_prefix(c.channel_id), core::key_prefix(c.party_a), core::key_prefix(c.party_b),
              c.margin_a, c.margin_b, c.expiry_slot);
    return {};
}

Status commit_entry(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_accounts(ix, "CommitEntry", {"channel_pda", "debtor_signer_key"}));
    InstructionData d(ix.data, "CommitEntry: ix.data too short");
    VORN_CHECK(d.require(17));
    const auto [channel_pda, debtor_key] = VORN_TRY(account_keys<2>(env, ix, "CommitEntry"));
    VORN_CHECK(d.skip(1));
    const uint64_t seq = VORN_TRY(d.u64());
    const int64_t delta = VORN_TRY(d.i64());

    auto [account, c] = VORN_TRY(load_channel(env, channel_pda, "CommitEntry"));
    VORN_CHECK(require_open(c, "CommitEntry"));
    if (env.slot > c.expiry_slot) return fail("CommitEntry: channel has expired");
    if (seq <= c.last_seq)
        return fail(fmt::format("CommitEntry: seq {} must be > last_seq {}", seq, c.last_seq));
    const core::Pubkey& debtor = delta > 0 ? c.party_a : c.party_b;
    if (debtor_key != debtor) return fail("CommitEntry: signer is not the debtor party");
    VORN_CHECK(require_signer(env, debtor_key, "CommitEntry", "debtor_signer_key"));

    // The bounds are the margins as lamport amounts, compared exactly (a margin of 2^63 or more is
    // no negative bound); a net that only saturation would keep in range is refused.
    const __int128 exact = static_cast<__int128>(c.net) + delta;
    const int64_t new_net = static_cast<int64_t>(std::clamp<__int128>(
        exact, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
    if (new_net > static_cast<__int128>(c.margin_a))
        return fail(fmt::format("CommitEntry: net {} would exceed party_a margin {}", new_net, c.margin_a));
    if (new_net < -static_cast<__int128>(c.margin_b))
        return fail(fmt::format("CommitEntry: net {} would exceed party_b margin {}", new_net, c.margin_b));
    if (exact != new_net) return fail("CommitEntry: net overflows a signed 64-bit value");

    c.net = new_net;
    c.last_seq = seq;
    account.data = state::encode_accounting_channel(c);
    env.state.put_account(channel_pda, std::move(account));
    log::debug(log::target::programs, "[CHANNEL] CommitEntry {}: seq={} delta={} net={}",
               core::key_prefix(c.channel_id), seq, delta, c.net);
    return {};
}

struct Payouts {
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t total = 0;
};

// The margins paid out by the net: the net moves from the debtor's margin to the creditor's.
Result<Payouts> payouts(const AccountingChannel& c, std::string_view instruction) {
    std::optional<uint64_t> a, b;
    if (c.net >= 0) {
        const auto owed = static_cast<uint64_t>(c.net);
        a = saturating_sub(c.margin_a, owed);
        b = checked_add(c.margin_b, owed);
    } else {
        const uint64_t owed = 0 - static_cast<uint64_t>(c.net);  // |net|, also for the smallest i64
        a = checked_add(c.margin_a, owed);
        b = saturating_sub(c.margin_b, owed);
    }
    const auto total = a && b ? checked_add(*a, *b) : std::nullopt;
    if (!total) return fail(fmt::format("{}: payout overflows", instruction));
    return Payouts{*a, *b, *total};
}

// Credits both parties, then takes exactly what was paid from the channel account and marks the
// channel settled. The three keys differ (the channel is none of the parties; the parties differ).
Status settle(InstructionEnv& env, const core::Pubkey& channel_pda, AccountingChannel c,
              const core::Pubkey& party_a_key, const core::Pubkey& party_b_key, const Payouts& p,
              std::string_view instruction) {
    auto party_a = env.state.get_account(party_a_key);
    if (!party_a) return fail(fmt::format("{}: party_a account not found", instruction));
    if (!env.state.get_account(party_b_key))
        return fail(fmt::format("{}: party_b account not found", instruction));

    const auto a_lamports = checked_add(party_a->lamports, p.a);
    if (!a_lamports) return fail(fmt::format("{}: party_a lamports overflow", instruction));
    party_a->lamports = *a_lamports;
    env.state.put_account(party_a_key, std::move(*party_a));

    auto party_b = env.state.get_account(party_b_key);
    if (!party_b) return fail(fmt::format("{}: party_b account not found", instruction));
    const auto b_lamports = checked_add(party_b->lamports, p.b);
    if (!b_lamports) return fail(fmt::format("{}: party_b lamports overflow", instruction));
    party_b->lamports = *b_lamports;
    env.state.put_account(party_b_key, std::move(*party_b));

    auto channel = env.state.get_account(channel_pda);
    if (!channel) return fail(fmt::format("{}: channel_pda not found", instruction));
    const auto left = checked_sub(channel->lamports, p.total);
    if (!left)
        return fail(fmt::format("{}: channel_pda holds {} lamports, less than the payouts {}", instruction,
                                channel->lamports, p.total));
    c.status = state::CHANNEL_SETTLED;
    channel->lamports = *left;
    channel->data = state::encode_accounting_channel(c);
    env.state.put_account(channel_pda, std::move(*channel));
    return {};
}

Status net_settle(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_accounts(ix, "NetSettle", {"channel_pda", "party_a_key", "party_b_key"}));
    const auto [channel_pda, party_a_key, party_b_key] = VORN_TRY(account_keys<3>(env, ix, "NetSettle"));
    const AccountingChannel c = VORN_TRY(load_channel(env, channel_pda, "NetSettle")).record;
    VORN_CHECK(require_open(c, "NetSettle"));
    if (party_a_key != c.party_a || party_b_key != c.party_b)
        return fail("NetSettle: party keys do not match channel");
    VORN_CHECK(require_signer(env, party_a_key, "NetSettle", "party_a_key"));
    VORN_CHECK(require_signer(env, party_b_key, "NetSettle", "party_b_key"));
    const Payouts p = VORN_TRY(payouts(c, "NetSettle"));

    VORN_CHECK(settle(env, channel_pda, c, party_a_key, party_b_key, p, "NetSettle"));
    log::info(log::target::programs, "[CHANNEL] NetSettle {}: net={} a_payout={} b_payout={} (total={})",
              core::key_prefix(c.channel_id), c.net, p.a, p.b, saturating_add(c.margin_a, c.margin_b));
    return {};
}

Status force_settle(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(
        require_accounts(ix, "ForceSettle", {"channel_pda", "caller_key", "party_a_key", "party_b_key"}));
    const auto [channel_pda, caller_key, party_a_key, party_b_key] =
        VORN_TRY(account_keys<4>(env, ix, "ForceSettle"));
    const AccountingChannel c = VORN_TRY(load_channel(env, channel_pda, "ForceSettle")).record;
    VORN_CHECK(require_open(c, "ForceSettle"));
    if (caller_key != c.party_a && caller_key != c.party_b)
        return fail("ForceSettle: caller is not a channel party");
    VORN_CHECK(require_signer(env, caller_key, "ForceSettle", "caller_key"));
    if (env.slot <= c.expiry_slot)
        return fail(fmt::format("ForceSettle: channel not yet expired (current={} expiry={})", env.slot,
                                c.expiry_slot));
    if (party_a_key != c.party_a || party_b_key != c.party_b)
        return fail("ForceSettle: party keys do not match channel");
    const Payouts p = VORN_TRY(payouts(c, "ForceSettle"));

    VORN_CHECK(settle(env, channel_pda, c, party_a_key, party_b_key, p, "ForceSettle"));
    log::warn(log::target::programs, "[CHANNEL] ForceSettle {} by {}: net={} a_out={} b_out={}",
              core::key_prefix(c.channel_id), core::key_prefix(caller_key), c.net, p.a, p.b);
    return {};
}

constexpr InstructionHandler kHandlers[] = {open_channel, commit_entry, net_settle, force_settle};

}  // namespace

Status channel_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("CHANNEL", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
