// EVM bridge: an EVM address is bound to an agent by a secp256k1 signature; a client submits paid
// jobs for a provider agent, each authorised by the bound EVM key and escrowed in the job account;
// relayers stake lamports and submit jobs for EVM clients without a signature, paying each job's
// escrow from their own account; the provider agent's controlling key completes a job, which pays
// the escrow into the job's revenue pool through the revenue payment routine.
//
// Whether a job needs a task proof is fixed when it is submitted (status 1, from an optional byte
// after the submission's fields): the completer cannot choose, and the proof must be the record of
// this job (task id = job id) by its provider agent.
//
// The program's three records decode from data longer than themselves, so a binding and a relayer
// record are also told apart by their exact length: a job account passed as either is refused
// instead of being decoded and rewritten as one.
//
// A job lives at the account derived from its provider and job id (evm_bridge.h): both submissions
// create it only there and a completion takes it only from there, so a provider's job id is used
// once.
//
// Every lamport that moves is read from the account as it is at that moment: an account named twice
// in an instruction (a payer that is also the job account) is never credited from a stale balance.
#include "vm/programs/evm_bridge.h"

#include <fmt/format.h>

#include <array>

#include "core/hash.h"
#include "crypto/evm_signature.h"
#include "state/evm_bridge_records.h"
#include "vm/program_address.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/revenue_payment.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::programs {

core::Pubkey evm_job_key(const core::Pubkey& provider_agent, const core::Hash& job_id) {
    static constexpr std::string_view kLabel = "evm_job";
    const std::array<core::ByteView, 3> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
        core::ByteView(provider_agent), core::ByteView(job_id)};
    return hash_program_address(seeds, EVM_BRIDGE_PROGRAM);
}

namespace {

using state::EvmAddress;

constexpr std::string_view kBridgeName = "EVM_BRIDGE_PROGRAM";
constexpr uint64_t kSignatureSize = crypto::EVM_SIGNATURE_SIZE;

std::array<uint8_t, 8> le64(uint64_t v) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// The digest a binding signature covers: the agent account's key and the chain id.
core::Hash32 binding_digest(const core::Pubkey& agent_pda, uint64_t chain_id) {
    core::Sha256 h;
    h.update(agent_pda).update(le64(chain_id));
    return h.finish();
}

// The digest a client job signature covers, with the binding's current nonce.
core::Hash32 job_digest(const core::Hash& job_id, const core::Pubkey& provider, uint64_t payment,
                        const core::Hash& request_hash, uint64_t nonce) {
    core::Sha256 h;
    h.update(job_id).update(provider).update(le64(payment)).update(request_hash).update(le64(nonce));
    return h.finish();
}

Result<EvmAddress> read_evm_address(InstructionData& d) {
    const core::ByteView b = VORN_TRY(d.bytes(20));
    EvmAddress out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The address that signed `digest`, or "{instruction}: ecrecover failed: {recovery's text}".
Result<EvmAddress> recover(core::ByteView signature, const core::Hash32& digest,
                           std::string_view instruction) {
    auto address = crypto::evm_ecrecover(
        std::span<const uint8_t, kSignatureSize>(signature.data(), kSignatureSize), digest);
    if (!address) return fail(fmt::format("{}: ecrecover failed: {}", instruction, address.error().message));
    return *address;
}

// The optional byte after a submission's fields: 1 requires a task proof at completion.
Result<uint8_t> read_job_status(InstructionData& d) {
    if (d.remaining() == 0) return state::EVM_JOB_OPEN;
    return VORN_TRY(d.u8()) == 1 ? state::EVM_JOB_OPEN_PROOF_REQUIRED : state::EVM_JOB_OPEN;
}

// What a submission checks of the job's other parties: the provider is a registered agent (no
// one could complete the job otherwise, and its escrow would stay locked) and the pool is a
// revenue pool that a completion can pay.
Status check_job_parties(const InstructionEnv& env, const core::Pubkey& provider, const core::Pubkey& pool,
                         std::string_view instruction) {
    if (!load_agent_account_state(env.state, provider))
        return fail(fmt::format("{}: provider_agent_pda is not a registered agent", instruction));
    VORN_CHECK(load_revenue_pool(env.state, pool, {.instruction = instruction}));
    return {};
}

// "{instruction}: job_pda is not the job account of provider_agent_pda and job_id" unless `job_pda`
// is the account derived from them.
Status require_job_key(const core::Pubkey& job_pda, const core::Pubkey& provider, const core::Hash& job_id,
                       std::string_view instruction) {
    if (job_pda == evm_job_key(provider, job_id)) return {};
    return fail(
        fmt::format("{}: job_pda is not the job account of provider_agent_pda and job_id", instruction));
}

// Writes `job` into the job account as it is now, its lamports raised by the escrow.
Status write_new_job(InstructionEnv& env, const core::Pubkey& job_pda, const state::EvmJobRequest& job,
                     std::string_view instruction) {
    auto account = record_account(env.state.get_account(job_pda), EVM_BRIDGE_PROGRAM,
                                  state::encode_evm_job_request(job));
    const auto lamports = checked_add(account.lamports, job.payment);
    if (!lamports) return fail(fmt::format("{}: job_pda lamports overflow", instruction));
    account.lamports = *lamports;
    env.state.put_account(job_pda, std::move(account));
    return {};
}

Status register_evm_agent(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RegisterEvmAgent";
    VORN_CHECK(require_accounts(ix, kName, {"binding_pda", "agent_pda"}));
    InstructionData d(ix.data, "RegisterEvmAgent: ix.data too short");
    VORN_CHECK(d.require(94));
    const auto [binding_pda, agent_pda] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t chain_id = VORN_TRY(d.u64());
    const EvmAddress evm_address = VORN_TRY(read_evm_address(d));
    const core::ByteView signature = VORN_TRY(d.bytes(kSignatureSize));

    const EvmAddress recovered = VORN_TRY(recover(signature, binding_digest(agent_pda, chain_id), kName));
    if (recovered != evm_address)
        return fail(
            fmt::format("RegisterEvmAgent: signature does not match evm_address (recovered {}, claimed {})",
                        core::key_prefix(recovered), core::key_prefix(evm_address)));
    const auto agent = VORN_TRY(load_account(env.state, agent_pda, "RegisterEvmAgent: agent_pda not found"));
    if (agent.owner != AGENT_REGISTRY_PROGRAM)
        return fail("RegisterEvmAgent: agent_pda is not a registered agent");
    VORN_CHECK(require_unoccupied(env, binding_pda, kName, "binding_pda",
                                  "RegisterEvmAgent: binding_pda already registered"));

    const state::EvmAgentBinding binding{evm_address, agent_pda, chain_id, 0, env.slot};
    write_record(env.state, binding_pda, EVM_BRIDGE_PROGRAM, state::encode_evm_agent_binding(binding));
    log::info(log::target::programs, "[EvmBridge] Registered EVM {} → vorn agent {} (chain_id={})",
              core::key_prefix(evm_address), core::key_prefix(agent_pda), chain_id);
    return {};
}

Status submit_evm_job(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "SubmitEvmJob";
    VORN_CHECK(require_accounts(
        ix, kName, {"job_pda", "binding_pda", "provider_agent_pda", "revenue_pool_pda", "client_key"}));
    InstructionData d(ix.data, "SubmitEvmJob: ix.data too short");
    VORN_CHECK(d.require(138));
    const auto [job_pda, binding_pda, provider, pool, client_key] = VORN_TRY(account_keys<5>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::EvmJobRequest job;
    job.job_id = VORN_TRY(d.key());
    job.payment = VORN_TRY(d.u64());
    job.request_hash = VORN_TRY(d.key());
    const core::ByteView signature = VORN_TRY(d.bytes(kSignatureSize));
    job.status = VORN_TRY(read_job_status(d));

    const auto binding_account =
        VORN_TRY(load_account(env.state, binding_pda, "SubmitEvmJob: binding_pda not found"));
    if (binding_account.owner != EVM_BRIDGE_PROGRAM)
        return fail("SubmitEvmJob: binding_pda is not an EVM binding");
    auto binding = VORN_TRY(state::decode_evm_agent_binding(binding_account.data));
    if (binding_account.data.size() != state::EVM_AGENT_BINDING_SIZE)
        return fail("SubmitEvmJob: binding_pda is not an EVM binding");

    const auto digest = job_digest(job.job_id, provider, job.payment, job.request_hash, binding.nonce);
    if (VORN_TRY(recover(signature, digest, kName)) != binding.evm_address)
        return fail("SubmitEvmJob: EVM signature address mismatch");
    VORN_CHECK(check_job_parties(env, provider, pool, kName));
    auto client =
        VORN_TRY(load_payer(env, client_key, kName, "client_key", "SubmitEvmJob: client_key not found"));
    if (client.lamports < job.payment)
        return fail(fmt::format("SubmitEvmJob: insufficient client balance (need {}, have {})", job.payment,
                                client.lamports));
    client.lamports -= job.payment;
    env.state.put_account(client_key, std::move(client));

    VORN_CHECK(require_job_key(job_pda, provider, job.job_id, kName));
    VORN_CHECK(require_unoccupied(env, job_pda, kName, "job_pda", "SubmitEvmJob: job_pda already exists"));
    job.evm_address = binding.evm_address;
    job.provider_agent_pda = provider;
    job.revenue_pool_pda = pool;
    job.created_slot = env.slot;
    VORN_CHECK(write_new_job(env, job_pda, job, kName));

    const auto nonce = checked_add(binding.nonce, uint64_t{1});
    if (!nonce) return fail("SubmitEvmJob: binding nonce overflow");
    binding.nonce = *nonce;
    write_record(env.state, binding_pda, EVM_BRIDGE_PROGRAM, state::encode_evm_agent_binding(binding));
    log::info(log::target::programs, "[EvmBridge] Job {} submitted: {} lamports, provider {}",
              core::key_prefix(job.job_id), job.payment, core::key_prefix(provider));
    return {};
}

Status complete_evm_job(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "CompleteEvmJob";
    VORN_CHECK(require_accounts(
        ix, kName, {"job_pda", "provider_agent_pda", "revenue_pool_pda", "REVENUE_DIST_PROGRAM"}));
    InstructionData d(ix.data, "CompleteEvmJob: ix.data too short");
    VORN_CHECK(d.require(2));
    // Byte 1, the completer's proof flag, is not read: the job says whether a proof is required.
    const auto [job_pda, provider, pool] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(account_key(env, ix, 3, kName));  // REVENUE_DIST_PROGRAM: named, never read

    const auto job_account = VORN_TRY(load_account(env.state, job_pda, "CompleteEvmJob: job_pda not found"));
    if (job_account.owner != EVM_BRIDGE_PROGRAM)
        return fail("CompleteEvmJob: job_pda not owned by EVM_BRIDGE_PROGRAM");
    auto job = VORN_TRY(state::decode_evm_job_request(job_account.data));
    if (job_pda != evm_job_key(job.provider_agent_pda, job.job_id))
        return fail("CompleteEvmJob: job_pda is not the job account of its provider and job_id");
    if (job.provider_agent_pda != provider) return fail("CompleteEvmJob: provider_agent_pda mismatch");
    if (job.status >= state::EVM_JOB_COMPLETED)
        return fail(fmt::format("CompleteEvmJob: job not in completable state (status={})", job.status));
    if (job.revenue_pool_pda != pool) return fail("CompleteEvmJob: revenue_pool_pda mismatch");

    // Only the provider completes its job.
    const auto agent = load_agent_account_state(env.state, provider);
    if (!agent) return fail("CompleteEvmJob: provider_agent_pda is not a registered agent");
    if (!is_signer(env, state::controlling_key(*agent)))
        return fail(
            fmt::format("CompleteEvmJob: the controlling key of provider agent {} must sign the transaction",
                        core::key_prefix(provider)));

    const bool proof_enforced = job.status == state::EVM_JOB_OPEN_PROOF_REQUIRED;
    if (proof_enforced) {
        if (ix.accounts.size() < 5)
            return fail("CompleteEvmJob: proof_enforced=1 but no proof_record_pda in accounts");
        const auto proof_key = VORN_TRY(account_key(env, ix, 4, kName));
        static constexpr RecordRef kProof{kName, "proof_record_pda", "TaskProofRecord", "ZKML_TEE_PROGRAM"};
        const auto proof = VORN_TRY(load_task_proof(env.state, proof_key, kProof));
        if (proof.agent != provider) return fail("CompleteEvmJob: proof agent_pda mismatch");
        if (proof.task_id != job.job_id) return fail("CompleteEvmJob: proof task_id mismatch");
        job.proof_record_pda = proof_key;
    }

    static constexpr RevenuePaymentTexts kPayment{.instruction = kName,
                                                  .payer = "job_pda",
                                                  .pool = "revenue_pool_pda",
                                                  .pool_lamports_overflow = "rpool lamports overflow"};
    VORN_CHECK(
        pay_into_revenue_pool(env, {job_pda, pool, job.payment, EVM_BRIDGE_PROGRAM, kBridgeName}, kPayment));
    job.status = state::EVM_JOB_COMPLETED;
    job.completed_slot = env.slot;
    // Written over the account as the payment left it.
    write_record(env.state, job_pda, EVM_BRIDGE_PROGRAM, state::encode_evm_job_request(job));
    log::info(log::target::programs,
              "[EvmBridge] Job {} completed: {} lamports → pool {} (proof_enforced={})",
              core::key_prefix(job.job_id), job.payment, core::key_prefix(pool), proof_enforced);
    return {};
}

Status register_relayer(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RegisterRelayer";
    VORN_CHECK(require_accounts(ix, kName, {"relayer_pda", "relayer_key"}));
    InstructionData d(ix.data, "RegisterRelayer: ix.data too short");
    VORN_CHECK(d.require(9));
    const auto [relayer_pda, relayer_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const uint64_t stake = VORN_TRY(d.u64());
    if (stake == 0) return fail("RegisterRelayer: stake_lamports must be > 0");

    VORN_CHECK(require_unoccupied(env, relayer_pda, kName, "relayer_pda",
                                  "RegisterRelayer: relayer_pda already registered"));
    auto payer = VORN_TRY(
        load_payer(env, relayer_key, kName, "relayer_key", "RegisterRelayer: relayer_key account not found"));
    if (payer.lamports < stake)
        return fail(fmt::format("RegisterRelayer: insufficient balance ({} < {})", payer.lamports, stake));
    payer.lamports -= stake;
    env.state.put_account(relayer_key, std::move(payer));

    const state::RelayerState relayer{relayer_key, stake, 0, env.slot};
    auto account = record_account(env.state.get_account(relayer_pda), EVM_BRIDGE_PROGRAM,
                                  state::encode_relayer_state(relayer));
    const auto lamports = checked_add(account.lamports, stake);
    if (!lamports) return fail("RegisterRelayer: relayer_pda lamports overflow");
    account.lamports = *lamports;
    env.state.put_account(relayer_pda, std::move(account));
    log::info(log::target::programs, "[EvmBridge] Relayer {} registered with {} lamports stake",
              core::key_prefix(relayer_key), stake);
    return {};
}

Status relayer_submit_job(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RelayerSubmitJob";
    VORN_CHECK(require_accounts(
        ix, kName, {"job_pda", "relayer_pda", "provider_agent_pda", "revenue_pool_pda", "relayer_key"}));
    InstructionData d(ix.data, "RelayerSubmitJob: ix.data too short");
    VORN_CHECK(d.require(93));
    const auto [job_pda, relayer_pda, provider, pool, relayer_key] =
        VORN_TRY(account_keys<5>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    state::EvmJobRequest job;
    job.job_id = VORN_TRY(d.key());
    job.evm_address = VORN_TRY(read_evm_address(d));
    job.payment = VORN_TRY(d.u64());
    job.request_hash = VORN_TRY(d.key());
    job.status = VORN_TRY(read_job_status(d));
    if (job.payment == 0) return fail("RelayerSubmitJob: payment must be > 0");

    static constexpr RecordRef kRelayer{kName, "relayer_pda", "RelayerState", kBridgeName};
    auto [relayer_account, relayer] = VORN_TRY(
        load_record(env.state, relayer_pda, EVM_BRIDGE_PROGRAM, kRelayer, state::decode_relayer_state));
    if (relayer_account.data.size() != state::RELAYER_STATE_SIZE)
        return fail("RelayerSubmitJob: relayer_pda is not a relayer record");
    if (relayer.relayer_key != relayer_key || !is_signer(env, relayer_key))
        return fail("RelayerSubmitJob: relayer_key mismatch");
    VORN_CHECK(check_job_parties(env, provider, pool, kName));

    // The relayer account stands behind every job submitted so far and this one.
    const uint64_t required = saturating_add(
        job.payment, saturating_mul(uint64_t{2}, saturating_mul(relayer.jobs_submitted, job.payment)));
    if (relayer_account.lamports < required)
        return fail(fmt::format(
            "RelayerSubmitJob: insufficient relayer stake to cover escrow (stake={}, required={})",
            relayer_account.lamports, required));
    const auto jobs = checked_add(relayer.jobs_submitted, uint64_t{1});
    if (!jobs) return fail("RelayerSubmitJob: jobs_submitted overflow");
    relayer.jobs_submitted = *jobs;
    write_record(env.state, relayer_pda, EVM_BRIDGE_PROGRAM, state::encode_relayer_state(relayer));

    VORN_CHECK(require_job_key(job_pda, provider, job.job_id, kName));
    VORN_CHECK(
        require_unoccupied(env, job_pda, kName, "job_pda", "RelayerSubmitJob: job_pda already exists"));
    // The relayer pays the escrow: its stake only stands behind the jobs.
    auto payer = VORN_TRY(load_payer(env, relayer_key, kName, "relayer_key",
                                     "RelayerSubmitJob: relayer_key account not found"));
    if (payer.lamports < job.payment)
        return fail(fmt::format("RelayerSubmitJob: insufficient relayer balance (need {}, have {})",
                                job.payment, payer.lamports));
    payer.lamports -= job.payment;
    env.state.put_account(relayer_key, std::move(payer));
    job.provider_agent_pda = provider;
    job.revenue_pool_pda = pool;
    job.created_slot = env.slot;
    VORN_CHECK(write_new_job(env, job_pda, job, kName));
    log::info(log::target::programs, "[EvmBridge] Relayer {} submitted job {} for EVM {} payment={} lamports",
              core::key_prefix(relayer_key), core::key_prefix(job.job_id), core::key_prefix(job.evm_address),
              job.payment);
    return {};
}

constexpr InstructionHandler kHandlers[] = {register_evm_agent, submit_evm_job, complete_evm_job,
                                            register_relayer, relayer_submit_job};

}  // namespace

Status evm_bridge_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("EvmBridge", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
