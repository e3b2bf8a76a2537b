/*
 * Compares two small fee records with their goldens and decodes them back. Their readers report
 * short data differently: the burned supply decoder returns an error with a text, while the fee
 * state reader returns an empty optional, so callers of the latter get no reason.
 */
#include "state/fee_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::matches_golden;

TEST(FeeRecords, EncodeToTheGoldens) {
    const BurnedSupplyRecord burned{123456789, 1000, 42};
    const auto bytes = encode_burned_supply(burned);
    EXPECT_TRUE(matches_golden(bytes, "burned_supply_record"));
    EXPECT_EQ(decode_burned_supply(bytes), burned);
    EXPECT_EQ(decode_burned_supply(core::ByteView(bytes).first(23)).error().message,
              "io error: unexpected end of file");

    const FeeState fees{1000, 5};
    const auto fee_bytes = encode_fee_state(fees);
    EXPECT_TRUE(matches_golden(fee_bytes, "fee_state"));
    EXPECT_EQ(read_fee_state(fee_bytes), fees);
    EXPECT_EQ(read_fee_state(core::ByteView(fee_bytes).first(15)), std::nullopt);
}

}  // namespace
}  // namespace vorn::state
