// Records of the privacy programs: the shielded pool's state against its golden.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/shielded_pool_state.h"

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

TEST(PrivacyRecords, EncodeToTheGoldens) {
    ShieldedPoolState pool;
    pool.commitments = {filled(0xC5), filled(0xC2), filled(0xC5)};
    pool.nullifiers = {filled(0x09), filled(0x07)};
    check_record(pool, encode_shielded_pool_state, decode_shielded_pool_state, 176, "shielded_pool_state");
}

}  // namespace
}  // namespace vorn::state
