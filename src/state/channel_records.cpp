/*
 * Maps a channel record to its fixed 177 bytes and back, field by field in one shared order,
 * without checking the margins, the balance or the status against each other.
 */
#include "state/channel_records.h"

namespace vorn::state {

core::Bytes encode_accounting_channel(const AccountingChannel& c) {
    core::Writer w(ACCOUNTING_CHANNEL_SIZE);
    w.raw(c.channel_id);
    w.raw(c.party_a);
    w.raw(c.party_b);
    w.raw(c.channel_ref);
    w.u64(c.margin_a);
    w.u64(c.margin_b);
    // The balance is signed, so both sides must use i64: read as unsigned, a stored -5 would
    // become 2^64 - 5.
    w.i64(c.net);
    w.u64(c.last_seq);
    w.u64(c.expiry_slot);
    w.u8(c.status);
    w.u64(c.opened_slot);
    return w.take();
}

Result<AccountingChannel> decode_accounting_channel(core::ByteView data) {
    core::Reader r(data);
    AccountingChannel c;
    c.channel_id = VORN_TRY(r.array<32>());
    c.party_a = VORN_TRY(r.array<32>());
    c.party_b = VORN_TRY(r.array<32>());
    c.channel_ref = VORN_TRY(r.array<32>());
    c.margin_a = VORN_TRY(r.u64());
    c.margin_b = VORN_TRY(r.u64());
    c.net = VORN_TRY(r.i64());
    c.last_seq = VORN_TRY(r.u64());
    c.expiry_slot = VORN_TRY(r.u64());
    c.status = VORN_TRY(r.u8());
    c.opened_slot = VORN_TRY(r.u64());
    return c;
}

}  // namespace vorn::state
