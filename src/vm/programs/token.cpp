// Token program: fungible tokens other than lamports. A mint record per kind of token (authorities,
// supply, display data) and a token-account record per holding (balance, delegate, frozen flag).
// It never moves lamports.
//
// Supply and balances that grow saturate at 2^64 - 1; a burn larger than the supply leaves 0.
// New token accounts (and new mints) are only made in accounts that may take a new record
// (`require_creatable`): a funded wallet does not become a token account without its signature.
// A mint account decodes as a token account (its first field is its own key, the `mint` its token
// accounts carry), so no instruction takes the mint account as a token account: that would
// overwrite the mint and break the token for every holder.
#include <fmt/format.h>

#include <algorithm>

#include "state/token_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using state::TokenAccount;
using state::TokenMint;

// Only names the owner in error texts; the ownership tests compare with TOKEN_PROGRAM.
constexpr std::string_view kOwnerName = "TOKEN_PROGRAM";

// "{instruction}: {account} is the mint account" when `key` names the mint itself.
Status not_the_mint(const core::Pubkey& key, const core::Pubkey& mint_key, std::string_view instruction,
                    std::string_view account) {
    if (key != mint_key) return {};
    return fail(fmt::format("{}: {} is the mint account", instruction, account));
}

// Does not look at is_initialized; mint_to tests that itself.
Result<LoadedRecord<TokenMint>> load_mint(const InstructionEnv& env, const core::Pubkey& key,
                                          const RecordRef& ref) {
    return load_record(env.state, key, TOKEN_PROGRAM, ref, state::decode_token_mint);
}

// A token account that must exist. A record whose `mint` is its own key is a mint, not a token account.
Result<LoadedRecord<TokenAccount>> load_token_account(const InstructionEnv& env, const core::Pubkey& key,
                                                      const RecordRef& ref) {
    auto loaded = VORN_TRY(load_record(env.state, key, TOKEN_PROGRAM, ref, state::decode_token_account));
    // This works because register_token accepts a mint id only when it equals the key of the
    // account that holds it.
    VORN_CHECK(not_the_mint(key, loaded.record.mint, ref.instruction, ref.account));
    return loaded;
}

// The destination of MintTo and Transfer: its record when it holds one, else a new token account
// of `mint` owned by `new_owner` (where the account may take a new record).
struct Destination {
    TokenAccount record;
    // True for a record built in memory and not stored yet. Callers compare the mint and the
    // frozen flag only when this is false, since a new record was just given their own mint.
    bool created;
};
// Writes nothing itself: the caller stores the record after its remaining checks, so a failure in
// between leaves no half-made account.
Result<Destination> destination(const InstructionEnv& env, const core::Pubkey& key, const RecordRef& ref,
                                const core::Pubkey& mint, const core::Pubkey& new_owner) {
    auto existing = env.state.get_account(key);
    // An account that exists but has no data, such as one holding only lamports, is treated like a
    // missing one, and require_creatable decides whether it may be used.
    if (!existing || existing->data.empty()) {
        VORN_CHECK(require_creatable(env, key, existing, ref.instruction, ref.account));
        TokenAccount fresh;
        fresh.mint = mint;
        // The caller picks the owner: mint_to passes the mint authority, transfer passes the
        // destination key itself.
        fresh.owner = new_owner;
        fresh.created_slot = env.slot;
        return Destination{fresh, true};
    }
    // Must come before decoding, or another program's data that happen to fit the layout would
    // count as a token balance.
    VORN_CHECK(require_owner(*existing, TOKEN_PROGRAM, ref));
    // The account of some other mint can decode here too. Its mint field then holds that other
    // mint's key, so the callers' comparison with their own mint refuses it; their own mint
    // account was already refused by not_the_mint.
    return Destination{VORN_TRY(decode_record(existing->data, ref, state::decode_token_account)), false};
}

// The 16 symbol bytes as text: trailing NULs removed, "?" when they are not UTF-8, escaped for the log.
std::string symbol_text(const std::array<uint8_t, 16>& symbol) {
    // The length is given explicitly because a symbol that fills all 16 bytes has no NUL to end
    // it.
    std::string_view text(reinterpret_cast<const char*>(symbol.data()), symbol.size());
    // NUL is valid UTF-8, so the padding does not disturb this test and can be trimmed afterwards.
    if (!core::utf8_error(text).empty()) return "?";
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return log::escape(text);
}

Status register_token(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_accounts(ix, "RegisterToken", {"mint_pda", "registrant_key"}));
    InstructionData d(ix.data, "RegisterToken: ix.data too short (need 146)");
    // The tag, three 32-byte keys, the decimals byte, the descriptor and the symbol: 1 + 96 + 1 +
    // 32 + 16 = 146. The reads below must keep this order.
    VORN_CHECK(d.require(146));
    const auto [mint_key, registrant_key] = VORN_TRY(account_keys<2>(env, ix, "RegisterToken"));
    VORN_CHECK(d.skip(1));
    TokenMint mint;
    mint.mint = VORN_TRY(d.key());
    mint.mint_authority = VORN_TRY(d.key());
    mint.freeze_authority = VORN_TRY(d.key());
    mint.decimals = VORN_TRY(d.u8());
    const auto descriptor = VORN_TRY(d.bytes(32));
    const auto symbol = VORN_TRY(d.bytes(16));
    std::copy(descriptor.begin(), descriptor.end(), mint.descriptor.begin());
    std::copy(symbol.begin(), symbol.end(), mint.symbol.begin());

    if (mint.decimals > 18) return fail("RegisterToken: decimals > 18");
    // The other instructions rely on a mint record carrying its own account key: token accounts
    // store that key as their mint, and not_the_mint and load_token_account use it to tell the two
    // kinds apart.
    if (mint.mint != mint_key)
        return fail(fmt::format("RegisterToken: mint_id {} differs from the mint_pda key {}",
                                core::key_prefix(mint.mint), core::key_prefix(mint_key)));
    auto existing = env.state.get_account(mint_key);
    // Data of any kind block registration. Registering over a live mint would reset its supply to
    // 0 and replace its authorities while the holders kept their balances.
    if (existing && !existing->data.empty()) return fail("RegisterToken: mint already registered");
    VORN_CHECK(require_creatable(env, mint_key, existing, "RegisterToken", "mint_pda"));

    // Registration creates no tokens; in this program supply grows only through mint_to.
    mint.supply = 0;
    mint.is_initialized = true;
    mint.registered_slot = env.slot;
    write_record(env.state, mint_key, TOKEN_PROGRAM, state::encode_token_mint(mint));
    log::info(log::target::programs, "[TOKEN] Registered mint {} symbol={} decimals={} authority={}",
              core::key_prefix(mint.mint), symbol_text(mint.symbol), mint.decimals,
              core::key_prefix(mint.mint_authority));
    return {};
}

Status mint_to(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kMint{"MintTo", "mint_pda", "TokenMint", kOwnerName};
    static constexpr RecordRef kDest{"MintTo", "dest_token_account_pda", "TokenAccount", kOwnerName};
    VORN_CHECK(require_accounts(ix, "MintTo", {"mint_pda", "dest_token_account_pda", "authority_key"}));
    InstructionData d(ix.data, "MintTo: ix.data too short");
    // The tag and an 8-byte amount.
    VORN_CHECK(d.require(9));
    const auto [mint_key, dest_key, authority_key] = VORN_TRY(account_keys<3>(env, ix, "MintTo"));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (amount == 0) return fail("MintTo: amount == 0");

    TokenMint mint = VORN_TRY(load_mint(env, mint_key, kMint)).record;
    if (!mint.is_initialized) return fail("MintTo: mint not initialized");
    if (mint.mint_authority != authority_key) return fail("MintTo: caller is not the mint authority");
    // The match above only shows that the instruction names the authority; this shows that the
    // authority agreed to it.
    VORN_CHECK(require_signer(env, authority_key, "MintTo", "authority_key"));
    // Without this, the mint would decode as a token account whose mint field matches, pass the
    // comparison below, and have both writes land on its one key.
    VORN_CHECK(not_the_mint(dest_key, mint_key, "MintTo", "dest_token_account_pda"));

    // A holding made here belongs to the mint authority, not to the destination key as in
    // transfer.
    auto [dest, created] = VORN_TRY(destination(env, dest_key, kDest, mint.mint, authority_key));
    if (!created) {
        if (dest.mint != mint.mint) return fail("MintTo: dest_token_account is for a different mint");
        if (dest.frozen) return fail("MintTo: destination account is frozen");
    }
    // Balance and supply are capped separately: with a supply of 2^64 - 3, minting 10 into an
    // empty account gives a balance of 10 and a supply of 2^64 - 1.
    dest.amount = saturating_add(dest.amount, amount);
    mint.supply = saturating_add(mint.supply, amount);

    // Both records are stored only after every check has passed, so balance and supply change
    // together or not at all.
    write_record(env.state, dest_key, TOKEN_PROGRAM, state::encode_token_account(dest));
    write_record(env.state, mint_key, TOKEN_PROGRAM, state::encode_token_mint(mint));
    log::info(log::target::programs, "[TOKEN] MintTo {}: +{} (supply={})", core::key_prefix(mint.mint),
              amount, mint.supply);
    return {};
}

Status burn(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kMint{"Burn", "mint_pda", "TokenMint", kOwnerName};
    static constexpr RecordRef kSrc{"Burn", "src_token_account_pda", "TokenAccount", kOwnerName};
    VORN_CHECK(require_accounts(ix, "Burn", {"mint_pda", "src_token_account_pda", "signer_key"}));
    InstructionData d(ix.data, "Burn: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [mint_key, src_key, signer_key] = VORN_TRY(account_keys<3>(env, ix, "Burn"));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (amount == 0) return fail("Burn: amount == 0");

    TokenMint mint = VORN_TRY(load_mint(env, mint_key, kMint)).record;
    // load_token_account already refuses a mint account, so no separate not_the_mint call is
    // needed here.
    TokenAccount src = VORN_TRY(load_token_account(env, src_key, kSrc)).record;
    if (src.mint != mint.mint) return fail("Burn: token account is for a different mint");
    // Holds for the mint authority as well: a frozen account must be unfrozen before anyone can
    // burn from it.
    if (src.frozen) return fail("Burn: source account is frozen");
    // The owner burns its own tokens; the mint authority may burn from any account of its mint.
    if (signer_key != src.owner && signer_key != mint.mint_authority)
        return fail("Burn: caller is neither account owner nor mint authority");
    VORN_CHECK(require_signer(env, signer_key, "Burn", "signer_key"));
    // Keeps the unsigned subtraction below from wrapping: 5 - 8 would become a balance close to
    // 2^64.
    if (src.amount < amount)
        return fail(fmt::format("Burn: insufficient balance ({} < {})", src.amount, amount));

    src.amount -= amount;
    // A capped supply can be smaller than the sum of the balances. If two accounts each hold 2^64
    // - 1, the supply is also 2^64 - 1; burning all of the first leaves 0, and burning 1 from the
    // second must stay at 0 rather than wrap.
    mint.supply = saturating_sub(mint.supply, amount);
    write_record(env.state, src_key, TOKEN_PROGRAM, state::encode_token_account(src));
    write_record(env.state, mint_key, TOKEN_PROGRAM, state::encode_token_mint(mint));
    log::info(log::target::programs, "[TOKEN] Burn {}: -{} (supply={})", core::key_prefix(mint.mint), amount,
              mint.supply);
    return {};
}

// Works on copies of the source and destination records and stores them at the end, so any failed
// check leaves both accounts, and the delegate's allowance, as they were.
Status transfer(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kMint{"Transfer", "mint_pda", "TokenMint", kOwnerName};
    static constexpr RecordRef kSrc{"Transfer", "src_pda", "src TokenAccount", kOwnerName};
    static constexpr RecordRef kDest{"Transfer", "dest_pda", "dest TokenAccount", kOwnerName};
    VORN_CHECK(require_accounts(ix, "Transfer", {"src_pda", "dest_pda", "signer_key", "mint_pda"}));
    InstructionData d(ix.data, "Transfer: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [src_key, dest_key, signer_key, mint_key] = VORN_TRY(account_keys<4>(env, ix, "Transfer"));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    if (amount == 0) return fail("Transfer: amount == 0");
    // Both records would be separate copies of one account, and the second write would win: with a
    // balance of 10, sending 4 to itself would store 14.
    if (src_key == dest_key) return fail("Transfer: src == dest");
    VORN_CHECK(not_the_mint(src_key, mint_key, "Transfer", "src_pda"));
    // Needed because destination() does not make this test, while the source gets it again in
    // load_token_account.
    VORN_CHECK(not_the_mint(dest_key, mint_key, "Transfer", "dest_pda"));

    const TokenMint mint = VORN_TRY(load_mint(env, mint_key, kMint)).record;
    TokenAccount src = VORN_TRY(load_token_account(env, src_key, kSrc)).record;
    if (src.mint != mint.mint) return fail("Transfer: src is for a different mint");
    if (src.frozen) return fail("Transfer: source account is frozen");
    // Tested before the delegate, so an owner who is also named as delegate uses up no allowance.
    if (signer_key == src.owner) {
        // The owner spends without touching the allowance.
    } else if (signer_key == src.delegate) {
        // The allowance does not replace the balance test below. With an allowance of 50 and a
        // balance of 30, a transfer of 40 passes here and fails there.
        if (src.delegated_amount < amount)
            return fail(fmt::format("Transfer: delegate allowance insufficient ({} < {})",
                                    src.delegated_amount, amount));
        src.delegated_amount -= amount;
    } else {
        return fail("Transfer: caller is neither owner nor delegate");
    }
    // Reached by both roles: the branches above only match the named key against the record, they
    // do not prove that it signed.
    VORN_CHECK(require_signer(env, signer_key, "Transfer", "signer_key"));
    if (src.amount < amount)
        return fail(fmt::format("Transfer: insufficient balance ({} < {})", src.amount, amount));

    // A new destination account is owned by its own key, so whoever controls that key can spend
    // the tokens, whether the owner or a delegate sent them.
    auto [dest, created] = VORN_TRY(destination(env, dest_key, kDest, mint.mint, dest_key));
    if (!created) {
        if (dest.mint != mint.mint) return fail("Transfer: dest is for a different mint");
        // Freezing stops incoming tokens too, not just spending.
        if (dest.frozen) return fail("Transfer: destination account is frozen");
    }
    src.amount -= amount;
    dest.amount = saturating_add(dest.amount, amount);

    // The keys are known to differ, so the order of the two writes does not matter. The mint is
    // not written, because a transfer leaves the supply alone.
    write_record(env.state, src_key, TOKEN_PROGRAM, state::encode_token_account(src));
    write_record(env.state, dest_key, TOKEN_PROGRAM, state::encode_token_account(dest));
    log::debug(log::target::programs, "[TOKEN] Transfer {}: {} from {} → {}", core::key_prefix(mint.mint),
               amount, core::key_prefix(src_key), core::key_prefix(dest_key));
    return {};
}

Status approve_delegate(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kAccount{"ApproveDelegate", "src_token_account_pda", "TokenAccount",
                                        kOwnerName, "ApproveDelegate: src_pda not found"};
    VORN_CHECK(require_accounts(ix, "ApproveDelegate", {"src_token_account_pda", "owner_key"}));
    InstructionData d(ix.data, "ApproveDelegate: ix.data too short");
    // The tag, the 32-byte delegate key and the 8-byte allowance.
    VORN_CHECK(d.require(41));
    const auto [token_key, owner_key] = VORN_TRY(account_keys<2>(env, ix, "ApproveDelegate"));
    VORN_CHECK(d.skip(1));
    const core::Pubkey delegate = VORN_TRY(d.key());
    const uint64_t allowance = VORN_TRY(d.u64());

    TokenAccount record = VORN_TRY(load_token_account(env, token_key, kAccount)).record;
    if (record.owner != owner_key) return fail("ApproveDelegate: caller is not the account owner");
    // Only the owner can set a delegate; a delegate cannot pass its allowance on.
    VORN_CHECK(require_signer(env, owner_key, "ApproveDelegate", "owner_key"));
    // This refuses a revocation as well. The current delegate stays on record while the account is
    // frozen, but cannot spend, since transfer refuses a frozen source.
    if (record.frozen) return fail("ApproveDelegate: account is frozen");

    // Replaced, not added to: a zero key and 0 revoke the delegation.
    record.delegate = delegate;
    // Not compared with the balance: an allowance may exceed it, and transfer checks both when the
    // delegate spends.
    record.delegated_amount = allowance;
    write_record(env.state, token_key, TOKEN_PROGRAM, state::encode_token_account(record));
    log::info(log::target::programs, "[TOKEN] ApproveDelegate {}: delegate={} amount={}",
              core::key_prefix(token_key), core::key_prefix(delegate), allowance);
    return {};
}

Status freeze_account(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kMint{"FreezeAccount", "mint_pda", "TokenMint", kOwnerName};
    static constexpr RecordRef kAccount{"FreezeAccount", "src_pda", "TokenAccount", kOwnerName};
    VORN_CHECK(require_accounts(ix, "FreezeAccount", {"src_pda", "mint_pda", "freeze_authority_key"}));
    InstructionData d(ix.data, "FreezeAccount: ix.data too short");
    // The tag and the flag byte.
    VORN_CHECK(d.require(2));
    const auto [token_key, mint_key, authority_key] = VORN_TRY(account_keys<3>(env, ix, "FreezeAccount"));
    VORN_CHECK(d.skip(1));
    // Any nonzero byte freezes; 0 unfreezes.
    const bool freeze = VORN_TRY(d.u8()) != 0;

    const TokenMint mint = VORN_TRY(load_mint(env, mint_key, kMint)).record;
    // Tested before the comparison, so a mint without a freeze authority is refused whatever key
    // the instruction names.
    if (mint.freeze_authority == ZERO_KEY) return fail("FreezeAccount: this mint has no freeze authority");
    if (mint.freeze_authority != authority_key)
        return fail("FreezeAccount: caller is not the freeze authority");
    VORN_CHECK(require_signer(env, authority_key, "FreezeAccount", "freeze_authority_key"));
    TokenAccount record = VORN_TRY(load_token_account(env, token_key, kAccount)).record;
    // Without this, the freeze authority of one mint could freeze holdings of another.
    if (record.mint != mint.mint) return fail("FreezeAccount: token account is for a different mint");

    // Set to the requested state, not toggled, so repeating the instruction changes nothing. While
    // the flag is set, burn, approve_delegate, and transfer or mint_to involving this account
    // fail.
    record.frozen = freeze;
    write_record(env.state, token_key, TOKEN_PROGRAM, state::encode_token_account(record));
    log::warn(log::target::programs, "[TOKEN] {} {} by freeze_authority {}", freeze ? "Froze" : "Unfroze",
              core::key_prefix(token_key), core::key_prefix(authority_key));
    return {};
}

// The position is the tag: register_token is 0, mint_to 1, burn 2, transfer 3, approve_delegate 4
// and freeze_account 5, and a tag of 6 or more is refused. Reordering entries would change what
// existing instructions do, so a new handler belongs at the end.
constexpr InstructionHandler kHandlers[] = {register_token, mint_to,          burn,
                                            transfer,       approve_delegate, freeze_account};

}  // namespace

Status token_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("TOKEN", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
