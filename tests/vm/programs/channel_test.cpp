// Accounting-channel program: every instruction's refusals in order with their exact texts, the
// accounts each success writes and its log line, the margin bounds and payout examples, the expiry
// boundary, and the attacks on the escrow: a funded or party account taken as the channel, another
// channel's escrow paying a margin, lamports credited after opening paid out or destroyed.
#include <gtest/gtest.h>

#include <limits>

#include "state/channel_records.h"
#include "vm/program_harness.h"
#include "vm/programs/channel.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::AccountingChannel;

using ChannelId = std::array<uint8_t, 32>;

// Fills all 32 bytes with one value, so ids built from different bytes can never collide. The
// suite gives each scenario its own byte for that reason.
ChannelId id_of(uint8_t b) {
    ChannelId id;
    id.fill(b);
    return id;
}

// Formats a key through the same helper for each expected text, so the assertions need not spell
// out how a key is shortened.
std::string kp(std::span<const uint8_t> k) {
    return core::key_prefix(k);
}

// The cast keeps the two's complement bits, so a negative delta survives the unsigned encoder: -1
// becomes eight 0xFF bytes, and the smallest int64_t becomes seven zero bytes followed by 0x80.
core::Bytes i64_le(int64_t v) {
    return u64_le(static_cast<uint64_t>(v));
}

// Copies ids and keys into the byte vector type, so that fixed-size arrays and encoded integers
// can sit in one initializer list in open_data.
core::Bytes raw(std::span<const uint8_t> bytes) {
    return core::Bytes(bytes.begin(), bytes.end());
}

// Builds OpenChannel data: tag 0, four 32-byte fields, then three little-endian 64-bit numbers, 1
// + 128 + 24 = 153 bytes. The order of the parts is the wire order, so moving one changes the
// meaning of all that follow. The parties here are independent of the accounts passed to run,
// which lets tests make the two disagree.
core::Bytes open_data(const ChannelId& id, const core::Pubkey& a, const core::Pubkey& b, uint64_t margin_a,
                      uint64_t margin_b, uint64_t expiry) {
    // The reference must equal the channel_ref that open_record sets. With a different fill, the
    // tests comparing a freshly opened channel with that record would fail.
    ChannelId ref;
    ref.fill(0x5F);
    core::Bytes d = {0};
    for (const auto& part :
         {raw(id), raw(a), raw(b), raw(ref), u64_le(margin_a), u64_le(margin_b), u64_le(expiry)})
        d = cat(d, part);
    return d;
}

// Builds CommitEntry data of 17 bytes: tag 1, the sequence number, then the signed delta. A
// 16-byte version is written out by hand in the refusals to hit the length check.
core::Bytes commit_data(uint64_t seq, int64_t delta) {
    return cat(cat({1}, u64_le(seq)), i64_le(delta));
}

// Encodes the record into an account. The lamports are given separately and never checked against
// the margins, so a test can store combinations that an opening would not produce. Passing another
// owner gives a well-formed record that the channel program must still refuse.
core::Account channel_account(const AccountingChannel& c, uint64_t lamports,
                              const core::Pubkey& owner = CHANNEL_PROGRAM) {
    core::Account a = account(lamports, owner);
    a.data = state::encode_accounting_channel(c);
    return a;
}

// The instruction logged exactly one line, this one, at this level under the programs' target.
::testing::AssertionResult logged_once(const InstructionOutcome& out, log::Level level,
                                       std::string_view text) {
    // Counting the lines first guards the access to logs[0] and makes an extra line a failure,
    // even when the expected one is present too.
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    if (r.level != level || r.target != log::target::programs || r.message != text)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" at level "
                                             << static_cast<int>(r.level) << " under " << r.target;
    return ::testing::AssertionSuccess();
}

// Takes the harness by value, so the signature disappears only from the returned copy. Keys and
// accounts stay where they were, and indexes such as A and B remain valid in it.
ProgramHarness without_signer(ProgramHarness h, const core::Pubkey& key) {
    std::erase(h.signers, key);
    return h;
}

// Shared cast of accounts for the channel tests. GoogleTest builds a new fixture for each test, so
// stored channels and slot changes do not leak from one to the next. Instructions refer to
// accounts by the uint8_t indexes, while expected writes refer to them by key.
struct ChannelFixture : ::testing::Test {
    const core::Pubkey alice = repeated_id(0xA1), bob = repeated_id(0xB1), stranger = repeated_id(0x5E),
                       ghost = repeated_id(0x60), token_wallet = repeated_id(0x61), loose = repeated_id(0x62);
    const ChannelId id = id_of(0xC1);
    // Derived from id, so it has to stay declared after it: members are initialized in declaration
    // order.
    const core::Pubkey ch = channel_key(id);
    ProgramHarness h;
    uint8_t CH, A, B, S, G, TW, L;

    void SetUp() override {
        // Registers the channel's key without an account, which is the state an opening needs.
        // Tests that start from an existing channel add the account later through store.
        CH = h.key(ch);
        A = h.signer(alice, account(1000));
        B = h.signer(bob, account(1000));
        S = h.signer(stranger, account(1000));
        G = h.signer(ghost);                                        // signs, but has no account
        TW = h.signer(token_wallet, account(1000, TOKEN_PROGRAM));  // funded, not a wallet
        L = h.key(loose, account(1000));                            // funded, does not sign
    }

    // An open channel between alice and bob, margins 100 / 50, net 0, expiry slot 100, stored at
    // `key` with its 150 lamports.
    AccountingChannel open_record(const ChannelId& cid = id_of(0xC1)) const {
        AccountingChannel c;
        c.channel_id = cid;
        c.party_a = alice;
        c.party_b = bob;
        c.channel_ref.fill(0x5F);
        c.margin_a = 100;
        c.margin_b = 50;
        c.expiry_slot = 100;
        c.opened_slot = 42;
        return c;
    }
    // Puts the record at the fixture's channel key whatever channel_id it carries, replacing the
    // account already there. Loops rely on this to begin each round from a fresh state.
    void store(const AccountingChannel& c, uint64_t lamports) { h.put(ch, channel_account(c, lamports)); }
};

// ---------------------------------------------------------------------------------------------
// Tags and OpenChannel

TEST_F(ChannelFixture, TagsOutsideTheProgramAreRefused) {
    // Tags 0 to 3 are the four instructions, so 4 is the first value past them and 255 the largest
    // a byte can hold. One account is too few for any of the four, which shows that the tag is
    // judged before the account count.
    const ErrorCase cases[] = {
        {{CH}, {}, "CHANNEL: empty instruction data"},
        {{CH}, {4}, "CHANNEL: unsupported instruction type 4"},
        {{CH}, {255}, "CHANNEL: unsupported instruction type 255"},
    };
    expect_errors(h, CHANNEL_PROGRAM, cases);
}

// Each case has to get past the checks before the one it names, so the inputs differ from a valid
// opening in as little as possible. When checks are reordered, a case with two faults would report
// the other text.
TEST_F(ChannelFixture, OpenChannelRefusals) {
    // Channel accounts in the ways the opening must refuse them, each the derived account of its id.
    const ChannelId used = id_of(0xD1), funded = id_of(0xD2), foreign = id_of(0xD3);
    // This account also holds 150 lamports, yet the expected text is the one for a record in use,
    // so that check has to come before the one on lamports.
    const uint8_t USED = h.key(channel_key(used), channel_account(open_record(used), 150));
    const uint8_t FUNDED = h.key(channel_key(funded), account(1));
    // Zero lamports let this account pass the balance check, leaving its foreign owner as the
    // reason for the refusal.
    const uint8_t FOREIGN = h.key(channel_key(foreign), account(0, TOKEN_PROGRAM));
    const uint8_t NOT_DERIVED = h.key(repeated_id(0xCC));
    // Neither signs nor has an account. The expected text is the missing account, which fixes the
    // order of those two checks.
    const uint8_t GHOST_UNSIGNED = h.key(repeated_id(0x63));
    const auto ok = open_data(id, alice, bob, 100, 50, 100);
    core::Bytes short_data = ok;
    // Leaves 152 of the 153 bytes, the longest input that is still too short.
    short_data.pop_back();
    // The harness is in slot 42, so an expiry of 42 is not yet the future. The signature and owner
    // cases pass accounts other than the parties in the data, and the texts name the passed
    // account. For one account paying both margins of 600, the first leaves 1000 - 600 = 400, too
    // little for the second. The array is built after all extra keys are registered because one
    // text contains the key count.
    const ErrorCase cases[] = {
        {{CH, A}, ok, "OpenChannel: need [channel_pda, party_a_key, party_b_key]"},
        {{CH, A, B}, short_data, "OpenChannel: ix.data too short"},
        {{CH, A, 200},
         ok,
         fmt::format("OpenChannel: account index 200 out of bounds ({} account keys)", h.keys.size())},
        {{CH, A, B}, open_data(id, alice, alice, 100, 50, 100), "OpenChannel: party_a == party_b"},
        {{CH, A, B},
         open_data(id, alice, bob, 100, 50, 42),
         "OpenChannel: expiry_slot must be in the future"},
        {{CH, A, B},
         open_data(id, alice, bob, 0, 0, 100),
         "OpenChannel: at least one party must lock margin"},
        {{CH, A, B},
         open_data(id, alice, bob, UINT64_MAX, 1, 100),
         "OpenChannel: margin_a + margin_b overflows"},
        {{USED, A, B}, open_data(used, alice, bob, 100, 50, 100), "OpenChannel: channel_pda already in use"},
        {{NOT_DERIVED, A, B}, ok, "OpenChannel: channel_pda is not the channel account of channel_id"},
        {{FUNDED, A, B},
         open_data(funded, alice, bob, 100, 50, 100),
         "OpenChannel: channel_pda holds lamports (1)"},
        {{FOREIGN, A, B},
         open_data(foreign, alice, bob, 100, 50, 100),
         fmt::format("OpenChannel: channel_pda {} cannot hold a new record", kp(channel_key(foreign)))},
        {{CH, G, B}, ok, "OpenChannel: party_a account not found"},
        {{CH, A, GHOST_UNSIGNED}, ok, "OpenChannel: party_b account not found"},
        // A missing party B account fails also when B locks nothing.
        {{CH, A, G}, open_data(id, alice, bob, 100, 0, 100), "OpenChannel: party_b account not found"},
        {{CH, L, B}, ok, fmt::format("OpenChannel: party_a_key {} must sign the transaction", kp(loose))},
        {{CH, A, L}, ok, fmt::format("OpenChannel: party_b_key {} must sign the transaction", kp(loose))},
        {{CH, TW, B}, ok, "OpenChannel: party_a_key is not owned by the system program"},
        {{CH, A, B},
         open_data(id, alice, bob, 1001, 50, 100),
         "OpenChannel: party_a insufficient balance (1000 < 1001)"},
        {{CH, A, B},
         open_data(id, alice, bob, 100, 1001, 100),
         "OpenChannel: party_b insufficient balance (1000 < 1001)"},
        // One account for both parties pays B's margin from what A's left.
        {{CH, A, A},
         open_data(id, alice, bob, 600, 600, 100),
         "OpenChannel: party_b insufficient balance (400 < 600)"},
    };
    expect_errors(h, CHANNEL_PROGRAM, cases);
}

TEST_F(ChannelFixture, OpenChannelLocksBothMarginsInTheNewChannel) {
    // The balances follow from the margins: 1000 - 100 = 900 for alice, 1000 - 50 = 950 for bob,
    // and 100 + 50 = 150 in the channel, so no lamports are created or lost.
    auto out = h.run(CHANNEL_PROGRAM, {CH, A, B}, open_data(id, alice, bob, 100, 50, 100));
    AccountingChannel want = open_record();
    EXPECT_TRUE(
        wrote_exactly(out, {{alice, account(900)}, {bob, account(950)}, {ch, channel_account(want, 150)}}));
    EXPECT_TRUE(logged_once(
        out, log::Level::Info,
        fmt::format("[CHANNEL] Opened {}: {} ↔ {} margin=100/50 expiry=100", kp(id), kp(alice), kp(bob))));
    // 177 bytes; net, last_seq and status zero; the opening slot at 169.
    const auto& data = out.writes.at(ch).data;
    // Checks the raw bytes because the comparison above encodes its expectation with the same
    // encoder and would not notice a changed layout. ASSERT stops the test here on a wrong size,
    // before the fixed offsets below could read past the end.
    ASSERT_EQ(data.size(), 177u);
    EXPECT_EQ(core::Bytes(data.begin() + 144, data.begin() + 160), core::Bytes(16, 0));
    EXPECT_EQ(data[168], 0);
    EXPECT_EQ(core::Bytes(data.begin() + 169, data.end()), u64_le(42));
}

TEST_F(ChannelFixture, OpenChannelWithOnlyPartyAMarginNeedsNoSignatureOfB) {
    // Bob still has an account and is still passed, since the opening requires his account to
    // exist. With a margin of 0 only his signature is dispensable, and his account is absent from
    // the expected writes.
    const ProgramHarness unsigned_b = without_signer(h, bob);
    auto out = unsigned_b.run(CHANNEL_PROGRAM, {CH, A, B}, open_data(id, alice, bob, 100, 0, 100));
    AccountingChannel want = open_record();
    want.margin_b = 0;
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(900)}, {ch, channel_account(want, 100)}}));
}

TEST_F(ChannelFixture, OneAccountNamedForBothPartiesPaysBothMargins) {
    // The record keeps the party keys of the data; the paying account is alice's for both.
    auto out = h.run(CHANNEL_PROGRAM, {CH, A, A}, open_data(id, alice, bob, 100, 50, 100));
    // Both debits must accumulate on the one account: 1000 - 100 - 50 = 850. If each started from
    // the stored balance, the second write would replace the first and lamports would appear from
    // nowhere.
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(850)}, {ch, channel_account(open_record(), 150)}}));
}

// A party's funded wallet cannot be taken as the channel account, neither by naming the channel's
// key as a party in the data nor as a paying account, and an account holding lamports before the
// opening never becomes an escrow (its lamports would be locked with the margins).
TEST_F(ChannelFixture, ChannelAccountThatIsAPartyOrHoldsLamportsIsRefused) {
    ProgramHarness signing_channel = h;
    signing_channel.signers.push_back(ch);  // even if the channel's key could sign
    // The 500 lamports are there in every case below, yet the first four report the party
    // conflict, so that check comes before the one on lamports. The last case names the channel
    // nowhere as a party and therefore reaches the lamports text.
    signing_channel.put(ch, account(500));
    const ErrorCase cases[] = {
        {{CH, A, B}, open_data(id, ch, bob, 100, 50, 100), "OpenChannel: channel_pda is also a party"},
        {{CH, A, B}, open_data(id, alice, ch, 100, 50, 100), "OpenChannel: channel_pda is also a party"},
        {{CH, CH, B}, open_data(id, alice, bob, 100, 50, 100), "OpenChannel: channel_pda is also a party"},
        {{CH, A, CH}, open_data(id, alice, bob, 100, 50, 100), "OpenChannel: channel_pda is also a party"},
        {{CH, A, B},
         open_data(id, alice, bob, 100, 50, 100),
         "OpenChannel: channel_pda holds lamports (500)"},
    };
    expect_errors(signing_channel, CHANNEL_PROGRAM, cases);
}

// Another channel's escrow never pays a margin, even when its key is among the signers.
TEST_F(ChannelFixture, AnotherChannelsEscrowCannotPayAMargin) {
    // The margin asked for below is also 150, so the escrow could cover it in full and the refusal
    // rests on its owner, not on its balance.
    store(open_record(), 150);
    ProgramHarness attacker = h;
    attacker.signers.push_back(ch);
    const ChannelId other = id_of(0xE1);
    const uint8_t OTHER = attacker.key(channel_key(other));
    EXPECT_TRUE(fails_with(
        attacker.run(CHANNEL_PROGRAM, {OTHER, CH, S}, open_data(other, stranger, ghost, 150, 0, 100)),
        "OpenChannel: party_a_key is not owned by the system program"));
}

// ---------------------------------------------------------------------------------------------
// CommitEntry

TEST_F(ChannelFixture, CommitEntryRefusals) {
    // A last_seq of 5 lets the cases try an equal number, 5, and a lower one, 4. The other entries
    // use 6, so the sequence check does not hide the refusal they are after.
    AccountingChannel c = open_record();
    c.last_seq = 5;
    store(c, 150);
    AccountingChannel settled = open_record(id_of(0xD4));
    settled.status = state::CHANNEL_SETTLED;
    // Here and below the records sit at arbitrary keys rather than derived ones. The cases still
    // reach the checks they name, so several broken channels can live side by side in one harness.
    const uint8_t SETTLED = h.key(repeated_id(0xD4), channel_account(settled, 0));
    const uint8_t EXPIRED = h.key(repeated_id(0xD5), channel_account(
                                                         [&] {
                                                             AccountingChannel e = open_record();
                                                             // One slot before the harness's 42, the nearest
                                                             // expiry that has already passed.
                                                             e.expiry_slot = 41;
                                                             return e;
                                                         }(),
                                                         150));
    const uint8_t FOREIGN = h.key(repeated_id(0xD6), channel_account(c, 150, TOKEN_PROGRAM));
    core::Account truncated = channel_account(c, 150);
    // Drops one of the 177 bytes, so decoding runs out of input at the very end of the record.
    truncated.data.pop_back();
    const uint8_t SHORT = h.key(repeated_id(0xD7), truncated);
    const uint8_t NONE = h.key(repeated_id(0xD8));
    // The margin cases start from net 0: 0 + 101 is over alice's 100, and 0 - 51 is beyond bob's
    // 50. Each is sent by the right debtor, because the wrong one would be refused for that first.
    // The smallest int64_t has no positive counterpart in its type, so its size has to be compared
    // with the margin without negating it there.
    const ErrorCase cases[] = {
        {{CH}, commit_data(6, 1), "CommitEntry: need [channel_pda, debtor_signer_key]"},
        {{CH, A}, {1, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "CommitEntry: ix.data too short"},
        {{NONE, A}, commit_data(6, 1), "CommitEntry: channel_pda not found"},
        {{FOREIGN, A}, commit_data(6, 1), "CommitEntry: channel_pda not owned by CHANNEL_PROGRAM"},
        {{SHORT, A},
         commit_data(6, 1),
         "CommitEntry: bad AccountingChannel: io error: unexpected end of file"},
        {{SETTLED, A}, commit_data(6, 1), "CommitEntry: channel is not OPEN"},
        {{EXPIRED, A}, commit_data(6, 1), "CommitEntry: channel has expired"},
        {{CH, A}, commit_data(5, 1), "CommitEntry: seq 5 must be > last_seq 5"},
        {{CH, A}, commit_data(4, 1), "CommitEntry: seq 4 must be > last_seq 5"},
        // A positive delta is owed by A; zero and negative by B.
        {{CH, B}, commit_data(6, 1), "CommitEntry: signer is not the debtor party"},
        {{CH, A}, commit_data(6, 0), "CommitEntry: signer is not the debtor party"},
        {{CH, A}, commit_data(6, -1), "CommitEntry: signer is not the debtor party"},
        {{CH, A}, commit_data(6, 101), "CommitEntry: net 101 would exceed party_a margin 100"},
        {{CH, B}, commit_data(6, -51), "CommitEntry: net -51 would exceed party_b margin 50"},
        {{CH, B},
         commit_data(6, std::numeric_limits<int64_t>::min()),
         fmt::format("CommitEntry: net {} would exceed party_b margin 50",
                     std::numeric_limits<int64_t>::min())},
    };
    expect_errors(h, CHANNEL_PROGRAM, cases);
    // Needs a changed harness because alice signs in the shared one. The entry is otherwise
    // acceptable, which leaves the missing signature as the reason.
    EXPECT_TRUE(
        fails_with(without_signer(h, alice).run(CHANNEL_PROGRAM, {CH, A}, commit_data(6, 1)),
                   fmt::format("CommitEntry: debtor_signer_key {} must sign the transaction", kp(alice))));
}

TEST_F(ChannelFixture, CommitEntryMovesTheNetAndLogsAtDebug) {
    store(open_record(), 150);
    auto out = h.run(CHANNEL_PROGRAM, {CH, A}, commit_data(3, 30));
    AccountingChannel want = open_record();
    want.net = 30;
    want.last_seq = 3;
    EXPECT_TRUE(wrote_exactly(out, {{ch, channel_account(want, 150)}}));
    EXPECT_TRUE(logged_once(out, log::Level::Debug,
                            fmt::format("[CHANNEL] CommitEntry {}: seq=3 delta=30 net=30", kp(id))));
    // run leaves the harness unchanged, so the writes must be committed before the next entry can
    // build on net 30 and sequence 3.
    h.commit(out);

    // A zero delta is B's to sign; it keeps the net and advances the sequence; gaps are allowed.
    out = h.run(CHANNEL_PROGRAM, {CH, B}, commit_data(103, 0));
    want.last_seq = 103;
    EXPECT_TRUE(wrote_exactly(out, {{ch, channel_account(want, 150)}}));
    h.commit(out);
    EXPECT_TRUE(fails_with(h.run(CHANNEL_PROGRAM, {CH, B}, commit_data(103, 0)),
                           "CommitEntry: seq 103 must be > last_seq 103"));

    // An entry in the expiry slot itself is accepted; one slot later it is not.
    h.slot = 100;
    // This run is not committed, so last_seq stays 103. The same entry can be sent again one slot
    // later and fail because of the expiry, not because of a reused sequence number.
    EXPECT_TRUE(h.run(CHANNEL_PROGRAM, {CH, B}, commit_data(104, -10)).status);
    h.slot = 101;
    EXPECT_TRUE(fails_with(h.run(CHANNEL_PROGRAM, {CH, B}, commit_data(104, -10)),
                           "CommitEntry: channel has expired"));
}

// With margins 100 and 50 the net may reach every value of [-50, 100] and no other.
TEST_F(ChannelFixture, NetStaysWithinTheMargins) {
    // One entry applied to a channel that already has a net. The limits are inclusive: -50 + 150 =
    // 100 is accepted, and -50 + 151 = 101 is not.
    struct Step {
        int64_t from, delta;
        bool ok;
    };
    const Step steps[] = {{0, 100, true},    {0, 101, false},   {0, -50, true},   {0, -51, false},
                          {100, 0, true},    {100, 1, false},   {-50, 150, true}, {-50, 151, false},
                          {100, -150, true}, {100, -151, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(fmt::format("net {} delta {}", s.from, s.delta));
        AccountingChannel c = open_record();
        // Sets the starting net directly instead of reaching it by an entry. last_seq therefore
        // stays 0 in every round, and sequence 1 is acceptable each time.
        c.net = s.from;
        store(c, 150);
        // The signer follows the sign of the delta, with zero going to bob. A wrong debtor would
        // be refused before the bounds are tested, and the expected failures would then pass for
        // the wrong reason.
        auto out = h.run(CHANNEL_PROGRAM, {CH, s.delta > 0 ? A : B}, commit_data(1, s.delta));
        EXPECT_EQ(static_cast<bool>(out.status), s.ok) << out.error();
    }
}

// Margins of 2^63 or more are bounds as they are (not negative numbers), and a net that would pass
// the signed 64-bit range is refused rather than saturated.
TEST_F(ChannelFixture, LargeMarginsAreComparedExactly) {
    AccountingChannel c = open_record();
    // Read as a signed number this margin would be -1 and would refuse every positive net. The one
    // below it would turn negative too.
    c.margin_a = UINT64_MAX;
    c.margin_b = uint64_t{1} << 63;
    // Zero lamports are enough here, since CommitEntry changes only the record. The two margins
    // together would not even fit in a uint64_t balance.
    store(c, 0);
    // The net becomes -2^63, whose size equals bob's margin of 2^63, so it lies exactly on the
    // bound. Nothing is committed, and the next run starts from net 0 again.
    auto to_min = h.run(CHANNEL_PROGRAM, {CH, B}, commit_data(1, std::numeric_limits<int64_t>::min()));
    ASSERT_TRUE(to_min.status) << to_min.error();
    EXPECT_TRUE(h.run(CHANNEL_PROGRAM, {CH, A}, commit_data(1, std::numeric_limits<int64_t>::max())).status);

    // Adding 5 gives the largest int64_t plus 4. That is still below alice's margin of UINT64_MAX,
    // so the margin check could not stop it and the overflow has to be caught on its own.
    c.net = std::numeric_limits<int64_t>::max() - 1;
    store(c, 0);
    EXPECT_TRUE(fails_with(h.run(CHANNEL_PROGRAM, {CH, A}, commit_data(1, 5)),
                           "CommitEntry: net overflows a signed 64-bit value"));
}

// ---------------------------------------------------------------------------------------------
// NetSettle and ForceSettle

TEST_F(ChannelFixture, NetSettleRefusals) {
    store(open_record(), 150);
    AccountingChannel settled = open_record();
    settled.status = state::CHANNEL_SETTLED;
    const uint8_t SETTLED = h.key(repeated_id(0xD4), channel_account(settled, 0));
    const uint8_t FOREIGN = h.key(repeated_id(0xD6), channel_account(open_record(), 150, TOKEN_PROGRAM));
    core::Account truncated = channel_account(open_record(), 150);
    truncated.data.resize(100);
    const uint8_t SHORT = h.key(repeated_id(0xD7), truncated);
    const uint8_t NONE = h.key(repeated_id(0xD8));
    // The signing key without an account can only get past the party match if the record names it,
    // so two records are made, one for each side.
    AccountingChannel with_ghost = open_record();
    with_ghost.party_a = ghost;
    const uint8_t GHOSTLY = h.key(repeated_id(0xD9), channel_account(with_ghost, 150));
    AccountingChannel with_ghost_b = open_record();
    with_ghost_b.party_b = ghost;
    const uint8_t GHOSTLY_B = h.key(repeated_id(0xDA), channel_account(with_ghost_b, 150));
    // The party accounts must come in the order of the record: bob before alice is refused
    // although both belong to the channel and both sign.
    const ErrorCase cases[] = {
        {{CH, A}, {2}, "NetSettle: need [channel_pda, party_a_key, party_b_key]"},
        {{NONE, A, B}, {2}, "NetSettle: channel_pda not found"},
        {{FOREIGN, A, B}, {2}, "NetSettle: channel_pda not owned by CHANNEL_PROGRAM"},
        {{SHORT, A, B}, {2}, "NetSettle: bad AccountingChannel: io error: unexpected end of file"},
        {{SETTLED, A, B}, {2}, "NetSettle: channel is not OPEN"},
        {{CH, B, A}, {2}, "NetSettle: party keys do not match channel"},
        {{CH, A, S}, {2}, "NetSettle: party keys do not match channel"},
        {{GHOSTLY, G, B}, {2}, "NetSettle: party_a account not found"},
        {{GHOSTLY_B, A, G}, {2}, "NetSettle: party_b account not found"},
    };
    expect_errors(h, CHANNEL_PROGRAM, cases);
    // A cooperative settlement needs both parties, so each signature is removed in turn while the
    // other stays in place.
    EXPECT_TRUE(fails_with(without_signer(h, alice).run(CHANNEL_PROGRAM, {CH, A, B}, {2}),
                           fmt::format("NetSettle: party_a_key {} must sign the transaction", kp(alice))));
    EXPECT_TRUE(fails_with(without_signer(h, bob).run(CHANNEL_PROGRAM, {CH, A, B}, {2}),
                           fmt::format("NetSettle: party_b_key {} must sign the transaction", kp(bob))));
}

TEST_F(ChannelFixture, NetSettlePaysTheMarginsByTheNet) {
    // The payouts are a_out = margin_a - net and b_out = margin_b + net. A net of 30 gives 100 -
    // 30 = 70 and 50 + 30 = 80. The net cancels out in the sum, so every row adds up to the 150
    // locked.
    struct Example {
        int64_t net;
        uint64_t a_out, b_out;
    };
    for (const auto& e :
         {Example{30, 70, 80}, Example{-50, 150, 0}, Example{100, 0, 150}, Example{0, 100, 50}}) {
        SCOPED_TRACE(e.net);
        AccountingChannel c = open_record();
        c.net = e.net;
        store(c, 150);
        auto out = h.run(CHANNEL_PROGRAM, {CH, A, B}, {2});
        AccountingChannel want = c;
        want.status = state::CHANNEL_SETTLED;
        // The results are not committed, so both parties start from 1000 in each round. The
        // channel account is kept with its net and the settled status instead of being removed,
        // and a party whose payout is 0 is still among the expected writes.
        EXPECT_TRUE(wrote_exactly(out, {{alice, account(1000 + e.a_out)},
                                        {bob, account(1000 + e.b_out)},
                                        {ch, channel_account(want, 0)}}));
        EXPECT_TRUE(
            logged_once(out, log::Level::Info,
                        fmt::format("[CHANNEL] NetSettle {}: net={} a_payout={} b_payout={} (total=150)",
                                    kp(id), e.net, e.a_out, e.b_out)));
    }
}

TEST_F(ChannelFixture, ForceSettleRefusals) {
    store(open_record(), 150);
    AccountingChannel settled = open_record();
    settled.status = state::CHANNEL_SETTLED;
    const uint8_t SETTLED = h.key(repeated_id(0xD4), channel_account(settled, 0));
    const uint8_t FOREIGN = h.key(repeated_id(0xD6), channel_account(open_record(), 150, TOKEN_PROGRAM));
    core::Account truncated = channel_account(open_record(), 150);
    // One byte short of a whole record, so only its last field is incomplete.
    truncated.data.resize(176);
    const uint8_t SHORT = h.key(repeated_id(0xD7), truncated);
    const uint8_t NONE = h.key(repeated_id(0xD8));
    // The first slot after the expiry of 100. Without it, a call that passes the other checks
    // would still be refused as too early, and the accepted call at the end would fail.
    h.slot = 101;
    // The caller is a separate account in front of the two parties, so a party that settles is
    // listed twice. The stranger signs and has funds, which leaves not being a party as the reason
    // for that refusal.
    const ErrorCase cases[] = {
        {{CH, A, A}, {3}, "ForceSettle: need [channel_pda, caller_key, party_a_key, party_b_key]"},
        {{NONE, A, A, B}, {3}, "ForceSettle: channel_pda not found"},
        {{FOREIGN, A, A, B}, {3}, "ForceSettle: channel_pda not owned by CHANNEL_PROGRAM"},
        {{SHORT, A, A, B}, {3}, "ForceSettle: bad AccountingChannel: io error: unexpected end of file"},
        {{SETTLED, A, A, B}, {3}, "ForceSettle: channel is not OPEN"},
        {{CH, S, A, B}, {3}, "ForceSettle: caller is not a channel party"},
        {{CH, A, B, A}, {3}, "ForceSettle: party keys do not match channel"},
        {{CH, B, A, S}, {3}, "ForceSettle: party keys do not match channel"},
    };
    expect_errors(h, CHANNEL_PROGRAM, cases);
    EXPECT_TRUE(fails_with(without_signer(h, alice).run(CHANNEL_PROGRAM, {CH, A, A, B}, {3}),
                           fmt::format("ForceSettle: caller_key {} must sign the transaction", kp(alice))));
    // The other party need not sign a forced settlement.
    EXPECT_TRUE(without_signer(h, bob).run(CHANNEL_PROGRAM, {CH, A, A, B}, {3}).status);
}

TEST_F(ChannelFixture, ForceSettleOnlyAfterTheExpirySlotByEitherParty) {
    AccountingChannel c = open_record();
    c.net = 30;
    store(c, 150);
    // The expiry slot still belongs to CommitEntry, which accepts entries in it. Forced settlement
    // starts one slot later, so no slot allows both.
    h.slot = 100;
    EXPECT_TRUE(fails_with(h.run(CHANNEL_PROGRAM, {CH, A, A, B}, {3}),
                           "ForceSettle: channel not yet expired (current=100 expiry=100)"));
    h.slot = 101;
    AccountingChannel want = c;
    want.status = state::CHANNEL_SETTLED;
    // Without a commit, both callers settle the same open channel. The payouts depend on the net
    // alone, 1000 + 70 and 1000 + 80, and only the log line shows who called.
    for (const auto& [caller, index] : {std::pair{alice, A}, std::pair{bob, B}}) {
        SCOPED_TRACE(kp(caller));
        auto out = h.run(CHANNEL_PROGRAM, {CH, index, A, B}, {3});
        EXPECT_TRUE(wrote_exactly(
            out, {{alice, account(1070)}, {bob, account(1080)}, {ch, channel_account(want, 0)}}));
        EXPECT_TRUE(logged_once(
            out, log::Level::Warn,
            fmt::format("[CHANNEL] ForceSettle {} by {}: net=30 a_out=70 b_out=80", kp(id), kp(caller))));
    }
}

// The whole life of a channel, and the settled channel refusing everything after.
TEST_F(ChannelFixture, SettledChannelAcceptsNothingFurther) {
    // Each step is committed because the next one reads the account it wrote: the entry needs the
    // opened record, and the settlement needs net 30.
    h.commit(h.run(CHANNEL_PROGRAM, {CH, A, B}, open_data(id, alice, bob, 100, 50, 100)));
    h.commit(h.run(CHANNEL_PROGRAM, {CH, A}, commit_data(1, 30)));
    h.commit(h.run(CHANNEL_PROGRAM, {CH, A, B}, {2}));
    // Alice ends with 1000 - 100 + 70 = 970 and bob with 1000 - 50 + 80 = 1030, so exactly the net
    // of 30 has changed hands.
    EXPECT_EQ(h.get(alice)->lamports, 970u);
    EXPECT_EQ(h.get(bob)->lamports, 1030u);
    // Past the expiry, so the forced settlement is refused for the status and not for being early.
    // The reopening uses expiry 200 to remain in the future, and the entry shows that the status
    // is reported before the expiry.
    h.slot = 101;
    const ErrorCase cases[] = {
        {{CH, A, B}, open_data(id, alice, bob, 100, 50, 200), "OpenChannel: channel_pda already in use"},
        {{CH, A}, commit_data(2, 1), "CommitEntry: channel is not OPEN"},
        {{CH, A, B}, {2}, "NetSettle: channel is not OPEN"},
        {{CH, A, A, B}, {3}, "ForceSettle: channel is not OPEN"},
    };
    // The settled record stays in its account, and that is what keeps the same channel id from
    // being opened again.
    expect_errors(h, CHANNEL_PROGRAM, cases);
}

// Lamports sent to an open channel are no margin: a settlement pays the margins and leaves them in
// the channel account (setting it to 0 would destroy them).
TEST_F(ChannelFixture, LamportsCreditedAfterOpeningSurviveSettlement) {
    h.commit(h.run(CHANNEL_PROGRAM, {CH, A, B}, open_data(id, alice, bob, 100, 50, 100)));
    // A plain system transfer from the stranger, which does not involve the channel program. Its
    // record therefore knows nothing of the 7 lamports, and the balance becomes 150 + 7 = 157.
    auto sent = h.run(SYSTEM_PROGRAM, {S, CH}, transfer_data(7));
    ASSERT_TRUE(sent.status) << sent.error();
    h.commit(sent);
    ASSERT_EQ(h.get(ch)->lamports, 157u);

    auto out = h.run(CHANNEL_PROGRAM, {CH, A, B}, {2});
    AccountingChannel want = open_record();
    want.status = state::CHANNEL_SETTLED;
    // With net 0 both margins go back whole, and the channel keeps 157 - 150 = 7. The settlement
    // has to subtract the margins from the balance rather than assume that the two are equal.
    EXPECT_TRUE(
        wrote_exactly(out, {{alice, account(1000)}, {bob, account(1000)}, {ch, channel_account(want, 7)}}));
}

// A channel whose margins reach 2^63 settles a net of the smallest i64 exactly.
TEST_F(ChannelFixture, SettlementOfTheSmallestNetIsExact) {
    // The payouts are 10 + 2^63 for alice and 2^63 - 2^63 = 0 for bob. Negating this net as an
    // int64_t would overflow, and alice's payout does not fit in that type either, so the
    // arithmetic has to work beyond it.
    AccountingChannel c = open_record();
    c.margin_a = 10;
    c.margin_b = uint64_t{1} << 63;
    c.net = std::numeric_limits<int64_t>::min();
    store(c, 10 + (uint64_t{1} << 63));
    auto out = h.run(CHANNEL_PROGRAM, {CH, A, B}, {2});
    AccountingChannel want = c;
    want.status = state::CHANNEL_SETTLED;
    EXPECT_TRUE(wrote_exactly(out, {{alice, account(1000 + 10 + (uint64_t{1} << 63))},
                                    {bob, account(1000)},
                                    {ch, channel_account(want, 0)}}));
}

}  // namespace
}  // namespace vorn::vm::programs
