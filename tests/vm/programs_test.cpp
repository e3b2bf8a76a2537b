/*
 * Checks the built-in programs of the VM by running single instructions and comparing the exact
 * error text or the resulting account writes. A test fills a ledger, key list and signer list,
 * then sends instruction bytes through the dispatcher over a fresh working state. Writes come back
 * separately, so a test that needs one instruction to build on another must apply them to the
 * ledger first. Many failing inputs break one rule while meeting the others, or break two at once
 * to pin which check comes first.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "exec_fixture.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm {
namespace {

using namespace test;

// Runs one instruction directly through the dispatch on an overlay of `ledger`.
struct Harness {
    MapSource ledger;
    // Instruction account bytes are indices into this list, so its order gives meaning to inputs
    // such as {0, 1}.
    std::vector<core::Pubkey> keys;
    // Holds the keys themselves, not indices. A test changes who has signed by editing this list
    // between runs.
    std::vector<core::Pubkey> signers;
    // Burn records store this value, which is why the burn test expects 42 as the third field.
    uint64_t slot = 42;

    struct Outcome {
        Status status;
        WorkingState::WriteMap writes;
    };
    // Starts from the ledger as it stands and leaves it unchanged, so consecutive runs don't see
    // each other's effects. For example, two transfers from an account holding 100 both start at
    // 100 unless the first outcome is applied.
    Outcome run(const core::Pubkey& program, core::Bytes accounts, core::Bytes data) {
        WorkingState ws(ledger);
        InstructionEnv env{ws, keys, signers, slot, ZERO_KEY, 0};
        // The route is chosen by the program argument, not by the index 0 inside the instruction:
        // key 0 in these tests is usually an ordinary account.
        auto st = execute_builtin_instruction(
            env, program, core::CompiledInstruction{0, std::move(accounts), std::move(data)});
        return {st, ws.writes()};
    }
    // Success maps to "ok", so an expected failure that passes shows up as a readable text
    // mismatch instead of an access to a missing error.
    static std::string err(const Outcome& o) { return o.status ? "ok" : o.status.error().message; }
};

TEST(SystemProgram, ErrorsInOrder) {
    Harness h;
    auto a = repeated_id(0xA1), b = repeated_id(0xB1), token_owned = repeated_id(0xC1);
    h.keys = {a, b, token_owned};
    // The token-owned account signs and holds 100 lamports, so in its case below only the owner
    // can be the reason for refusal.
    h.signers = {a, token_owned};
    h.ledger.accounts[a] = account(100);
    h.ledger.accounts[token_owned] = account(100, TOKEN_PROGRAM);
    struct Case {
        core::Bytes accounts, data;
        std::string error;
    };
    // Account b is neither in the ledger nor a signer, yet sending from it must report a missing
    // account: existence is checked before the signature. The amount 101 is one more than the
    // sender's 100.
    const Case cases[] = {
        {{0}, transfer_data(1), "System program transfer requires at least 2 accounts"},
        {{0, 9}, transfer_data(1), "System transfer: account index 9 out of bounds (3 account keys)"},
        {{0, 1}, {0, 1, 2}, "Invalid system program instruction data size"},
        {{0, 1}, cat({1}, u64_le(1)), "Unsupported system program instruction type"},
        {{1, 0}, transfer_data(1), "Sender account not found"},
        {{0, 1}, transfer_data(101), "Insufficient balance for transfer"},
        {{2, 1},
         transfer_data(1),
         "System transfer: sender " + core::key_prefix(token_owned) + " is not owned by the system program"},
    };
    for (const auto& c : cases) EXPECT_EQ(Harness::err(h.run(SYSTEM_PROGRAM, c.accounts, c.data)), c.error);

    // The same accounts with a transfer of 1 out of 100 would be affordable, so the missing
    // signature is the only obstacle left.
    h.signers = {};
    EXPECT_EQ(Harness::err(h.run(SYSTEM_PROGRAM, {0, 1}, transfer_data(1))),
              "System transfer: sender " + core::key_prefix(a) + " must sign the transaction");
}

TEST(SystemProgram, Transfers) {
    Harness h;
    auto a = repeated_id(0xA1), b = repeated_id(0xB1);
    h.keys = {a, b};
    h.signers = {a};
    core::Account rich = account(100);
    // Data and nonce are set to show that a transfer changes the balance and keeps the rest of the
    // sender's account.
    rich.data = {9};
    rich.nonce = 4;
    h.ledger.accounts[a] = rich;
    log::Capture cap;
    auto zero = h.run(SYSTEM_PROGRAM, {0, 1}, transfer_data(0));
    ASSERT_TRUE(zero.status);
    EXPECT_EQ(zero.writes.at(b), account(0));  // created with the system program as owner
    // The three extra bytes after the transfer data must be ignored. Sending the full 100 leaves
    // the sender at zero but still present, with its data and nonce.
    auto all = h.run(SYSTEM_PROGRAM, {0, 1}, cat(transfer_data(100), {1, 2, 3}));
    ASSERT_TRUE(all.status);
    EXPECT_EQ(all.writes.at(a).lamports, 0u);
    EXPECT_EQ(all.writes.at(a).data, core::Bytes{9});
    EXPECT_EQ(all.writes.at(a).nonce, 4u);
    // Sender and recipient are the same account. Updating two separate copies would leave 40 or
    // 160, depending on which was written last; the right result is the unchanged 100.
    auto self = h.run(SYSTEM_PROGRAM, {0, 0}, transfer_data(60));
    ASSERT_TRUE(self.status);
    EXPECT_EQ(self.writes.at(a).lamports, 100u);
    EXPECT_TRUE(cap.contains(log::Level::Info, "[VVM] System transfer executed: 100 from " +
                                                   core::key_prefix(a) + " to " + core::key_prefix(b)));
    // One more lamport would wrap the recipient's balance to zero, so the transfer has to be
    // refused.
    h.ledger.accounts[b] = account(UINT64_MAX);
    EXPECT_EQ(Harness::err(h.run(SYSTEM_PROGRAM, {0, 1}, transfer_data(1))),
              "System transfer: recipient balance overflow");
}

TEST(BurnProgram, RecordsAndErrors) {
    Harness h;
    auto user = repeated_id(0xA1), rec = repeated_id(0xB1), foreign = repeated_id(0xC1),
         short_rec = repeated_id(0xD1);
    h.keys = {user, rec, foreign, short_rec};
    h.signers = {user};
    h.ledger.accounts[user] = account(50);
    h.ledger.accounts[foreign] = account(0, TOKEN_PROGRAM);
    // The owner is right but 16 bytes are too few for a record, so this account gets past the
    // owner check and fails in decoding.
    core::Account sr = account(0, VORN_BURN_PROGRAM_ID);
    sr.data = core::Bytes(16, 0);
    h.ledger.accounts[short_rec] = sr;
    struct Case {
        core::Bytes accounts, data;
        std::string error;
    };
    // Accounts are the user, then the burn record. Sending {1, 0} makes the absent record account
    // the user, which gives the missing-user error. The amount 51 is one above the balance of 50.
    const Case cases[] = {
        {{0}, u64_le(1), "Burn instruction requires at least 2 accounts"},
        {{0, 1}, {1, 2}, "Invalid burn instruction data size"},
        {{0, 1}, u64_le(0), "Burn amount must be greater than zero"},
        {{1, 0}, u64_le(1), "User account does not exist"},
        {{0, 1}, u64_le(51), "Insufficient token balance to burn"},
        {{0, 2}, u64_le(1), "Invalid burn registration account owner"},
        {{0, 3}, u64_le(1), "Deserialization error: io error: unexpected end of file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Harness::err(h.run(VORN_BURN_PROGRAM_ID, c.accounts, c.data)), c.error);

    // The record account doesn't exist yet, so the first burn has to create it. Burning 50 at slot
    // 42 gives {50, 50, 42}.
    auto ok = h.run(VORN_BURN_PROGRAM_ID, {0, 1}, u64_le(50));
    ASSERT_TRUE(ok.status);
    EXPECT_EQ(ok.writes.at(user).lamports, 0u);
    EXPECT_EQ(state::decode_burned_supply(ok.writes.at(rec).data), (state::BurnedSupplyRecord{50, 50, 42}));
    // Applying the writes lets the second burn find the existing record. The user is then
    // refilled, because the first burn emptied the account; 50 + 5 gives 55 in both totals.
    h.ledger.apply(ok.writes);
    h.ledger.accounts[user] = account(50);
    auto again = h.run(VORN_BURN_PROGRAM_ID, {0, 1}, u64_le(5));
    EXPECT_EQ(state::decode_burned_supply(again.writes.at(rec).data),
              (state::BurnedSupplyRecord{55, 55, 42}));
}

TEST(ValidatorRegistry, RegistrationRules) {
    Harness h;
    auto v = repeated_id(0xA1), funder = repeated_id(0xB1), wallet = repeated_id(0xC1),
         tokenacct = repeated_id(0xD1);
    h.keys = {v, funder, wallet, tokenacct};
    // The wallet is left out on purpose so it can serve as a funder that has money but no
    // signature.
    h.signers = {v, funder, tokenacct};
    h.ledger.accounts[v] = account(500);
    h.ledger.accounts[funder] = account(1000);
    h.ledger.accounts[wallet] = account(1000);
    core::Account rec = account(10, TOKEN_PROGRAM);
    rec.data = {1, 2, 3};
    h.ledger.accounts[tokenacct] = rec;

    // With no separate funder, the validator's own 500 lamports stay in place as stake and only
    // the owner changes.
    auto self = h.run(VALIDATOR_PROGRAM_ID, {0}, {});
    ASSERT_TRUE(self.status);
    EXPECT_EQ(self.writes.at(v).lamports, 500u);
    EXPECT_EQ(self.writes.at(v).owner, VALIDATOR_PROGRAM_ID);

    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {}, {})),
              "Validator Registry requires at least 1 account");
    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {0}, u64_le(99))),
              "Minimum validator stake is 100 lamports");
    // Data shorter than 8 bytes isn't decoded as an amount: read as a number, this would be 99 and
    // fall below the minimum.
    EXPECT_TRUE(h.run(VALIDATOR_PROGRAM_ID, {0}, {99, 0, 0, 0, 0, 0, 0}).status);  // 7 bytes: stake 100
    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {0, 1}, u64_le(1001))),
              "Insufficient balance for validator stake");

    // The stake moves from the funder to the validator: 500 + 300 = 800 and 1000 - 300 = 700.
    auto funded = h.run(VALIDATOR_PROGRAM_ID, {0, 1}, u64_le(300));
    ASSERT_TRUE(funded.status);
    EXPECT_EQ(funded.writes.at(v).lamports, 800u);
    EXPECT_EQ(funded.writes.at(funder).lamports, 700u);

    // A funder that did not sign cannot pay, and a record of another program cannot be turned
    // into a validator (that would forge validator-set members out of foreign accounts).
    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {0, 2}, {})),
              "Validator Registry: funder " + core::key_prefix(wallet) + " must sign the transaction");
    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {3, 1}, {})),
              "Validator Registry: account " + core::key_prefix(tokenacct) + " cannot become a validator");

    // Empty data means a stake of 100, which exceeds the 50 left before the 64-bit limit. The
    // account is already a validator, so this also shows that a top-up gets as far as the sum.
    h.ledger.accounts[v] = account(UINT64_MAX - 50, VALIDATOR_PROGRAM_ID);
    EXPECT_EQ(Harness::err(h.run(VALIDATOR_PROGRAM_ID, {0, 1}, {})), "Stake overflow");
}

// Slashing evidence for two vertices of one author and round.
struct Evidence {
    uint64_t round = 9;
    std::vector<core::Hash> parents1, parents2;
    std::vector<core::Bytes> sigs1, sigs2;

    // The id is the SHA-256 of round, author, parents and signatures, in that order. It must match
    // how the slashing program recomputes ids, or valid evidence would be rejected.
    static core::Hash id(uint64_t round, const core::Pubkey& author, const std::vector<core::Hash>& parents,
                         const std::vector<core::Bytes>& sigs) {
        core::Bytes pre = u64_le(round);
        pre.insert(pre.end(), author.begin(), author.end());
        for (const auto& p : parents) pre.insert(pre.end(), p.begin(), p.end());
        for (const auto& s : sigs) pre.insert(pre.end(), s.begin(), s.end());
        return core::sha256(pre);
    }
    // Signs both ids and lays out a fixed 200-byte head: round at 0, first id at 8, its signature
    // at 40, second id at 104, its signature at 136. The vertex bodies follow as lists. The
    // slashing test cuts and patches bytes at these offsets, so a layout change must be carried
    // over there.
    core::Bytes build(const Keypair& signer, const core::Pubkey& author) const {
        auto id1 = id(round, author, parents1, sigs1), id2 = id(round, author, parents2, sigs2);
        auto s1 = core::ed25519_sign(signer.kp, id1), s2 = core::ed25519_sign(signer.kp, id2);
        core::Writer w;
        w.u64(round);
        w.raw(id1);
        w.raw(s1);
        w.raw(id2);
        w.raw(s2);
        for (auto* body : {&parents1, &parents2}) {
            (void)body;
        }
        w.list(parents1, [](core::Writer& w, const core::Hash& h) { w.raw(h); });
        w.list(sigs1, [](core::Writer& w, const core::Bytes& b) { w.bytes(b); });
        w.list(parents2, [](core::Writer& w, const core::Hash& h) { w.raw(h); });
        w.list(sigs2, [](core::Writer& w, const core::Bytes& b) { w.bytes(b); });
        return w.take();
    }
};

TEST(Slashing, EquivocationEvidenceBurnsTheStake) {
    Harness h;
    auto val = keypair(7);
    auto other = repeated_id(0x22);
    h.keys = {val.pub(), other};
    h.ledger.accounts[val.pub()] = account(1000, VALIDATOR_PROGRAM_ID);
    h.ledger.accounts[other] = account(5);
    // The two vertices share round and author but differ in parents, so their ids differ. No
    // transaction signer is set, since the proof lies in the signatures inside the evidence.
    Evidence ev;
    ev.parents1 = {repeated_id(1)};
    ev.parents2 = {repeated_id(2)};
    ev.sigs1 = {core::Bytes(64, 3)};
    auto data = ev.build(val, val.pub());

    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {}, data)),
              "Slashing requires at least 1 account (validator key)");
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {1}, data)),
              "Target account is not a registered validator");
    // One byte short of the 200-byte head fails the size check; exactly 200 bytes, used further
    // down, passes it and fails when the bodies are read.
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, core::Bytes(data.begin(), data.begin() + 199))),
              "Invalid slashing instruction data size");
    auto same = data;
    // Copies the first id over the second. The second signature no longer fits, yet the equal-hash
    // error is expected, so that comparison must come before signature checking.
    std::copy(same.begin() + 8, same.begin() + 40, same.begin() + 104);
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, same)),
              "Slashing failed: block hashes must be different");
    // Two signed hashes alone are not evidence: without the vertex bodies, or with bodies that do
    // not hash to the signed ids, nothing happens.
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, core::Bytes(data.begin(), data.begin() + 200))),
              "Invalid slashing evidence: io error: unexpected end of file");
    Evidence forged = ev;
    forged.round = 10;
    auto forged_data = ev.build(val, val.pub());
    forged_data[0] = 10;  // a different round than the ids were made for
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, forged_data)),
              "Invalid slashing evidence: vertex ids do not match the evidence");
    auto badsig = data;
    // Flips one bit in the first byte of the first signature; ids and bodies still agree, leaving
    // the signature as the only fault.
    badsig[40] ^= 1;
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, badsig)),
              "Invalid signature 1: signature error: Verification equation was not satisfied");

    log::Capture cap;
    auto ok = h.run(SLASHING_PROGRAM, {0}, data);
    ASSERT_TRUE(ok.status) << Harness::err(ok);
    EXPECT_EQ(ok.writes.at(val.pub()).lamports, 0u);
    EXPECT_EQ(ok.writes.at(val.pub()).owner, SYSTEM_PROGRAM);
    // The burn record is written although its account isn't among the instruction's accounts. Only
    // the first total grows by the 1000 slashed; the other two fields stay 0, unlike after a user
    // burn.
    EXPECT_EQ(state::decode_burned_supply(ok.writes.at(BURNED_SUPPLY_ACCOUNT_ID).data),
              (state::BurnedSupplyRecord{1000, 0, 0}));
    EXPECT_TRUE(cap.contains("[VVM] Validator " + core::key_prefix(val.pub()) +
                             " slashed for double-signing! Slashed stake: 1000 lamports burned."));
    // Once applied, the account belongs to the system program, so replaying the same evidence
    // can't slash it again.
    h.ledger.apply(ok.writes);
    EXPECT_EQ(Harness::err(h.run(SLASHING_PROGRAM, {0}, data)),
              "Target account is not a registered validator");
}

TEST(Dispatch, RoutesAndNesting) {
    Harness h;
    auto prog = repeated_id(0x42), data_acct = repeated_id(0x43);
    h.keys = {prog, data_acct};
    EXPECT_TRUE(h.run(COMPUTE_BUDGET_PROGRAM, {}, {}).status);
    // The message shows the first four key bytes in hex: 0x42 prints as 42, not as decimal 66.
    EXPECT_EQ(Harness::err(h.run(prog, {}, {})), "Program account not found: [42, 42, 42, 42]");
    h.ledger.accounts[prog] = account(1);
    EXPECT_EQ(Harness::err(h.run(prog, {}, {})), "Program account is not executable: [42, 42, 42, 42]");

    WorkingState ws(h.ledger);
    InstructionEnv env{ws, h.keys, h.signers, 1, ZERO_KEY, 0};
    // Two keys are loaded, so index 2 is the first one out of range.
    EXPECT_EQ(invoke_nested_instruction(env, core::CompiledInstruction{2, {}, {}}).error().message,
              "Program ID index out of bounds");
    // Index 0 is valid but names a non-executable account. Getting the depth error shows that the
    // limit is enforced before the program account is examined.
    env.nested_depth = MAX_NESTED_DEPTH;
    EXPECT_EQ(invoke_nested_instruction(env, core::CompiledInstruction{0, {}, {}}).error().message,
              "Max nested instruction depth exceeded");
}

}  // namespace
}  // namespace vorn::vm
