// Token program: every instruction's refusals in order with their exact texts, the accounts each
// success writes, its log line, and the refusals that keep the mint account and funded wallets
// from being taken as token accounts.
#include <gtest/gtest.h>

#include "state/token_records.h"
#include "vm/program_harness.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::TokenAccount;
using state::TokenMint;

// The owner defaults to TOKEN_PROGRAM, so a record built here passes the program's ownership check
// unless a caller names another owner, as FOREIGN does with SYSTEM_PROGRAM. The data is stored as
// given, which lets a test pass in a truncated encoding.
core::Account record(const core::Bytes& data, uint64_t lamports = 0,
                     const core::Pubkey& owner = TOKEN_PROGRAM) {
    core::Account a = account(lamports, owner);
    a.data = data;
    return a;
}

// The delegate and its allowance stay at TokenAccount's defaults. created_slot is 1, so a test
// that expects the program to create an account must set it to h.slot before comparing.
TokenAccount holding(const core::Pubkey& mint, const core::Pubkey& owner, uint64_t amount,
                     bool frozen = false) {
    TokenAccount t;
    t.mint = mint;
    t.owner = owner;
    t.amount = amount;
    t.frozen = frozen;
    t.created_slot = 1;
    return t;
}

// The shared layout of MintTo, Burn and Transfer: one tag byte, then the amount in eight
// little-endian bytes. amount_data(1, 5) is 01 05 followed by seven zeros, nine bytes in all.
core::Bytes amount_data(uint8_t tag, uint64_t amount) {
    return cat({tag}, u64_le(amount));
}

// The instruction logged exactly one line, this one, at this level under the programs' target.
::testing::AssertionResult logged_once(const InstructionOutcome& out, log::Level level,
                                       std::string_view text) {
    // The count comes first, so out.logs[0] exists when it is read below, and an extra line fails
    // the check even when the expected one is present.
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    if (r.level != level || r.target != log::target::programs || r.message != text)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\" at level "
                                             << static_cast<int>(r.level) << " under " << r.target;
    return ::testing::AssertionSuccess();
}

// Expected texts are built with the same shortening function that renders keys in the messages, so
// these tests pin where a key appears and which key it is, not how a prefix is formatted.
std::string kp(const core::Pubkey& k) {
    return core::key_prefix(k);
}

// Googletest builds a new fixture object for each test, so a commit, an h.put or a change to
// h.signers lasts until the end of that test and never reaches the next one. Within a test such
// changes do persist, which is why the signer checks stand last in the refusal tests.
struct TokenFixture : ::testing::Test {
    // Each key is one byte repeated, and the bytes must stay distinct: two names with the same
    // byte would be the same account, and the later h.key call in SetUp would collide with the
    // earlier one.
    const core::Pubkey mint_key = repeated_id(0x10), other_mint_key = repeated_id(0x11),
                       short_mint_key = repeated_id(0x12), uninit_key = repeated_id(0x13),
                       unfreezable_key = repeated_id(0x14), authority = repeated_id(0x20),
                       freezer = repeated_id(0x30), holder = repeated_id(0x40), delegate = repeated_id(0x50),
                       stranger = repeated_id(0x60), t1 = repeated_id(0x41), t2 = repeated_id(0x42),
                       frozen_key = repeated_id(0x43), t3 = repeated_id(0x44), fresh = repeated_id(0x45),
                       wallet = repeated_id(0x46), short_token = repeated_id(0x47),
                       foreign = repeated_id(0x48);
    // h.run returns the writes in its outcome and leaves the ledger as it was; h.commit applies
    // them. Tests rely on this to run several instructions against the same starting balances.
    ProgramHarness h;
    // The decoded form of the record under mint_key. Tests copy it, change the fields an
    // instruction should change and encode the copy as the expected write.
    TokenMint mint;
    // Indexes into the account keys.
    uint8_t M, M2, MSHORT, MUNINIT, MNOFREEZE, A, F, H, D, S, T1, T2, TF, T3, NEW, W, TSHORT, FOREIGN;

    // Each account is built to trip one particular check, and h.key and h.signer return the index
    // by which the instruction's account list refers to it. Only keys added with h.signer count as
    // having signed.
    void SetUp() override {
        mint.mint = mint_key;
        mint.mint_authority = authority;
        mint.freeze_authority = freezer;
        // The supply equals the balances held in this mint: 1000 in T1, 5 in T2 and 10 in TF. The
        // 9 in T3 belong to the other mint.
        mint.supply = 1015;
        mint.decimals = 6;
        mint.symbol = {'V', 'R', 'N'};
        mint.is_initialized = true;
        mint.registered_slot = 1;
        // The copies are taken after the shared fields are filled in, so each variant differs from
        // the good mint in its key and at most one more field, and a refusal can be traced to that
        // field.
        TokenMint other = mint, uninit = mint, unfreezable = mint;
        other.mint = other_mint_key;
        uninit.mint = uninit_key;
        uninit.is_initialized = false;
        unfreezable.mint = unfreezable_key;
        // A zero key is how a mint says that nobody may freeze its accounts.
        unfreezable.freeze_authority = ZERO_KEY;

        // The allowance of 300 lies below the balance of 1000, so a delegate's transfer of 301
        // runs into the allowance while the balance would still cover it.
        TokenAccount first = holding(mint_key, holder, 1000);
        first.delegate = delegate;
        first.delegated_amount = 300;
        core::Bytes short_mint = state::encode_token_mint(mint);
        // One byte less than a full encoding is enough to make the decoder run out of input, which
        // yields the "unexpected end of file" texts for both kinds of record.
        short_mint.pop_back();
        core::Bytes short_account = state::encode_token_account(first);
        short_account.pop_back();

        // The 7 lamports here and the 3 in T1 are there to be preserved: with_mint and with_record
        // keep them in the expected account, so an instruction that dropped lamports while
        // rewriting a record would fail the comparison.
        M = h.key(mint_key, record(state::encode_token_mint(mint), 7));
        M2 = h.key(other_mint_key, record(state::encode_token_mint(other)));
        MSHORT = h.key(short_mint_key, record(short_mint));
        MUNINIT = h.key(uninit_key, record(state::encode_token_mint(uninit)));
        MNOFREEZE = h.key(unfreezable_key, record(state::encode_token_mint(unfreezable)));
        // The authority and the holder have lamports of their own. The authority's 50 are used
        // again when it registers a mint at its own key.
        A = h.signer(authority, account(50));
        F = h.signer(freezer);
        H = h.signer(holder, account(50));
        D = h.signer(delegate);
        S = h.signer(stranger);
        T1 = h.key(t1, record(state::encode_token_account(first), 3));
        T2 = h.key(t2, record(state::encode_token_account(holding(mint_key, stranger, 5))));
        TF = h.key(frozen_key, record(state::encode_token_account(holding(mint_key, holder, 10, true))));
        T3 = h.key(t3, record(state::encode_token_account(holding(other_mint_key, holder, 9))));
        // A key without an account. Instructions that need an existing record answer "not found"
        // for it, while MintTo and Transfer create a token account there when it is the
        // destination.
        NEW = h.key(fresh);
        // Funded, not a signer and not owned by the token program: the combination that must never
        // be turned into a record, whether by registration, minting or transfer.
        W = h.key(wallet, account(1000));
        TSHORT = h.key(short_token, record(short_account));
        // It holds data under another program's ownership, so it is refused for its owner before
        // its three bytes are ever decoded as a record.
        FOREIGN = h.key(foreign, record({1, 2, 3}, 0, SYSTEM_PROGRAM));
    }

    // Both optionals are dereferenced unchecked, so `k` must hold a decodable token account. It
    // reads the ledger, not an outcome: after h.run and before h.commit it still gives the state
    // from before the instruction.
    TokenAccount token_at(const core::Pubkey& k) const {
        return *state::decode_token_account(h.get(k)->data);
    }
    // The account at `k` as it is now, with `t` as its record and TOKEN_PROGRAM as owner.
    core::Account with_record(const core::Pubkey& k, const TokenAccount& t) const {
        // For a key with no account, such as fresh, the expected account starts from zero
        // lamports. An existing one keeps its lamports, 3 in the case of t1.
        core::Account a = h.get(k).value_or(account(0, TOKEN_PROGRAM));
        a.owner = TOKEN_PROGRAM;
        a.data = state::encode_token_account(t);
        return a;
    }
    // It starts from the account at mint_key whatever mint is passed, so it suits changed versions
    // of the main mint and not the other mints.
    core::Account with_mint(const TokenMint& m) const {
        core::Account a = *h.get(mint_key);
        a.data = state::encode_token_mint(m);
        return a;
    }
};

// Tags 0 to 5 are in use: register, mint, burn, transfer, approve and freeze, in that order. 6 is
// the first value past them and 255 the largest a byte can hold. Empty data is refused even with
// an empty account list, so the data is looked at before the accounts.
TEST_F(TokenFixture, TagsAndCommonTexts) {
    const ErrorCase cases[] = {
        {{}, {}, "TOKEN: empty instruction data"},
        {{M}, {6}, "TOKEN: unsupported instruction type 6"},
        {{M}, {255, 1, 2}, "TOKEN: unsupported instruction type 255"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);
}

// The tag, three 32-byte keys, one byte of decimals, the 32-byte descriptor and the 16-byte symbol
// add up to 1 + 96 + 1 + 32 + 16 = 146 bytes, the minimum that the refusal text names.
core::Bytes register_data(const core::Pubkey& id, const core::Pubkey& authority, const core::Pubkey& freezer,
                          uint8_t decimals, std::array<uint8_t, 16> symbol = {'V', 'R', 'N'}) {
    core::Bytes d = {0};
    d.insert(d.end(), id.begin(), id.end());
    d.insert(d.end(), authority.begin(), authority.end());
    d.insert(d.end(), freezer.begin(), freezer.end());
    d.push_back(decimals);
    d.insert(d.end(), 32, 0xDE);  // descriptor
    d.insert(d.end(), symbol.begin(), symbol.end());
    return d;
}

TEST_F(TokenFixture, RegisterTokenWritesTheMint) {
    auto out = h.run(TOKEN_PROGRAM, {NEW, S}, register_data(fresh, authority, ZERO_KEY, 18));
    // The supply and the freeze authority are left at TokenMint's defaults. The comparison
    // therefore also requires that a new mint starts without supply and that the ZERO_KEY sent as
    // freezer is stored unchanged.
    TokenMint want;
    want.mint = fresh;
    want.mint_authority = authority;
    want.decimals = 18;
    want.descriptor.fill(0xDE);
    want.symbol = {'V', 'R', 'N'};
    want.is_initialized = true;
    want.registered_slot = h.slot;
    EXPECT_TRUE(wrote_exactly(out, {{fresh, record(state::encode_token_mint(want))}}));
    // This pins the stored size: four 32-byte fields, the 16-byte symbol, two 8-byte numbers and
    // two single bytes make 162. A change to the record's layout shows up here, even though
    // encoder and expectation would still agree with each other.
    EXPECT_EQ(out.writes.at(fresh).data.size(), 162u);
    EXPECT_TRUE(logged_once(
        out, log::Level::Info,
        "[TOKEN] Registered mint " + kp(fresh) + " symbol=VRN decimals=18 authority=" + kp(authority)));

    // A funded account that signs may become its own mint; its lamports stay.
    auto own = h.run(TOKEN_PROGRAM, {A, S}, register_data(authority, authority, freezer, 0));
    // The assertion stops the test on a refusal, because the lookups below need an entry in writes
    // for this key.
    ASSERT_TRUE(own.status) << own.error();
    EXPECT_EQ(own.writes.at(authority).lamports, 50u);
    EXPECT_EQ(own.writes.at(authority).owner, TOKEN_PROGRAM);
}

TEST_F(TokenFixture, RegisterTokenRefusals) {
    core::Bytes long_enough = register_data(fresh, authority, freezer, 0);
    // The cases follow the order of the checks. 19 is one past the largest decimals accepted, 18
    // being used in the test above. The text for index 200 depends on how many keys the harness
    // holds, so it is built from h.keys. FOREIGN shows that data under any other owner also counts
    // as already registered.
    const ErrorCase cases[] = {
        {{NEW}, long_enough, "RegisterToken: need [mint_pda, registrant_key]"},
        {{NEW, S},
         core::Bytes(long_enough.begin(), long_enough.end() - 1),
         "RegisterToken: ix.data too short (need 146)"},
        {{NEW, 200},
         long_enough,
         "RegisterToken: account index 200 out of bounds (" + std::to_string(h.keys.size()) +
             " account keys)"},
        {{NEW, S}, register_data(fresh, authority, freezer, 19), "RegisterToken: decimals > 18"},
        {{NEW, S},
         register_data(wallet, authority, freezer, 0),
         "RegisterToken: mint_id " + kp(wallet) + " differs from the mint_pda key " + kp(fresh)},
        {{M, S}, register_data(mint_key, authority, freezer, 0), "RegisterToken: mint already registered"},
        {{FOREIGN, S},
         register_data(foreign, authority, freezer, 0),
         "RegisterToken: mint already registered"},
        // A funded wallet that does not sign is not made into a mint.
        {{W, S},
         register_data(wallet, authority, freezer, 0),
         "RegisterToken: mint_pda " + kp(wallet) + " cannot hold a new record"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);
}

TEST_F(TokenFixture, SymbolIsLoggedAsEscapedTextOrQuestionMark) {
    struct Case {
        // Unlisted elements are zero, so {'A', 'B', 'C'} is followed by 13 zero bytes, which the
        // log line leaves out.
        std::array<uint8_t, 16> symbol;
        std::string shown;
    };
    // C3 A9 is a complete two-byte UTF-8 character and is printed as it is. FF never occurs in
    // UTF-8, and C3 alone lacks its second byte; in both cases the whole symbol becomes "?",
    // including the valid 'A' before the bad byte.
    const Case cases[] = {
        {{'A', 'B', 'C'}, "ABC"},    {{'A', 0, 'B'}, "A\\u{0}B"},  // only trailing zero bytes are dropped
        {{'A', '\n', 'B'}, "A\\nB"}, {{0xC3, 0xA9}, "\xC3\xA9"},  {{'A', 0xFF}, "?"}, {{'A', 0xC3}, "?"},
    };
    for (const auto& c : cases) {
        // The outcome is not committed, so the same fresh key can be registered again in each
        // round.
        auto out = h.run(TOKEN_PROGRAM, {NEW, S}, register_data(fresh, authority, freezer, 2, c.symbol));
        EXPECT_TRUE(logged_once(out, log::Level::Info,
                                "[TOKEN] Registered mint " + kp(fresh) + " symbol=" + c.shown +
                                    " decimals=2 authority=" + kp(authority)));
    }
}

TEST_F(TokenFixture, MintToCreatesThenCredits) {
    // The destination has no account yet. MintTo creates it with the signing mint authority as
    // owner, not the destination key, and stamps it with the current slot. The supply goes from
    // 1015 to 1055.
    auto out = h.run(TOKEN_PROGRAM, {M, NEW, A}, amount_data(1, 40));
    TokenAccount created = holding(mint_key, authority, 40);
    created.created_slot = h.slot;
    TokenMint raised = mint;
    raised.supply = 1055;
    EXPECT_TRUE(wrote_exactly(out, {{fresh, with_record(fresh, created)}, {mint_key, with_mint(raised)}}));
    EXPECT_TRUE(logged_once(out, log::Level::Info, "[TOKEN] MintTo " + kp(mint_key) + ": +40 (supply=1055)"));
    // Without the commit the second MintTo would create the account again instead of adding to it.
    h.commit(out);

    auto again = h.run(TOKEN_PROGRAM, {M, NEW, A}, amount_data(1, 2));
    // The balance grows from 40 to 42 and the supply from 1055 to 1057, so the second mint adds to
    // the stored record.
    created.amount = 42;
    raised.supply = 1057;
    EXPECT_TRUE(wrote_exactly(again, {{fresh, with_record(fresh, created)}, {mint_key, with_mint(raised)}}));
}

TEST_F(TokenFixture, MintToSaturatesSupplyAndBalance) {
    // T1 holds 1000 and the supply is 1015, so adding UINT64_MAX - 10 would overflow both. Each is
    // capped at UINT64_MAX instead of wrapping round to a small number, and the instruction still
    // succeeds.
    auto out = h.run(TOKEN_PROGRAM, {M, T1, A}, amount_data(1, UINT64_MAX - 10));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(state::decode_token_mint(out.writes.at(mint_key).data)->supply, UINT64_MAX);
    EXPECT_EQ(state::decode_token_account(out.writes.at(t1).data)->amount, UINT64_MAX);
    EXPECT_TRUE(out.logged("(supply=18446744073709551615)"));
}

TEST_F(TokenFixture, MintToRefusals) {
    const auto data = amount_data(1, 5);
    // A token account given as the mint fails in decoding, because its record is shorter than a
    // mint's. The reverse does decode, so the mint as destination has a check of its own. The
    // eight-byte data is one byte short of a tag and an amount.
    const ErrorCase cases[] = {
        {{M, T1}, data, "MintTo: need [mint_pda, dest_token_account_pda, authority_key]"},
        {{M, T1, A}, {1, 5, 0, 0, 0, 0, 0, 0}, "MintTo: ix.data too short"},
        {{M, T1, A}, amount_data(1, 0), "MintTo: amount == 0"},
        {{NEW, T1, A}, data, "MintTo: mint_pda not found"},
        {{T1, T1, A}, data, "MintTo: bad TokenMint: io error: unexpected end of file"},
        {{W, T1, A}, data, "MintTo: mint_pda not owned by TOKEN_PROGRAM"},
        {{MSHORT, T1, A}, data, "MintTo: bad TokenMint: io error: unexpected end of file"},
        {{MUNINIT, T1, A}, data, "MintTo: mint not initialized"},
        {{M, T1, H}, data, "MintTo: caller is not the mint authority"},
        {{M, M, A}, data, "MintTo: dest_token_account_pda is the mint account"},
        {{M, T3, A}, data, "MintTo: dest_token_account is for a different mint"},
        {{M, TF, A}, data, "MintTo: destination account is frozen"},
        {{M, FOREIGN, A}, data, "MintTo: dest_token_account_pda not owned by TOKEN_PROGRAM"},
        {{M, TSHORT, A}, data, "MintTo: bad TokenAccount: io error: unexpected end of file"},
        {{M, W, A}, data, "MintTo: dest_token_account_pda " + kp(wallet) + " cannot hold a new record"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);

    // The key in the account list is still the recorded authority, so the missing signature alone
    // causes the refusal.
    h.signers = {};
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {M, T1, A}, data),
                           "MintTo: authority_key " + kp(authority) + " must sign the transaction"));
}

TEST_F(TokenFixture, BurnByOwnerOrMintAuthority) {
    // This burns all of T1's 1000, which lowers the supply from 1015 to 15. The emptied account is
    // kept, and since only the amount differs in the expected record, the delegate and its
    // allowance must survive.
    auto by_owner = h.run(TOKEN_PROGRAM, {M, T1, H}, amount_data(2, 1000));
    TokenAccount emptied = token_at(t1);
    emptied.amount = 0;
    TokenMint lowered = mint;
    lowered.supply = 15;
    EXPECT_TRUE(wrote_exactly(by_owner, {{t1, with_record(t1, emptied)}, {mint_key, with_mint(lowered)}}));
    EXPECT_TRUE(
        logged_once(by_owner, log::Level::Info, "[TOKEN] Burn " + kp(mint_key) + ": -1000 (supply=15)"));

    // The mint authority burns from another holder's account without the holder.
    auto by_authority = h.run(TOKEN_PROGRAM, {M, T2, A}, amount_data(2, 5));
    ASSERT_TRUE(by_authority.status) << by_authority.error();
    // T2 belongs to the stranger and held 5, all of which are gone.
    EXPECT_EQ(state::decode_token_account(by_authority.writes.at(t2).data)->amount, 0u);

    // A burn larger than the supply, but covered by the balance, leaves the supply at 0.
    TokenMint small = mint;
    // The ledger still has 1000 in T1, because the first burn was never committed. Only the supply
    // is lowered, below the 10 about to be burned.
    small.supply = 3;
    h.put(mint_key, with_mint(small));
    auto past_supply = h.run(TOKEN_PROGRAM, {M, T1, H}, amount_data(2, 10));
    ASSERT_TRUE(past_supply.status) << past_supply.error();
    EXPECT_EQ(state::decode_token_mint(past_supply.writes.at(mint_key).data)->supply, 0u);
    // The balance drops by the full 10 even though the supply had only 3 to give.
    EXPECT_EQ(state::decode_token_account(past_supply.writes.at(t1).data)->amount, 990u);
}

TEST_F(TokenFixture, BurnRefusals) {
    const auto data = amount_data(2, 5);
    // T1's delegate D is refused here: an allowance lets it transfer, not burn. The last case asks
    // for one unit more than the 1000 held.
    const ErrorCase cases[] = {
        {{M, T1}, data, "Burn: need [mint_pda, src_token_account_pda, signer_key]"},
        {{M, T1, H}, {2}, "Burn: ix.data too short"},
        {{M, T1, H}, amount_data(2, 0), "Burn: amount == 0"},
        {{NEW, T1, H}, data, "Burn: mint_pda not found"},
        {{W, T1, H}, data, "Burn: mint_pda not owned by TOKEN_PROGRAM"},
        {{MSHORT, T1, H}, data, "Burn: bad TokenMint: io error: unexpected end of file"},
        {{M, NEW, H}, data, "Burn: src_token_account_pda not found"},
        {{M, FOREIGN, H}, data, "Burn: src_token_account_pda not owned by TOKEN_PROGRAM"},
        {{M, TSHORT, H}, data, "Burn: bad TokenAccount: io error: unexpected end of file"},
        {{M, M, A}, data, "Burn: src_token_account_pda is the mint account"},
        {{M, T3, H}, data, "Burn: token account is for a different mint"},
        {{M, TF, H}, data, "Burn: source account is frozen"},
        {{M, T1, D}, data, "Burn: caller is neither account owner nor mint authority"},
        {{M, T1, H}, amount_data(2, 1001), "Burn: insufficient balance (1000 < 1001)"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);

    // The mint authority may burn and does sign, but the instruction names the holder. The
    // signature must come from the key that is named.
    h.signers = {authority};
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {M, T1, H}, data),
                           "Burn: signer_key " + kp(holder) + " must sign the transaction"));
}

TEST_F(TokenFixture, TransferByOwnerCreatesTheDestination) {
    // A destination created by a transfer is owned by its own key, here fresh, whereas MintTo
    // gives a new account to the mint authority.
    auto out = h.run(TOKEN_PROGRAM, {T1, NEW, H, M}, amount_data(3, 1000));
    TokenAccount src = token_at(t1);
    src.amount = 0;  // the whole balance: the account stays, with its allowance
    TokenAccount dest = holding(mint_key, fresh, 1000);
    dest.created_slot = h.slot;
    EXPECT_TRUE(wrote_exactly(out, {{t1, with_record(t1, src)}, {fresh, with_record(fresh, dest)}}));
    // Transfers log at Debug; minting, burning and approving log at Info.
    EXPECT_TRUE(
        logged_once(out, log::Level::Debug,
                    "[TOKEN] Transfer " + kp(mint_key) + ": 1000 from " + kp(t1) + " → " + kp(fresh)));
}

TEST_F(TokenFixture, TransferByDelegateSpendsTheAllowance) {
    // The delegate spends its entire allowance: T1 falls from 1000 to 700, the allowance from 300
    // to 0, and T2 rises from 5 to 305.
    auto out = h.run(TOKEN_PROGRAM, {T1, T2, D, M}, amount_data(3, 300));
    TokenAccount src = token_at(t1);
    src.amount = 700;
    src.delegated_amount = 0;
    TokenAccount dest = token_at(t2);
    dest.amount = 305;
    EXPECT_TRUE(wrote_exactly(out, {{t1, with_record(t1, src)}, {t2, with_record(t2, dest)}}));
    // The delegate key stays recorded with an allowance of 0, so the next attempt is refused for
    // the allowance and not as coming from a stranger.
    h.commit(out);
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {T1, T2, D, M}, amount_data(3, 1)),
                           "Transfer: delegate allowance insufficient (0 < 1)"));
}

TEST_F(TokenFixture, TransferSaturatesTheDestination) {
    // Room for just one more unit, so the 10 sent below exceed it.
    h.put(t2, record(state::encode_token_account(holding(mint_key, stranger, UINT64_MAX - 1))));
    auto out = h.run(TOKEN_PROGRAM, {T1, T2, H, M}, amount_data(3, 10));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(state::decode_token_account(out.writes.at(t2).data)->amount, UINT64_MAX);
    // The source pays all 10, from 1000 to 990, although the capped destination gained only 1.
    EXPECT_EQ(state::decode_token_account(out.writes.at(t1).data)->amount, 990u);
}

TEST_F(TokenFixture, TransferRefusals) {
    const auto data = amount_data(3, 5);
    // D asks for 301, one above its allowance but well within the balance; H asks for 1001, one
    // above the balance. S signs and owns T2, which gives it no right over T1. Source checks come
    // before destination checks.
    const ErrorCase cases[] = {
        {{T1, T2, H}, data, "Transfer: need [src_pda, dest_pda, signer_key, mint_pda]"},
        {{T1, T2, H, M}, {3, 5}, "Transfer: ix.data too short"},
        {{T1, T2, H, M}, amount_data(3, 0), "Transfer: amount == 0"},
        {{T1, T1, H, M}, data, "Transfer: src == dest"},
        {{M, T2, A, M}, data, "Transfer: src_pda is the mint account"},
        {{T1, T2, H, NEW}, data, "Transfer: mint_pda not found"},
        {{T1, T2, H, W}, data, "Transfer: mint_pda not owned by TOKEN_PROGRAM"},
        {{T1, T2, H, MSHORT}, data, "Transfer: bad TokenMint: io error: unexpected end of file"},
        {{NEW, T2, H, M}, data, "Transfer: src_pda not found"},
        {{W, T2, H, M}, data, "Transfer: src_pda not owned by TOKEN_PROGRAM"},
        {{TSHORT, T2, H, M}, data, "Transfer: bad src TokenAccount: io error: unexpected end of file"},
        {{T3, T2, H, M}, data, "Transfer: src is for a different mint"},
        {{TF, T2, H, M}, data, "Transfer: source account is frozen"},
        {{T1, T2, S, M}, data, "Transfer: caller is neither owner nor delegate"},
        {{T1, T2, D, M}, amount_data(3, 301), "Transfer: delegate allowance insufficient (300 < 301)"},
        {{T1, T2, H, M}, amount_data(3, 1001), "Transfer: insufficient balance (1000 < 1001)"},
        {{T1, FOREIGN, H, M}, data, "Transfer: dest_pda not owned by TOKEN_PROGRAM"},
        {{T1, TSHORT, H, M}, data, "Transfer: bad dest TokenAccount: io error: unexpected end of file"},
        {{T1, T3, H, M}, data, "Transfer: dest is for a different mint"},
        {{T1, TF, H, M}, data, "Transfer: destination account is frozen"},
        // A funded wallet that does not sign is not turned into a token account.
        {{T1, W, H, M}, data, "Transfer: dest_pda " + kp(wallet) + " cannot hold a new record"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);

    // T1's delegate signs, but signer_key names the holder, so the delegate's signature does not
    // stand in for it.
    h.signers = {delegate};
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {T1, T2, H, M}, data),
                           "Transfer: signer_key " + kp(holder) + " must sign the transaction"));
}

// A mint decodes as a token account of itself, owned by its mint authority: a transfer into it
// would overwrite the mint with a token account and stop the token for every holder.
TEST_F(TokenFixture, TransferIntoTheMintIsRefused) {
    // The signer, source and amount are all valid for T1, so the destination is the one thing that
    // can cause the refusal.
    auto attack = h.run(TOKEN_PROGRAM, {T1, M, H, M}, amount_data(3, 5));
    EXPECT_TRUE(fails_with(attack, "Transfer: dest_pda is the mint account"));
    EXPECT_TRUE(attack.writes.empty());
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {M, M, A}, amount_data(1, 5)),
                           "MintTo: dest_token_account_pda is the mint account"));
    // The mint's authorities cannot take it as a token account either.
    const ErrorCase by_authorities[] = {
        {{M, T1, A, M}, amount_data(3, 5), "Transfer: src_pda is the mint account"},
        {{M, A},
         cat({4}, cat(core::Bytes(32, 0x99), u64_le(1))),
         "ApproveDelegate: src_token_account_pda is the mint account"},
        {{M, M, F}, {5, 1}, "FreezeAccount: src_pda is the mint account"},
    };
    expect_errors(h, TOKEN_PROGRAM, by_authorities);
    // The same transfer with T2 as destination goes through, which shows that the refusals above
    // come from naming the mint and not from the rest of the setup.
    EXPECT_TRUE(h.run(TOKEN_PROGRAM, {T1, T2, H, M}, amount_data(3, 5)).status);
}

// The tag, the 32-byte delegate key and the eight-byte allowance make 41 bytes; one less is
// refused as too short.
core::Bytes approve_data(const core::Pubkey& delegate, uint64_t allowance) {
    core::Bytes d = {4};
    d.insert(d.end(), delegate.begin(), delegate.end());
    return cat(d, u64_le(allowance));
}

TEST_F(TokenFixture, ApproveDelegateReplacesTheAllowance) {
    // T1 starts with another delegate and an allowance of 300. The new 50 replaces that figure and
    // is not added to it.
    auto out = h.run(TOKEN_PROGRAM, {T1, H}, approve_data(stranger, 50));
    TokenAccount t = token_at(t1);
    t.delegate = stranger;
    t.delegated_amount = 50;
    EXPECT_TRUE(wrote_exactly(out, {{t1, with_record(t1, t)}}));
    EXPECT_TRUE(
        logged_once(out, log::Level::Info,
                    "[TOKEN] ApproveDelegate " + kp(t1) + ": delegate=" + kp(stranger) + " amount=50"));
    h.commit(out);
    // The old delegate is gone; a zero key and 0 revoke.
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {T1, T2, D, M}, amount_data(3, 1)),
                           "Transfer: caller is neither owner nor delegate"));
    auto revoke = h.run(TOKEN_PROGRAM, {T1, H}, approve_data(ZERO_KEY, 0));
    t.delegate = ZERO_KEY;
    t.delegated_amount = 0;
    EXPECT_TRUE(wrote_exactly(revoke, {{t1, with_record(t1, t)}}));
}

TEST_F(TokenFixture, ApproveDelegateRefusals) {
    const auto data = approve_data(stranger, 1);
    // TF belongs to the holder, so its case gets past the ownership check and reaches the frozen
    // check. S signs, but is not T1's owner.
    const ErrorCase cases[] = {
        {{T1}, data, "ApproveDelegate: need [src_token_account_pda, owner_key]"},
        {{T1, H}, core::Bytes(data.begin(), data.end() - 1), "ApproveDelegate: ix.data too short"},
        {{NEW, H}, data, "ApproveDelegate: src_pda not found"},
        {{W, H}, data, "ApproveDelegate: src_token_account_pda not owned by TOKEN_PROGRAM"},
        {{TSHORT, H}, data, "ApproveDelegate: bad TokenAccount: io error: unexpected end of file"},
        {{T1, S}, data, "ApproveDelegate: caller is not the account owner"},
        {{TF, H}, data, "ApproveDelegate: account is frozen"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);
    h.signers = {};
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {T1, H}, data),
                           "ApproveDelegate: owner_key " + kp(holder) + " must sign the transaction"));
}

TEST_F(TokenFixture, FreezeAndThaw) {
    // The flag byte after the tag is required; a bare tag is not read as either freeze or thaw.
    EXPECT_TRUE(fails_with(h.run(TOKEN_PROGRAM, {T1, M, F}, {5}), "FreezeAccount: ix.data too short"));

    // Any nonzero flag freezes: 7 here and 1 further down have the same effect, and 0 thaws.
    auto freeze = h.run(TOKEN_PROGRAM, {T1, M, F}, {5, 7});
    TokenAccount t = token_at(t1);
    t.frozen = true;
    EXPECT_TRUE(wrote_exactly(freeze, {{t1, with_record(t1, t)}}));
    EXPECT_TRUE(logged_once(freeze, log::Level::Warn,
                            "[TOKEN] Froze " + kp(t1) + " by freeze_authority " + kp(freezer)));
    // The cases below need T1 frozen in the ledger, not just in this outcome.
    h.commit(freeze);
    // Frozen: no instruction but FreezeAccount moves it.
    const ErrorCase frozen[] = {
        {{M, T1, A}, amount_data(1, 1), "MintTo: destination account is frozen"},
        {{M, T1, H}, amount_data(2, 1), "Burn: source account is frozen"},
        {{T1, T2, H, M}, amount_data(3, 1), "Transfer: source account is frozen"},
        {{T2, T1, S, M}, amount_data(3, 1), "Transfer: destination account is frozen"},
        {{T1, H}, approve_data(stranger, 1), "ApproveDelegate: account is frozen"},
    };
    // Each of these would be allowed if T1 were not frozen. The transfer into T1 is signed by S
    // because S owns the source, T2.
    expect_errors(h, TOKEN_PROGRAM, frozen);
    // Freezing again succeeds and changes nothing else.
    EXPECT_TRUE(wrote_exactly(h.run(TOKEN_PROGRAM, {T1, M, F}, {5, 1, 0xAA}), {{t1, with_record(t1, t)}}));

    // This starts from the committed frozen record, so the expected write differs from the ledger
    // in the flag alone.
    auto thaw = h.run(TOKEN_PROGRAM, {T1, M, F}, {5, 0});
    t.frozen = false;
    EXPECT_TRUE(wrote_exactly(thaw, {{t1, with_record(t1, t)}}));
    EXPECT_TRUE(logged_once(thaw, log::Level::Warn,
                            "[TOKEN] Unfroze " + kp(t1) + " by freeze_authority " + kp(freezer)));
}

TEST_F(TokenFixture, FreezeAccountRefusals) {
    const core::Bytes data = {5, 1};
    // MNOFREEZE is not T1's mint either, yet the missing freeze authority is what gets reported,
    // so the mint's own checks precede the token account's. The mint authority A has no power to
    // freeze.
    const ErrorCase cases[] = {
        {{T1, M}, data, "FreezeAccount: need [src_pda, mint_pda, freeze_authority_key]"},
        {{T1, NEW, F}, data, "FreezeAccount: mint_pda not found"},
        {{T1, W, F}, data, "FreezeAccount: mint_pda not owned by TOKEN_PROGRAM"},
        {{T1, MSHORT, F}, data, "FreezeAccount: bad TokenMint: io error: unexpected end of file"},
        {{T1, MNOFREEZE, F}, data, "FreezeAccount: this mint has no freeze authority"},
        {{T1, M, A}, data, "FreezeAccount: caller is not the freeze authority"},
        {{NEW, M, F}, data, "FreezeAccount: src_pda not found"},
        {{W, M, F}, data, "FreezeAccount: src_pda not owned by TOKEN_PROGRAM"},
        {{TSHORT, M, F}, data, "FreezeAccount: bad TokenAccount: io error: unexpected end of file"},
        {{T3, M, F}, data, "FreezeAccount: token account is for a different mint"},
    };
    expect_errors(h, TOKEN_PROGRAM, cases);
    // The named key is the right freeze authority; what is missing is its signature.
    h.signers = {};
    EXPECT_TRUE(
        fails_with(h.run(TOKEN_PROGRAM, {T1, M, F}, data),
                   "FreezeAccount: freeze_authority_key " + kp(freezer) + " must sign the transaction"));
}

}  // namespace
}  // namespace vorn::vm::programs
