/*
 * Passes one sample of each stable record, with its encoder, decoder, expected size and golden
 * name, to the shared check_record, which does the comparing.
 */
#include "state/stable_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using namespace test;

TEST(StableRecords, EncodeToTheGoldens) {
    check_record(StableBalance{filled(0x77), 2'500'000}, encode_stable_balance, decode_stable_balance,
                 STABLE_BALANCE_SIZE, "stable_balance");
    check_record(VusdOracle{2'000'000, 42, filled(0x88)}, encode_vusd_oracle, decode_vusd_oracle,
                 VUSD_ORACLE_SIZE, "vusd_oracle");
}

}  // namespace
}  // namespace vorn::state
