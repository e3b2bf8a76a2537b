#pragma once
// Records of the bot governance program (owner the governance program): `GovernanceProposal`, one
// per proposal account, and `VoteRecord`, one per vote account.
//
// GovernanceProposal (217 + L bytes, L the length of call_data):
//   0       proposal_id    32 bytes   given by the proposer; log lines name the proposal by it
//   32      subject        32 bytes   given by the proposer; stored, never read
//   64      proposer       32 bytes   key of the proposing account
//   96      change_ref     32 bytes   given by the proposer; stored, never read
//   128     target         32 bytes   named in the log line when the proposal is executed
//   160     call_data      u64 count L, then L bytes; only its length is ever used
//   168+L   for_votes      u64        sum of the weights voted for (saturating)
//   176+L   against_votes  u64        sum of the weights voted against (saturating)
//   184+L   quorum         u64        least total weight for the proposal to pass
//   192+L   voting_end     u64        last slot in which votes are accepted
//   200+L   timelock_end   u64        first slot in which a passed proposal may be executed
//   208+L   status         u8         1 ACTIVE, 2 PASSED, 3 FAILED, 4 EXECUTED (not range-checked)
//   209+L   created_slot   u64        slot of the proposal; never read
//
// VoteRecord (81 bytes):
//   0   proposal_id  32 bytes  `proposal_id` of the proposal voted on
//   32  voter        32 bytes  key of the voting account
//   64  support      bool      true for, false against
//   65  weight       u64       the weight cast, never 0
//   73  voted_slot   u64       slot of the vote
//
// The decoders ignore bytes after the record; a record cut short fails with
// "io error: unexpected end of file", a support byte other than 0 or 1 with the bool error. A
// call_data count beyond the data fails as end of data before anything is allocated for it.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

inline constexpr uint8_t PROPOSAL_ACTIVE = 1;
inline constexpr uint8_t PROPOSAL_PASSED = 2;
inline constexpr uint8_t PROPOSAL_FAILED = 3;
inline constexpr uint8_t PROPOSAL_EXECUTED = 4;

// The size of a proposal without call data; each call-data byte adds one.
inline constexpr size_t GOVERNANCE_PROPOSAL_BASE_SIZE = 217;
inline constexpr size_t VOTE_RECORD_SIZE = 81;

struct GovernanceProposal {
    core::Pubkey proposal_id{};
    core::Pubkey subject{};
    core::Pubkey proposer{};
    core::Pubkey change_ref{};
    core::Pubkey target{};
    core::Bytes call_data;
    uint64_t for_votes = 0;
    uint64_t against_votes = 0;
    uint64_t quorum = 0;
    uint64_t voting_end = 0;
    uint64_t timelock_end = 0;
    uint8_t status = PROPOSAL_ACTIVE;
    uint64_t created_slot = 0;
    bool operator==(const GovernanceProposal&) const = default;
};

struct VoteRecord {
    core::Pubkey proposal_id{};
    core::Pubkey voter{};
    bool support = false;
    uint64_t weight = 0;
    uint64_t voted_slot = 0;
    bool operator==(const VoteRecord&) const = default;
};

core::Bytes encode_governance_proposal(const GovernanceProposal& p);
Result<GovernanceProposal> decode_governance_proposal(core::ByteView data);

core::Bytes encode_vote_record(const VoteRecord& v);
Result<VoteRecord> decode_vote_record(core::ByteView data);

}  // namespace vorn::state
