// Bot NFT program: bot enterprises (a creator, member agents and a fixed supply of shares) and the
// share positions that hold those shares.
#include <fmt/format.h>

#include <algorithm>

#include "state/bot_nft_records.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/revenue_accounts.h"

namespace vorn::vm::programs {
namespace {

// Goes into error texts through the RecordRef constants; the ownership checks themselves compare
// with BOT_NFT_PROGRAM.
constexpr std::string_view kOwnerName = "BOT_NFT_PROGRAM";

// Shared by transfer_shares and mint_founder_shares, the two handlers that write positions, so
// both refuse the bot account with the same wording.
std::string position_is_bot_error(std::string_view instruction) {
    return fmt::format("{}: a share position cannot be the bot account", instruction);
}

// Builds the whole record in memory, checks it, and writes only at the end. The fixed part of the
// data is tag 1 + supply 8 + founder shares 8 + metadata 32 + count 4 = 53 bytes, followed by 32
// bytes for each member. Two members therefore need 53 + 64 = 117 bytes.
Status register_bot(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotNFT RegisterBot";
    VORN_CHECK(require_accounts(ix, kName, {"bot_pda", "creator_key"}));
    InstructionData d(ix.data, "BotNFT RegisterBot: ix.data too short (need ≥53 bytes)");
    VORN_CHECK(d.require(53));
    const auto [bot_key, creator_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::BotNftState bot;
    bot.total_supply = VORN_TRY(d.u64());
    bot.founder_shares = VORN_TRY(d.u64());
    bot.metadata = VORN_TRY(d.key());
    const uint32_t count = VORN_TRY(d.u32());
    // A second reader over the same bytes, so that a short member list fails with its own message.
    // Offset 53 is where the first reader stopped.
    InstructionData member_data(ix.data, "BotNFT RegisterBot: member key data truncated");
    VORN_CHECK(member_data.seek(53));
    // The product is taken in 64 bits. In 32 bits a count of 2^27 would give 2^32, which wraps to
    // 0, and the resize below would no longer be bounded by the data.
    const core::ByteView member_bytes = VORN_TRY(member_data.bytes(32 * uint64_t{count}));
    bot.members.resize(count);  // the keys are in the data, so the count is bounded by its size
    for (size_t i = 0; i < count; ++i) std::copy_n(member_bytes.begin() + 32 * i, 32, bot.members[i].begin());

    if (bot.total_supply == 0) return fail("BotNFT RegisterBot: total_supply must be > 0");
    // Equality passes: the founder position may cover the entire supply. mint_founder_shares
    // relies on this bound and checks an amount against founder_shares alone.
    if (bot.founder_shares > bot.total_supply)
        return fail("BotNFT RegisterBot: founder_shares exceeds total_supply");
    VORN_CHECK(require_signer(env, creator_key, kName, "creator_key"));
    // A bot record is never replaced, and no funded account is taken over without its signature.
    VORN_CHECK(require_creatable(env, bot_key, env.state.get_account(bot_key), kName, "bot_pda"));

    // These three fields come from the accounts and the environment, not from the instruction
    // data. The creator stored here is the key whose signature the mint and member instructions
    // later demand.
    bot.bot_pda = bot_key;
    bot.creator = creator_key;
    bot.created_slot = env.slot;
    write_record(env.state, bot_key, BOT_NFT_PROGRAM, state::encode_bot_nft_state(bot));
    log::info(log::target::programs, "[BotNFT] Registered Bot Enterprise {} supply={} founder={} agents={}",
              core::key_prefix(bot_key), bot.total_supply, bot.founder_shares, count);
    return {};
}

// Debits and stores the sender first, then loads or creates the receiver, carries the claim cursor
// across and stores the receiver. Positions are tied to one bot: both records must name bot_key,
// so shares of different bots cannot mix.
Status transfer_shares(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotNFT TransferShares";
    VORN_CHECK(
        require_accounts(ix, kName, {"from_holder_pda", "to_holder_pda", "bot_pda", "from_key", "to_key"}));
    InstructionData d(ix.data, "BotNFT TransferShares: ix.data too short");
    // One tag byte plus the 8-byte amount.
    VORN_CHECK(d.require(9));
    const auto [from_pda, to_pda, bot_key, from_key, to_key] = VORN_TRY(account_keys<5>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    // The bot's own record would decode as a position of that bot and be overwritten.
    if (from_pda == bot_key || to_pda == bot_key) return fail(position_is_bot_error(kName));
    if (amount == 0) return fail("BotNFT TransferShares: shares must be > 0");

    static constexpr RecordRef kSender{kName, "from_holder_pda", "sender state", kOwnerName,
                                       "BotNFT TransferShares: sender position account not found"};
    auto [from_account, sender] =
        VORN_TRY(load_record(env.state, from_pda, BOT_NFT_PROGRAM, kSender, state::decode_bot_share_holder));
    // Both halves are needed: from_key must be the holder stored in the position, and that key
    // must have signed. Either one alone would let someone other than the holder move the shares.
    if (sender.holder_key != from_key || !is_signer(env, from_key))
        return fail("BotNFT TransferShares: signer mismatch");
    if (sender.bot_pda != bot_key)
        return fail("BotNFT TransferShares: sender position is for a different bot");
    if (sender.shares < amount) return fail("BotNFT TransferShares: insufficient shares");
    // A locked_until_slot of 0 means no lock. Otherwise the named slot is the first one that may
    // send: with a lock until 500, slot 499 is refused and slot 500 passes.
    if (sender.locked_until_slot != 0 && env.slot < sender.locked_until_slot)
        return fail(
            fmt::format("BotNFT TransferShares: founder shares are locked until slot {} (current slot {})",
                        sender.locked_until_slot, env.slot));
    // Cannot wrap, because the balance was compared with the amount above. A position that sends
    // everything is still written back, with 0 shares.
    sender.shares -= amount;
    write_record(env.state, from_pda, BOT_NFT_PROGRAM, state::encode_bot_share_holder(sender));

    // Read after the sender's write: a transfer to the same position ends where it began.
    static constexpr RecordRef kReceiver{kName, "to_holder_pda", "receiver state", kOwnerName};
    // For example, sending 30 of 100 shares to the same position stores 70, reads 70 back here and
    // ends at 100. Reading before the debit was stored would end at 130 and create shares.
    const auto to_account = env.state.get_account(to_pda);
    state::BotShareHolder receiver;
    // The balance before the credit, kept because carry_claim_cursor needs it after
    // receiver.shares has changed. It stays 0 for a new position.
    uint64_t receiver_before = 0;
    // An account that exists but has empty data counts as a new position and takes the other
    // branch.
    if (to_account && !to_account->data.empty()) {
        VORN_CHECK(require_owner(*to_account, BOT_NFT_PROGRAM, kReceiver));
        receiver = VORN_TRY(decode_record(to_account->data, kReceiver, state::decode_bot_share_holder));
        if (receiver.bot_pda != bot_key)
            return fail("BotNFT TransferShares: receiver position is for a different bot");
        // to_key is used only when a position is created; an existing one keeps the holder already
        // in its record.
        receiver_before = receiver.shares;
        const auto sum = checked_add(receiver.shares, amount);
        if (!sum) return fail("BotNFT TransferShares: receiver shares overflow");
        receiver.shares = *sum;
    } else {
        // If a transfer could create this position, mint_founder_shares would later find a record
        // there and refuse the mint.
        if (to_pda == founder_position_key(bot_key))
            return fail(
                "BotNFT TransferShares: the founder position is created only by the founder-share mint");
        VORN_CHECK(require_creatable(env, to_pda, to_account, kName, "to_holder_pda"));
        // The closing 0 leaves the new position unlocked, so its holder can send from it at once.
        receiver = {bot_key, to_key, amount, 0};
    }
    // The moved shares keep the revenue they were paid: no position claims it again.
    VORN_CHECK(
        carry_claim_cursor(env, bot_key, from_pda, to_pda, receiver.holder_key, receiver_before, kName));
    // The receiver is stored only after the cursor step has succeeded.
    write_record(env.state, to_pda, BOT_NFT_PROGRAM, state::encode_bot_share_holder(receiver));
    log::info(log::target::programs, "[BotNFT] Transferred {} shares of bot {}", amount,
              core::key_prefix(bot_key));
    return {};
}

// The founder shares are minted once, into the bot's founder position, and never beyond
// `founder_shares` (bot_accounts.h).
Status mint_founder_shares(InstructionEnv& env, const core::CompiledInstruction& ix) {
    // The bot record supplies both the creator and the limit, so it is loaded before any check on
    // the amount. holder_key is only recorded and need not sign.
    constexpr std::string_view kName = "BotNFT MintFounderShares";
    VORN_CHECK(require_accounts(ix, kName, {"holder_pda", "holder_key", "bot_pda"}));
    InstructionData d(ix.data, "BotNFT MintFounderShares: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [holder_pda, holder_key, bot_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (holder_pda == bot_key) return fail(position_is_bot_error(kName));

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kOwnerName};
    const auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    // The creator is taken from the stored record, since the instruction has no account slot for
    // it.
    if (!is_signer(env, bot.creator))
        return fail("BotNFT MintFounderShares: only the creator can mint founder shares");
    // One fixed key for each bot is what makes the mint a single event: a second mint must target
    // the same account and meets the existing record below.
    if (holder_pda != founder_position_key(bot_key))
        return fail("BotNFT MintFounderShares: holder_pda is not the bot's founder position");
    // A smaller amount is accepted but uses up the mint. With founder_shares 1000 and amount 400,
    // the other 600 cannot be minted by a second call.
    if (amount > bot.founder_shares)
        return fail(
            fmt::format("BotNFT MintFounderShares: amount exceeds founder_shares ({})", bot.founder_shares));
    if (!holds_no_record(env.state.get_account(holder_pda)))
        return fail("BotNFT MintFounderShares: founder shares already minted");

    // From here on it is holder_key, not the creator, that must sign to transfer these shares.
    const state::BotShareHolder position{bot_key, holder_key, amount, 0};
    write_record(env.state, holder_pda, BOT_NFT_PROGRAM, state::encode_bot_share_holder(position));
    log::info(log::target::programs, "[BotNFT] Minted {} founder shares for {}", amount,
              core::key_prefix(holder_key));
    return {};
}

// Loads the bot record, appends the key and writes the record back whole, so the other fields pass
// through unchanged.
Status add_member(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotNFT AddMember";
    VORN_CHECK(require_accounts(ix, kName, {"bot_pda", "creator_key"}));
    InstructionData d(ix.data, "BotNFT AddMember: ix.data too short");
    VORN_CHECK(d.require(33));
    const auto [bot_key, creator_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const core::Pubkey agent_key = VORN_TRY(d.key());

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kOwnerName,
                                    "BotNFT AddMember: bot enterprise not found"};
    auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    // creator_key must match the stored creator and also have signed; naming the creator without a
    // signature is not enough.
    if (bot.creator != creator_key || !is_signer(env, creator_key))
        return fail("BotNFT AddMember: only the creator can manage members");
    // Keeps this instruction from listing an agent twice.
    if (std::ranges::find(bot.members, agent_key) != bot.members.end())
        return fail("BotNFT AddMember: agent already a member");
    // The agent need not be named by the instruction; a key without an account passes.
    const auto agent = env.state.get_account(agent_key);
    // Only an account that exists can fail here, when its owner is another program.
    if (agent && agent->owner != AGENT_REGISTRY_PROGRAM)
        return fail("BotNFT AddMember: agent_key is not a registered AgentRegistry account");

    bot.members.push_back(agent_key);
    write_record(env.state, bot_key, BOT_NFT_PROGRAM, state::encode_bot_nft_state(bot));
    log::info(log::target::programs, "[BotNFT] Added agent {} to Bot Enterprise {} (now {} members)",
              core::key_prefix(agent_key), core::key_prefix(bot_key), bot.members.size());
    return {};
}

// Mirrors add_member with the same data layout and creator check, but does not look at the agent's
// account, so a member can be removed whatever became of that account.
Status remove_member(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "BotNFT RemoveMember";
    VORN_CHECK(require_accounts(ix, kName, {"bot_pda", "creator_key"}));
    InstructionData d(ix.data, "BotNFT RemoveMember: ix.data too short");
    VORN_CHECK(d.require(33));
    const auto [bot_key, creator_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const core::Pubkey agent_key = VORN_TRY(d.key());

    static constexpr RecordRef kBot{kName, "bot_pda", "BotNftState", kOwnerName,
                                    "BotNFT RemoveMember: bot enterprise not found"};
    auto [bot_account, bot] =
        VORN_TRY(load_record(env.state, bot_key, BOT_NFT_PROGRAM, kBot, state::decode_bot_nft_state));
    if (bot.creator != creator_key || !is_signer(env, creator_key))
        return fail("BotNFT RemoveMember: only the creator can manage members");
    // The size before and after the call shows whether the key was found. Without the comparison,
    // removing a stranger would rewrite the record and report success.
    const size_t before = bot.members.size();
    state::remove_member_key(bot.members, agent_key);
    if (bot.members.size() == before) return fail("BotNFT RemoveMember: agent not found in member list");

    write_record(env.state, bot_key, BOT_NFT_PROGRAM, state::encode_bot_nft_state(bot));
    log::info(log::target::programs,
              "[BotNFT] Removed agent {} from Bot Enterprise {} ({} members remaining)",
              core::key_prefix(agent_key), core::key_prefix(bot_key), bot.members.size());
    return {};
}

// The table holds no tag values, so a handler's position ties it to its tag byte. Reordering
// entries or inserting one in the middle changes what existing instructions do; add new handlers
// at the end.
constexpr InstructionHandler kHandlers[] = {register_bot, transfer_shares, mint_founder_shares, add_member,
                                            remove_member};

}  // namespace

// The handlers skip the tag byte themselves, so the instruction is passed on with its data intact.
Status bot_nft_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("BotNFT", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
