/*
 * Writes and reads governance proposals and the votes cast on them. A proposal has a
 * variable-length part in its middle, so its later fields can only be found by reading from the
 * start; a vote has a fixed layout. In both, the order of the calls is the format.
 */
#include "state/governance_records.h"

namespace vorn::state {

core::Bytes encode_governance_proposal(const GovernanceProposal& p) {
    // The base of 217 already includes the 8-byte count in front of call_data, so only the bytes
    // themselves are added: 10 bytes of call data make 227.
    core::Writer w(GOVERNANCE_PROPOSAL_BASE_SIZE + p.call_data.size());
    w.raw(p.proposal_id);
    w.raw(p.subject);
    w.raw(p.proposer);
    w.raw(p.change_ref);
    w.raw(p.target);
    w.bytes(p.call_data);
    w.u64(p.for_votes);
    w.u64(p.against_votes);
    w.u64(p.quorum);
    w.u64(p.voting_end);
    w.u64(p.timelock_end);
    w.u8(p.status);
    w.u64(p.created_slot);
    return w.take();
}

Result<GovernanceProposal> decode_governance_proposal(core::ByteView data) {
    core::Reader r(data);
    GovernanceProposal p;
    p.proposal_id = VORN_TRY(r.array<32>());
    p.subject = VORN_TRY(r.array<32>());
    p.proposer = VORN_TRY(r.array<32>());
    p.change_ref = VORN_TRY(r.array<32>());
    p.target = VORN_TRY(r.array<32>());
    // Moves the reader past the count and the call data together. With 10 bytes of call data
    // for_votes is then read at offset 178, with none at 168.
    p.call_data = VORN_TRY(r.bytes());
    p.for_votes = VORN_TRY(r.u64());
    p.against_votes = VORN_TRY(r.u64());
    p.quorum = VORN_TRY(r.u64());
    p.voting_end = VORN_TRY(r.u64());
    p.timelock_end = VORN_TRY(r.u64());
    p.status = VORN_TRY(r.u8());
    p.created_slot = VORN_TRY(r.u64());
    return p;
}

core::Bytes encode_vote_record(const VoteRecord& v) {
    core::Writer w(VOTE_RECORD_SIZE);
    w.raw(v.proposal_id);
    w.raw(v.voter);
    w.boolean(v.support);
    w.u64(v.weight);
    w.u64(v.voted_slot);
    return w.take();
}

Result<VoteRecord> decode_vote_record(core::ByteView data) {
    core::Reader r(data);
    VoteRecord v;
    v.proposal_id = VORN_TRY(r.array<32>());
    v.voter = VORN_TRY(r.array<32>());
    v.support = VORN_TRY(r.boolean());
    v.weight = VORN_TRY(r.u64());
    v.voted_slot = VORN_TRY(r.u64());
    return v;
}

}  // namespace vorn::state
