/*
 * Checks how a genesis configuration is decoded from text, read from disk and written into a
 * ledger store. The decoding tests compare complete messages, positions included, so a change of
 * wording or of column counting fails here. The seeding test works on in-memory stores and reads
 * its results back from two places: the stored accounts and the captured log lines, which show
 * what was written and what was passed over.
 */
#include "node/genesis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/log.h"
#include "state/fee_records.h"
#include "vm/programs/ids.h"

namespace vorn::node {
namespace {

const std::string K1 = std::string(64, 'a'), K2 = std::string(64, 'b'), K0 = std::string(64, '0');

TEST(Genesis, DecodeTable) {
    struct Case {
        std::string text, error;  // empty error: accepted
    };
    // Columns count from 1 and point at the spot where the fault shows. In the row with two values
    // the first ends at column 31, a blank follows, and the second starts at 33. A missing field
    // is reported at the closing brace, as at 15 for the lone accounts list.
    const Case cases[] = {
        {"", "Invalid genesis.json: EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "Invalid genesis.json: expected value at line 1 column 1"},
        {R"({"accounts":[],"validators":[]} {})",
         "Invalid genesis.json: trailing characters at line 1 column 33"},
        {R"({"accounts":[]})", "Invalid genesis.json: missing field `validators` at line 1 column 15"},
        {R"({})", "Invalid genesis.json: missing field `accounts` at line 1 column 2"},
        {R"({"accounts":[],"validators":[],"comment":{"x":[1,2]}})", ""},
        {R"([[],[]])", ""},
        {R"({"accounts":[{"pubkey":"x","lamports":-1,"owner":"y","executable":false}],"validators":[]})",
         "Invalid genesis.json: invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {R"({"accounts":[{"pubkey":"x","lamports":1.5,"owner":"y","executable":false}],"validators":[]})",
         "Invalid genesis.json: invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
    };
    for (const auto& c : cases) {
        auto r = parse_genesis_config(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().message);
        } else {
            // Stops the test here, because error() may not be read from a result that holds a
            // value.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(Genesis, MissingFileIsFatal) {
    auto r = read_genesis_config("/nonexistent/genesis.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "FATAL: genesis.json not found at '/nonexistent/genesis.json'. Mainnet nodes MUST provide an "
              "explicit "
              "genesis configuration. Refusing to start with a hardcoded test fallback.");
}

TEST(Genesis, SeedingKeepsWhatTheStoreHas) {
    GenesisConfig cfg;
    // Repeated 0x prefixes are stripped, so the first two entries name the same key, 32 bytes of
    // 0xaa, and the third names 32 bytes of 0xbb.
    cfg.accounts = {{"0x" + K1, 500, K0, false}, {K1, 7, "bad", false}, {"0x0x" + K2, 9, K0, true}};
    // The upper-case digits decode to the same bytes as own below, while the log line keeps the
    // spelling given here.
    cfg.validators = {K2, std::string(64, 'C')};
    core::Pubkey own{};
    own.fill(0xCC);
    auto store = core::LedgerStore::vorndb_new_in_memory();
    // Held by pointer so that this capture can end before the second one starts further down.
    auto cap = std::make_unique<log::Capture>();
    ASSERT_TRUE(seed_genesis_state(store, cfg, own));
    auto a1 = store.vorndb_get_account(*core::parse_hex_key(K1));
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->lamports, 500u);  // the second entry of the same key is skipped (bad owner unread)
    EXPECT_TRUE(
        store.vorndb_get_account(*core::parse_hex_key(K2))->executable);  // account wins over validator
    auto v = store.vorndb_get_account(own);  // own key is also the second validator: registered there
    ASSERT_TRUE(v);
    EXPECT_EQ(v->owner, vm::VALIDATOR_PROGRAM_ID);
    EXPECT_EQ(v->lamports, GENESIS_VALIDATOR_LAMPORTS);
    EXPECT_TRUE(cap->contains("[Genesis State] Seeded user account 0xaaaaaa with 500 VORN"));
    EXPECT_TRUE(cap->contains("[Genesis State] Registered validator " + std::string(64, 'C')));
    EXPECT_FALSE(cap->contains("Auto-registered"));
    EXPECT_FALSE(cap->contains("Registered validator " + K2));
    cap.reset();

    GenesisConfig bad;
    bad.validators = {std::string(63, 'a')};
    EXPECT_EQ(seed_genesis_state(store, bad, own).error().message,
              "Hex key must be exactly 64 characters long");
    auto fresh = core::LedgerStore::vorndb_new_in_memory();
    log::Capture cap2;
    ASSERT_TRUE(seed_genesis_state(fresh, GenesisConfig{}, own));
    EXPECT_TRUE(
        cap2.contains("[Genesis State] Auto-registered local validator key: 0x" + std::string(64, 'c')));
    // The fee state exists from the start (base fee 0, nothing used), holding no lamports.
    auto fees = fresh.vorndb_get_account(vm::FEE_STATE_ACCOUNT_ID);
    ASSERT_TRUE(fees);
    EXPECT_EQ(fees->lamports, 0u);
    // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(state::read_fee_state(fees->data), (state::FeeState{0, 0}));
}

}  // namespace
}  // namespace vorn::node
