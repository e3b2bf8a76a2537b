// The dispute record: exact layout against the golden, the decoder's end-of-data text at every cut,
// and a status byte outside the known values taken as stored.
#include "state/dispute_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;

DisputeRecord slashed_dispute() {
    DisputeRecord s;
    s.dispute_id = filled(0xD1);
    s.complainant_key = filled(0xC0);
    s.respondent_pda = filled(0xA9);
    s.complaint_ref = filled(0xE5);
    s.bond_lamports = 1000;
    s.slash_amount = 5000;
    s.status = DISPUTE_SLASHED;
    s.raised_slot = 42;
    s.expires_slot = 42 + 40320;
    s.counter_ref = filled(0x00);
    s.slashed_lamports = 1234;
    return s;
}

TEST(DisputeRecords, EncodesToTheGoldenAndDecodesExactly) {
    check_record(slashed_dispute(), encode_dispute_record, decode_dispute_record, DISPUTE_RECORD_SIZE,
                 "dispute_record");
}

TEST(DisputeRecords, StatusIsTakenAsStored) {
    auto bytes = encode_dispute_record(slashed_dispute());
    bytes[144] = 9;
    EXPECT_EQ(decode_dispute_record(bytes)->status, 9);
}

}  // namespace
}  // namespace vorn::state
