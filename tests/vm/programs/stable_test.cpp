// Stable token program (VUSD): the price conversions at their boundaries, each instruction's
// refusals in order with their exact texts, the accounts each success writes and its log line, and
// the refusals that keep funded wallets and oracles from being taken as balance accounts.
#include <gtest/gtest.h>

#include "state/stable_records.h"
#include "vm/program_harness.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::StableBalance;
using state::VusdOracle;

// Encodes the price, the slot of the last update (fixed at 1 here) and the authority. With 8 bytes
// for each number and 32 for the key the record is 48 bytes long, 8 more than a balance record,
// which is why the decoders can tell one from the other in the refusal tests.
core::Account oracle_account(uint64_t price, const core::Pubkey& authority, uint64_t lamports = 0) {
    core::Account a = account(lamports, STABLE_PROGRAM);
    a.data = state::encode_vusd_oracle({price, 1, authority});
    return a;
}

// The reserve is not a field of the record: it is the lamports the account itself holds, so a test
// has to check the balance and the lamports together.
core::Account balance_account(const core::Pubkey& owner, uint64_t balance, uint64_t reserve) {
    core::Account a = account(reserve, STABLE_PROGRAM);
    a.data = state::encode_stable_balance({owner, balance});
    return a;
}

// Builds 9 bytes: the tag (0 mint, 1 burn, 2 transfer, 3 oracle update), then the amount in
// little-endian order. Data of 8 bytes or fewer is what the "too short" cases send.
core::Bytes amount_data(uint8_t tag, uint64_t amount) {
    return cat({tag}, u64_le(amount));
}

::testing::AssertionResult logged_once(const InstructionOutcome& out, std::string_view text) {
    // The count is checked first, so that reading logs[0] below is valid even when a run logged
    // nothing.
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    if (r.level != log::Level::Info || r.target != log::target::programs || r.message != text)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" at level "
                                             << static_cast<int>(r.level) << " under " << r.target;
    return ::testing::AssertionSuccess();
}

// Log lines and refusals show a key by its prefix, so expected texts are built with the same
// function instead of being spelled out.
std::string kp(const core::Pubkey& k) {
    return core::key_prefix(k);
}

// Accounts shared by the tests. GoogleTest builds a new fixture for each test, so a put, a commit,
// a changed slot or cleared signers in one test do not reach the next.
struct StableFixture : ::testing::Test {
    const core::Pubkey oracle = repeated_id(0x90), oracle_authority = repeated_id(0x91),
                       cheap_oracle = repeated_id(0x92), zero_oracle = repeated_id(0x93),
                       short_oracle = repeated_id(0x94), alice = repeated_id(0xA1), bob = repeated_id(0xB1),
                       alice_balance = repeated_id(0xA2), bob_balance = repeated_id(0xB2),
                       fresh = repeated_id(0xC1), wallet = repeated_id(0xC2),
                       short_balance = repeated_id(0xC3), staked = repeated_id(0xC4),
                       foreign = repeated_id(0xC5), poor = repeated_id(0xC6);
    ProgramHarness h;
    // Handles returned by the harness for the keys above. Their order in a run's braces is the
    // account order the instruction sees, so swapping two of them changes their roles.
    uint8_t O, OA, OCHEAP, OZERO, OSHORT, ALICE, BOB, AB, BB, NEW, W, BSHORT, STAKED, FOREIGN, POOR;

    void SetUp() override {
        // At 2,000,000 lamports per VUSD, one µVUSD costs 2 lamports, so odd deposits show the
        // rounding. The 5 lamports let the oracle test see that an update keeps them.
        O = h.key(oracle, oracle_account(2'000'000, oracle_authority, 5));
        // The authority signs but has no account, which is enough for an oracle update.
        OA = h.signer(oracle_authority);
        OCHEAP = h.key(cheap_oracle, oracle_account(1, oracle_authority));
        // UpdateOracle refuses a price of 0, so this record is written straight into the harness
        // to reach the handling of a zero price in mint and burn.
        core::Account zero = account(0, STABLE_PROGRAM);
        zero.data = state::encode_vusd_oracle({0, 1, oracle_authority});
        OZERO = h.key(zero_oracle, zero);
        // One byte short of a full record, so the decoder runs off the end; owner and authority
        // are otherwise right.
        core::Account cut = oracle_account(7, oracle_authority);
        cut.data.pop_back();
        OSHORT = h.key(short_oracle, cut);
        ALICE = h.signer(alice, account(1'000'000'000));
        BOB = h.signer(bob, account(100));
        // 10 lamports do not divide evenly by 3 µVUSD, so a partial transfer has to round.
        AB = h.key(alice_balance, balance_account(alice, 3, 10));
        BB = h.key(bob_balance, balance_account(bob, 1'000, 77));
        // Registers the key without an account: the starting point for records that an instruction
        // creates.
        NEW = h.key(fresh);
        // Funded but not a signer. Tests that need the wallet's consent add its key to the signers
        // themselves.
        W = h.key(wallet, account(1'000'000));
        core::Account short_bal = balance_account(alice, 3, 10);
        short_bal.data.pop_back();
        BSHORT = h.key(short_balance, short_bal);
        // Signs and has lamports, yet belongs to the validator program, so a refusal can come only
        // from the account's owner.
        STAKED = h.signer(staked, account(5'000, VALIDATOR_PROGRAM_ID));
        // The data is a valid balance record naming alice; only the owning program is wrong. This
        // separates the ownership check from the decoding check.
        core::Account foreign_acc = account(0, TOKEN_PROGRAM);
        foreign_acc.data = state::encode_stable_balance({alice, 3});
        FOREIGN = h.key(foreign, foreign_acc);
        POOR = h.signer(poor, account(2));
    }

    // Expected state of an account after its lamports change, with the other fields as the harness
    // holds them now. The account must exist, since the result of get is dereferenced, and after a
    // commit the copy starts from the committed state.
    core::Account lamports_of(const core::Pubkey& k, uint64_t lamports) const {
        core::Account a = *h.get(k);
        a.lamports = lamports;
        return a;
    }
};

// The first case passes neither data nor accounts, so the tag is looked for before any account is
// needed. Tags 0 to 3 are in use, which makes 4 the first unsupported one.
TEST_F(StableFixture, TagsAndCommonTexts) {
    const ErrorCase cases[] = {
        {{}, {}, "STABLE_PROGRAM: empty instruction data"},
        {{AB}, {4}, "STABLE_PROGRAM: unsupported instruction type 4"},
        {{AB}, {200, 0}, "STABLE_PROGRAM: unsupported instruction type 200"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);
}

TEST_F(StableFixture, MintVusdCreatesABalanceBackedByTheDeposit) {
    // 3 lamports at 2,000,000 lamports per VUSD: 1 µVUSD (1.5 rounded down).
    auto out = h.run(STABLE_PROGRAM, {NEW, O, ALICE}, amount_data(0, 3));
    // The whole deposit of 3 lamports becomes reserve, including the one lost to rounding; only
    // the minted amount is rounded down.
    core::Account created = balance_account(alice, 1, 3);
    EXPECT_TRUE(wrote_exactly(out, {{alice, lamports_of(alice, 999'999'997)}, {fresh, created}}));
    EXPECT_TRUE(logged_once(
        out, "[VUSD] Minted 1 µVUSD for " + kp(alice) + " (deposited 3 lamports @ rate 2000000)"));
    // Without this commit the second mint would create a record again instead of adding to the
    // first.
    h.commit(out);

    // 4,000,000 lamports × 1,000,000 / 2,000,000 = 2,000,000 µVUSD, added to the 1 already there;
    // the reserve grows from 3 to 4,000,003.
    auto more = h.run(STABLE_PROGRAM, {NEW, O, ALICE}, amount_data(0, 4'000'000));
    EXPECT_TRUE(wrote_exactly(more, {{alice, lamports_of(alice, 995'999'997)},
                                     {fresh, balance_account(alice, 2'000'001, 4'000'003)}}));
}

TEST_F(StableFixture, MintVusdConversionBoundaries) {
    // 2^44 lamports is about 1.76 × 10^13, far more than the 10^9 alice starts with, so she is
    // topped up to let the fitting case reach the end.
    h.put(alice, account(UINT64_MAX / 2));
    // 2^44 × 1,000,000 is about 1.76 × 10^19 and stays below 2^64, about 1.84 × 10^19; doubling it
    // to 2^45 does not.
    const uint64_t two_44 = uint64_t{1} << 44, two_45 = uint64_t{1} << 45;
    // At 1 lamport per VUSD, 2^45 lamports would mint more than 2^64 - 1 µVUSD: refused before the
    // depositor is read (it does not exist here); 2^44 fits.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {NEW, OCHEAP, NEW}, amount_data(0, two_45)),
                           "MintVusd: vusd_out overflow"));
    auto fits = h.run(STABLE_PROGRAM, {NEW, OCHEAP, ALICE}, amount_data(0, two_44));
    ASSERT_TRUE(fits.status) << fits.error();
    EXPECT_EQ(state::decode_stable_balance(fits.writes.at(fresh).data)->balance, two_44 * 1'000'000);

    // 1 × 1,000,000 / 2,000,000 rounds down to 0, and a deposit that would mint nothing is refused
    // rather than kept.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {NEW, O, ALICE}, amount_data(0, 1)),
                           "MintVusd: lamports_in too small for 1 micro-VUSD"));
    // At this price one lamport is worth exactly 1 µVUSD, the smallest deposit that mints
    // anything.
    h.put(oracle, oracle_account(1'000'000, oracle_authority));
    auto one = h.run(STABLE_PROGRAM, {NEW, O, ALICE}, amount_data(0, 1));
    ASSERT_TRUE(one.status) << one.error();
    EXPECT_EQ(state::decode_stable_balance(one.writes.at(fresh).data)->balance, 1u);
}

TEST_F(StableFixture, MintVusdRefusals) {
    // A full balance makes even 1 more µVUSD overflow, as the last case of the table needs.
    h.put(bob_balance, balance_account(bob, UINT64_MAX, 77));
    const auto data = amount_data(0, 4'000'000);
    // Where a case breaks several rules, its text shows which check comes first. The owner
    // mismatch and overflow cases deposit just 2 lamports, since bob holds 100 and would otherwise
    // fail the funds check. NEW as depositor does not sign either, yet the missing account is what
    // gets reported.
    const ErrorCase cases[] = {
        {{NEW, O}, data, "MintVusd: need [vusd_balance_pda, oracle_pda, depositor_key]"},
        {{NEW, O, ALICE}, {0, 1, 2, 3, 4, 5, 6, 7}, "MintVusd: ix.data too short"},
        {{NEW, O, ALICE}, amount_data(0, 0), "MintVusd: lamports_in must be > 0"},
        {{NEW, NEW, ALICE}, data, "MintVusd: oracle_pda not found"},
        {{NEW, FOREIGN, ALICE}, data, "MintVusd: oracle_pda not owned by STABLE_PROGRAM"},
        {{NEW, OSHORT, ALICE}, data, "MintVusd: bad VusdOracle: io error: unexpected end of file"},
        {{NEW, AB, ALICE}, data, "MintVusd: bad VusdOracle: io error: unexpected end of file"},
        {{NEW, OZERO, ALICE}, data, "MintVusd: oracle lamports_per_vusd is zero"},
        {{NEW, O, NEW}, data, "MintVusd: depositor_key account not found"},
        {{NEW, O, POOR}, data, "MintVusd: insufficient balance (2 < 4000000)"},
        // An existing balance of another owner is refused after the depositor check.
        {{AB, O, POOR}, data, "MintVusd: insufficient balance (2 < 4000000)"},
        {{FOREIGN, O, ALICE}, data, "MintVusd: vusd_balance_pda not owned by STABLE_PROGRAM"},
        {{BSHORT, O, ALICE}, data, "MintVusd: bad StableBalance: io error: unexpected end of file"},
        {{AB, O, BOB}, amount_data(0, 2), "MintVusd: vusd_balance_pda owner mismatch"},
        {{BB, O, BOB}, amount_data(0, 2), "MintVusd: VUSD balance overflow"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);

    // Cleared after the table, because the cases above rely on their depositors signing.
    h.signers = {};
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {AB, O, ALICE}, data),
                           "MintVusd: depositor_key " + kp(alice) + " must sign the transaction"));
}

// Lamports that another program keeps in an account whose key can sign (a validator's stake) do
// not leave through a deposit.
TEST_F(StableFixture, MintVusdTakesDepositsFromSystemAccountsOnly) {
    // The account holds 5,000 lamports, less than the 4,000,000 asked for, so the text also shows
    // that ownership is checked before funds.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {NEW, O, STAKED}, amount_data(0, 4'000'000)),
                           "MintVusd: depositor_key " + kp(staked) + " is not owned by the system program"));
}

// The theft path: a deposit of 1 µVUSD names someone's funded wallet as the balance account (the
// wallet's lamports would become a reserve the attacker owns), then a burn at the price of an
// oracle the attacker made pays the whole reserve out. The first step is refused, so the second
// finds no balance record.
TEST_F(StableFixture, AFundedWalletIsNotTakenOverAsABalance) {
    // No account exists under this key yet, so the update below creates the oracle and makes bob
    // its authority. At 1,000,000 lamports per VUSD his deposit of a single lamport mints exactly
    // 1 µVUSD and is not refused as too small.
    const uint8_t attacker_oracle = h.key(repeated_id(0xEE));
    auto oracle_made = h.run(STABLE_PROGRAM, {attacker_oracle, BOB}, amount_data(3, 1'000'000));
    ASSERT_TRUE(oracle_made.status) << oracle_made.error();
    h.commit(oracle_made);

    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {W, attacker_oracle, BOB}, amount_data(0, 1)),
                           "MintVusd: vusd_balance_pda " + kp(wallet) + " cannot hold a new record"));
    // At this price 1 µVUSD converts to 18,446,744,073,709 lamports. The conversion neither rounds
    // to zero nor overflows, so the burn gets as far as the balance account.
    auto raised = h.run(STABLE_PROGRAM, {attacker_oracle, BOB}, amount_data(3, UINT64_MAX));
    ASSERT_TRUE(raised.status) << raised.error();
    // The burn must read the raised price, so the update is committed first.
    h.commit(raised);
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {W, attacker_oracle, BOB}, amount_data(1, 1)),
                           "BurnVusd: vusd_balance_pda not owned by STABLE_PROGRAM"));
    // Neither commit in this test touched the wallet: it has the same lamports, owner and empty
    // record as at the start.
    EXPECT_EQ(h.get(wallet), account(1'000'000));

    // With the wallet's signature, its owner may make it its own balance account.
    h.signers.push_back(wallet);
    // The wallet is depositor and balance account at once. Its lamports leave and come back to the
    // same account, so one write is expected: 1,000,000 lamports still there, now as the reserve
    // for 500,000 µVUSD.
    auto own = h.run(STABLE_PROGRAM, {W, O, W}, amount_data(0, 1'000'000));
    EXPECT_TRUE(wrote_exactly(own, {{wallet, balance_account(wallet, 500'000, 1'000'000)}}));
}

TEST_F(StableFixture, BurnVusdPaysOutOfTheReserve) {
    // 500 µVUSD at 2,000,000 lamports per VUSD: 1000 lamports.
    h.put(bob_balance, balance_account(bob, 1'000, 5'000));
    // The reserve drops by 1,000 lamports and bob rises by the same, from 100 to 1,100, so no
    // lamports appear or vanish.
    auto out = h.run(STABLE_PROGRAM, {BB, O, BOB}, amount_data(1, 500));
    EXPECT_TRUE(wrote_exactly(out, {{bob_balance, balance_account(bob, 500, 4'000)}, {bob, account(1'100)}}));
    EXPECT_TRUE(logged_once(out, "[VUSD] Burned 500 µVUSD → 1000 lamports for " + kp(bob)));

    // The recipient may be the balance account itself: its reserve then stays.
    h.put(bob, balance_account(bob, 10, 100));
    // 10 µVUSD are worth 20 lamports, paid from and to one account. The record is kept with a
    // balance of 0, and a single write must carry both changes.
    auto self = h.run(STABLE_PROGRAM, {BOB, O, BOB}, amount_data(1, 10));
    EXPECT_TRUE(wrote_exactly(self, {{bob, balance_account(bob, 0, 100)}}));
}

TEST_F(StableFixture, BurnVusdConversionBoundaries) {
    // One lamport below the price at which 1 µVUSD is worth a lamport: 999,999 / 1,000,000 rounds
    // down to 0.
    h.put(oracle, oracle_account(999'999, oracle_authority));
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {BB, O, BOB}, amount_data(1, 1)),
                           "BurnVusd: vusd_amount too small to redeem any lamports"));
    h.put(oracle, oracle_account(1'000'000, oracle_authority));
    auto one = h.run(STABLE_PROGRAM, {BB, O, BOB}, amount_data(1, 1));
    EXPECT_TRUE(wrote_exactly(one, {{bob_balance, balance_account(bob, 999, 76)}, {bob, account(101)}}));

    // The product's upper half reaches 1,000,000 exactly where the quotient stops fitting 64 bits.
    h.put(oracle, oracle_account(UINT64_MAX, oracle_authority));
    // (2^64 - 1) × 1,000,001 has an upper half of exactly 1,000,000, so dividing by 1,000,000
    // gives at least 2^64. The overflow is reported although bob holds just 1,000 µVUSD, so
    // conversion comes before the balance check.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {BB, O, BOB}, amount_data(1, 1'000'001)),
                           "BurnVusd: lamports_out overflow"));
    // One µVUSD less gives an upper half of 999,999 and a quotient of exactly 2^64 - 1. The
    // conversion passes and the balance check refuses instead.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {BB, O, BOB}, amount_data(1, 1'000'000)),
                           "BurnVusd: insufficient VUSD (1000 < 1000000)"));
}

TEST_F(StableFixture, BurnVusdRefusals) {
    const auto data = amount_data(1, 1'000);
    // Burn has no separate text for a zero price: 1,000 × 0 gives 0 lamports and falls under "too
    // small". Burning 1,001 would also exceed the reserve of 77, but the missing VUSD is reported
    // first.
    const ErrorCase cases[] = {
        {{BB, O}, data, "BurnVusd: need [vusd_balance_pda, oracle_pda, recipient_key]"},
        {{BB, O, BOB}, {1}, "BurnVusd: ix.data too short"},
        {{BB, O, BOB}, amount_data(1, 0), "BurnVusd: vusd_amount must be > 0"},
        {{BB, NEW, BOB}, data, "BurnVusd: oracle_pda not found"},
        {{BB, FOREIGN, BOB}, data, "BurnVusd: oracle_pda not owned by STABLE_PROGRAM"},
        {{BB, OSHORT, BOB}, data, "BurnVusd: bad VusdOracle: io error: unexpected end of file"},
        {{BB, OZERO, BOB}, data, "BurnVusd: vusd_amount too small to redeem any lamports"},
        {{NEW, O, BOB}, data, "BurnVusd: vusd_balance_pda not found"},
        {{FOREIGN, O, ALICE}, data, "BurnVusd: vusd_balance_pda not owned by STABLE_PROGRAM"},
        {{BSHORT, O, ALICE}, data, "BurnVusd: bad StableBalance: io error: unexpected end of file"},
        {{O, O, OA}, data, "BurnVusd: vusd_balance_pda is not a StableBalance record"},
        {{BB, O, ALICE}, data, "BurnVusd: vusd_balance_pda owner mismatch"},
        {{BB, O, BOB}, amount_data(1, 1'001), "BurnVusd: insufficient VUSD (1000 < 1001)"},
        // 1000 µVUSD are worth 2000 lamports; the reserve holds 77.
        {{BB, O, BOB}, data, "BurnVusd: backing reserve insufficient"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);

    // A signer without an account. The balance below names it as owner and its 5,000 lamports
    // cover the 2,000 due, so only the recipient lookup is left to fail.
    const uint8_t absent = h.signer(repeated_id(0xD1));
    h.put(bob_balance, balance_account(repeated_id(0xD1), 1'000, 5'000));
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {BB, O, absent}, data),
                           "BurnVusd: recipient_key account not found"));
    // The recipient is still missing, yet the signature is what gets reported. Burn checks these
    // two in the opposite order to mint.
    h.signers = {};
    EXPECT_TRUE(
        fails_with(h.run(STABLE_PROGRAM, {BB, O, absent}, data),
                   "BurnVusd: recipient_key " + kp(repeated_id(0xD1)) + " must sign the transaction"));
}

TEST_F(StableFixture, StableTransferMovesAShareOfTheReserve) {
    // 1 of 3 µVUSD backed by 10 lamports moves 10 × 1 / 3 = 3 lamports; a new destination has no owner.
    auto out = h.run(STABLE_PROGRAM, {AB, NEW, ALICE}, amount_data(2, 1));
    // Rounding down leaves the spare fraction with the sender: 7 + 3 = 10 lamports and 2 + 1 = 3
    // µVUSD. Alice's own account is not among the writes, since she only signs.
    EXPECT_TRUE(wrote_exactly(
        out, {{alice_balance, balance_account(alice, 2, 7)}, {fresh, balance_account(ZERO_KEY, 1, 3)}}));
    // The sender is named by the owner's key, the destination by the key of its balance account,
    // as a new record has no owner to name.
    EXPECT_TRUE(
        logged_once(out, "[VUSD] Transfer 1 µVUSD (3 lamports) from " + kp(alice) + " → " + kp(fresh)));

    // The whole balance moves the whole reserve and leaves a record of 0.
    auto all = h.run(STABLE_PROGRAM, {AB, BB, ALICE}, amount_data(2, 3));
    // The first transfer was not committed, so this one starts from 3 µVUSD and 10 lamports again.
    // The existing destination keeps bob as owner and goes from 1,000 to 1,003 µVUSD and from 77
    // to 87 lamports.
    EXPECT_TRUE(wrote_exactly(all, {{alice_balance, balance_account(alice, 0, 0)},
                                    {bob_balance, balance_account(bob, 1'003, 87)}}));
}

// A balance made by a transfer belongs to the all-zero key, for which no signature can be made:
// nobody can burn it, move it or mint into it.
TEST_F(StableFixture, ABalanceMadeByATransferStaysWhereItIs) {
    h.commit(h.run(STABLE_PROGRAM, {AB, NEW, ALICE}, amount_data(2, 1)));
    // Registered as a plain key, not a signer, so the last case matches the record's owner and
    // still fails for want of a signature.
    const uint8_t zero = h.key(ZERO_KEY);
    const ErrorCase cases[] = {
        {{NEW, O, ALICE}, amount_data(0, 4'000'000), "MintVusd: vusd_balance_pda owner mismatch"},
        {{NEW, O, ALICE}, amount_data(1, 1), "BurnVusd: vusd_balance_pda owner mismatch"},
        {{NEW, BB, ALICE}, amount_data(2, 1), "StableTransfer: signer is not the from account owner"},
        {{NEW, BB, zero},
         amount_data(2, 1),
         "StableTransfer: from_owner_key " + kp(ZERO_KEY) + " must sign the transaction"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);
}

TEST_F(StableFixture, StableTransferRefusals) {
    // A full destination serves the final overflow case; the cases before it show that the
    // sender's checks are reported ahead of that overflow.
    h.put(bob_balance, balance_account(bob, UINT64_MAX, 77));
    const auto data = amount_data(2, 1);
    const ErrorCase cases[] = {
        {{AB, BB}, data, "StableTransfer: need [from_balance_pda, to_balance_pda, from_owner_key]"},
        {{AB, BB, ALICE}, {2, 1, 0, 0, 0, 0, 0, 0}, "StableTransfer: ix.data too short"},
        {{AB, BB, ALICE}, amount_data(2, 0), "StableTransfer: vusd_amount must be > 0"},
        {{AB, AB, ALICE}, data, "StableTransfer: from and to are the same PDA"},
        {{NEW, BB, ALICE}, data, "StableTransfer: from_balance_pda not found"},
        {{FOREIGN, BB, ALICE}, data, "StableTransfer: from_balance_pda not owned by STABLE_PROGRAM"},
        {{BSHORT, BB, ALICE},
         data,
         "StableTransfer: bad from StableBalance: io error: unexpected end of file"},
        {{AB, BB, BOB}, data, "StableTransfer: signer is not the from account owner"},
        {{AB, BB, ALICE}, amount_data(2, 4), "StableTransfer: insufficient VUSD (3 < 4)"},
        {{AB, FOREIGN, ALICE}, data, "StableTransfer: to_balance_pda not owned by STABLE_PROGRAM"},
        {{AB, BSHORT, ALICE}, data, "StableTransfer: bad to StableBalance: io error: unexpected end of file"},
        {{AB, BB, ALICE}, data, "StableTransfer: to VUSD balance overflow"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);
    // With the signers gone, being the recorded owner is not enough to move the balance.
    h.signers = {};
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {AB, NEW, ALICE}, data),
                           "StableTransfer: from_owner_key " + kp(alice) + " must sign the transaction"));
}

// An oracle decodes as a balance (its first 40 bytes); a transfer into it would replace the price
// with a balance record. A funded wallet does not become a balance, and its lamports a reserve
// nobody can spend, without its signature.
TEST_F(StableFixture, StableTransferOnlyIntoBalancesOrAccountsThatMayTakeOne) {
    const auto data = amount_data(2, 1);
    // The oracle belongs to the stable program, so the ownership check lets it through; the
    // refusal has to come from the check on the record itself.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {AB, O, ALICE}, data),
                           "StableTransfer: to_balance_pda is not a StableBalance record"));
    // The same unsigned position is accepted for NEW, which has no account; the wallet differs in
    // already holding lamports.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {AB, W, ALICE}, data),
                           "StableTransfer: to_balance_pda " + kp(wallet) + " cannot hold a new record"));
    // O is valid as the price source and alice can pay, so the refusal concerns its second role,
    // as the balance account. Mint guards the oracle's data just as a transfer does.
    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {O, O, ALICE}, amount_data(0, 4'000'000)),
                           "MintVusd: vusd_balance_pda is not a StableBalance record"));
}

TEST_F(StableFixture, UpdateOracleMakesTheFirstCallerItsAuthority) {
    // Creating the record needs no lamports: the new account holds 0, and bob's own account is not
    // written.
    auto created = h.run(STABLE_PROGRAM, {NEW, BOB}, amount_data(3, 1'500'000));
    core::Account want = account(0, STABLE_PROGRAM);
    want.data = state::encode_vusd_oracle({1'500'000, h.slot, bob});
    EXPECT_TRUE(wrote_exactly(created, {{fresh, want}}));
    EXPECT_TRUE(logged_once(created,
                            "[VUSD] Oracle updated by " + kp(bob) + ": 1 VUSD = 1500000 lamports (slot 42)"));
    // The authority has to be stored before the next call can be refused for not matching it.
    h.commit(created);

    EXPECT_TRUE(fails_with(h.run(STABLE_PROGRAM, {NEW, ALICE}, amount_data(3, 9)),
                           "UpdateOracle: unauthorized authority " + kp(alice)));
    // A later slot shows that an update rewrites the slot together with the price, while bob stays
    // the authority.
    h.slot = 50;
    auto updated = h.run(STABLE_PROGRAM, {NEW, BOB}, amount_data(3, 9));
    want.data = state::encode_vusd_oracle({9, 50, bob});
    EXPECT_TRUE(wrote_exactly(updated, {{fresh, want}}));

    // The existing oracle keeps its lamports; only its authority, signing, updates it.
    auto own = h.run(STABLE_PROGRAM, {O, OA}, amount_data(3, 3));
    // The helper always writes slot 1, so the data is encoded again with slot 50; the 5 lamports
    // come from the helper.
    core::Account o = oracle_account(3, oracle_authority, 5);
    o.data = state::encode_vusd_oracle({3, 50, oracle_authority});
    EXPECT_TRUE(wrote_exactly(own, {{oracle, o}}));
}

TEST_F(StableFixture, UpdateOracleRefusals) {
    const auto data = amount_data(3, 5);
    // A 40-byte balance record is too short to decode as an oracle, so alice cannot turn her
    // balance into one. The wallet has no record to compare an authority with and is refused
    // because it does not sign.
    const ErrorCase cases[] = {
        {{O}, data, "UpdateOracle: need [oracle_pda, authority_key]"},
        {{O, OA}, {3, 5}, "UpdateOracle: ix.data too short"},
        {{O, OA}, amount_data(3, 0), "UpdateOracle: lamports_per_vusd must be > 0"},
        {{FOREIGN, OA}, data, "UpdateOracle: oracle_pda not owned by STABLE_PROGRAM"},
        {{OSHORT, OA}, data, "UpdateOracle: bad VusdOracle: io error: unexpected end of file"},
        {{AB, ALICE}, data, "UpdateOracle: bad VusdOracle: io error: unexpected end of file"},
        {{O, BOB}, data, "UpdateOracle: unauthorized authority " + kp(bob)},
        {{W, BOB}, data, "UpdateOracle: oracle_pda " + kp(wallet) + " cannot hold a new record"},
    };
    expect_errors(h, STABLE_PROGRAM, cases);
    // The key matches the stored authority here, so only the missing signature stands in the way.
    h.signers = {};
    EXPECT_TRUE(
        fails_with(h.run(STABLE_PROGRAM, {O, OA}, data),
                   "UpdateOracle: authority_key " + kp(oracle_authority) + " must sign the transaction"));
}

}  // namespace
}  // namespace vorn::vm::programs
