// The helpers every built-in program stands on: the instruction-data cursor, the account accessor,
// tag dispatch and record access.
#include <gtest/gtest.h>

#include "state/fee_records.h"
#include "vm/program_harness.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;

// Each cursor below is built with this text and every refused read is compared with it, so the
// cursor has to report its caller's wording unchanged.
constexpr std::string_view kShort = "Op: ix.data too short";

TEST(InstructionData, EveryReadIsBoundedByTheData) {
    // Little-endian fields back to back: a u8 (7), a u16 (0x34 0x12 reads as 0x1234), a u32, an
    // i64 whose last byte 0x80 carries the sign bit, and one spare byte. 1 + 2 + 4 + 8 + 1 = 16.
    const core::Bytes bytes = {7, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0, 0, 0, 0, 0x80, 0xAA};
    InstructionData d(bytes, std::string(kShort));
    // Asking for exactly the whole length passes and one byte more fails. Neither call moves the
    // cursor: the u8 after them still reads the first byte.
    EXPECT_TRUE(d.require(16));
    EXPECT_EQ(d.require(17).error().message, kShort);
    EXPECT_EQ(d.u8(), 7);
    EXPECT_EQ(d.u16(), 0x1234);
    EXPECT_EQ(d.u32(), 0x12345678u);
    EXPECT_EQ(d.i64(), static_cast<int64_t>(0x8000000000000001ULL));
    EXPECT_EQ(d.remaining(), 1u);
    // A failed read leaves the cursor where it was.
    EXPECT_EQ(d.u16().error().message, kShort);
    // 1 + 2 + 4 + 8 bytes were consumed; the refused u16 needed two bytes where one was left.
    EXPECT_EQ(d.position(), 15u);
    // Taking the rest moves the cursor to the end, so a second call yields an empty span instead
    // of an error.
    EXPECT_EQ(d.rest().size(), 1u);
    EXPECT_EQ(d.remaining(), 0u);
    EXPECT_TRUE(d.rest().empty());
    EXPECT_EQ(d.u8().error().message, kShort);

    // Declared lengths are u64 and compared with what remains, never added to the position first.
    InstructionData e(bytes, std::string(kShort));
    // Seeking is absolute and may go backwards. Position 16, just past the last byte, is valid; 17
    // is not.
    EXPECT_TRUE(e.seek(16));
    EXPECT_EQ(e.seek(17).error().message, kShort);
    EXPECT_TRUE(e.seek(1));
    // The cursor stands at 1, so a check by addition would wrap: 1 + UINT64_MAX is 0, which looks
    // in range.
    EXPECT_EQ(e.bytes(UINT64_MAX).error().message, kShort);
    // The largest u32 count of 32-byte entries. Widening before the multiplication keeps the
    // product at 137438953440 instead of a wrapped small number.
    EXPECT_EQ(e.bytes(32 * uint64_t{UINT32_MAX}).error().message, kShort);
    EXPECT_EQ(e.skip(16).error().message, kShort);
    // All 15 bytes after position 1 are still there, which also shows that the refused calls above
    // consumed nothing.
    EXPECT_EQ(e.bytes(15)->size(), 15u);
    // A zero-length read succeeds even at the end of the data, while a key needs 32 bytes.
    EXPECT_TRUE(e.bytes(0));
    EXPECT_EQ(e.key().error().message, kShort);

    // One byte to skip plus exactly one 32-byte key, which leaves nothing for the u64.
    core::Bytes keyed(33, 0x5A);
    InstructionData k(keyed, std::string(kShort));
    EXPECT_TRUE(k.skip(1));
    EXPECT_EQ(k.key(), repeated_id(0x5A));
    EXPECT_EQ(k.u64().error().message, kShort);

    // A layout with a count: 1 + 4 + 32n bytes.
    core::Bytes counted = {0, 2, 0, 0, 0};
    // The header announces 2 keys, or 64 bytes, but only 63 follow. Reading both must fail, while
    // reading one succeeds and leaves 31.
    counted.resize(5 + 63, 0x11);
    InstructionData c(counted, std::string(kShort));
    ASSERT_TRUE(c.skip(1));
    const uint32_t n = *c.u32();
    EXPECT_EQ(c.bytes(32 * uint64_t{n}).error().message, kShort);
    // Both refusals leave the cursor just behind the count, so the single key read below starts at
    // the first key byte.
    EXPECT_EQ(c.keys(n).error().message, kShort);
    EXPECT_EQ(c.keys(UINT64_MAX).error().message, kShort);  // refused before anything is reserved
    EXPECT_EQ(c.keys(1), std::vector<core::Pubkey>{repeated_id(0x11)});
    EXPECT_EQ(c.remaining(), 31u);
}

TEST(InstructionAccounts, CountAndIndexesAreChecked) {
    ProgramHarness h;
    // The order of these calls fixes the indexes: 0xA1 becomes key 0 and 0xB1 key 1.
    h.key(repeated_id(0xA1));
    h.key(repeated_id(0xB1));
    WorkingState ws(h.ledger);
    InstructionEnv env{ws, h.keys, h.signers, 1, ZERO_KEY, 0};
    // The list holds indexes into the transaction's keys. Positions 0 and 1 name the two keys in
    // swapped order; position 2 names index 7, which does not exist.
    const core::CompiledInstruction ix{0, {1, 0, 7}, {}};

    // Only the number of accounts is compared with the number of names. The call passes although
    // index 7 is invalid; that is found when the key is resolved.
    EXPECT_TRUE(require_accounts(ix, "Transfer", {"a", "b", "c"}));
    EXPECT_EQ(
        require_accounts(ix, "Transfer", {"src_pda", "dest_pda", "signer_key", "mint_pda"}).error().message,
        "Transfer: need [src_pda, dest_pda, signer_key, mint_pda]");
    EXPECT_EQ(require_account_count(ix, 4, "Op requires at least 4 accounts").error().message,
              "Op requires at least 4 accounts");

    EXPECT_EQ(account_key(env, ix, 0, "Op"), repeated_id(0xB1));
    // Position 2 exists but points outside the key list, whereas position 3 is not in the
    // instruction at all, and the two get different texts.
    EXPECT_EQ(account_key(env, ix, 2, "Op").error().message,
              "Op: account index 7 out of bounds (2 account keys)");
    EXPECT_EQ(account_key(env, ix, 3, "Op").error().message, "Op: no account at position 3");
    // Only the first two positions are resolved, so the bad index at position 2 does no harm until
    // three keys are asked for.
    auto two = account_keys<2>(env, ix, "Op");
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1], repeated_id(0xA1));
    EXPECT_EQ(account_keys<3>(env, ix, "Op").error().message,
              "Op: account index 7 out of bounds (2 account keys)");
}

// The handlers fail on purpose: the error text is how the test sees which one was reached.
Status tag_zero(InstructionEnv&, const core::CompiledInstruction&) {
    return fail("zero ran");
}
Status tag_two(InstructionEnv&, const core::CompiledInstruction& ix) {
    // The size includes the tag byte, so a handler has to step over it itself: {2, 5, 6} reports 3
    // bytes.
    return fail(fmt::format("two ran with {} bytes", ix.data.size()));
}

TEST(TagDispatch, CommonTextsAndHandlersByTag) {
    // The tag is the index into this table. A null entry is a gap, and tag 1 gets the same refusal
    // as tags 3 and 255 past the end.
    static constexpr InstructionHandler kHandlers[] = {tag_zero, nullptr, tag_two};
    ProgramHarness h;
    WorkingState ws(h.ledger);
    InstructionEnv env{ws, h.keys, h.signers, 1, ZERO_KEY, 0};
    auto run = [&](core::Bytes data) {
        auto st = dispatch_by_tag("TOKEN", kHandlers, env, core::CompiledInstruction{0, {}, std::move(data)});
        return st ? std::string("ok") : st.error().message;
    };
    EXPECT_EQ(run({}), "TOKEN: empty instruction data");
    EXPECT_EQ(run({0}), "zero ran");
    EXPECT_EQ(run({1, 5}), "TOKEN: unsupported instruction type 1");
    EXPECT_EQ(run({2, 5, 6}), "two ran with 3 bytes");
    EXPECT_EQ(run({3}), "TOKEN: unsupported instruction type 3");
    EXPECT_EQ(run({255}), "TOKEN: unsupported instruction type 255");
    // The tag can also be checked without a handler table, against a plain count: 9 is not below
    // 5.
    EXPECT_EQ(instruction_tag("CHANNEL", {9}, 5).error().message, "CHANNEL: unsupported instruction type 9");
}

TEST(RecordAccess, LoadChecksPresenceOwnerAndDecodeInOrder) {
    ProgramHarness h;
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), short_rec = repeated_id(0x03),
               good = repeated_id(0x04);
    h.put(foreign, account(5, TOKEN_PROGRAM));
    core::Account s = account(0, VORN_BURN_PROGRAM_ID);
    // Too few bytes for the record under the right owner, so the load gets as far as decoding.
    s.data = core::Bytes(23, 0);
    h.put(short_rec, s);
    core::Account g = account(9, VORN_BURN_PROGRAM_ID);
    g.data = state::encode_burned_supply({7, 8, 9});
    g.data.push_back(0xEE);  // bytes after the record are ignored
    h.put(good, g);
    WorkingState ws(h.ledger);

    // The four texts are the operation, the account's name, the record's name and the owner's
    // name, from which the default messages are put together.
    static constexpr RecordRef kRef{"Burnish", "burn_pda", "BurnedSupplyRecord", "BURN_PROGRAM"};
    auto load = [&](const core::Pubkey& k, const RecordRef& ref) {
        return load_record(ws, k, VORN_BURN_PROGRAM_ID, ref, state::decode_burned_supply);
    };
    EXPECT_EQ(load(missing, kRef).error().message, "Burnish: burn_pda not found");
    EXPECT_EQ(load(foreign, kRef).error().message, "Burnish: burn_pda not owned by BURN_PROGRAM");
    EXPECT_EQ(load(short_rec, kRef).error().message,
              "Burnish: bad BurnedSupplyRecord: io error: unexpected end of file");
    auto loaded = load(good, kRef);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record, (state::BurnedSupplyRecord{7, 8, 9}));
    // The account comes back whole, with the trailing byte that the decoder ignored.
    EXPECT_EQ(loaded->account, g);

    // The last two texts replace the messages for a missing account and a wrong owner, so the
    // owner's name can stay empty. The decoding message is still built from the operation and the
    // record's name.
    static constexpr RecordRef kOwnTexts{"Burnish",
                                         "burn_pda",
                                         "src BurnedSupplyRecord",
                                         "",
                                         "Burnish: no such record",
                                         "Burnish: burn_pda is not a burn record"};
    EXPECT_EQ(load(missing, kOwnTexts).error().message, "Burnish: no such record");
    EXPECT_EQ(load(foreign, kOwnTexts).error().message, "Burnish: burn_pda is not a burn record");
    EXPECT_EQ(load(short_rec, kOwnTexts).error().message,
              "Burnish: bad src BurnedSupplyRecord: io error: unexpected end of file");
    EXPECT_EQ(load_account(ws, missing, "Sender account not found").error().message,
              "Sender account not found");
}

TEST(RecordAccess, WritesFollowTheRecordConventions) {
    ProgramHarness h;
    const auto fresh = repeated_id(0x01), existing = repeated_id(0x02);
    // Unusual values in the other fields make it visible which of them survive a write: the
    // expected account below starts as a copy of this one.
    core::Account old = account(77, SYSTEM_PROGRAM, 5);
    old.rent_epoch = 3;
    old.executable = true;
    old.data = core::Bytes(40, 0xCC);  // longer than the new record: replaced, not overwritten
    h.put(existing, old);
    WorkingState ws(h.ledger);

    // With no account at the key, the record gets one with 0 lamports, owned by the given program.
    write_record(ws, fresh, TOKEN_PROGRAM, {1, 2, 3});
    core::Account want_fresh = account(0, TOKEN_PROGRAM);
    want_fresh.data = {1, 2, 3};
    EXPECT_EQ(ws.get_account(fresh), want_fresh);

    // A lamport change made earlier in the instruction stays: the writer reads the account again.
    auto raised = *ws.get_account(existing);
    raised.lamports = 100;
    ws.put_account(existing, raised);
    write_record(ws, existing, TOKEN_PROGRAM, {4});
    core::Account want = old;
    want.lamports = 100;
    // The writer hands the account to the given program; balance, rent epoch and executable flag
    // are kept.
    want.owner = TOKEN_PROGRAM;
    want.data = {4};
    EXPECT_EQ(ws.get_account(existing), want);
    EXPECT_EQ(record_account(std::nullopt, CHANNEL_PROGRAM, {9}).owner, CHANNEL_PROGRAM);
}

TEST(RecordAccess, OnlyEmptyUnfundedOrSigningSystemAccountsTakeANewRecord) {
    ProgramHarness h;
    const auto signer = repeated_id(0x0A);
    h.signers = {signer};
    WorkingState ws(h.ledger);
    InstructionEnv env{ws, h.keys, h.signers, 1, ZERO_KEY, 0};
    const auto other = repeated_id(0x0B);
    core::Account with_data = account(0);
    // A single zero byte is enough to count as data: the length matters, not the content.
    with_data.data = {0};
    core::Account executable = account(0);
    executable.executable = true;
    struct Case {
        core::Pubkey key;
        std::optional<core::Account> existing;
        bool ok;
    };
    // The existing account is passed in by the caller, so the rows need no ledger entries. Each
    // refused row breaks one condition: unsigned funds, a foreign owner, data or the executable
    // flag.
    const Case cases[] = {
        {other, std::nullopt, true}, {other, account(0), true},
        {other, account(1), false},  // funded and not signing: someone else's account
        {signer, account(1), true},  {other, account(0, TOKEN_PROGRAM), false},
        {other, with_data, false},   {other, executable, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto st = require_creatable(env, c.key, c.existing, "OpenThing", "thing_pda");
        EXPECT_EQ(st.has_value(), c.ok) << i;
        if (!c.ok) {
            EXPECT_EQ(st.error().message, "OpenThing: thing_pda [0b, 0b, 0b, 0b] cannot hold a new record");
        }
    }
}

}  // namespace
}  // namespace vorn::vm::programs
