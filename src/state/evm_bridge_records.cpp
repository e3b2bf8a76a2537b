/*
 * Converts the bridge's three record types, address bindings, jobs and relayers, between structs
 * and bytes. Bindings and relayer records have fixed sizes, whereas a job ends in an optional key
 * and so has two possible lengths. Each decoder must repeat its encoder's field order, as the
 * bytes hold nothing that would reveal a mismatch.
 */
#include "state/evm_bridge_records.h"

namespace vorn::state {

core::Bytes encode_evm_agent_binding(const EvmAgentBinding& b) {
    core::Writer w(EVM_AGENT_BINDING_SIZE);
    w.raw(b.evm_address);
    w.raw(b.agent_pda);
    w.u64(b.chain_id);
    w.u64(b.nonce);
    w.u64(b.registered_slot);
    return w.take();
}

Result<EvmAgentBinding> decode_evm_agent_binding(core::ByteView data) {
    core::Reader r(data);
    EvmAgentBinding b;
    // An EVM address takes 20 bytes, unlike the 32-byte keys, which puts the next field at offset
    // 20.
    b.evm_address = VORN_TRY(r.array<20>());
    b.agent_pda = VORN_TRY(r.array<32>());
    b.chain_id = VORN_TRY(r.u64());
    b.nonce = VORN_TRY(r.u64());
    b.registered_slot = VORN_TRY(r.u64());
    return b;
}

core::Bytes encode_evm_job_request(const EvmJobRequest& j) {
    // Sized for the longer form: the 174 bytes already include the presence byte, and the 32 make
    // room for the proof key. Without a proof, 174 bytes are written.
    core::Writer w(EVM_JOB_REQUEST_SIZE + 32);
    w.raw(j.job_id);
    w.raw(j.evm_address);
    w.raw(j.provider_agent_pda);
    w.raw(j.revenue_pool_pda);
    w.u64(j.payment);
    w.raw(j.request_hash);
    w.u8(j.status);
    w.u64(j.created_slot);
    w.u64(j.completed_slot);
    // The presence byte is written in both cases, because the decoder needs it to tell whether a
    // key follows.
    w.boolean(j.proof_record_pda.has_value());
    if (j.proof_record_pda) w.raw(*j.proof_record_pda);
    return w.take();
}

Result<EvmJobRequest> decode_evm_job_request(core::ByteView data) {
    core::Reader r(data);
    EvmJobRequest j;
    j.job_id = VORN_TRY(r.array<32>());
    j.evm_address = VORN_TRY(r.array<20>());
    j.provider_agent_pda = VORN_TRY(r.array<32>());
    j.revenue_pool_pda = VORN_TRY(r.array<32>());
    j.payment = VORN_TRY(r.u64());
    j.request_hash = VORN_TRY(r.array<32>());
    j.status = VORN_TRY(r.u8());
    j.created_slot = VORN_TRY(r.u64());
    j.completed_slot = VORN_TRY(r.u64());
    // The key is read only when the tag says it is there; otherwise the optional stays empty and
    // any bytes that follow are left unread.
    if (VORN_TRY(r.option_tag())) j.proof_record_pda = VORN_TRY(r.array<32>());
    return j;
}

core::Bytes encode_relayer_state(const RelayerState& s) {
    // One key and three u64 values, 32 + 24 = 56 bytes.
    core::Writer w(RELAYER_STATE_SIZE);
    w.raw(s.relayer_key);
    w.u64(s.stake_lamports);
    w.u64(s.jobs_submitted);
    w.u64(s.registered_slot);
    return w.take();
}

Result<RelayerState> decode_relayer_state(core::ByteView data) {
    core::Reader r(data);
    RelayerState s;
    s.relayer_key = VORN_TRY(r.array<32>());
    s.stake_lamports = VORN_TRY(r.u64());
    s.jobs_submitted = VORN_TRY(r.u64());
    s.registered_slot = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
