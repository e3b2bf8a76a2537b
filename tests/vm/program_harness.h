#pragma once
// The instruction harness for built-in program tests: one instruction run through the dispatch
// (and so under the lamport guard, exactly as the executor runs it) against a table of accounts,
// then a check of the exact error text or of the exact accounts written.
//
//     ProgramHarness h;
//     const uint8_t payer = h.signer(payer_key, account(1000));  // index into the account keys
//     const uint8_t mint = h.key(mint_key);                     // named, but no account yet
//     EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {mint, payer}, {1}), "MintTo: ix.data too short"));
//     auto out = h.run(TOKEN_PROGRAM, {mint, payer}, data);
//     EXPECT_TRUE(wrote_exactly(out, {{mint_key, expected_mint_account}}));
//     h.commit(out);                                            // the next run sees the writes
//
// A table of refusals reads best through `expect_errors` (each case traced by its index). The
// signer set is what the test says (`signer` adds to it); the executor's rule that signers are the
// first account keys is the executor's own test. Log lines of the instruction are in the outcome
// (`run` captures them itself: hold no log::Capture of your own around it).
// Record bytes are best built with the record encoders and checked against the record goldens
// (tests/state/golden.h).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/log.h"
#include "vm/exec_fixture.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm::test {

struct InstructionOutcome {
    Status status;
    // Every account the instruction put, with the value it put last (unchanged values included).
    WorkingState::WriteMap writes;
    // The lines the instruction logged, any target and level.
    std::vector<log::Record> logs;

    std::string error() const { return status ? "ok" : status.error().message; }
    bool logged(std::string_view message_part) const {
        for (const auto& r : logs)
            if (r.message.find(message_part) != std::string::npos) return true;
        return false;
    }
};

inline std::string describe(const core::Account& a) {
    return fmt::format("{{lamports {}, owner {}, data [{}] {}, executable {}, rent_epoch {}, nonce {}}}",
                       a.lamports, core::key_prefix(a.owner), a.data.size(), core::to_hex(a.data),
                       a.executable, a.rent_epoch, a.nonce);
}

class ProgramHarness {
  public:
    MapSource ledger;
    std::vector<core::Pubkey> keys;     // the transaction's account keys
    std::vector<core::Pubkey> signers;  // the signer set handed to the program
    uint64_t slot = 42;
    core::Pubkey leader{};
    int64_t unix_time = unix_time_for_slot(42);

    // Adds `k` to the account keys (with `a` in the ledger when given); its index.
    uint8_t key(const core::Pubkey& k, std::optional<core::Account> a = std::nullopt) {
        if (a) ledger.accounts[k] = std::move(*a);
        keys.push_back(k);
        if (keys.size() > 256) ADD_FAILURE() << "more than 256 account keys";
        return static_cast<uint8_t>(keys.size() - 1);
    }
    // As `key`, and `k` signs.
    uint8_t signer(const core::Pubkey& k, std::optional<core::Account> a = std::nullopt) {
        signers.push_back(k);
        return key(k, std::move(a));
    }
    // The index of `k` in the account keys, added (with no account) on first use.
    uint8_t index_of(const core::Pubkey& k) {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == k) return static_cast<uint8_t>(i);
        return key(k);
    }
    core::Bytes indexes(std::initializer_list<core::Pubkey> ks) {
        core::Bytes out;
        for (const auto& k : ks) out.push_back(index_of(k));
        return out;
    }
    void put(const core::Pubkey& k, core::Account a) { ledger.accounts[k] = std::move(a); }
    std::optional<core::Account> get(const core::Pubkey& k) const { return ledger.get_account(k); }

    // One instruction of `program` naming the accounts at these key indexes, on a fresh overlay of
    // the ledger (the ledger itself is unchanged until `commit`).
    InstructionOutcome run(const core::Pubkey& program, core::Bytes accounts, core::Bytes data) const {
        return run(program, core::CompiledInstruction{0, std::move(accounts), std::move(data)});
    }
    InstructionOutcome run(const core::Pubkey& program, const core::CompiledInstruction& ix) const {
        WorkingState ws(ledger);
        InstructionEnv env{ws, keys, signers, slot, leader, unix_time};
        log::Capture capture;
        InstructionOutcome out;
        out.status = execute_builtin_instruction(env, program, ix);
        out.writes = ws.writes();
        out.logs = capture.records();
        return out;
    }
    // Applies a successful outcome's writes to the ledger.
    void commit(const InstructionOutcome& out) {
        if (!out.status) ADD_FAILURE() << "commit of a failed instruction: " << out.error();
        ledger.apply(out.writes);
    }
};

// The instruction failed with exactly `text`.
inline ::testing::AssertionResult fails_with(const InstructionOutcome& out, std::string_view text) {
    if (out.status) return ::testing::AssertionFailure() << "succeeded; expected \"" << text << "\"";
    if (out.error() != text)
        return ::testing::AssertionFailure()
               << "failed with \"" << out.error() << "\"; expected \"" << text << "\"";
    return ::testing::AssertionSuccess();
}

// The instruction succeeded and put exactly these accounts, with exactly these values.
inline ::testing::AssertionResult wrote_exactly(const InstructionOutcome& out,
                                                const std::map<core::Pubkey, core::Account>& expected) {
    if (!out.status) return ::testing::AssertionFailure() << "failed: " << out.error();
    std::string diff;
    for (const auto& [k, want] : expected) {
        auto it = out.writes.find(k);
        if (it == out.writes.end())
            diff += fmt::format("\n  {} not written; expected {}", core::key_hex(k), describe(want));
        else if (it->second != want)
            diff += fmt::format("\n  {} is {}\n  {} expected {}", core::key_hex(k), describe(it->second),
                                std::string(66, ' '), describe(want));
    }
    for (const auto& [k, got] : out.writes)
        if (!expected.contains(k))
            diff += fmt::format("\n  {} written but not expected: {}", core::key_hex(k), describe(got));
    if (!diff.empty()) return ::testing::AssertionFailure() << "accounts written differ:" << diff;
    return ::testing::AssertionSuccess();
}

// One refusal of a table: the accounts (key indexes), the data and the exact text.
struct ErrorCase {
    core::Bytes accounts;
    core::Bytes data;
    std::string error;
};

inline void expect_errors(const ProgramHarness& h, const core::Pubkey& program,
                          std::span<const ErrorCase> cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(fmt::format("case {} (\"{}\")", i, cases[i].error));
        EXPECT_TRUE(fails_with(h.run(program, cases[i].accounts, cases[i].data), cases[i].error));
    }
}

}  // namespace vorn::vm::test
