/*
 * Writes and reads the offering record as one fixed run of fields, the decoder mirroring the
 * encoder.
 */
#include "state/ibo_records.h"

namespace vorn::state {

core::Bytes encode_ibo_state(const IboState& s) {
    // One key, five u64, the finalized byte and a last u64: 32 + 40 + 1 + 8 = 81. A new field must
    // raise the constant too.
    core::Writer w(IBO_STATE_SIZE);
    w.raw(s.bot_pda);
    w.u64(s.price_per_share);
    w.u64(s.total_shares_for_sale);
    w.u64(s.shares_sold);
    w.u64(s.end_slot);
    w.u64(s.proceeds);
    w.boolean(s.finalized);
    w.u64(s.founder_unlock_slot);
    return w.take();
}

Result<IboState> decode_ibo_state(core::ByteView data) {
    core::Reader r(data);
    IboState s;
    s.bot_pda = VORN_TRY(r.array<32>());
    s.price_per_share = VORN_TRY(r.u64());
    s.total_shares_for_sale = VORN_TRY(r.u64());
    s.shares_sold = VORN_TRY(r.u64());
    s.end_slot = VORN_TRY(r.u64());
    s.proceeds = VORN_TRY(r.u64());
    s.finalized = VORN_TRY(r.boolean());
    s.founder_unlock_slot = VORN_TRY(r.u64());
    return s;
}

}  // namespace vorn::state
