/*
 * Reads the genesis JSON into plain structs and fills a ledger store from them.
 * `read_genesis_config` deals with the file and its encoding, then `parse_genesis_config` runs the
 * field tables of `read_config` and `read_account`. Keys stay hex text until `seed_genesis_state`
 * parses them, so a bad key shows up only at seeding. Seeding goes through accounts, validators,
 * the fee state and the node's own key in that order, and leaves accounts the store already holds
 * untouched.
 */
#include "node/genesis.h"

#include <sys/stat.h>

#include <array>

#include "core/fs.h"
#include "core/hex.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "node/http/router.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

using core::JsonField;
using core::JsonReader;
using core::JsonStatus;

// Limit handed to `read_file`, 268,435,456 bytes. While parsing, the content is in memory twice,
// as the bytes read and as the text made from them.
constexpr size_t kMaxGenesisBytes = 256 * 1024 * 1024;

// Each callback writes straight into `a`, so a failure midway leaves it half filled;
// `parse_genesis_config` then returns the error and drops the whole config.
JsonStatus read_account(JsonReader& r, GenesisAccount& a) {
    std::array<JsonField, 4> fields{{
        {"pubkey", false, false,
         [&](JsonReader& j) -> JsonStatus {
             a.pubkey = VORN_TRY(j.string());
             return {};
         }},
        {"lamports", false, false,
         [&](JsonReader& j) -> JsonStatus {
             a.lamports = VORN_TRY(j.u64());
             return {};
         }},
        {"owner", false, false,
         [&](JsonReader& j) -> JsonStatus {
             a.owner = VORN_TRY(j.string());
             return {};
         }},
        {"executable", false, false,
         [&](JsonReader& j) -> JsonStatus {
             a.executable = VORN_TRY(j.boolean());
             return {};
         }},
    }};
    return r.record("GenesisAccount", fields);
}

JsonStatus read_config(JsonReader& r, GenesisConfig& c) {
    std::array<JsonField, 2> fields{{
        {"accounts", false, false,
         [&](JsonReader& j) {
             // Clearing first makes a repeated run of this callback replace the list instead of
             // adding to it.
             c.accounts.clear();
             return j.list([&](JsonReader& e, size_t) { return read_account(e, c.accounts.emplace_back()); });
         }},
        {"validators", false, false,
         [&](JsonReader& j) {
             c.validators.clear();
             return j.list([&](JsonReader& e, size_t) -> JsonStatus {
                 c.validators.push_back(VORN_TRY(e.string()));
                 return {};
             });
         }},
    }};
    return r.record("GenesisConfig", fields);
}

// Shared by the listed validators and the node's own key, so both start with the same balance
// (1000) and owner.
core::Account validator_account() {
    core::Account a;
    a.lamports = GENESIS_VALIDATOR_LAMPORTS;
    a.owner = vm::VALIDATOR_PROGRAM_ID;
    return a;
}

}  // namespace

Result<GenesisConfig> parse_genesis_config(std::string_view text) {
    JsonReader r(text);
    r.without_paths();
    GenesisConfig c;
    auto st = read_config(r, c);
    // `finish` runs only after the record was read, so an earlier error keeps its own text.
    if (st) st = r.finish();
    if (!st) return fail("Invalid genesis.json: " + st.error().text);
    return c;
}

Result<GenesisConfig> read_genesis_config(const std::string& path) {
    // Tested apart from the read so that an absent file gets its own message. Any other `stat`
    // failure, such as a directory that may not be searched, gives the same text; a file that
    // vanishes after this test gives the read error instead.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0)
        return fail(fmt::format(
            "FATAL: genesis.json not found at '{}'. Mainnet nodes MUST provide an explicit genesis "
            "configuration. Refusing to start with a hardcoded test fallback.",
            path));
    auto bytes = VORN_TRY(core::read_file(path, kMaxGenesisBytes));
    std::string text(bytes.begin(), bytes.end());
    // Done before parsing, so a wrong encoding is reported under its own text, without the
    // "Invalid genesis.json: " prefix.
    if (!http::is_utf8(text)) return fail("stream did not contain valid UTF-8");
    return parse_genesis_config(text);
}

Status seed_genesis_state(core::LedgerStore& store, const GenesisConfig& config,
                          const core::Pubkey& own_key) {
    for (const auto& a : config.accounts) {
        // The key text is parsed even for an account the store already holds, so a malformed one
        // fails every start. The owner text is parsed only when the account is about to be
        // written.
        auto key = VORN_TRY(core::parse_hex_key(a.pubkey));
        // A read error leaves the function here and is not taken for a missing account, which
        // would overwrite a record that exists but cannot be read. Accounts put before the failing
        // entry are not taken back by this function.
        if (VORN_TRY(store.vorndb_read_account(key))) continue;
        auto owner = VORN_TRY(core::parse_hex_key(a.owner));
        core::Account acc;
        acc.lamports = a.lamports;
        acc.owner = owner;
        acc.executable = a.executable;
        store.vorndb_put_account(key, std::move(acc));
        log::info(log::target::node, "[Genesis State] Seeded user account {} with {} VORN",
                  log::escape(a.pubkey.substr(0, std::min<size_t>(8, a.pubkey.size()))), a.lamports);
    }
    for (const auto& v : config.validators) {
        auto key = VORN_TRY(core::parse_hex_key(v));
        // An account already stored under this key stays as it is, whatever its owner: listing a
        // key here does not turn an existing account into a validator account.
        if (VORN_TRY(store.vorndb_read_account(key))) continue;
        store.vorndb_put_account(key, validator_account());
        log::info(log::target::node, "[Genesis State] Registered validator {}", log::escape(v));
    }
    // The fee-state account exists from the start, so that every transaction reads its fee state
    // from the ledger: the initial pair that a caller passes to the executor differs between block
    // application and slot execution and would otherwise make nodes charge different fees.
    if (!VORN_TRY(store.vorndb_read_account(vm::FEE_STATE_ACCOUNT_ID))) {
        // Only the data is set; balance, owner and the other fields keep the defaults of
        // `Account`.
        core::Account fees;
        fees.data = state::encode_fee_state({0, 0});
        store.vorndb_put_account(vm::FEE_STATE_ACCOUNT_ID, std::move(fees));
    }
    if (!VORN_TRY(store.vorndb_read_account(own_key))) {
        store.vorndb_put_account(own_key, validator_account());
        log::info(log::target::node, "[Genesis State] Auto-registered local validator key: 0x{}",
                  core::to_hex(own_key));
    }
    return {};
}

}  // namespace vorn::node
