// Encrypted-balance (FHE) program. An account of the program holds one LWE ciphertext as its data,
// a balance nobody on the chain can read: tag 0 sets it up, tag 1 moves an encrypted amount from
// one balance to another under a range proof (crypto/fhe/zk_proof.h), tag 2 writes the
// homomorphic product of two ciphertexts into a third. Tags 3 and 4 run a paid private task: a
// client escrows a payment for a registered agent in a task request, and the agent's reveal writes
// the task result and pays the escrow into a revenue pool (revenue_payment.h).
//
// The program never decrypts: it adds, negates, multiplies and bootstraps (crypto/fhe/processor.h).
//
// Balances and task records share the program as owner; they are told apart by length
// (state/fhe_records.h): a request is exactly 177 bytes, a result exactly 136, and no balance is
// ever written with either length. A balance is written only into an account that may take a new
// record (record_access.h) or over an existing balance of the program, so that neither another
// program's record nor one of this program's task records can be overwritten as a balance.
#include <fmt/format.h>

#include <algorithm>

#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "state/fhe_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/revenue_payment.h"

namespace vorn::vm::programs {
namespace {

using core::LweCiphertext;
using crypto::fhe::FheBootstrappingKey;
using crypto::fhe::FheEvaluationKey;
using state::PrivateTaskRequest;
using state::PrivateTaskResult;

constexpr std::string_view kOwnerName = "FHE_PROGRAM";

// One ciphertext from the front of `bytes` (bytes after it are not read), or "{context}: {error}".
Result<LweCiphertext> decode_ciphertext(core::ByteView bytes, std::string_view context) {
    core::Reader r(bytes);
    auto ct = core::decode_lwe_ciphertext(r);
    if (!ct) return fail(fmt::format("{}: {}", context, ct.error().message));
    return ct;
}

// A key: a u64 count and that many ciphertexts, or "{context}: {error}".
Result<std::vector<LweCiphertext>> decode_key(core::ByteView bytes, std::string_view context) {
    core::Reader r(bytes);
    auto key = crypto::fhe::decode_lwe_ciphertext_seq(r);
    if (!key) return fail(fmt::format("{}: {}", context, key.error().message));
    return key;
}

bool is_record_length(size_t n) {
    return n == state::PRIVATE_TASK_REQUEST_SIZE || n == state::PRIVATE_TASK_RESULT_SIZE;
}

// An account of the program that holds a balance (not a task record).
bool is_balance(const core::Account& a) {
    return a.owner == FHE_PROGRAM && !is_record_length(a.data.size());
}

// The account at `key` may receive a balance: an existing balance, or one that may take a record.
Status require_balance_target(const InstructionEnv& env, const core::Pubkey& key,
                              const std::optional<core::Account>& existing, std::string_view instruction,
                              std::string_view account) {
    if (existing && is_balance(*existing)) return {};
    return require_creatable(env, key, existing, instruction, account);
}

// An existing balance that a transfer changes: owned by the program and not a task record.
Status require_transfer_balance(const core::Account& a, std::string_view account) {
    if (a.owner != FHE_PROGRAM)
        return fail(fmt::format("FHE Transfer: {} account not owned by FHE_PROGRAM", account));
    if (!is_balance(a)) return fail(fmt::format("FHE Transfer: {} account is not an FHE balance", account));
    return {};
}

// Bytes 1..5 as the length L of the first part, bytes 5..5+L that part, then the rest.
struct TwoParts {
    core::ByteView first, rest;
};
Result<TwoParts> split_parts(core::ByteView data, std::string_view size_text,
                             std::string_view truncated_text) {
    InstructionData d(data, std::string(size_text));
    VORN_CHECK(d.require(5));
    VORN_CHECK(d.skip(1));
    const uint32_t len = VORN_TRY(d.u32());
    if (d.remaining() < len) return fail(std::string(truncated_text));
    const core::ByteView first = VORN_TRY(d.bytes(len));
    return TwoParts{first, d.rest()};
}

Status initialize(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_account_count(ix, 1, "FHE Initialize requires at least 1 account"));
    const core::Pubkey key = VORN_TRY(account_key(env, ix, 0, "FHE Initialize"));
    const core::ByteView initial = core::ByteView(ix.data).subspan(1);
    // Only tested: the bytes are stored as sent, trailing bytes included.
    (void)VORN_TRY(decode_ciphertext(initial, "Invalid initial FHE ciphertext"));
    VORN_CHECK(require_signer(env, key, "FHE Initialize", "fhe_account"));
    if (is_record_length(initial.size()))
        return fail(fmt::format(
            "FHE Initialize: {} bytes of initial data would read as a private-task record", initial.size()));
    const auto existing = env.state.get_account(key);
    VORN_CHECK(require_balance_target(env, key, existing, "FHE Initialize", "fhe_account"));
    env.state.put_account(key,
                          record_account(existing, FHE_PROGRAM, core::Bytes(initial.begin(), initial.end())));
    return {};
}

Status transfer(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_account_count(ix, 2, "FHE Transfer requires sender and receiver accounts"));
    const auto [sender_key, receiver_key] = VORN_TRY(account_keys<2>(env, ix, "FHE Transfer"));
    if (sender_key == receiver_key) return fail("FHE Transfer: sender and receiver are the same account");
    const auto [amount_bytes, proof] = VORN_TRY(
        split_parts(ix.data, "Invalid FHE Transfer instruction size", "FHE Transfer data truncated"));
    VORN_CHECK(require_signer(env, sender_key, "FHE Transfer", "sender"));
    const LweCiphertext amount =
        VORN_TRY(decode_ciphertext(amount_bytes, "Invalid transfer amount ciphertext"));
    if (!crypto::fhe::verify_lwe_range_proof(amount, proof))
        return fail("Security Violation: FHE Transfer range proof verification failed");

    auto sender = VORN_TRY(load_account(env.state, sender_key, "Sender FHE account not found"));
    auto receiver = VORN_TRY(load_account(env.state, receiver_key, "Receiver FHE account not found"));
    VORN_CHECK(require_transfer_balance(sender, "sender"));
    VORN_CHECK(require_transfer_balance(receiver, "receiver"));
    const LweCiphertext from =
        VORN_TRY(decode_ciphertext(sender.data, "Invalid sender FHE ciphertext in state"));
    const LweCiphertext to =
        VORN_TRY(decode_ciphertext(receiver.data, "Invalid receiver FHE ciphertext in state"));
    const LweCiphertext negated = VORN_TRY(crypto::fhe::lwe_scalar_mul(amount, -1));
    const LweCiphertext new_from = VORN_TRY(crypto::fhe::lwe_add(from, negated));
    const LweCiphertext new_to = VORN_TRY(crypto::fhe::lwe_add(to, amount));

    sender.data = crypto::fhe::encode_lwe_ciphertext(new_from);
    env.state.put_account(sender_key, std::move(sender));
    receiver.data = crypto::fhe::encode_lwe_ciphertext(new_to);
    env.state.put_account(receiver_key, std::move(receiver));
    return {};
}

Status multiply(InstructionEnv& env, const core::CompiledInstruction& ix) {
    VORN_CHECK(require_account_count(ix, 3, "FHE Multiply requires input1, input2, and result accounts"));
    const auto [input1_key, input2_key, result_key] = VORN_TRY(account_keys<3>(env, ix, "FHE Multiply"));
    const auto [eval_bytes, bootstrap_bytes] = VORN_TRY(
        split_parts(ix.data, "Invalid FHE Multiply instruction size", "FHE Multiply data truncated"));
    const FheEvaluationKey eval{
        VORN_TRY(decode_key(eval_bytes, "Invalid FheEvaluationKey in Multiply instruction"))};
    const FheBootstrappingKey bootstrap{
        VORN_TRY(decode_key(bootstrap_bytes, "Invalid FheBootstrappingKey in Multiply instruction"))};

    const auto input1 = VORN_TRY(load_account(env.state, input1_key, "Input 1 FHE account not found"));
    const auto input2 = VORN_TRY(load_account(env.state, input2_key, "Input 2 FHE account not found"));
    const auto existing = env.state.get_account(result_key);
    if (existing) VORN_CHECK(require_signer(env, result_key, "FHE Multiply", "result"));
    VORN_CHECK(require_balance_target(env, result_key, existing, "FHE Multiply", "result"));
    const LweCiphertext x = VORN_TRY(decode_ciphertext(input1.data, "Invalid Input 1 FHE ciphertext"));
    const LweCiphertext y = VORN_TRY(decode_ciphertext(input2.data, "Invalid Input 2 FHE ciphertext"));
    const LweCiphertext product = VORN_TRY(crypto::fhe::lwe_mul(x, y, eval));
    const LweCiphertext r = VORN_TRY(crypto::fhe::lwe_bootstrap(product, bootstrap));

    env.state.put_account(result_key,
                          record_account(existing, FHE_PROGRAM, crypto::fhe::encode_lwe_ciphertext(r)));
    return {};
}

Status submit_private_task(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "SubmitPrivateTask";
    VORN_CHECK(require_accounts(ix, kName, {"task_request_pda", "client_key", "agent_pda"}));
    InstructionData d(ix.data, "SubmitPrivateTask: ix.data too short");
    VORN_CHECK(d.require(137));
    const auto [request_key, client_key, agent_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    PrivateTaskRequest request;
    request.task_id = VORN_TRY(d.key());
    const core::Pubkey named_agent = VORN_TRY(d.key());
    request.task_ref_a = VORN_TRY(d.key());
    request.task_ref_b = VORN_TRY(d.key());
    request.payment_lamports = VORN_TRY(d.u64());
    if (named_agent != agent_key) return fail("SubmitPrivateTask: agent_pda in data ≠ accounts[2]");
    if (request.payment_lamports == 0) return fail("SubmitPrivateTask: payment_lamports must be > 0");

    const auto agent = VORN_TRY(load_account(env.state, agent_key, "SubmitPrivateTask: agent_pda not found"));
    if (agent.owner != AGENT_REGISTRY_PROGRAM)
        return fail("SubmitPrivateTask: agent_pda is not a registered agent");
    const auto existing = env.state.get_account(request_key);
    if (existing && !existing->data.empty())
        return fail("SubmitPrivateTask: task_request_pda already exists");
    if (request_key == client_key)
        return fail("SubmitPrivateTask: task_request_pda and client_key are the same account");
    VORN_CHECK(require_creatable(env, request_key, existing, kName, "task_request_pda"));

    auto client = VORN_TRY(
        load_payer(env, client_key, kName, "client_key", "SubmitPrivateTask: client account not found"));
    if (client.lamports < request.payment_lamports)
        return fail(fmt::format("SubmitPrivateTask: insufficient balance ({} < {})", client.lamports,
                                request.payment_lamports));
    const auto escrow = checked_add(existing ? existing->lamports : 0, request.payment_lamports);
    if (!escrow) return fail("SubmitPrivateTask: task_request_pda lamports overflow");

    client.lamports -= request.payment_lamports;
    env.state.put_account(client_key, std::move(client));
    request.client = client_key;
    request.agent_pda = agent_key;
    request.status = state::PRIVATE_TASK_PENDING;
    request.submitted_slot = env.slot;
    core::Account written =
        record_account(existing, FHE_PROGRAM, state::encode_private_task_request(request));
    written.lamports = *escrow;
    env.state.put_account(request_key, std::move(written));
    log::info(log::target::programs, "[FHE] Private task {} submitted to agent {} payment={}",
              core::key_prefix(request.task_id), core::key_prefix(agent_key), request.payment_lamports);
    return {};
}

Status reveal_result(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RevealResult";
    static constexpr RecordRef kRequest{kName, "task_request_pda", "PrivateTaskRequest", kOwnerName};
    static constexpr RecordRef kAgent{kName, "agent_pda", "AgentAccountState", "AGENT_REGISTRY_PROGRAM"};
    VORN_CHECK(require_account_count(ix, 5, "RevealResult: need 5 accounts"));
    InstructionData d(ix.data, "RevealResult: ix.data too short");
    VORN_CHECK(d.require(97));
    const auto [result_key, request_key, pool_key, signer_key] = VORN_TRY(account_keys<4>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    PrivateTaskResult result;
    result.task_id = VORN_TRY(d.key());
    result.result_ref_a = VORN_TRY(d.key());
    result.result_ref_b = VORN_TRY(d.key());
    const core::ByteView proof = d.rest();
    if (std::all_of(proof.begin(), proof.end(), [](uint8_t b) { return b == 0; }))
        return fail("RevealResult: proof_bytes is empty or all-zero");

    auto [request_account, request] = VORN_TRY(
        load_record(env.state, request_key, FHE_PROGRAM, kRequest, state::decode_private_task_request));
    if (!state::is_private_task_request(request_account.data))
        return fail("RevealResult: task_request_pda is not a PrivateTaskRequest");
    if (request.task_id != result.task_id) return fail("RevealResult: task_id mismatch");
    if (request.status != state::PRIVATE_TASK_PENDING) return fail("RevealResult: task is not pending");
    const auto agent = VORN_TRY(load_record(env.state, request.agent_pda, AGENT_REGISTRY_PROGRAM, kAgent,
                                            state::decode_agent_account_state));
    if (state::controlling_key(agent.record) != signer_key || !is_signer(env, signer_key))
        return fail("RevealResult: unauthorized agent signer");
    const auto existing = env.state.get_account(result_key);
    if (existing && !existing->data.empty())
        return fail("RevealResult: task_result_pda already exists (replay)");
    VORN_CHECK(require_creatable(env, result_key, existing, kName, "task_result_pda"));

    result.agent_pda = request.agent_pda;
    result.completed_slot = env.slot;
    env.state.put_account(result_key,
                          record_account(existing, FHE_PROGRAM, state::encode_private_task_result(result)));
    request.status = state::PRIVATE_TASK_COMPLETED;
    write_record(env.state, request_key, FHE_PROGRAM, state::encode_private_task_request(request));

    // The escrow goes to the revenue pool through the one payment routine; the instruction's fifth
    // account must name the program that keeps the pools.
    if (ix.accounts[4] >= env.account_keys.size()) return fail("Program ID index out of bounds");
    if (env.account_keys[ix.accounts[4]] != REVENUE_DIST_PROGRAM)
        return fail("RevealResult: payment_program must be REVENUE_DIST_PROGRAM");
    static constexpr RevenuePaymentTexts kPay{
        .instruction = kName, .payer = "task_request_pda", .pool = "revenue_pool_pda"};
    VORN_CHECK(pay_into_revenue_pool(env,
                                     RevenuePayment{.payer = request_key,
                                                    .pool = pool_key,
                                                    .amount = request.payment_lamports,
                                                    .escrow_owner = FHE_PROGRAM,
                                                    .escrow_owner_name = kOwnerName},
                                     kPay));
    log::info(log::target::programs, "[FHE] Private task {} completed by {}: {} lamports → pool {}",
              core::key_prefix(result.task_id), core::key_prefix(request.agent_pda), request.payment_lamports,
              core::key_prefix(pool_key));
    return {};
}

constexpr InstructionHandler kHandlers[] = {initialize, transfer, multiply, submit_private_task,
                                            reveal_result};

}  // namespace

Status fhe_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    if (ix.data.empty()) return fail("Invalid FheProgram instruction data");
    if (ix.data[0] >= std::size(kHandlers)) return fail("Unsupported FheProgram instruction type");
    return kHandlers[ix.data[0]](env, ix);
}

}  // namespace vorn::vm::programs
