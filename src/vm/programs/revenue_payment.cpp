/*
 * Moves lamports from a payer to a revenue pool and keeps the pool's record in step with its
 * balance. pay_into_revenue_pool runs debit, load and credit in that order, each reading the
 * working state the previous step left. Callers that take the lamports from elsewhere can use the
 * load and credit steps alone. A failed step returns its error without restoring earlier writes,
 * which is left to the executor.
 */
#include "vm/programs/revenue_payment.h"

#include <fmt/format.h>

#include <string>

#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

Status debit_payer(InstructionEnv& env, const RevenuePayment& p, const RevenuePaymentTexts& t) {
    auto payer = VORN_TRY(
        load_account(env.state, p.payer, fmt::format("{}: {} account not found", t.instruction, t.payer)));
    // An escrow payer is checked by owner alone, with no signature, because the calling program
    // has already decided that the payment is due.
    if (p.escrow_owner) {
        if (payer.owner != *p.escrow_owner)
            return fail(fmt::format("{}: {} {} is not owned by {}", t.instruction, t.payer,
                                    core::key_prefix(p.payer), p.escrow_owner_name));
    } else {
        VORN_CHECK(require_signer(env, p.payer, t.instruction, t.payer));
        // A signer's account that holds another program's record keeps lamports that program
        // accounts for (an escrow, a reserve): they are not the signer's to spend here.
        if (payer.owner != SYSTEM_PROGRAM)
            return fail(fmt::format("{}: {} {} is not owned by the system program", t.instruction, t.payer,
                                    core::key_prefix(p.payer)));
    }
    // Keeps the unsigned subtraction below from wrapping; a balance equal to the amount passes and
    // leaves 0.
    if (payer.lamports < p.amount)
        return fail(fmt::format("{}: insufficient funds (need {}, have {})", t.instruction, p.amount,
                                payer.lamports));
    payer.lamports -= p.amount;
    env.state.put_account(p.payer, std::move(payer));
    return {};
}

}  // namespace

Result<state::RevenuePoolState> load_revenue_pool(const WorkingState& state, const core::Pubkey& pool,
                                                  const RevenuePaymentTexts& texts) {
    const RecordRef ref{texts.instruction, texts.pool, "RevenuePoolState", "REVENUE_DIST_PROGRAM"};
    auto loaded =
        VORN_TRY(load_record(state, pool, REVENUE_DIST_PROGRAM, ref, state::decode_revenue_pool_state));
    // Only the decoded record is returned. The account's balance is dropped because
    // credit_revenue_pool reads it afresh.
    return loaded.record;
}

Result<state::RevenuePoolState> credit_revenue_pool(WorkingState& state, const core::Pubkey& pool,
                                                    state::RevenuePoolState pool_state, uint64_t amount,
                                                    const RevenuePaymentTexts& texts) {
    // All three sums are checked before any field is assigned, so an overflow returns with the
    // pool account unwritten.
    const auto deposited = checked_add(pool_state.total_deposited, amount);
    if (!deposited) return fail(fmt::format("{}: total_deposited overflow", texts.instruction));
    const auto pending = checked_add(pool_state.pending_lamports, amount);
    if (!pending) return fail(fmt::format("{}: pending_lamports overflow", texts.instruction));
    // The account as it is now: an earlier write of the same instruction may have changed it.
    auto account =
        VORN_TRY(load_account(state, pool, fmt::format("{}: {} not found", texts.instruction, texts.pool)));
    const auto lamports = checked_add(account.lamports, amount);
    if (!lamports) return fail(fmt::format("{}: {}", texts.instruction, texts.pool_lamports_overflow));
    pool_state.total_deposited = *deposited;
    pool_state.pending_lamports = *pending;
    account.lamports = *lamports;
    // This replaces the account's data with pool_state, so a caller must not change the stored
    // record between loading it and calling here, or that change is lost. The lamports do not have
    // this limit, as they were just read again.
    account.data = state::encode_revenue_pool_state(pool_state);
    state.put_account(pool, std::move(account));
    return pool_state;
}

Result<state::RevenuePoolState> pay_into_revenue_pool(InstructionEnv& env, const RevenuePayment& payment,
                                                      const RevenuePaymentTexts& texts) {
    VORN_CHECK(debit_payer(env, payment, texts));
    // Loaded after the debit: a payer named again as the pool is seen with its new balance.
    auto pool_state = VORN_TRY(load_revenue_pool(env.state, payment.pool, texts));
    return credit_revenue_pool(env.state, payment.pool, std::move(pool_state), payment.amount, texts);
}

}  // namespace vorn::vm::programs
