#include "state/token_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::matches_golden;

constexpr std::string_view kEof = "io error: unexpected end of file";

core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

TokenMint sample_mint() {
    TokenMint m;
    m.mint = filled(0x11);
    m.mint_authority = filled(0x22);
    m.freeze_authority = filled(0x33);
    m.supply = 1'000'000;
    m.decimals = 6;
    m.descriptor.fill(0x44);
    m.symbol = {'V', 'R', 'N'};
    m.is_initialized = true;
    m.registered_slot = 42;
    return m;
}

TokenAccount sample_account() {
    TokenAccount a;
    a.mint = filled(0x11);
    a.owner = filled(0x55);
    a.amount = 500;
    a.delegate = filled(0x66);
    a.delegated_amount = 100;
    a.frozen = true;
    a.created_slot = 43;
    return a;
}

// Encodes to the golden, decodes back, ignores bytes after the record, and fails one byte short.
template <class R, class Encode, class Decode>
void check_record(const R& record, Encode encode, Decode decode, size_t size, std::string_view golden) {
    SCOPED_TRACE(golden);
    const core::Bytes bytes = encode(record);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(matches_golden(bytes, golden));
    EXPECT_EQ(decode(bytes), record);
    core::Bytes longer = bytes;
    longer.push_back(0xEE);
    EXPECT_EQ(decode(longer), record);
    EXPECT_EQ(decode(core::ByteView(bytes).first(size - 1)).error().message, kEof);
    EXPECT_EQ(decode(core::ByteView{}).error().message, kEof);
}

TEST(TokenRecords, EncodeToTheGoldens) {
    check_record(sample_mint(), encode_token_mint, decode_token_mint, TOKEN_MINT_SIZE, "token_mint");
    check_record(sample_account(), encode_token_account, decode_token_account, TOKEN_ACCOUNT_SIZE,
                 "token_account");
}

TEST(TokenRecords, FlagsOtherThanZeroOrOneDoNotDecode) {
    core::Bytes mint = encode_token_mint(sample_mint());
    mint[153] = 2;
    EXPECT_EQ(decode_token_mint(mint).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    core::Bytes account = encode_token_account(sample_account());
    account[112] = 7;
    EXPECT_EQ(decode_token_account(account).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 7");
}

}  // namespace
}  // namespace vorn::state
