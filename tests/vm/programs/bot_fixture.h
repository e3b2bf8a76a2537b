#pragma once
// Accounts and instruction data shared by the tests of the bot NFT, offering and metrics programs.
//
// The standing world: a bot (0xB0 x 32) registered by a creator (0xC0, signing, 1000 lamports)
// with 1000 shares of which 200 are the founder's, one member (0xE1); Alice (0xA1, signing) holds
// a position of 300 shares (0xA2); Bob (0xB1) is a funded wallet that does not sign.

#include <gtest/gtest.h>

#include <string>

#include "state/bot_metrics_records.h"
#include "state/bot_nft_records.h"
#include "state/ibo_records.h"
#include "vm/program_harness.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/ids.h"

namespace vorn::vm::test {

inline core::Account bot_account(const state::BotNftState& s) {
    return record(BOT_NFT_PROGRAM, state::encode_bot_nft_state(s));
}
inline core::Account position_account(const state::BotShareHolder& h, uint64_t lamports = 0) {
    return record(BOT_NFT_PROGRAM, state::encode_bot_share_holder(h), lamports);
}
inline core::Account ibo_record(const state::IboState& s, uint64_t lamports) {
    return record(IBO_PROGRAM, state::encode_ibo_state(s), lamports);
}
inline core::Account metrics_account(const state::BotMetricsState& s) {
    return record(BOT_METRICS_PROGRAM, state::encode_bot_metrics_state(s));
}

// Tag then u64 values, little-endian.
inline core::Bytes tagged(uint8_t tag, std::initializer_list<uint64_t> values = {}) {
    core::Bytes d = {tag};
    for (uint64_t v : values) d = cat(std::move(d), u64_le(v));
    return d;
}
inline core::Bytes tagged_key(uint8_t tag, const core::Pubkey& k) {
    core::Bytes d = {tag};
    d.insert(d.end(), k.begin(), k.end());
    return d;
}

// The exact log line of a successful instruction, and that it was its only line.
inline ::testing::AssertionResult logged_once(const InstructionOutcome& out, std::string_view line) {
    if (!out.status) return ::testing::AssertionFailure() << "failed: " << out.error();
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " log lines";
    const auto& r = out.logs[0];
    if (r.message != line || r.level != log::Level::Info || r.target != log::target::programs)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" to " << r.target;
    return ::testing::AssertionSuccess();
}

struct BotWorld : ::testing::Test {
    const core::Pubkey bot = repeated_id(0xB0), creator = repeated_id(0xC0), member = repeated_id(0xE1),
                       alice = repeated_id(0xA1), alice_pos = repeated_id(0xA2), bob = repeated_id(0xB1),
                       founder_pda = programs::founder_position_key(repeated_id(0xB0)),
                       ibo_pda = programs::ibo_account_key(repeated_id(0xB0));
    ProgramHarness h;

    state::BotNftState bot_state() const {
        state::BotNftState s;
        s.bot_pda = bot;
        s.creator = creator;
        s.members = {member};
        s.total_supply = 1000;
        s.founder_shares = 200;
        s.metadata = repeated_id(0x3E);
        s.created_slot = 7;
        return s;
    }
    state::BotShareHolder position(const core::Pubkey& holder, uint64_t shares, uint64_t lock = 0) const {
        return {bot, holder, shares, lock};
    }

    void SetUp() override {
        h.put(bot, bot_account(bot_state()));
        h.put(creator, account(1000));
        h.put(alice, account(5000));
        h.put(alice_pos, position_account(position(alice, 300)));
        h.put(bob, account(50));
        h.signers = {creator, alice};
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(const core::Pubkey& program, std::initializer_list<core::Pubkey> ks,
                           core::Bytes data) {
        return h.run(program, accounts(ks), std::move(data));
    }
    // The position now stored under `k` (ledger after commits).
    state::BotShareHolder stored_position(const core::Pubkey& k) const {
        return *state::decode_bot_share_holder(h.get(k)->data);
    }
};

}  // namespace vorn::vm::test
