/*
 * Checks the token mint and token account layouts against their goldens, then that a flag byte
 * other than 0 or 1 is refused. Both tests build on the same two samples, so changing a sample
 * field also changes the bytes compared with the golden.
 */
#include "state/token_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using namespace test;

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

TEST(TokenRecords, EncodeToTheGoldens) {
    check_record(sample_mint(), encode_token_mint, decode_token_mint, TOKEN_MINT_SIZE, "token_mint");
    check_record(sample_account(), encode_token_account, decode_token_account, TOKEN_ACCOUNT_SIZE,
                 "token_account");
}

TEST(TokenRecords, FlagsOtherThanZeroOrOneDoNotDecode) {
    core::Bytes mint = encode_token_mint(sample_mint());
    // Byte 153 holds is_initialized, encoded as 1 in the sample.
    mint[153] = 2;
    EXPECT_EQ(decode_token_mint(mint).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    core::Bytes account = encode_token_account(sample_account());
    // Byte 112 is frozen, after 32 + 32 + 8 + 32 + 8 bytes. The 7 shows that the message reports
    // the byte found.
    account[112] = 7;
    EXPECT_EQ(decode_token_account(account).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 7");
}

}  // namespace
}  // namespace vorn::state
