#pragma once
// Records of the intent program, both owned by that program: `IntentOrder`, kept in an intent
// account whose lamports are the client's escrow, and `AgentBid`, kept in a bid account whose
// lamports hold the bidding agent's bond.
//
// IntentOrder (128 bytes, 160 once a bid is accepted):
//   0   intent_id         32 bytes   chosen by the client
//   32  client_key        Pubkey     the posting client; paid the escrow, receives refunds
//   64  cap_tag           u32        the capability asked for
//   68  request_ref       32 bytes   given by the client; stored only
//   100 max_fee_lamports  u64        escrowed at posting; the highest fee a bid may ask; never 0
//   108 deadline_slot     u64        last slot in which bids are taken and one can be accepted
//   116 flag_a            bool       stored only
//   117 flag_b            bool       stored only
//   118 status            u8         0 open, 1 matched, 2 cancelled
//   119 created_slot      u64
//   127 accepted_bid      optional Pubkey (0, or 1 and 32 bytes)   the accepted bid account
//
// AgentBid (129 bytes):
//   0   bid_id            32 bytes   chosen by the bidder
//   32  intent_pda        Pubkey     the intent the bid is for
//   64  agent_pda         Pubkey     the bidding agent's account; paid the fee on acceptance
//   96  fee               u64        at most the intent's max_fee_lamports when submitted
//   104 bid_detail        u64        stored only
//   112 bond              u64        lamports moved from the agent account into the bid account
//   120 submitted_slot    u64
//   128 accepted          bool
//
// Decoders read the fields in order and ignore bytes after the last one; errors: "io error:
// unexpected end of file", "invalid u8 while decoding bool, expected 0 or 1, found {}" for a bool
// byte, "tag for enum is not valid, found {}" for the presence byte of `accepted_bid`.

#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct IntentOrder {
    core::Pubkey intent_id{};
    core::Pubkey client_key{};
    uint32_t cap_tag = 0;
    core::Pubkey request_ref{};
    uint64_t max_fee_lamports = 0;
    uint64_t deadline_slot = 0;
    bool flag_a = false;
    bool flag_b = false;
    uint8_t status = 0;
    uint64_t created_slot = 0;
    std::optional<core::Pubkey> accepted_bid;
    bool operator==(const IntentOrder&) const = default;
};

inline constexpr uint8_t INTENT_OPEN = 0;
inline constexpr uint8_t INTENT_MATCHED = 1;
inline constexpr uint8_t INTENT_CANCELLED = 2;

struct AgentBid {
    core::Pubkey bid_id{};
    core::Pubkey intent_pda{};
    core::Pubkey agent_pda{};
    uint64_t fee = 0;
    uint64_t bid_detail = 0;
    uint64_t bond = 0;
    uint64_t submitted_slot = 0;
    bool accepted = false;
    bool operator==(const AgentBid&) const = default;
};

inline constexpr size_t INTENT_ORDER_SIZE = 128;  // 160 with an accepted bid
inline constexpr size_t AGENT_BID_SIZE = 129;

core::Bytes encode_intent_order(const IntentOrder& s);
Result<IntentOrder> decode_intent_order(core::ByteView data);

core::Bytes encode_agent_bid(const AgentBid& s);
Result<AgentBid> decode_agent_bid(core::ByteView data);

}  // namespace vorn::state
