#include "vm/executor.h"

#include <fmt/format.h>

#include "core/hex.h"
#include "core/log.h"
#include "vm/cost_table.h"
#include "vm/programs/burned_supply.h"
#include "vm/programs/dispatch.h"
#include "vm/programs/ids.h"
#include "vm/programs/record_access.h"

namespace vorn::vm {
namespace {

constexpr uint64_t kPrepaidDivisor = 1000000;
constexpr uint64_t kHighUsage = 24000000;
constexpr uint64_t kLowUsage = 12000000;
constexpr uint64_t kMaxBaseFee = 1000000;

bool is_zero(const core::Pubkey& k) {
    return k == ZERO_KEY;
}

struct Budget {
    uint32_t limit = DEFAULT_COMPUTE_UNIT_LIMIT;
    uint64_t price = 0;
};

Budget read_budget(const core::Transaction& tx) {
    Budget b;
    for (const auto& ix : tx.instructions) {
        if (ix.program_id_index >= tx.account_keys.size()) continue;
        if (tx.account_keys[ix.program_id_index] != COMPUTE_BUDGET_PROGRAM || ix.data.size() <= 4) continue;
        if (ix.data[0] == 2) {
            b.limit = static_cast<uint32_t>(ix.data[1]) | static_cast<uint32_t>(ix.data[2]) << 8 |
                      static_cast<uint32_t>(ix.data[3]) << 16 | static_cast<uint32_t>(ix.data[4]) << 24;
        } else if (ix.data[0] == 3 && ix.data.size() >= 9) {
            uint64_t p = 0;
            for (int i = 0; i < 8; ++i) p |= static_cast<uint64_t>(ix.data[1 + i]) << (8 * i);
            b.price = p;
        }
    }
    return b;
}

std::optional<uint64_t> mul_u64(uint64_t a, uint64_t b) {
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

}  // namespace

uint64_t adjusted_base_fee(uint64_t base, uint64_t used) {
    if (base == 0) return 0;
    if (used > kHighUsage) return std::min(base >= kMaxBaseFee / 2 ? kMaxBaseFee : 2 * base, kMaxBaseFee);
    if (used < kLowUsage) return std::max<uint64_t>(base / 2, 1);
    return base;
}

int64_t unix_time_for_slot(uint64_t slot) {
    return static_cast<int64_t>(static_cast<unsigned __int128>(slot) * 400 / 1000) + CLOCK_GENESIS_UNIX_TIME;
}

namespace {

// The transaction's run, its lines written as they are logged.
Status run_transaction(WorkingState& state, const core::Transaction& tx, uint64_t slot,
                       const core::Pubkey& leader, state::FeeState& fee_state) {
    // Refusals that read no account: an encrypted transaction (no epoch key here) and one
    // without account keys.
    if (tx.is_encrypted)
        return fail(
            fmt::format("Threshold-encrypted transaction received but no epoch DKG key is available for slot "
                        "{}. The node must "
                        "complete DKG before processing encrypted transactions.",
                        slot));
    if (tx.account_keys.empty()) return fail("Transaction has no account keys");
    const core::Pubkey& sender_key = tx.account_keys[0];

    // The compute estimate: the cost table's sum over the instructions.
    uint32_t estimate = 0;
    for (const auto& ix : tx.instructions)
        if (__builtin_add_overflow(estimate, instruction_compute_cost(ix, tx.account_keys), &estimate))
            return fail("Compute unit estimate overflow");

    // The fee state as stored, when it parses (the caller's copy otherwise).
    if (auto fs = state.get_account(FEE_STATE_ACCOUNT_ID))
        if (auto parsed = state::read_fee_state(fs->data)) fee_state = *parsed;

    // The prepaid base fee (estimate times base fee, in millionths) goes from the sender to the leader
    // before any instruction runs; nothing is prepaid below one lamport.
    if (fee_state.base_fee != 0) {
        auto product = mul_u64(estimate, fee_state.base_fee);
        if (!product) return fail("Prepaid fee overflow");
        if (*product >= kPrepaidDivisor) {
            const uint64_t prepaid = *product / kPrepaidDivisor;
            auto payer = state.get_account(sender_key);
            if (!payer) return fail("Fee payer account does not exist");
            if (payer->lamports < prepaid)
                return fail(fmt::format("Insufficient balance for fee: need {} lamports, have {}", prepaid,
                                        payer->lamports));
            payer->lamports -= prepaid;
            state.put_account(sender_key, std::move(*payer));
            if (!is_zero(leader)) {
                auto l = state.get_account(leader);
                core::Account acc = l ? std::move(*l) : programs::new_account(0, ZERO_KEY);
                acc.lamports = acc.lamports > UINT64_MAX - prepaid ? UINT64_MAX : acc.lamports + prepaid;
                state.put_account(leader, std::move(acc));
            }
        }
    }

    // The sender must exist and its nonce match the transaction's.
    auto sender = state.get_account(sender_key);
    if (!sender) return fail("Sender account does not exist");
    if (sender->nonce != tx.nonce)
        return fail(fmt::format("Nonce mismatch for sender {}: expected {}, got {}",
                                core::key_prefix(sender_key), sender->nonce, tx.nonce));

    // The compute budget of the transaction and the burn rate (the stored base fee).
    const Budget budget = read_budget(tx);
    uint64_t burn_rate = 0;
    if (auto fs = state.get_account(FEE_STATE_ACCOUNT_ID)) {
        auto parsed = state::read_fee_state(fs->data);
        burn_rate = parsed ? parsed->base_fee : 1;
    }

    // A restore point, then the instructions in order until one fails or the budget runs out.
    auto restore_point = state.checkpoint();
    const auto signers = core::signer_set(tx);
    InstructionEnv env{state, tx.account_keys, signers, slot, leader, unix_time_for_slot(slot)};
    uint32_t consumed = 0;
    std::optional<Error> instruction_error;
    for (const auto& ix : tx.instructions) {
        uint32_t next;
        if (__builtin_add_overflow(consumed, instruction_compute_cost(ix, tx.account_keys), &next))
            return fail("Compute unit overflow");
        if (next > budget.limit) {
            instruction_error = Error("Compute budget exceeded (Out of Gas)");
            consumed = budget.limit;
            break;
        }
        consumed = next;
        if (ix.program_id_index >= tx.account_keys.size()) {
            instruction_error = Error("Program ID index out of bounds");
            break;
        }
        if (auto r = execute_builtin_instruction(env, tx.account_keys[ix.program_id_index], ix); !r) {
            instruction_error = std::move(r.error());
            break;
        }
    }

    // Burned and priority fees on the compute units consumed.
    auto burn_fee = mul_u64(consumed, burn_rate);
    auto priority_fee = mul_u64(consumed, budget.price);
    if (!burn_fee || !priority_fee || *burn_fee > UINT64_MAX - *priority_fee)
        return fail("Transaction fee overflow");

    // A failed transaction keeps none of its instructions' writes (the prepaid fee stays paid).
    if (instruction_error) state.restore(std::move(restore_point));

    // The sender pays and advances its nonce, also when an instruction failed.
    sender = state.get_account(sender_key);
    if (sender->nonce == UINT64_MAX) return fail("Sender nonce overflow");
    // A sender that cannot pay the whole fee pays what it has: the burned part first, the rest to
    // the leader. Only what was paid is burned or credited, so no lamport appears from nothing.
    if (sender->lamports < *burn_fee + *priority_fee) {
        *burn_fee = std::min(*burn_fee, sender->lamports);
        *priority_fee = sender->lamports - *burn_fee;
    }
    sender->lamports -= *burn_fee + *priority_fee;
    sender->nonce += 1;
    state.put_account(sender_key, std::move(*sender));

    // The burned fee is added to the burned supply.
    if (*burn_fee != 0) VORN_CHECK(programs::add_to_burned_supply(state, *burn_fee));

    // The priority fee goes to the leader.
    if (!is_zero(leader) && *priority_fee != 0) {
        if (auto l = state.get_account(leader)) {
            if (__builtin_add_overflow(l->lamports, *priority_fee, &l->lamports))
                return fail("Leader balance overflow");
            state.put_account(leader, std::move(*l));
        } else {
            state.put_account(leader, programs::new_account(*priority_fee, ZERO_KEY));
        }
    }

    // The base fee follows the compute units used so far.
    auto fs = state.get_account(FEE_STATE_ACCOUNT_ID);
    auto parsed = fs ? state::read_fee_state(fs->data) : std::nullopt;
    state::FeeState next_fee{0, consumed};
    if (parsed) {
        uint64_t used = parsed->compute_units_used > UINT64_MAX - consumed
                            ? UINT64_MAX
                            : parsed->compute_units_used + consumed;
        next_fee = {adjusted_base_fee(parsed->base_fee, used), used};
    }
    fee_state = next_fee;
    core::Account fee_account = fs ? std::move(*fs) : programs::new_account(0, ZERO_KEY);
    fee_account.data = state::encode_fee_state(next_fee);
    state.put_account(FEE_STATE_ACCOUNT_ID, std::move(fee_account));

    // The fees are charged either way; an instruction's failure is the transaction's result.
    if (instruction_error) return std::unexpected(std::move(*instruction_error));
    return {};
}

}  // namespace

Status execute_transaction(WorkingState& state, const core::Transaction& tx, uint64_t slot,
                           const core::Pubkey& leader, state::FeeState& fee_state) {
    std::vector<log::Record> lines;
    Status result;
    {
        log::Hold hold(log::target::vm);
        result = run_transaction(state, tx, slot, leader, fee_state);
        if (result) lines = hold.take();
    }
    log::write_held(lines);
    return result;
}

}  // namespace vorn::vm
