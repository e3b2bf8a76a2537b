// Stable token program (VUSD). An oracle record states how many lamports one VUSD is worth; a
// deposit of lamports into a balance account mints µVUSD at that price, a transfer moves µVUSD with
// a proportional share of the source's lamports, and a burn pays lamports back out. The lamports
// of a balance account are its backing reserve.
//
// Conversions use the exact 128-bit product and drop the remainder:
//   minted       = lamports_in × 1,000,000 / lamports_per_vusd
//   paid out     = vusd_amount × lamports_per_vusd / 1,000,000
//   reserve share = source lamports × vusd_amount / source balance
//
// New balance records and oracles are only made in accounts that may take a new record
// (`require_creatable`): a funded wallet never becomes someone's reserve without its signature. A
// balance account must hold exactly a `StableBalance` (an oracle's 48 bytes would decode as one). A
// deposit comes only from a system-owned account, as a system transfer would, so lamports that
// another program keeps in an account (a validator's stake) cannot leave through a deposit.
#include <fmt/format.h>

#include "state/stable_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using state::StableBalance;
using state::VusdOracle;

constexpr uint64_t MICRO_PER_VUSD = 1'000'000;
constexpr std::string_view kOwnerName = "STABLE_PROGRAM";

Result<VusdOracle> load_oracle(const InstructionEnv& env, const core::Pubkey& key, const RecordRef& ref) {
    return VORN_TRY(load_record(env.state, key, STABLE_PROGRAM, ref, state::decode_vusd_oracle)).record;
}

// The balance record in `data` (of an account owned by the program), which must be exactly one.
Result<StableBalance> decode_balance(core::ByteView data, const RecordRef& ref) {
    StableBalance b = VORN_TRY(decode_record(data, ref, state::decode_stable_balance));
    if (data.size() != state::STABLE_BALANCE_SIZE)
        return fail(fmt::format("{}: {} is not a StableBalance record", ref.instruction, ref.account));
    return b;
}

// A balance account that must exist.
Result<LoadedRecord<StableBalance>> load_balance(const InstructionEnv& env, const core::Pubkey& key,
                                                 const RecordRef& ref) {
    core::Account account = VORN_TRY(load_account(env.state, key, ref));
    VORN_CHECK(require_owner(account, STABLE_PROGRAM, ref));
    StableBalance b = VORN_TRY(decode_balance(account.data, ref));
    return LoadedRecord<StableBalance>{std::move(account), b};
}

// A balance account that is credited: its record when it holds one, else `fresh` where the
// account may take a new record.
Result<StableBalance> credited_balance(const InstructionEnv& env, const core::Pubkey& key,
                                       const std::optional<core::Account>& existing, const RecordRef& ref,
                                       const StableBalance& fresh) {
    if (!existing || existing->data.empty()) {
        VORN_CHECK(require_creatable(env, key, existing, ref.instruction, ref.account));
        return fresh;
    }
    VORN_CHECK(require_owner(*existing, STABLE_PROGRAM, ref));
    return decode_balance(existing->data, ref);
}

// Writes `record` into the balance account at `key` with `lamports` as its reserve.
void write_balance(InstructionEnv& env, const core::Pubkey& key, const StableBalance& record,
                   uint64_t lamports) {
    core::Account a =
        record_account(env.state.get_account(key), STABLE_PROGRAM, state::encode_stable_balance(record));
    a.lamports = lamports;
    env.state.put_account(key, std::move(a));
}

Status mint_vusd(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kOracle{"MintVusd", "oracle_pda", "VusdOracle", kOwnerName};
    static constexpr RecordRef kBalance{"MintVusd", "vusd_balance_pda", "StableBalance", kOwnerName};
    VORN_CHECK(require_accounts(ix, "MintVusd", {"vusd_balance_pda", "oracle_pda", "depositor_key"}));
    InstructionData d(ix.data, "MintVusd: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [balance_key, oracle_key, depositor_key] = VORN_TRY(account_keys<3>(env, ix, "MintVusd"));
    VORN_CHECK(d.skip(1));
    const uint64_t lamports_in = VORN_TRY(d.u64());
    if (lamports_in == 0) return fail("MintVusd: lamports_in must be > 0");

    const VusdOracle oracle = VORN_TRY(load_oracle(env, oracle_key, kOracle));
    if (oracle.lamports_per_vusd == 0) return fail("MintVusd: oracle lamports_per_vusd is zero");
    const auto vusd_out = core::mul_div(lamports_in, MICRO_PER_VUSD, oracle.lamports_per_vusd);
    if (!vusd_out) return fail("MintVusd: vusd_out overflow");
    if (*vusd_out == 0) return fail("MintVusd: lamports_in too small for 1 micro-VUSD");

    auto depositor = VORN_TRY(load_payer(env, depositor_key, "MintVusd", "depositor_key",
                                         "MintVusd: depositor_key account not found"));
    if (depositor.lamports < lamports_in)
        return fail(fmt::format("MintVusd: insufficient balance ({} < {})", depositor.lamports, lamports_in));
    depositor.lamports -= lamports_in;
    env.state.put_account(depositor_key, std::move(depositor));

    // Read after the debit: the depositor may name its own account as the balance account.
    const auto existing = env.state.get_account(balance_key);
    StableBalance balance =
        VORN_TRY(credited_balance(env, balance_key, existing, kBalance, StableBalance{depositor_key, 0}));
    if (balance.owner != depositor_key) return fail("MintVusd: vusd_balance_pda owner mismatch");
    const auto new_balance = checked_add(balance.balance, *vusd_out);
    if (!new_balance) return fail("MintVusd: VUSD balance overflow");
    balance.balance = *new_balance;
    const auto reserve = checked_add(existing ? existing->lamports : 0, lamports_in);
    if (!reserve) return fail("MintVusd: vusd_balance_pda lamports overflow");

    write_balance(env, balance_key, balance, *reserve);
    log::info(log::target::programs, "[VUSD] Minted {} µVUSD for {} (deposited {} lamports @ rate {})",
              *vusd_out, core::key_prefix(depositor_key), lamports_in, oracle.lamports_per_vusd);
    return {};
}

Status burn_vusd(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kOracle{"BurnVusd", "oracle_pda", "VusdOracle", kOwnerName};
    static constexpr RecordRef kBalance{"BurnVusd", "vusd_balance_pda", "StableBalance", kOwnerName};
    VORN_CHECK(require_accounts(ix, "BurnVusd", {"vusd_balance_pda", "oracle_pda", "recipient_key"}));
    InstructionData d(ix.data, "BurnVusd: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [balance_key, oracle_key, recipient_key] = VORN_TRY(account_keys<3>(env, ix, "BurnVusd"));
    VORN_CHECK(d.skip(1));
    const uint64_t vusd_amount = VORN_TRY(d.u64());
    if (vusd_amount == 0) return fail("BurnVusd: vusd_amount must be > 0");

    const VusdOracle oracle = VORN_TRY(load_oracle(env, oracle_key, kOracle));
    // The quotient fits 64 bits unless the upper half of the product is 1,000,000 or more.
    const auto lamports_out = core::mul_div(vusd_amount, oracle.lamports_per_vusd, MICRO_PER_VUSD);
    if (!lamports_out) return fail("BurnVusd: lamports_out overflow");
    if (*lamports_out == 0) return fail("BurnVusd: vusd_amount too small to redeem any lamports");

    auto [account, balance] = VORN_TRY(load_balance(env, balance_key, kBalance));
    if (balance.owner != recipient_key) return fail("BurnVusd: vusd_balance_pda owner mismatch");
    VORN_CHECK(require_signer(env, recipient_key, "BurnVusd", "recipient_key"));
    if (balance.balance < vusd_amount)
        return fail(fmt::format("BurnVusd: insufficient VUSD ({} < {})", balance.balance, vusd_amount));
    if (account.lamports < *lamports_out) return fail("BurnVusd: backing reserve insufficient");
    balance.balance -= vusd_amount;
    write_balance(env, balance_key, balance, account.lamports - *lamports_out);

    // Read after the debit: the recipient may be the balance account itself.
    auto recipient =
        VORN_TRY(load_account(env.state, recipient_key, "BurnVusd: recipient_key account not found"));
    const auto credited = checked_add(recipient.lamports, *lamports_out);
    if (!credited) return fail("BurnVusd: recipient_key lamports overflow");
    recipient.lamports = *credited;
    env.state.put_account(recipient_key, std::move(recipient));
    log::info(log::target::programs, "[VUSD] Burned {} µVUSD → {} lamports for {}", vusd_amount,
              *lamports_out, core::key_prefix(recipient_key));
    return {};
}

Status stable_transfer(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kFrom{"StableTransfer", "from_balance_pda", "from StableBalance", kOwnerName};
    static constexpr RecordRef kTo{"StableTransfer", "to_balance_pda", "to StableBalance", kOwnerName};
    VORN_CHECK(
        require_accounts(ix, "StableTransfer", {"from_balance_pda", "to_balance_pda", "from_owner_key"}));
    InstructionData d(ix.data, "StableTransfer: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [from_key, to_key, owner_key] = VORN_TRY(account_keys<3>(env, ix, "StableTransfer"));
    VORN_CHECK(d.skip(1));
    const uint64_t vusd_amount = VORN_TRY(d.u64());
    if (vusd_amount == 0) return fail("StableTransfer: vusd_amount must be > 0");
    if (from_key == to_key) return fail("StableTransfer: from and to are the same PDA");

    auto [from_account, from] = VORN_TRY(load_balance(env, from_key, kFrom));
    if (from.owner != owner_key) return fail("StableTransfer: signer is not the from account owner");
    VORN_CHECK(require_signer(env, owner_key, "StableTransfer", "from_owner_key"));
    if (from.balance < vusd_amount)
        return fail(fmt::format("StableTransfer: insufficient VUSD ({} < {})", from.balance, vusd_amount));
    // vusd_amount <= balance, so the share never exceeds the source's lamports.
    const uint64_t share = *core::mul_div(from_account.lamports, vusd_amount, from.balance);
    from.balance -= vusd_amount;
    write_balance(env, from_key, from, from_account.lamports - share);

    const auto existing = env.state.get_account(to_key);
    StableBalance to = VORN_TRY(credited_balance(env, to_key, existing, kTo, StableBalance{ZERO_KEY, 0}));
    const auto to_balance = checked_add(to.balance, vusd_amount);
    if (!to_balance) return fail("StableTransfer: to VUSD balance overflow");
    to.balance = *to_balance;
    const auto reserve = checked_add(existing ? existing->lamports : 0, share);
    if (!reserve) return fail("StableTransfer: to_balance_pda lamports overflow");

    write_balance(env, to_key, to, *reserve);
    log::info(log::target::programs, "[VUSD] Transfer {} µVUSD ({} lamports) from {} → {}", vusd_amount,
              share, core::key_prefix(owner_key), core::key_prefix(to_key));
    return {};
}

Status update_oracle(InstructionEnv& env, const core::CompiledInstruction& ix) {
    static constexpr RecordRef kOracle{"UpdateOracle", "oracle_pda", "VusdOracle", kOwnerName};
    VORN_CHECK(require_accounts(ix, "UpdateOracle", {"oracle_pda", "authority_key"}));
    InstructionData d(ix.data, "UpdateOracle: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [oracle_key, authority_key] = VORN_TRY(account_keys<2>(env, ix, "UpdateOracle"));
    VORN_CHECK(d.skip(1));
    const uint64_t price = VORN_TRY(d.u64());
    if (price == 0) return fail("UpdateOracle: lamports_per_vusd must be > 0");

    const auto existing = env.state.get_account(oracle_key);
    VusdOracle oracle;
    if (existing && !existing->data.empty()) {
        VORN_CHECK(require_owner(*existing, STABLE_PROGRAM, kOracle));
        oracle = VORN_TRY(decode_record(existing->data, kOracle, state::decode_vusd_oracle));
        if (oracle.authority != authority_key)
            return fail(
                fmt::format("UpdateOracle: unauthorized authority {}", core::key_prefix(authority_key)));
        VORN_CHECK(require_signer(env, authority_key, "UpdateOracle", "authority_key"));
    } else {
        // Whoever creates the oracle names its authority, who need not sign for it.
        VORN_CHECK(require_creatable(env, oracle_key, existing, "UpdateOracle", "oracle_pda"));
        oracle.authority = authority_key;
    }
    oracle.lamports_per_vusd = price;
    oracle.updated_slot = env.slot;

    write_record(env.state, oracle_key, STABLE_PROGRAM, state::encode_vusd_oracle(oracle));
    log::info(log::target::programs, "[VUSD] Oracle updated by {}: 1 VUSD = {} lamports (slot {})",
              core::key_prefix(authority_key), price, env.slot);
    return {};
}

constexpr InstructionHandler kHandlers[] = {mint_vusd, burn_vusd, stable_transfer, update_oracle};

}  // namespace

Status stable_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("STABLE_PROGRAM", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
