// Shielded pool program: each instruction's refusals in order with their exact texts, the accounts
// a deposit and a withdrawal write with their log lines, and the attacks the program refuses: a
// replayed nullifier (also written as itself plus r), a proof resubmitted with another amount or
// recipient, a note deposited with fewer lamports than it withdraws, and a deposit that would take
// over a wallet or another program's account as a pool.
// Withdraw proofs are made here with the process's own keys, as a client of this node would.
#include <gtest/gtest.h>

#include "crypto/groth16/groth16.h"
#include "state/shielded_pool_state.h"
#include "vm/program_harness.h"
#include "vm/programs/common.h"
#include "vm/shielded.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using crypto::bls::Fr;
using state::ShieldedPoolState;

std::string kp(const core::Pubkey& k) {
    return core::key_prefix(k);
}

// A note the test knows the secret of, and withdraw proofs for it.
struct Note {
    Fr secret;
    uint64_t amount;
    core::Hash32 commitment, nullifier;

    static Note make(uint64_t seed, uint64_t amount) {
        const Fr s = Fr::from_u64(seed) * Fr::from_u64(0x9E3779B97F4A7C15);
        const Fr a = Fr::from_u64(amount);
        return {s, amount, shielded_hash(s + a).to_bytes(), shielded_hash(s + Fr::one()).to_bytes()};
    }

    // The same commitment opened for another amount: the secret s' with s' + other = s + amount,
    // and its own nullifier. Its proofs verify; only a deposit of `other` lets them withdraw.
    Note paying(uint64_t other) const {
        const Fr s = secret + Fr::from_u64(amount) - Fr::from_u64(other);
        return {s, other, commitment, shielded_hash(s + Fr::one()).to_bytes()};
    }

    // What a deposit of the note's amount lists in the pool.
    core::Hash32 leaf() const { return state::shielded_pool_leaf(commitment, amount); }

    // The proof bytes of a withdrawal of the note's amount to `recipient`.
    core::Bytes proof(const core::Pubkey& recipient) const {
        crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
        const ShieldedPoolCircuit v{secret, Fr::from_u64(amount), *Fr::decode(commitment),
                                    *Fr::decode(nullifier), recipient};
        EXPECT_TRUE(shielded_circuit(v, cs));
        const auto p = crypto::groth16::prove(shielded_pool_keys(), cs);
        EXPECT_TRUE(p);
        const auto enc = crypto::groth16::encode_proof(*p);
        core::Bytes out(commitment.begin(), commitment.end());
        out.insert(out.end(), nullifier.begin(), nullifier.end());
        out.insert(out.end(), enc.begin(), enc.end());
        return out;
    }
};

core::Bytes deposit_data(uint64_t amount, const core::Hash32& commitment) {
    core::Bytes d = cat({0}, u64_le(amount));
    return cat(d, core::Bytes(commitment.begin(), commitment.end()));
}

core::Bytes withdraw_data(uint64_t amount, const core::Hash32& nullifier, const core::Hash32& commitment,
                          const core::Pubkey& recipient, const core::Bytes& proof) {
    core::Bytes d = cat({1}, u64_le(amount));
    d = cat(d, core::Bytes(nullifier.begin(), nullifier.end()));
    d = cat(d, core::Bytes(commitment.begin(), commitment.end()));
    d = cat(d, core::Bytes(recipient.begin(), recipient.end()));
    return cat(d, proof);
}

core::Account pool_account(const ShieldedPoolState& s, uint64_t lamports,
                           const core::Pubkey& owner = SHIELDED_POOL_PROGRAM) {
    core::Account a = account(lamports, owner);
    a.data = state::encode_shielded_pool_state(s);
    return a;
}

::testing::AssertionResult logged_once(const InstructionOutcome& out, std::string_view text) {
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    if (r.level != log::Level::Info || r.target != log::target::programs || r.message != text)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\"";
    return ::testing::AssertionSuccess();
}

// The keys are made once for the whole binary, at the first proof.
struct ShieldedPoolFixture : ::testing::Test {
    const core::Pubkey alice = repeated_id(0xA1), empty = repeated_id(0xE0), pool = repeated_id(0x90),
                       funded_wallet = repeated_id(0xE1), foreign = repeated_id(0xE2),
                       with_data = repeated_id(0xE3), staked = repeated_id(0xE4), missing = repeated_id(0xE5),
                       bad_pool = repeated_id(0xE6), full_pool = repeated_id(0xE7), bob = repeated_id(0xB0),
                       rich = repeated_id(0xB1);
    const Note note = Note::make(7, 600), other = Note::make(8, 250);
    ProgramHarness h;
    uint8_t ALICE, EMPTY, POOL, FUNDED, FOREIGN, DATA, STAKED, MISSING, BAD, FULL, BOB, RICH;

    void SetUp() override {
        ALICE = h.signer(alice, account(1'000));
        EMPTY = h.key(empty, account(0));
        ShieldedPoolState s;
        s.commitments = {note.leaf(), other.leaf()};
        s.nullifiers = {Note::make(9, 1).nullifier};
        POOL = h.key(pool, pool_account(s, 10'000));
        FUNDED = h.key(funded_wallet, account(5));
        FOREIGN = h.key(foreign, pool_account(s, 10'000, TOKEN_PROGRAM));
        core::Account d = account(0);
        d.data = {1, 2, 3};
        DATA = h.key(with_data, d);
        STAKED = h.signer(staked, account(5'000, VALIDATOR_PROGRAM_ID));
        MISSING = h.key(missing);
        core::Account cut = pool_account(s, 10);
        cut.data.pop_back();
        BAD = h.key(bad_pool, cut);
        FULL = h.key(full_pool, pool_account({}, UINT64_MAX - 10));
        BOB = h.key(bob, account(3));
        RICH = h.key(rich, account(UINT64_MAX - 100));
    }
};

TEST_F(ShieldedPoolFixture, ProgramTexts) {
    const ErrorCase cases[] = {
        {{POOL}, {}, "Invalid Shielded Pool instruction data"},
        {{POOL}, {2}, "Unsupported Shielded Pool instruction type"},
        {{POOL}, {255, 0}, "Unsupported Shielded Pool instruction type"},
    };
    expect_errors(h, SHIELDED_POOL_PROGRAM, cases);
}

TEST_F(ShieldedPoolFixture, DepositRefusalsInOrder) {
    const core::Hash32 c = note.commitment;
    core::Bytes short_data = deposit_data(5, c);
    short_data.pop_back();
    const std::string not_creatable = " cannot hold a new record";
    const ErrorCase cases[] = {
        {{ALICE}, deposit_data(5, c), "Shielded Deposit: need source + pool_state accounts"},
        {{ALICE, EMPTY}, short_data, "Shielded Deposit: ix.data too short (need 41 bytes)"},
        {{ALICE, 200},
         deposit_data(5, c),
         "Shielded Deposit: account index 200 out of bounds (12 account keys)"},
        {{ALICE, EMPTY}, deposit_data(0, c), "Shielded Deposit: amount must be > 0"},
        {{MISSING, EMPTY}, deposit_data(5, c), "Shielded Deposit: source account not found"},
        {{ALICE, MISSING}, deposit_data(5, c), "Shielded Deposit: pool state account not found"},
        {{ALICE, ALICE}, deposit_data(5, c), "Shielded Deposit: source and pool_state are the same account"},
        {{FUNDED, EMPTY},
         deposit_data(5, c),
         "Shielded Deposit: source " + kp(funded_wallet) + " must sign the transaction"},
        {{STAKED, EMPTY},
         deposit_data(5, c),
         "Shielded Deposit: source " + kp(staked) + " is not owned by the system program"},
        // The pool: this program's, or an empty system account that may take a new record.
        {{ALICE, FOREIGN}, deposit_data(5, c), "Shielded Deposit: pool_state " + kp(foreign) + not_creatable},
        {{ALICE, FUNDED},
         deposit_data(5, c),
         "Shielded Deposit: pool_state " + kp(funded_wallet) + not_creatable},
        {{ALICE, DATA}, deposit_data(5, c), "Shielded Deposit: pool_state " + kp(with_data) + not_creatable},
        {{ALICE, POOL}, deposit_data(1'001, c), "Shielded Deposit: insufficient funds"},
        {{ALICE, FULL}, deposit_data(11, c), "Shielded Deposit: pool_state lamports overflow"},
        {{ALICE, BAD}, deposit_data(5, c), "io error: unexpected end of file"},
    };
    expect_errors(h, SHIELDED_POOL_PROGRAM, cases);
}

TEST_F(ShieldedPoolFixture, FirstDepositMakesAnEmptyAccountAPoolAndDuplicatesAreListed) {
    auto out = h.run(SHIELDED_POOL_PROGRAM, {ALICE, EMPTY}, deposit_data(300, note.commitment));
    ShieldedPoolState one;
    one.commitments = {state::shielded_pool_leaf(note.commitment, 300)};
    const core::Account pool_after = pool_account(one, 300);
    ASSERT_EQ(pool_after.data.size(), 48u);
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(700)}, {empty, pool_after}}));
    EXPECT_TRUE(
        logged_once(out, "[Shielded Pool] Deposit: 300 lamports, commitment prefix " + kp(note.commitment)));
    h.commit(out);

    // The same commitment again is listed again, under its own amount; trailing data bytes are
    // ignored.
    auto data = deposit_data(200, note.commitment);
    data.push_back(0xEE);
    auto again = h.run(SHIELDED_POOL_PROGRAM, {ALICE, EMPTY}, data);
    ShieldedPoolState two;
    two.commitments = {one.commitments[0], state::shielded_pool_leaf(note.commitment, 200)};
    EXPECT_TRUE(wrote_exactly(again, {{alice, account(500)}, {empty, pool_account(two, 500)}}));

    // A wallet with lamports becomes a pool only with its own signature, and keeps them.
    h.signers.push_back(funded_wallet);
    auto signed_wallet = h.run(SHIELDED_POOL_PROGRAM, {ALICE, FUNDED}, deposit_data(10, other.commitment));
    ShieldedPoolState theirs;
    theirs.commitments = {state::shielded_pool_leaf(other.commitment, 10)};
    EXPECT_TRUE(
        wrote_exactly(signed_wallet, {{alice, account(690)}, {funded_wallet, pool_account(theirs, 15)}}));
}

TEST_F(ShieldedPoolFixture, WithdrawalPaysTheProvedAmountToTheProvedRecipient) {
    const core::Bytes proof = note.proof(bob);
    auto out =
        h.run(SHIELDED_POOL_PROGRAM, {POOL}, withdraw_data(600, note.nullifier, note.commitment, bob, proof));
    ShieldedPoolState after = state::decode_shielded_pool_state(h.get(pool)->data).value();
    after.insert_nullifier(note.nullifier);
    EXPECT_TRUE(wrote_exactly(out, {{bob, account(603)}, {pool, pool_account(after, 9'400)}}));
    EXPECT_TRUE(
        logged_once(out, "[Shielded Pool] Withdrawal: 600 lamports, nullifier prefix " + kp(note.nullifier)));
    h.commit(out);

    // The same withdrawal again: the nullifier is spent.
    EXPECT_TRUE(fails_with(
        h.run(SHIELDED_POOL_PROGRAM, {POOL}, withdraw_data(600, note.nullifier, note.commitment, bob, proof)),
        "Shielded Withdraw: nullifier already spent (double-spend blocked)"));

    // A recipient without an account gets one, owned by the system program.
    auto to_new = h.run(SHIELDED_POOL_PROGRAM, {POOL},
                        withdraw_data(250, other.nullifier, other.commitment, missing, other.proof(missing)));
    after.insert_nullifier(other.nullifier);
    EXPECT_TRUE(wrote_exactly(to_new, {{missing, account(250)}, {pool, pool_account(after, 9'150)}}));
}

// The proof binds amount and recipient: the same proof with a larger amount or another recipient
// (an observer's resubmission) fails, and so does the nullifier written as itself plus r.
TEST_F(ShieldedPoolFixture, ResubmittedWithdrawalsFail) {
    const core::Bytes proof = note.proof(bob);
    // The commitment deposited with 601 lamports as well, so that the larger amount is looked up
    // and reaches the proof.
    ShieldedPoolState s = state::decode_shielded_pool_state(h.get(pool)->data).value();
    s.commitments.push_back(state::shielded_pool_leaf(note.commitment, 601));
    h.put(pool, pool_account(s, 10'000));
    const std::string failed = "Shielded Withdraw: Groth16 ZK proof verification failed";
    EXPECT_TRUE(fails_with(
        h.run(SHIELDED_POOL_PROGRAM, {POOL}, withdraw_data(601, note.nullifier, note.commitment, bob, proof)),
        failed));
    EXPECT_TRUE(fails_with(h.run(SHIELDED_POOL_PROGRAM, {POOL},
                                 withdraw_data(600, note.nullifier, note.commitment, alice, proof)),
                           failed));

    auto first =
        h.run(SHIELDED_POOL_PROGRAM, {POOL}, withdraw_data(600, note.nullifier, note.commitment, bob, proof));
    ASSERT_TRUE(first.status) << first.error();
    h.commit(first);
    // The scalar field order r, little-endian; the nullifier plus r is another 32-byte value that
    // reduces to the same field element.
    constexpr core::Hash32 r = {0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x5b, 0xfe,
                                0xff, 0x02, 0xa4, 0xbd, 0x53, 0x05, 0xd8, 0xa1, 0x09, 0x08, 0xd8,
                                0x39, 0x33, 0x48, 0x7d, 0x9d, 0x29, 0x53, 0xa7, 0xed, 0x73};
    core::Hash32 alias{};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const unsigned sum = note.nullifier[i] + r[i] + carry;
        alias[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    core::Bytes aliased = proof;
    std::copy(alias.begin(), alias.end(), aliased.begin() + 32);
    EXPECT_TRUE(fails_with(
        h.run(SHIELDED_POOL_PROGRAM, {POOL}, withdraw_data(600, alias, note.commitment, bob, aliased)),
        failed));
}

TEST_F(ShieldedPoolFixture, WithdrawRefusalsInOrder) {
    const core::Hash32 n = note.nullifier, c = note.commitment;
    const core::Hash32 spent = Note::make(9, 1).nullifier, unknown = Note::make(10, 1).commitment;
    const core::Bytes junk(256, 0x11);
    const auto w = [&](uint64_t amount, const core::Hash32& nul, const core::Hash32& com,
                       const core::Pubkey& to,
                       const core::Bytes& proof) { return withdraw_data(amount, nul, com, to, proof); };
    const core::Bytes exact = w(600, n, c, bob, {});
    ASSERT_EQ(exact.size(), 105u);
    const core::Bytes cut(exact.begin(), exact.end() - 1);

    // Valid proofs for a recipient that is the pool, for more than the pool holds, and for a
    // recipient whose balance would overflow.
    const Note large = Note::make(11, 20'000);
    ShieldedPoolState s = state::decode_shielded_pool_state(h.get(pool)->data).value();
    s.commitments.push_back(large.leaf());
    h.put(pool, pool_account(s, 10'000));
    const ErrorCase cases[] = {
        {{}, exact, "Shielded Withdraw: need pool_state account"},
        {{POOL}, cut, "Shielded Withdraw: ix.data too short (need ≥ 105 bytes)"},
        {{POOL}, w(0, n, c, bob, junk), "Shielded Withdraw: amount must be > 0"},
        {{POOL}, exact, "Shielded Withdraw: missing ZK proof"},
        {{MISSING}, w(600, n, c, bob, junk), "Shielded Withdraw: pool state account not found"},
        {{EMPTY}, w(600, n, c, bob, junk), "io error: unexpected end of file"},
        {{BAD}, w(600, n, c, bob, junk), "io error: unexpected end of file"},
        {{FOREIGN},
         w(600, n, c, bob, junk),
         "Shielded Withdraw: pool_state " + kp(foreign) + " is not owned by SHIELDED_POOL_PROGRAM"},
        // The nullifier is tested before the commitment.
        {{POOL},
         w(600, spent, unknown, bob, junk),
         "Shielded Withdraw: nullifier already spent (double-spend blocked)"},
        {{POOL}, w(600, n, unknown, bob, junk), "Shielded Withdraw: commitment not found in pool"},
        {{POOL}, w(600, n, c, bob, junk), "Shielded Withdraw: Groth16 ZK proof verification failed"},
        {{POOL},
         w(600, n, c, pool, note.proof(pool)),
         "Shielded Withdraw: recipient is the pool_state account"},
        {{POOL},
         w(20'000, large.nullifier, large.commitment, bob, large.proof(bob)),
         "Shielded Withdraw: insufficient pool balance"},
        {{POOL}, w(600, n, c, rich, note.proof(rich)), "Shielded Withdraw: recipient lamports overflow"},
    };
    expect_errors(h, SHIELDED_POOL_PROGRAM, cases);
}

// A note made for 1,000,000 lamports and deposited with 1 does not withdraw the 1,000,000 that
// another depositor left in the pool, although its proof verifies: no deposit of that amount was
// made for its commitment. It withdraws the 1 lamport paid for it, and the other depositor's note
// its own 2,000,000.
TEST_F(ShieldedPoolFixture, NoteDepositedWithLessWithdrawsNoMore) {
    const core::Pubkey carol = repeated_id(0xC0);
    const uint8_t CAROL = h.signer(carol, account(3'000'000));
    const Note honest = Note::make(20, 2'000'000), big = Note::make(21, 1'000'000);
    h.commit(h.run(SHIELDED_POOL_PROGRAM, {CAROL, EMPTY}, deposit_data(2'000'000, honest.commitment)));
    h.commit(h.run(SHIELDED_POOL_PROGRAM, {ALICE, EMPTY}, deposit_data(1, big.commitment)));
    ASSERT_EQ(h.get(empty)->lamports, 2'000'001u);

    const core::Bytes proof = big.proof(alice);
    ASSERT_TRUE(verify_withdraw_proof(proof, big.commitment, big.nullifier, 1'000'000, alice));
    const auto drained = h.run(SHIELDED_POOL_PROGRAM, {EMPTY},
                               withdraw_data(1'000'000, big.nullifier, big.commitment, alice, proof));
    EXPECT_TRUE(fails_with(drained, "Shielded Withdraw: commitment not found in pool"));
    EXPECT_TRUE(drained.writes.empty());

    const Note paid = big.paying(1);
    auto back = h.run(SHIELDED_POOL_PROGRAM, {EMPTY},
                      withdraw_data(1, paid.nullifier, paid.commitment, alice, paid.proof(alice)));
    ASSERT_TRUE(back.status) << back.error();
    EXPECT_EQ(back.writes.at(alice).lamports, 1'000u);
    EXPECT_EQ(back.writes.at(empty).lamports, 2'000'000u);
    h.commit(back);
    auto own =
        h.run(SHIELDED_POOL_PROGRAM, {EMPTY},
              withdraw_data(2'000'000, honest.nullifier, honest.commitment, carol, honest.proof(carol)));
    ASSERT_TRUE(own.status) << own.error();
    EXPECT_EQ(own.writes.at(carol).lamports, 3'000'000u);
    EXPECT_EQ(own.writes.at(empty).lamports, 0u);
}

// One commitment deposited with 300 and with 200 lamports: each deposit withdraws exactly its own
// amount, once; any other amount finds no deposit, even with a proof that verifies.
TEST_F(ShieldedPoolFixture, EachDepositOfACommitmentWithdrawsItsOwnAmount) {
    const Note n300 = Note::make(30, 300), n200 = n300.paying(200);
    h.commit(h.run(SHIELDED_POOL_PROGRAM, {ALICE, EMPTY}, deposit_data(300, n300.commitment)));
    h.commit(h.run(SHIELDED_POOL_PROGRAM, {ALICE, EMPTY}, deposit_data(200, n300.commitment)));
    ShieldedPoolState s;
    s.commitments = {n300.leaf(), n200.leaf()};
    ASSERT_EQ(h.get(empty)->lamports, 500u);
    ASSERT_EQ(h.get(empty)->data, state::encode_shielded_pool_state(s));

    const auto withdraw = [&](const Note& n) {
        return h.run(SHIELDED_POOL_PROGRAM, {EMPTY},
                     withdraw_data(n.amount, n.nullifier, n.commitment, bob, n.proof(bob)));
    };
    for (const uint64_t other : {500u, 100u, 301u, 199u}) {
        SCOPED_TRACE(other);
        EXPECT_TRUE(
            fails_with(withdraw(n300.paying(other)), "Shielded Withdraw: commitment not found in pool"));
    }

    auto first = withdraw(n300);
    s.insert_nullifier(n300.nullifier);
    EXPECT_TRUE(wrote_exactly(first, {{bob, account(303)}, {empty, pool_account(s, 200)}}));
    h.commit(first);
    auto second = withdraw(n200);
    s.insert_nullifier(n200.nullifier);
    EXPECT_TRUE(wrote_exactly(second, {{bob, account(503)}, {empty, pool_account(s, 0)}}));
    h.commit(second);
    EXPECT_TRUE(
        fails_with(withdraw(n200), "Shielded Withdraw: nullifier already spent (double-spend blocked)"));
}

}  // namespace
}  // namespace vorn::vm::programs
