#pragma once
// The record of the dispute program: `DisputeRecord`, kept in a dispute account owned by that
// program, whose lamports are the escrow of the complainant's bond until finalization pays them out.
//
// DisputeRecord (201 bytes):
//   0   dispute_id            32 bytes   chosen by the complainant
//   32  complainant_key       Pubkey     paid the bond; gets it back when the respondent is slashed
//   64  respondent_pda        Pubkey     the accused account
//   96  complaint_ref         32 bytes   given with the accusation; stored only
//   128 bond_lamports         u64        the complainant's deposit; never 0
//   136 slash_amount          u64        the most the respondent loses when the dispute is upheld;
//                                        never 0
//   144 status                u8         0 open, 1 responded, 2 slashed, 3 dismissed
//   145 raised_slot           u64
//   153 expires_slot          u64        raised_slot + 40,320: the respondent answers below it,
//                                        finalization is possible from it on
//   161 counter_ref           32 bytes   the respondent's answer; zero until it responds
//   193 slashed_lamports      u64        taken from the respondent by a slashing finalization, else 0
//
// The decoder reads the fields in order and ignores bytes after the last one; its one error is
// "io error: unexpected end of file". The status is taken as stored.

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct DisputeRecord {
    core::Pubkey dispute_id{};
    core::Pubkey complainant_key{};
    core::Pubkey respondent_pda{};
    core::Pubkey complaint_ref{};
    uint64_t bond_lamports = 0;
    uint64_t slash_amount = 0;
    uint8_t status = 0;
    uint64_t raised_slot = 0;
    uint64_t expires_slot = 0;
    core::Pubkey counter_ref{};
    uint64_t slashed_lamports = 0;
    bool operator==(const DisputeRecord&) const = default;
};

inline constexpr uint8_t DISPUTE_OPEN = 0;
inline constexpr uint8_t DISPUTE_RESPONDED = 1;
inline constexpr uint8_t DISPUTE_SLASHED = 2;
inline constexpr uint8_t DISPUTE_DISMISSED = 3;

inline constexpr size_t DISPUTE_RECORD_SIZE = 201;

core::Bytes encode_dispute_record(const DisputeRecord& s);
Result<DisputeRecord> decode_dispute_record(core::ByteView data);

}  // namespace vorn::state
