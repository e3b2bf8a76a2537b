// zkML and TEE verification: models register their Groth16 verifying keys (RegisterModelVK), agents
// bind TEE identities (RegisterTeeIdentity); zkML verify and TEE verify check a model statement
// against them and write nothing; VerifyAndSettle checks one, records the task once at its derived
// key (task_proofs.h) and pays for it into a revenue pool through the one payment routine
// (revenue_payment.h). The statement checks and their texts are in model_statement.h.
#include <fmt/format.h>

#include <algorithm>

#include "state/agent_registry_records.h"
#include "state/zkml_records.h"
#include "vm/programs/bot_accounts.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/model_statement.h"
#include "vm/programs/revenue_payment.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::programs {
namespace {

// The model statement's first 32 bytes: the model hash.
core::Hash model_hash_of(core::ByteView statement) {
    // The copy does no length check of its own, so the view must hold at least 32 bytes; the
    // callers pass a slice already cut to MODEL_STATEMENT_SIZE.
    core::Hash h{};
    std::copy_n(statement.begin(), h.size(), h.begin());
    return h;
}

// Checks a proof against the key registered for the statement's model and reports the outcome only
// through its status. The caller chooses which registry account to read, so the record is tied
// back to the statement by its model hash before its key is used.
Status zkml_verify(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "zkML verify";
    InstructionData d(ix.data, "zkML verify: ix.data too short (need ≥97 bytes)");
    // 97 is the tag byte plus a 96-byte statement. The proof is not counted: data of exactly 97
    // bytes passes here with an empty proof, which is then left to check_model_proof.
    VORN_CHECK(d.require(97));
    VORN_CHECK(require_account_count(ix, 1, "zkML verify: need accounts[0] = model_registry_pda"));
    const auto [registry_pda] = VORN_TRY(account_keys<1>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const core::ByteView statement = VORN_TRY(d.bytes(MODEL_STATEMENT_SIZE));
    const core::ByteView proof = d.rest();
    const core::Hash model_hash = model_hash_of(statement);

    // These names go only into load_record's error texts; the owner that the account must have is
    // the ZKML_TEE_PROGRAM argument of the call.
    static constexpr RecordRef kRegistry{kName, "model_registry_pda", "ModelRegistration",
                                         "ZKML_TEE_PROGRAM"};
    const auto registration = VORN_TRY(load_record(env.state, registry_pda, ZKML_TEE_PROGRAM, kRegistry,
                                                   state::decode_model_registration))
                                  .record;
    // A well-formed registration may still belong to another model. Without this comparison a
    // proof could be checked with one model's key while the statement names a different model.
    if (registration.model_hash != model_hash) return fail("zkML verify: model_hash mismatch in registry");
    VORN_CHECK(check_model_proof(registration.vk_bytes, proof, statement, kName));
    log::info(log::target::programs, "[zkML] Groth16 proof verified for model {}",
              core::key_prefix(model_hash));
    return {};
}

// Checks an enclave's signature over the statement. The instruction carries the key itself, but
// the key counts only if the registration account holds the same one; the signature is checked
// after that.
Status tee_verify(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "TEE verify";
    InstructionData d(ix.data, "TEE verify: ix.data too short (need ≥193 bytes)");
    // The layout fills the minimum exactly: 1 tag byte + 32 key + 96 statement + 64 signature =
    // 193. Bytes after the signature are not read.
    VORN_CHECK(d.require(193));
    VORN_CHECK(require_account_count(ix, 1, "TEE verify: need accounts[0] = tee_registration_pda"));
    const auto [tee_registration_pda] = VORN_TRY(account_keys<1>(env, ix, kName));
    VORN_CHECK(d.skip(1));
    const core::Pubkey tee_pubkey = VORN_TRY(d.key());
    const core::ByteView statement = VORN_TRY(d.bytes(MODEL_STATEMENT_SIZE));
    const core::ByteView signature = VORN_TRY(d.bytes(64));

    static constexpr RecordRef kRegistration{kName, "tee_registration_pda", "TeeRegistration",
                                             "ZKML_TEE_PROGRAM"};
    const auto registration = VORN_TRY(load_record(env.state, tee_registration_pda, ZKML_TEE_PROGRAM,
                                                   kRegistration, state::decode_tee_registration))
                                  .record;
    // A signature shows only that the holder of some key signed. This comparison links that key to
    // a registered identity, so a signature made with a self-chosen key stops here.
    if (registration.tee_pubkey != tee_pubkey)
        return fail(fmt::format("TEE verify: tee_pubkey {} not registered (trust root mismatch)",
                                core::key_prefix(tee_pubkey)));
    VORN_CHECK(
        check_attestation(tee_pubkey, signature, statement,
                          {"TEE verify: invalid TEE pubkey", "TEE verify: ed25519 signature mismatch"}));
    log::info(log::target::programs, "[TEE] Attestation verified for model {} (enclave {})",
              core::key_prefix(model_hash_of(statement)), core::key_prefix(registration.mrenclave));
    return {};
}

// What both schemes need from a VerifyAndSettle instruction, so that settle_zkml and settle_tee
// can share one signature. The two views point into the instruction's data and own nothing, so a
// Settlement must not outlive that instruction.
struct Settlement {
    core::Pubkey agent_pda;
    core::Hash task_id;
    core::ByteView statement;
    // Its meaning depends on the scheme: for zkML all the bytes go to the Groth16 check, for TEE
    // it is the enclave key (bytes 0..32) followed by the signature (bytes 32..96).
    core::ByteView proof;
};

// The zkML half of VerifyAndSettle: the same lookup, hash comparison and proof check as
// zkml_verify, with its own error texts. It writes no state, so verify_and_settle can call it
// before it touches the record or the payment.
Status settle_zkml(InstructionEnv& env, const core::Pubkey& registry_pda, const Settlement& s) {
    static constexpr RecordRef kRegistry{"VerifyAndSettle ZK_ML",
                                         "registry_pda",
                                         "ModelRegistration",
                                         "ZKML_TEE_PROGRAM",
                                         "VerifyAndSettle ZK_ML: model_registry_pda not found",
                                         {}};
    const auto registration = VORN_TRY(load_record(env.state, registry_pda, ZKML_TEE_PROGRAM, kRegistry,
                                                   state::decode_model_registration))
                                  .record;
    const core::Hash model_hash = model_hash_of(s.statement);
    if (registration.model_hash != model_hash)
        return fail("VerifyAndSettle ZK_ML: model_hash mismatch in registry");
    VORN_CHECK(check_model_proof(registration.vk_bytes, s.proof, s.statement, "VerifyAndSettle ZK_ML"));
    log::info(log::target::programs, "[zkML] Groth16 proof verified for model {} task {}",
              core::key_prefix(model_hash), core::key_prefix(s.task_id));
    return {};
}

// The TEE half of VerifyAndSettle. Unlike tee_verify it takes the enclave key from the front of
// the proof bytes, and it also requires that the identity was registered for the agent being
// settled.
Status settle_tee(InstructionEnv& env, const core::Pubkey& registry_pda, const Settlement& s) {
    // Must come before the copy and the subspan below, which do not check bounds themselves. 96 is
    // 32 key bytes plus 64 signature bytes; a longer proof is accepted and its tail ignored.
    if (s.proof.size() < 96) return fail("VerifyAndSettle TEE: proof_bytes too short (need ≥96 bytes)");
    static constexpr RecordRef kRegistration{"VerifyAndSettle TEE",
                                             "registry_pda",
                                             "TeeRegistration",
                                             "ZKML_TEE_PROGRAM",
                                             "VerifyAndSettle TEE: tee_registration_pda not found",
                                             {}};
    const auto registration = VORN_TRY(load_record(env.state, registry_pda, ZKML_TEE_PROGRAM, kRegistration,
                                                   state::decode_tee_registration))
                                  .record;
    core::Pubkey tee_pubkey{};
    std::copy_n(s.proof.begin(), tee_pubkey.size(), tee_pubkey.begin());
    if (registration.tee_pubkey != tee_pubkey)
        return fail(fmt::format("VerifyAndSettle TEE: tee_pubkey {} not registered (trust root mismatch)",
                                core::key_prefix(tee_pubkey)));
    // Keeps one agent from settling its tasks with an enclave bound to another. The binding was
    // written by register_tee_identity after it checked the agent's controlling key; tee_verify
    // has no such test because its instruction names no agent.
    if (registration.agent != s.agent_pda)
        return fail("VerifyAndSettle TEE: TeeRegistration is for a different agent");
    VORN_CHECK(check_attestation(
        tee_pubkey, s.proof.subspan(32, 64), s.statement,
        {"VerifyAndSettle TEE: invalid TEE pubkey", "VerifyAndSettle TEE: attestation sig failed"}));
    log::info(log::target::programs, "[TEE] Attestation verified for model {} task {} (enclave {})",
              core::key_prefix(model_hash_of(s.statement)), core::key_prefix(s.task_id),
              core::key_prefix(registration.mrenclave));
    return {};
}

// Runs in a fixed order: parse, check the accounts and the agent's consent, verify the proof, then
// write the task record and pay. Everything before write_record only reads, so a rejected proof or
// a repeated task returns with no record written and nothing paid.
Status verify_and_settle(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "VerifyAndSettle";
    VORN_CHECK(require_account_count(ix, 6,
                                     "VerifyAndSettle: need 6 accounts [proof_record_pda, agent_pda, "
                                     "revenue_pool_pda, caller_key, REVENUE_DIST_PROGRAM, registry_pda]"));
    // The position in the instruction decides the role, so the order must match the list in the
    // error text above. registry_pda is read as a ModelRegistration or as a TeeRegistration,
    // depending on the scheme byte.
    const auto [proof_record_pda, agent_pda, revenue_pool_pda, caller_key, payment_program, registry_pda] =
        VORN_TRY(account_keys<6>(env, ix, kName));
    InstructionData d(ix.data, "VerifyAndSettle: ix.data too short (need ≥170 bytes)");
    // 1 tag + 1 scheme + 32 task id + 96 statement + 8 payment + 32 task reference = 170. The
    // reads below must keep this order, since each starts where the last one ended.
    VORN_CHECK(d.require(170));
    VORN_CHECK(d.skip(1));
    const uint8_t proof_scheme = VORN_TRY(d.u8());
    const core::Hash task_id = VORN_TRY(d.key());
    const core::ByteView statement = VORN_TRY(d.bytes(MODEL_STATEMENT_SIZE));
    const uint64_t payment_lamports = VORN_TRY(d.u64());
    const core::Hash task_ref = VORN_TRY(d.key());
    // Empty when the data is exactly 170 bytes long: settle_tee then fails on its 96-byte minimum,
    // while settle_zkml hands the empty proof to check_model_proof.
    const core::ByteView proof = d.rest();

    // The payment goes into the pool through the revenue program's own routine, never through a
    // program the instruction names.
    if (payment_program != REVENUE_DIST_PROGRAM)
        return fail(fmt::format("VerifyAndSettle: REVENUE_DIST_PROGRAM account {} is not the revenue program",
                                core::key_prefix(payment_program)));
    // Rejecting other values here is what lets the plain else further down mean TEE. A new scheme
    // needs both this test and that branch extended.
    if (proof_scheme != state::PROOF_SCHEME_ZK_ML && proof_scheme != state::PROOF_SCHEME_TEE)
        return fail(fmt::format("VerifyAndSettle: unknown proof_scheme {}", proof_scheme));
    // One record per task of an agent, created only with the agent's consent: other programs take
    // it as evidence that the agent completed the task.
    if (proof_record_pda != task_proof_key(agent_pda, task_id))
        return fail("VerifyAndSettle: proof_record_pda is not derived from agent_pda and task_id");
    // The consent comes from the agent's own record: its controlling key is looked up there and
    // must be among the signers. That key need not be one of the six accounts listed above, and it
    // may differ from caller_key, which pays.
    const auto agent = load_agent_account_state(env.state, agent_pda);
    if (!agent) return fail("VerifyAndSettle: agent_pda is not a registered agent");
    if (!is_signer(env, state::controlling_key(*agent)))
        return fail(fmt::format("VerifyAndSettle: the controlling key of agent {} must sign the transaction",
                                core::key_prefix(agent_pda)));

    const Settlement settlement{agent_pda, task_id, statement, proof};
    if (proof_scheme == state::PROOF_SCHEME_ZK_ML)
        VORN_CHECK(settle_zkml(env, registry_pda, settlement));
    else
        VORN_CHECK(settle_tee(env, registry_pda, settlement));

    // The address was shown above to be derived from this agent and task, so data found here is
    // taken as an earlier settlement of the same task. An absent account skips that test and goes
    // on to holds_no_record.
    const auto existing = env.state.get_account(proof_record_pda);
    if (existing && !existing->data.empty())
        return fail("VerifyAndSettle: proof_record_pda already settled (replay rejected)");
    // Lamports sent to the derived key do not keep the record out; they stay in the account.
    if (!holds_no_record(existing))
        return fail(fmt::format("VerifyAndSettle: proof_record_pda {} cannot hold a new record",
                                core::key_prefix(proof_record_pda)));
    state::TaskProofRecord record;
    record.task_id = task_id;
    record.agent = agent_pda;
    record.task_ref = task_ref;
    // The statement is three 32-byte parts: bytes 0..32 are the model hash, 32..64 become claim_a
    // and 64..96 become claim_b. The model hash is not copied into the record.
    std::copy_n(statement.begin() + 32, 32, record.claim_a.begin());
    std::copy_n(statement.begin() + 64, 32, record.claim_b.begin());
    record.proof_scheme = proof_scheme;
    record.settled_slot = env.slot;
    record.settled_lamports = payment_lamports;
    write_record(env.state, proof_record_pda, ZKML_TEE_PROGRAM, state::encode_task_proof_record(record));

    static constexpr RevenuePaymentTexts kPayment{.instruction = kName, .payer = "caller_key"};
    VORN_CHECK(pay_into_revenue_pool(
        env, {.payer = caller_key, .pool = revenue_pool_pda, .amount = payment_lamports}, kPayment));
    log::info(log::target::programs, "[VerifyAndSettle] task {} settled: {} lamports → pool {}",
              core::key_prefix(task_id), payment_lamports, core::key_prefix(revenue_pool_pda));
    return {};
}

// Stores a model's verifying key for zkml_verify and settle_zkml to load later. The key is decoded
// before anything is written, so bytes that are no Groth16 key never reach the registry through
// here.
Status register_model_vk(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RegisterModelVK";
    VORN_CHECK(require_accounts(ix, kName, {"model_reg_pda", "registrant_key"}));
    const auto [model_reg_pda, registrant_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    InstructionData d(ix.data, "RegisterModelVK: ix.data too short");
    // Covers the fixed part only: 1 tag + 32 model hash + 4 length = 37. Whether the key itself is
    // complete is found out by the second reader.
    VORN_CHECK(d.require(37));
    VORN_CHECK(d.skip(1));
    const core::Hash model_hash = VORN_TRY(d.key());
    const uint32_t k = VORN_TRY(d.u32());
    // A second reader over the same data, because a reader carries a single error text and a short
    // key should be reported as truncated. It starts at byte 37, so with k = 500 it takes bytes 37
    // to 536; anything after them is ignored.
    InstructionData key_data(ix.data, "RegisterModelVK: vk_bytes truncated");
    VORN_CHECK(key_data.seek(37));
    const core::ByteView vk_bytes = VORN_TRY(key_data.bytes(k));

    // Checked here only; every verification decodes the key again from the bytes as registered.
    if (auto vk = decode_model_key(vk_bytes); !vk)
        return fail(
            fmt::format("RegisterModelVK: vk_bytes are not a valid Groth16 VK: {}", vk.error().message));
    // A registration cannot be replaced through this instruction, so the key that later
    // verifications load stays the one first stored at this address.
    VORN_CHECK(require_unoccupied(env, model_reg_pda, kName, "model_reg_pda",
                                  "RegisterModelVK: model_reg_pda already registered"));
    // The key bytes are copied because vk_bytes is only a view into the instruction's data.
    const state::ModelRegistration registration{model_hash, registrant_key,
                                                core::Bytes(vk_bytes.begin(), vk_bytes.end()), env.slot};
    write_record(env.state, model_reg_pda, ZKML_TEE_PROGRAM, state::encode_model_registration(registration));
    log::info(log::target::programs, "[ModelRegistry] VK registered for model {} by {}",
              core::key_prefix(model_hash), core::key_prefix(registrant_key));
    return {};
}

// Binds an enclave key to an agent, which settle_tee later relies on when it compares the
// registration's agent. Only the agent's controlling key may create the binding.
Status register_tee_identity(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RegisterTeeIdentity";
    VORN_CHECK(require_accounts(ix, kName, {"tee_reg_pda", "agent_pda", "signer_key"}));
    const auto [tee_reg_pda, agent_pda, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    InstructionData d(ix.data, "RegisterTeeIdentity: ix.data too short");
    VORN_CHECK(d.require(97));
    VORN_CHECK(d.skip(1));
    // Filled in two stages: the three 32-byte values come from the instruction (1 + 3 * 32 = 97
    // bytes), while the agent and the slot are set further down, once the agent's record and
    // signer have been checked.
    state::TeeRegistration registration;
    registration.tee_pubkey = VORN_TRY(d.key());
    registration.mrenclave = VORN_TRY(d.key());
    registration.tee_ref = VORN_TRY(d.key());

    static constexpr RecordRef kAgent{kName,
                                      "agent_pda",
                                      "AgentAccountState",
                                      "AGENT_REGISTRY_PROGRAM",
                                      {},
                                      "RegisterTeeIdentity: agent_pda is not a registered agent"};
    const auto agent = VORN_TRY(load_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, kAgent,
                                            state::decode_agent_account_state))
                           .record;
    // Both halves are needed: the first ties the named key to this agent, the second shows that it
    // signed. Either one alone would let someone other than the agent's controller through.
    if (signer_key != state::controlling_key(agent) || !is_signer(env, signer_key))
        return fail("RegisterTeeIdentity: unauthorized signer");
    VORN_CHECK(require_unoccupied(env, tee_reg_pda, kName, "tee_reg_pda",
                                  "RegisterTeeIdentity: tee_reg_pda already registered"));
    registration.agent = agent_pda;
    registration.registered_slot = env.slot;
    write_record(env.state, tee_reg_pda, ZKML_TEE_PROGRAM, state::encode_tee_registration(registration));
    log::info(log::target::programs, "[TeeRegistry] TEE identity registered for agent {} (MRENCLAVE {})",
              core::key_prefix(agent_pda), core::key_prefix(registration.mrenclave));
    return {};
}

// The table carries no tag values, so dispatch_by_tag can tell the handlers apart only by
// position. Moving or removing an entry would send existing instructions to a different handler;
// add new ones at the end.
constexpr InstructionHandler kHandlers[] = {zkml_verify, tee_verify, verify_and_settle, register_model_vk,
                                            register_tee_identity};

}  // namespace

// Entry point of the program. The data goes on whole, tag included, which is why each handler
// skips one byte before it reads its fields.
Status zkml_tee_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("ZKML_TEE", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
