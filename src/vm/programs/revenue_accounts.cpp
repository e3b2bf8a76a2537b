/*
 * Derives the pool and cursor addresses by hashing fixed labels with keys, and decides whether a
 * move of shares must rewrite the receiver's cursor. carry_claim_cursor derives the pool from the
 * bot and both cursors from that pool, reads how far each has been paid, and writes at most one
 * record, the receiver's. The sender's cursor stays as it is, because shares left behind keep
 * their payment history.
 */
#include "vm/programs/revenue_accounts.h"

#include <fmt/format.h>

#include <array>

#include "state/revenue_records.h"
#include "vm/program_address.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

// The view borrows the characters without copying them; the callers here pass string literals,
// which outlive the hash call.
core::ByteView label(std::string_view s) {
    return core::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// How far the cursor at `key` has paid its position: 0 when there is none.
Result<uint64_t> claimed_through(const WorkingState& state, const core::Pubkey& key,
                                 std::string_view instruction) {
    const auto account = state.get_account(key);
    if (holds_no_record(account)) return uint64_t{0};
    const RecordRef ref{instruction, "claim cursor", "ClaimCursorState", "REVENUE_DIST_PROGRAM"};
    VORN_CHECK(require_owner(*account, REVENUE_DIST_PROGRAM, ref));
    const auto cursor = VORN_TRY(decode_record(account->data, ref, state::decode_claim_cursor_state));
    return cursor.claimed_through;
}

}  // namespace

core::Pubkey revenue_pool_key(const core::Pubkey& bot) {
    // The label and the key are both hashed, so changing either one, or their order, moves pools
    // to new addresses and leaves existing records behind.
    const std::array<core::ByteView, 2> seeds = {label("revenue_pool"), core::ByteView(bot)};
    return hash_program_address(seeds, REVENUE_DIST_PROGRAM);
}

core::Pubkey claim_cursor_key(const core::Pubkey& pool, const core::Pubkey& position) {
    const std::array<core::ByteView, 3> seeds = {label("claim_cursor"), core::ByteView(pool),
                                                 core::ByteView(position)};
    return hash_program_address(seeds, REVENUE_DIST_PROGRAM);
}

Status carry_claim_cursor(InstructionEnv& env, const core::Pubkey& bot, const core::Pubkey& from_position,
                          const core::Pubkey& to_position, const core::Pubkey& to_holder,
                          uint64_t to_shares_before, std::string_view instruction) {
    if (from_position == to_position) return {};
    const core::Pubkey pool = revenue_pool_key(bot);
    const core::Pubkey from_key = claim_cursor_key(pool, from_position);
    const core::Pubkey to_key = claim_cursor_key(pool, to_position);
    const uint64_t sent = VORN_TRY(claimed_through(env.state, from_key, instruction));
    const uint64_t held = VORN_TRY(claimed_through(env.state, to_key, instruction));
    // Two missing cursors both read as 0 and also end here, with no record created.
    if (sent == held) return {};
    // With the sender paid through 600 and the receiver through 900, a receiver that holds shares
    // is refused. One that holds none has its 900 replaced by 600, so the moved shares can still
    // claim the 300 deposited in between.
    if (to_shares_before != 0)
        return fail(fmt::format(
            "{}: the positions have been paid revenue through {} and {}; both must claim before shares move",
            instruction, sent, held));
    // The receiving holder is stored too, because a claim rejects a cursor that names a different
    // holder.
    const state::ClaimCursorState cursor{bot, to_holder, sent};
    write_record(env.state, to_key, REVENUE_DIST_PROGRAM, state::encode_claim_cursor_state(cursor));
    return {};
}

}  // namespace vorn::vm::programs
