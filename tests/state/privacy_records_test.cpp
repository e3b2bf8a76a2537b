// Records of the privacy programs: the private-task records of the encrypted-balance program and
// the shielded pool's state, each against its golden, and the pool's deposit leaf against digests
// computed outside the node.
#include <gtest/gtest.h>

#include "core/hex.h"
#include "golden.h"
#include "state/fhe_records.h"
#include "state/shielded_pool_state.h"

namespace vorn::state {
namespace {

using test::filled;
using test::matches_golden;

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
    const PrivateTaskRequest request{filled(0x11), filled(0xC1), filled(0xA9),           filled(0x0A),
                                     filled(0x0B), 1'000'000,    PRIVATE_TASK_COMPLETED, 42};
    check_record(request, encode_private_task_request, decode_private_task_request, PRIVATE_TASK_REQUEST_SIZE,
                 "private_task_request");
    const PrivateTaskResult result{filled(0x11), filled(0xA9), filled(0x1A), filled(0x1B), 100};
    check_record(result, encode_private_task_result, decode_private_task_result, PRIVATE_TASK_RESULT_SIZE,
                 "private_task_result");
    ShieldedPoolState pool;
    pool.commitments = {filled(0xC5), filled(0xC2), filled(0xC5)};
    pool.nullifiers = {filled(0x09), filled(0x07)};
    check_record(pool, encode_shielded_pool_state, decode_shielded_pool_state, 176, "shielded_pool_state");

    // The status byte is taken as stored: the instruction that reads it compares.
    core::Bytes odd = encode_private_task_request(request);
    odd[168] = 7;
    EXPECT_EQ(decode_private_task_request(odd)->status, 7);
    EXPECT_TRUE(is_private_task_request(encode_private_task_request(request)));
    EXPECT_TRUE(is_private_task_result(encode_private_task_result(result)));
    EXPECT_FALSE(is_private_task_result(encode_private_task_request(request)));
}

// SHA-256("vorn-shielded-leaf" || commitment || amount u64 LE), from Python's hashlib: the tag, the
// field order and the amount's byte order are what every node must agree on.
TEST(PrivacyRecords, ShieldedPoolLeafVectors) {
    const struct {
        uint8_t commitment;
        uint64_t amount;
        std::string_view digest;
    } cases[] = {
        {0xC5, 1, "dbc35194c39c37252fd4e5c8cca9f9c5b9657ba212c126a294526d2b9716ea56"},
        {0xC5, 0x0102030405060708, "2da030738aa7e54674916580db1ed23f098eb4c3dabf94c8ef48f16b3459a058"},
        {0xC6, 1, "2813024fa554d614b296a37db98bb3583413cc72cf55454a0bf1c71992411de3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::to_hex(shielded_pool_leaf(filled(c.commitment), c.amount)), c.digest);
}

}  // namespace
}  // namespace vorn::state
