// Shielded pool program: tag 0 deposits lamports into a pool account against a note commitment,
// tag 1 withdraws them against a nullifier and a withdraw proof (vm/shielded.h). The pool
// account's lamports are the pooled funds; its data the `ShieldedPoolState` (state/
// shielded_pool_state.h): a leaf per deposit and every nullifier spent.
//
// The leaf binds the deposit's commitment to the lamports it paid (`shielded_pool_leaf`), and a
// withdrawal looks up the leaf of its own commitment and amount. The proof shows the commitment
// hides exactly that amount, but nothing at deposit time can check that the commitment hides the
// amount paid; without the leaf, a note made for a large amount and deposited with one lamport
// would withdraw the large amount from the other depositors' lamports. With it, a note pays out
// what was paid in for it, and a withdrawal of any other amount finds no leaf.
//
// A pool account is owned by this program. The first deposit may also turn an existing empty
// account of the system program into a pool (it takes the program as owner), under the creation
// rule: one that holds lamports only when it signs, so that nobody's wallet becomes a pool. No
// other account is ever written as a pool, and a withdrawal pays only from a pool of this program.
//
// A withdraw proof binds the amount and the recipient as well as the commitment and the nullifier:
// the withdrawal pays exactly what was proved to whom it was proved. The nullifier is checked
// against the spent set before the deposit's leaf against the list, and both before the proof.
#include <fmt/format.h>

#include "state/shielded_pool_state.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/shielded.h"

namespace vorn::vm::programs {
namespace {

using state::ShieldedPoolState;

constexpr std::string_view kDeposit = "Shielded Deposit";
constexpr std::string_view kWithdraw = "Shielded Withdraw";

// The pool record in an account's data; the decoder's own text on failure (no prefix).
Result<ShieldedPoolState> decode_pool(core::ByteView data) {
    return state::decode_shielded_pool_state(data);
}

Status deposit(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_account_count(ix, 2, "Shielded Deposit: need source + pool_state accounts"));
    InstructionData d(ix.data, "Shielded Deposit: ix.data too short (need 41 bytes)");
    VORN_CHECK(d.require(41));
    const auto [source_key, pool_key] = VORN_TRY(account_keys<2>(env, ix, kDeposit));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    const core::Hash32 commitment = VORN_TRY(d.key());
    if (amount == 0) return fail("Shielded Deposit: amount must be > 0");

    auto source = VORN_TRY(load_account(env.state, source_key, "Shielded Deposit: source account not found"));
    const auto pool =
        VORN_TRY(load_account(env.state, pool_key, "Shielded Deposit: pool state account not found"));
    if (source_key == pool_key) return fail("Shielded Deposit: source and pool_state are the same account");
    VORN_CHECK(require_signer(env, source_key, kDeposit, "source"));
    if (source.owner != SYSTEM_PROGRAM)
        return fail(fmt::format("Shielded Deposit: source {} is not owned by the system program",
                                core::key_prefix(source_key)));
    if (pool.owner != SHIELDED_POOL_PROGRAM)
        VORN_CHECK(require_creatable(env, pool_key, pool, kDeposit, "pool_state"));
    if (source.lamports < amount) return fail("Shielded Deposit: insufficient funds");
    const auto pool_lamports = checked_add(pool.lamports, amount);
    if (!pool_lamports) return fail("Shielded Deposit: pool_state lamports overflow");
    ShieldedPoolState state = pool.data.empty() ? ShieldedPoolState{} : VORN_TRY(decode_pool(pool.data));
    state.commitments.push_back(state::shielded_pool_leaf(commitment, amount));

    source.lamports -= amount;
    env.state.put_account(source_key, std::move(source));
    core::Account written =
        record_account(pool, SHIELDED_POOL_PROGRAM, state::encode_shielded_pool_state(state));
    written.lamports = *pool_lamports;
    env.state.put_account(pool_key, std::move(written));
    log::info(log::target::programs, "[Shielded Pool] Deposit: {} lamports, commitment prefix {}", amount,
              core::key_prefix(commitment));
    return {};
}

Status withdraw(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_account_count(ix, 1, "Shielded Withdraw: need pool_state account"));
    InstructionData d(ix.data, "Shielded Withdraw: ix.data too short (need ≥ 105 bytes)");
    VORN_CHECK(d.require(105));
    const auto [pool_key] = VORN_TRY(account_keys<1>(env, ix, kWithdraw));
    VORN_CHECK(d.skip(1));
    const uint64_t amount = VORN_TRY(d.u64());
    const core::Hash32 nullifier = VORN_TRY(d.key());
    const core::Hash32 commitment = VORN_TRY(d.key());
    const core::Pubkey recipient_key = VORN_TRY(d.key());
    const core::ByteView proof = d.rest();
    if (amount == 0) return fail("Shielded Withdraw: amount must be > 0");
    if (proof.empty()) return fail("Shielded Withdraw: missing ZK proof");

    auto pool =
        VORN_TRY(load_account(env.state, pool_key, "Shielded Withdraw: pool state account not found"));
    ShieldedPoolState state = VORN_TRY(decode_pool(pool.data));
    if (pool.owner != SHIELDED_POOL_PROGRAM)
        return fail(fmt::format("Shielded Withdraw: pool_state {} is not owned by SHIELDED_POOL_PROGRAM",
                                core::key_prefix(pool_key)));
    if (state.has_nullifier(nullifier))
        return fail("Shielded Withdraw: nullifier already spent (double-spend blocked)");
    if (!state.has_commitment(state::shielded_pool_leaf(commitment, amount)))
        return fail("Shielded Withdraw: commitment not found in pool");
    if (!verify_withdraw_proof(proof, commitment, nullifier, amount, recipient_key))
        return fail("Shielded Withdraw: Groth16 ZK proof verification failed");
    if (recipient_key == pool_key) return fail("Shielded Withdraw: recipient is the pool_state account");
    if (pool.lamports < amount) return fail("Shielded Withdraw: insufficient pool balance");
    auto recipient = env.state.get_account(recipient_key);
    core::Account credited = recipient ? std::move(*recipient) : new_account(0, SYSTEM_PROGRAM);
    const auto recipient_lamports = checked_add(credited.lamports, amount);
    if (!recipient_lamports) return fail("Shielded Withdraw: recipient lamports overflow");

    credited.lamports = *recipient_lamports;
    env.state.put_account(recipient_key, std::move(credited));
    state.insert_nullifier(nullifier);
    pool.lamports -= amount;
    pool.data = state::encode_shielded_pool_state(state);
    env.state.put_account(pool_key, std::move(pool));
    log::info(log::target::programs, "[Shielded Pool] Withdrawal: {} lamports, nullifier prefix {}", amount,
              core::key_prefix(nullifier));
    return {};
}

}  // namespace

Status shielded_pool_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    if (ix.data.empty()) return fail("Invalid Shielded Pool instruction data");
    switch (ix.data[0]) {
        case 0:
            return deposit(env, ix);
        case 1:
            return withdraw(env, ix);
        default:
            return fail("Unsupported Shielded Pool instruction type");
    }
}

}  // namespace vorn::vm::programs
