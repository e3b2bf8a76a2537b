/*
 * Writes and reads intents and the bids made on them. A bid has a fixed size, while an intent ends
 * in an optional key and so has two lengths. That optional part comes last, which keeps every
 * other field at the same offset whether or not a bid was accepted.
 */
#include "state/intent_records.h"

namespace vorn::state {

core::Bytes encode_intent_order(const IntentOrder& s) {
    // Room for the longer form, 128 + 32 = 160; without an accepted bid the record written is 128
    // bytes.
    core::Writer w(INTENT_ORDER_SIZE + 32);
    w.raw(s.intent_id);
    w.raw(s.client_key);
    w.u32(s.cap_tag);
    w.raw(s.request_ref);
    w.u64(s.max_fee_lamports);
    w.u64(s.deadline_slot);
    w.boolean(s.flag_a);
    w.boolean(s.flag_b);
    w.u8(s.status);
    w.u64(s.created_slot);
    w.boolean(s.accepted_bid.has_value());
    if (s.accepted_bid) w.raw(*s.accepted_bid);
    return w.take();
}

Result<IntentOrder> decode_intent_order(core::ByteView data) {
    core::Reader r(data);
    IntentOrder s;
    s.intent_id = VORN_TRY(r.array<32>());
    s.client_key = VORN_TRY(r.array<32>());
    s.cap_tag = VORN_TRY(r.u32());
    s.request_ref = VORN_TRY(r.array<32>());
    s.max_fee_lamports = VORN_TRY(r.u64());
    s.deadline_slot = VORN_TRY(r.u64());
    s.flag_a = VORN_TRY(r.boolean());
    s.flag_b = VORN_TRY(r.boolean());
    s.status = VORN_TRY(r.u8());
    s.created_slot = VORN_TRY(r.u64());
    // A tag of 0 leaves accepted_bid empty and whatever follows unread, so a 160-byte account with
    // tag 0 still decodes as having no bid. A tag of 1 needs 32 more bytes, or the decode fails.
    if (VORN_TRY(r.option_tag())) s.accepted_bid = VORN_TRY(r.array<32>());
    return s;
}

core::Bytes encode_agent_bid(const AgentBid& s) {
    core::Writer w(AGENT_BID_SIZE);
    w.raw(s.bid_id);
    w.raw(s.intent_pda);
    w.raw(s.agent_pda);
    w.u64(s.fee);
    w.u64(s.bid_detail);
    w.u64(s.bond);
    w.u64(s.submitted_slot);
    w.boolean(s.accepted);
    return w.take();
}

Result<AgentBid> decode_agent_bid(core::ByteView data) {
    core::Reader r(data);
    AgentBid s;
    s.bid_id = VORN_TRY(r.array<32>());
    s.intent_pda = VORN_TRY(r.array<32>());
    s.agent_pda = VORN_TRY(r.array<32>());
    s.fee = VORN_TRY(r.u64());
    s.bid_detail = VORN_TRY(r.u64());
    s.bond = VORN_TRY(r.u64());
    s.submitted_slot = VORN_TRY(r.u64());
    s.accepted = VORN_TRY(r.boolean());
    return s;
}

}  // namespace vorn::state
