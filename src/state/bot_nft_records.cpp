/*
 * Encodes and decodes bot records and share positions, and removes keys from a member list. A bot
 * record varies in length because its member list sits in the middle, which shifts all later
 * fields, while a share position has a fixed size.
 */
#include "state/bot_nft_records.h"

#include <algorithm>

namespace vorn::state {

core::Bytes encode_bot_nft_state(const BotNftState& s) {
    // The 128 covers the fixed fields and the 8-byte member count; three members give 128 + 96 =
    // 224 bytes.
    core::Writer w(128 + 32 * s.members.size());
    w.raw(s.bot_pda);
    w.raw(s.creator);
    w.list(s.members, [](core::Writer& w, const core::Pubkey& m) { w.raw(m); });
    w.u64(s.total_supply);
    w.u64(s.founder_shares);
    w.raw(s.metadata);
    w.u64(s.created_slot);
    return w.take();
}

Result<BotNftState> decode_bot_nft_state(core::ByteView data) {
    core::Reader r(data);
    BotNftState s;
    s.bot_pda = VORN_TRY(r.array<32>());
    s.creator = VORN_TRY(r.array<32>());
    // This must consume exactly the listed keys, since the supply is read from wherever the list
    // ends.
    s.members = VORN_TRY(r.list<core::Pubkey>([](core::Reader& r) { return r.array<32>(); }, 32));
    s.total_supply = VORN_TRY(r.u64());
    s.founder_shares = VORN_TRY(r.u64());
    s.metadata = VORN_TRY(r.array<32>());
    s.created_slot = VORN_TRY(r.u64());
    return s;
}

core::Bytes encode_bot_share_holder(const BotShareHolder& h) {
    core::Writer w(BOT_SHARE_HOLDER_SIZE);
    w.raw(h.bot_pda);
    w.raw(h.holder_key);
    w.u64(h.shares);
    w.u64(h.locked_until_slot);
    return w.take();
}

Result<BotShareHolder> decode_bot_share_holder(core::ByteView data) {
    core::Reader r(data);
    BotShareHolder h;
    h.bot_pda = VORN_TRY(r.array<32>());
    h.holder_key = VORN_TRY(r.array<32>());
    h.shares = VORN_TRY(r.u64());
    h.locked_until_slot = VORN_TRY(r.u64());
    return h;
}

// Removing A from [A, B, A] leaves [B]. A key that is not in the list leaves it unchanged, and
// nothing is reported either way.
void remove_member_key(std::vector<core::Pubkey>& members, const core::Pubkey& key) {
    std::erase(members, key);
}

}  // namespace vorn::state
