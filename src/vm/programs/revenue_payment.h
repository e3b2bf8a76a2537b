#pragma once
// Payment into a bot's revenue pool: the one routine through which every program that settles a
// payment for a bot's work (a service paid directly, a settled agent session, a verified task, an
// EVM job, a private task) credits the bot's shareholders.
//
// A payment debits the payer's lamports, then credits the pool account's lamports and both of its
// counters, `total_deposited` and `pending_lamports`, so that the shareholders can claim it
// (revenue_records.h). Every sum is checked: an overflow fails the payment and so the instruction,
// which the executor then undoes whole. Nothing is logged; the calling instruction logs its own
// line.
//
// Who may pay:
//   - a wallet (`escrow_owner` empty): an account of the system program whose key signed the
//     transaction;
//   - an escrow of the calling program (`escrow_owner` = that program's id): a record account of
//     that program, which need not sign; the caller has loaded and checked its record and decides
//     that the payment is due. The routine changes only its lamports, so a caller that rewrites the
//     escrow's record afterwards reads the account again first.
// The pool account must be owned by the revenue distribution program and hold a `RevenuePoolState`.
//
// Texts, each beginning with the calling instruction's name ("PayForService", "CompleteEvmJob"):
//   "{instruction}: {payer} account not found"
//   "{instruction}: {payer} {key prefix} must sign the transaction"            (wallet)
//   "{instruction}: {payer} {key prefix} is not owned by the system program"   (wallet)
//   "{instruction}: {payer} {key prefix} is not owned by {escrow owner name}"  (escrow)
//   "{instruction}: insufficient funds (need {amount}, have {lamports})"
//   "{instruction}: {pool} not found"
//   "{instruction}: {pool} not owned by REVENUE_DIST_PROGRAM"
//   "{instruction}: bad RevenuePoolState: {decoder's text}"
//   "{instruction}: total_deposited overflow"
//   "{instruction}: pending_lamports overflow"
//   "{instruction}: {pool lamports overflow}"
// A payment of 0 lamports passes every check and changes nothing.

#include <cstdint>
#include <optional>
#include <string_view>

#include "state/revenue_records.h"
#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

struct RevenuePaymentTexts {
    std::string_view instruction;                // "PayForService"
    std::string_view payer = "caller";           // "{instruction}: caller account not found"
    std::string_view pool = "revenue_pool_pda";  // "{instruction}: revenue_pool_pda not found"
    std::string_view pool_lamports_overflow = "pool lamports overflow";  // "rpool lamports overflow"
};

struct RevenuePayment {
    core::Pubkey payer;
    core::Pubkey pool;
    uint64_t amount = 0;
    // Empty: the payer is a signing wallet. Set: the payer is an escrow record of this program.
    std::optional<core::Pubkey> escrow_owner = std::nullopt;
    std::string_view escrow_owner_name = {};  // "A2A_PROGRAM", for the owner text
};

// The pool's record as a payment would credit it: loaded, owner-checked and decoded with the texts.
Result<state::RevenuePoolState> load_revenue_pool(const WorkingState& state, const core::Pubkey& pool,
                                                  const RevenuePaymentTexts& texts);

// Adds `amount` to the pool's counters (`pool_state` as loaded) and to the lamports the pool account
// holds now, and writes it; the pool record as written.
Result<state::RevenuePoolState> credit_revenue_pool(WorkingState& state, const core::Pubkey& pool,
                                                    state::RevenuePoolState pool_state, uint64_t amount,
                                                    const RevenuePaymentTexts& texts);

// The whole payment: debit of the payer, then load and credit of the pool. Returns the pool record
// as written (its `bot_nft_id` names the bot paid, for the caller's log line).
Result<state::RevenuePoolState> pay_into_revenue_pool(InstructionEnv& env, const RevenuePayment& payment,
                                                      const RevenuePaymentTexts& texts);

}  // namespace vorn::vm::programs
