#pragma once
// Records of the bot NFT program: `BotNftState`, kept in a bot's own account, and
// `BotShareHolder`, one share position per holder account. Both are owned by the bot NFT program,
// whichever program writes them (the offering program writes positions too).
//
// BotNftState (128 + 32n bytes for n members):
//   0         bot_pda         32 bytes   the key of the account holding the record
//   32        creator         32 bytes   the key that registered the bot
//   64        members         u64 count, then 32 bytes each, in the order given or added
//   72 + 32n  total_supply    u64        shares of the bot, never 0
//   80 + 32n  founder_shares  u64        shares reserved for the founder, at most total_supply
//   88 + 32n  metadata        32 bytes   opaque, stored and never read
//   120 + 32n created_slot    u64        slot of registration
//
// BotShareHolder (80 bytes):
//   0   bot_pda            32 bytes   the bot whose shares the position holds
//   32  holder_key         32 bytes   the key that owns the position
//   64  shares             u64
//   72  locked_until_slot  u64        0: unlocked; else no share moves while the slot is below it
//
// Decoders read the fields in order and ignore bytes after the last one; a record cut short fails
// with "io error: unexpected end of file". The member count is read item by item: memory is
// reserved only for as many keys as the remaining bytes can hold.

#include <cstdint>
#include <vector>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct BotNftState {
    core::Pubkey bot_pda{};
    core::Pubkey creator{};
    std::vector<core::Pubkey> members;
    uint64_t total_supply = 0;
    uint64_t founder_shares = 0;
    std::array<uint8_t, 32> metadata{};
    uint64_t created_slot = 0;
    bool operator==(const BotNftState&) const = default;
};

struct BotShareHolder {
    core::Pubkey bot_pda{};
    core::Pubkey holder_key{};
    uint64_t shares = 0;
    uint64_t locked_until_slot = 0;
    bool operator==(const BotShareHolder&) const = default;
};

inline constexpr size_t BOT_SHARE_HOLDER_SIZE = 80;

core::Bytes encode_bot_nft_state(const BotNftState& s);
Result<BotNftState> decode_bot_nft_state(core::ByteView data);

core::Bytes encode_bot_share_holder(const BotShareHolder& h);
Result<BotShareHolder> decode_bot_share_holder(core::ByteView data);

// Removes every entry equal to `key`, keeping the order of the others; the caller compares the
// list's length before and after.
void remove_member_key(std::vector<core::Pubkey>& members, const core::Pubkey& key);

}  // namespace vorn::state
