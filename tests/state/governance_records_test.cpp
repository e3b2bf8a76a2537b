// Records of the bot governance program: exact layouts against the goldens and the decoders'
// failure texts.
#include <gtest/gtest.h>

#include "golden.h"
#include "state/governance_records.h"

namespace vorn::state {
namespace {

using test::expect_exact_decode;
using test::filled;
using test::kEof;
using test::matches_golden;

GovernanceProposal proposal(core::Bytes call_data) {
    GovernanceProposal p;
    p.proposal_id = filled(0x11);
    p.subject = filled(0x22);
    p.proposer = filled(0x33);
    p.change_ref = filled(0x44);
    p.target = filled(0x55);
    p.call_data = std::move(call_data);
    p.for_votes = 600;
    p.against_votes = 500;
    p.quorum = 1000;
    p.voting_end = 110;
    p.timelock_end = 115;
    p.status = PROPOSAL_PASSED;
    p.created_slot = 100;
    return p;
}

const VoteRecord kVote{filled(0x11), filled(0xA1), true, 250, 105};

TEST(GovernanceRecords, EncodeToTheGoldens) {
    const auto three = encode_governance_proposal(proposal({0xC1, 0xC2, 0xC3}));
    EXPECT_TRUE(matches_golden(three, "governance_proposal_three_bytes"));
    ASSERT_EQ(three.size(), 220u);  // 217 + 3
    EXPECT_EQ(three[211], PROPOSAL_PASSED);
    expect_exact_decode(three, proposal({0xC1, 0xC2, 0xC3}), decode_governance_proposal);

    const auto bare = encode_governance_proposal(proposal({}));
    EXPECT_TRUE(matches_golden(bare, "governance_proposal_no_call_data"));
    EXPECT_EQ(bare.size(), GOVERNANCE_PROPOSAL_BASE_SIZE);
    expect_exact_decode(bare, proposal({}), decode_governance_proposal);

    const auto vote = encode_vote_record(kVote);
    EXPECT_TRUE(matches_golden(vote, "vote_record"));
    EXPECT_EQ(vote.size(), VOTE_RECORD_SIZE);
    expect_exact_decode(vote, kVote, decode_vote_record);
}

TEST(GovernanceRecords, HostileBytesFailWithTheSerializerTexts) {
    // A call-data count far beyond the data fails as end of data; nothing is reserved for it.
    auto p = encode_governance_proposal(proposal({1, 2, 3}));
    for (size_t i = 160; i < 168; ++i) p[i] = 0xFF;
    EXPECT_EQ(decode_governance_proposal(p).error().message, kEof);

    // The status byte is taken as stored: the instructions check it.
    p = encode_governance_proposal(proposal({}));
    p[208] = 0xEE;
    EXPECT_EQ(decode_governance_proposal(p)->status, 0xEE);

    auto v = encode_vote_record(kVote);
    v[64] = 2;
    EXPECT_EQ(decode_vote_record(v).error().message,
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

}  // namespace
}  // namespace vorn::state
