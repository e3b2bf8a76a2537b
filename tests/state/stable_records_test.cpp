#include "state/stable_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::matches_golden;

core::Pubkey filled(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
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
    EXPECT_EQ(decode(core::ByteView(bytes).first(size - 1)).error().message,
              "io error: unexpected end of file");
    EXPECT_EQ(decode(core::ByteView{}).error().message, "io error: unexpected end of file");
}

TEST(StableRecords, EncodeToTheGoldens) {
    check_record(StableBalance{filled(0x77), 2'500'000}, encode_stable_balance, decode_stable_balance,
                 STABLE_BALANCE_SIZE, "stable_balance");
    check_record(VusdOracle{2'000'000, 42, filled(0x88)}, encode_vusd_oracle, decode_vusd_oracle,
                 VUSD_ORACLE_SIZE, "vusd_oracle");
}

}  // namespace
}  // namespace vorn::state
