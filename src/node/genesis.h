#pragma once
// The genesis file (accounts and validators of the chain's initial state) and the seeding of a
// ledger store from it.

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/ledger/ledger_store.h"

namespace vorn::node {

inline constexpr uint64_t GENESIS_VALIDATOR_LAMPORTS = 1000;

struct GenesisAccount {
    std::string pubkey;
    uint64_t lamports = 0;
    std::string owner;
    bool executable = false;
};

struct GenesisConfig {
    std::vector<GenesisAccount> accounts;
    std::vector<std::string> validators;
};

// Errors: "FATAL: genesis.json not found at '{}'. ...", the file's read error,
// "stream did not contain valid UTF-8", "Invalid genesis.json: {message} at line {} column {}".
Result<GenesisConfig> parse_genesis_config(std::string_view text);
Result<GenesisConfig> read_genesis_config(const std::string& path);

// Writes every genesis account, every genesis validator and the node's own key where the store
// holds no account under the key yet. Fails with parse_hex_key's text on a bad key text, or with
// the ledger's error when the record of one of these keys cannot be read.
Status seed_genesis_state(core::LedgerStore& store, const GenesisConfig& config, const core::Pubkey& own_key);

}  // namespace vorn::node
