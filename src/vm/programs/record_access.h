#pragma once
// Reading and writing program records in accounts, with the conventional texts.
//
// A record is the binary encoding of a record type (src/state/, one header per program) stored
// from byte 0 of an account's data. Reading one that a program trusts takes three checks, in this
// order, each with its text:
//   missing account      "{instruction}: {account} not found"
//   wrong owner          "{instruction}: {account} not owned by {owner name}"
//   undecodable data     "{instruction}: bad {record}: {decoder's text}"
// `load_record` makes all three in one call; a program whose texts differ gives them in the
// `RecordRef` (or uses the single steps below).
//
// Writing follows one rule (`record_account`, `write_record`): the data are replaced by exactly the
// encoding, the owner is set, and lamports, executable flag, rent epoch and nonce stay as the
// account had them (0, false, 0, 0 for an account that did not exist). A handler that also moves
// lamports into or out of a record account sets `lamports` on the account `record_account` returns,
// before it puts it.
//
// Creating a record in an account: only an account that does not exist, or one that is empty,
// owned by the system program, not executable, and either holds no lamports or signed the
// transaction (`may_create_record_in`), so that no funded account and no record of another program
// can be taken over by writing a record into it.
//
//     static constexpr RecordRef kMint{"MintTo", "mint_pda", "TokenMint", "TOKEN_PROGRAM"};
//     auto [mint_account, mint] =
//         VORN_TRY(load_record(env.state, mint_key, TOKEN_PROGRAM, kMint, state::decode_token_mint));
//     ...
//     write_record(env.state, mint_key, TOKEN_PROGRAM, state::encode_token_mint(mint));

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

// How an instruction names a record account in its texts.
struct RecordRef {
    std::string_view instruction;  // "MintTo"
    std::string_view account;      // "mint_pda"
    std::string_view record;       // "TokenMint", or with a qualifier: "src TokenAccount"
    std::string_view owner_name;   // "TOKEN_PROGRAM"
    // Whole texts for programs that word these failures otherwise; empty: the conventional text.
    std::string_view not_found_text = {};
    std::string_view wrong_owner_text = {};
};

template <class R>
struct LoadedRecord {
    core::Account account;
    R record;
};

// "{instruction}: bad {record}: {e}"
std::string bad_record_error(std::string_view instruction, std::string_view record, const Error& e);

// The account at `key`, or the ref's not-found text.
Result<core::Account> load_account(const WorkingState& state, const core::Pubkey& key, const RecordRef& ref);
// The account at `key`, or `not_found_text`.
Result<core::Account> load_account(const WorkingState& state, const core::Pubkey& key,
                                   std::string_view not_found_text);
// Adds `amount` to the lamports `key` holds now: `not_found_text` when there is no such account,
// `overflow_text` when the sum does not fit.
Status credit_lamports(WorkingState& state, const core::Pubkey& key, uint64_t amount,
                       std::string_view not_found_text, std::string_view overflow_text);
// The ref's owner text unless `account` is owned by `owner`.
Status require_owner(const core::Account& account, const core::Pubkey& owner, const RecordRef& ref);

// The record in `data` by `decode` (a decoder of src/state/: ByteView -> Result<R>), or the ref's
// bad-record text.
template <class Decoder>
auto decode_record(core::ByteView data, const RecordRef& ref, Decoder&& decode)
    -> std::invoke_result_t<Decoder, core::ByteView> {
    auto decoded = decode(data);
    if (!decoded) return fail(bad_record_error(ref.instruction, ref.record, decoded.error()));
    return decoded;
}

// Load, owner check and decode in one call.
template <class Decoder>
auto load_record(const WorkingState& state, const core::Pubkey& key, const core::Pubkey& owner,
                 const RecordRef& ref, Decoder&& decode)
    -> Result<LoadedRecord<typename std::invoke_result_t<Decoder, core::ByteView>::value_type>> {
    using R = typename std::invoke_result_t<Decoder, core::ByteView>::value_type;
    core::Account account = VORN_TRY(load_account(state, key, ref));
    VORN_CHECK(require_owner(account, owner, ref));
    R record = VORN_TRY(decode_record(account.data, ref, decode));
    return LoadedRecord<R>{std::move(account), std::move(record)};
}

// A new account as records and credits create it: no data, the owner given, everything else zero.
core::Account new_account(uint64_t lamports, const core::Pubkey& owner);

// The account holding `data` as a record of `owner`, built from the account as it was (`before`).
core::Account record_account(std::optional<core::Account> before, const core::Pubkey& owner,
                             core::Bytes data);
// Writes `data` as the record of `owner` into `key`, built by `record_account` from the account as
// it is now in `state` (so a lamport change made to the same key earlier in the instruction stays).
void write_record(WorkingState& state, const core::Pubkey& key, const core::Pubkey& owner, core::Bytes data);

// Whether a new record may be written into `existing` (the account at `key`, if any); see above.
bool may_create_record_in(const InstructionEnv& env, const core::Pubkey& key,
                          const std::optional<core::Account>& existing);
// "{instruction}: {account} {key prefix} cannot hold a new record" unless `may_create_record_in`.
Status require_creatable(const InstructionEnv& env, const core::Pubkey& key,
                         const std::optional<core::Account>& existing, std::string_view instruction,
                         std::string_view account);
// For records written once: `occupied_text` when the account at `key` holds data (a record already),
// else `require_creatable` on it.
Status require_unoccupied(const InstructionEnv& env, const core::Pubkey& key, std::string_view instruction,
                          std::string_view account, std::string_view occupied_text);

}  // namespace vorn::vm::programs
