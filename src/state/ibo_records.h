#pragma once
// Record of the initial bot offering program: `IboState`, kept in the offering account (owner the
// offering program), whose lamports hold the escrowed proceeds.
//
// IboState (81 bytes):
//   0   bot_pda                32 bytes   the bot whose public shares are sold
//   32  price_per_share        u64        lamports per share, never 0
//   40  total_shares_for_sale  u64        at most the bot's public supply
//   48  shares_sold            u64
//   56  end_slot               u64        last slot in which shares can be bought
//   64  proceeds               u64        lamports paid in so far
//   72  finalized              bool       set when the offering is closed
//   73  founder_unlock_slot    u64        lock given to a new founder position at close (0: none)
//
// The decoder ignores bytes after the record; errors: "io error: unexpected end of file" and, for
// `finalized`, "invalid u8 while decoding bool, expected 0 or 1, found {}".

#include <cstdint>

#include "core/codec.h"
#include "core/records.h"

namespace vorn::state {

struct IboState {
    core::Pubkey bot_pda{};
    uint64_t price_per_share = 0;
    uint64_t total_shares_for_sale = 0;
    uint64_t shares_sold = 0;
    uint64_t end_slot = 0;
    uint64_t proceeds = 0;
    bool finalized = false;
    uint64_t founder_unlock_slot = 0;
    bool operator==(const IboState&) const = default;
};

inline constexpr size_t IBO_STATE_SIZE = 81;

core::Bytes encode_ibo_state(const IboState& s);
Result<IboState> decode_ibo_state(core::ByteView data);

}  // namespace vorn::state
