// Records of the EVM bridge program: exact layouts against the goldens, the decoders' end-of-data
// text at every cut, and the presence byte of the job's proof record.
#include "state/evm_bridge_records.h"

#include <gtest/gtest.h>

#include "golden.h"

namespace vorn::state {
namespace {

using test::check_record;
using test::filled;

EvmAddress address(uint8_t b) {
    EvmAddress a;
    a.fill(b);
    return a;
}

EvmJobRequest job(bool with_proof) {
    EvmJobRequest j;
    j.job_id = filled(0x10);
    j.evm_address = address(0xE1);
    j.provider_agent_pda = filled(0xB2);
    j.revenue_pool_pda = filled(0x9A);
    j.payment = 750;
    j.request_hash = filled(0x44);
    j.status = with_proof ? EVM_JOB_COMPLETED : EVM_JOB_OPEN_PROOF_REQUIRED;
    j.created_slot = 42;
    j.completed_slot = with_proof ? 43 : 0;
    if (with_proof) j.proof_record_pda = filled(0xD4);
    return j;
}

TEST(EvmBridgeRecords, BindingEncodesToTheGolden) {
    const EvmAgentBinding b{address(0xE1), filled(0xA0), 8453, 3, 42};
    check_record(b, encode_evm_agent_binding, decode_evm_agent_binding, EVM_AGENT_BINDING_SIZE,
                 "evm_agent_binding");
}

TEST(EvmBridgeRecords, JobWithAndWithoutProofRecord) {
    check_record(job(false), encode_evm_job_request, decode_evm_job_request, EVM_JOB_REQUEST_SIZE,
                 "evm_job_request_open");
    check_record(job(true), encode_evm_job_request, decode_evm_job_request, EVM_JOB_REQUEST_SIZE + 32,
                 "evm_job_request_completed_with_proof");

    // Any status byte decodes; the presence byte must be 0 or 1.
    auto bytes = encode_evm_job_request(job(false));
    bytes[156] = 0xFF;
    EXPECT_EQ(decode_evm_job_request(bytes)->status, 0xFF);
    bytes[173] = 2;
    EXPECT_EQ(decode_evm_job_request(bytes).error().message, "tag for enum is not valid, found 2");
}

TEST(EvmBridgeRecords, RelayerEncodesToTheGolden) {
    const RelayerState r{filled(0xC1), 5000, 2, 42};
    check_record(r, encode_relayer_state, decode_relayer_state, RELAYER_STATE_SIZE, "relayer_state");
}

}  // namespace
}  // namespace vorn::state
