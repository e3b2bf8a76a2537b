// Model provenance: RegisterProvenance records where a registered model comes from (its base model,
// fine-tuning depth, RLHF rounds and alignment hash), AppendFinetuneStep records one fine-tuning step
// from a model with a provenance to a registered model, and VerifyLineage checks a provenance against
// limits and writes nothing. No account needs to sign: the records describe models, and each is
// written once into an account that holds no record.
#include <fmt/format.h>

#include "state/provenance_records.h"
#include "state/zkml_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"
#include "vm/programs/model_statement.h"

namespace vorn::vm::programs {
namespace {

// The value-initialised hash serves as the "not set" marker. register_provenance reads it as "no
// base model" and verify_lineage as "no alignment required".
bool is_zero(const core::Hash& h) {
    return h == core::Hash{};
}

// The model registration at `key` under the ref's texts. Another record of the verification program
// (a TEE registration, a task proof) can decode as one, but never holds a whole verifying key.
Result<state::ModelRegistration> load_model_registration(const WorkingState& state, const core::Pubkey& key,
                                                         const RecordRef& ref) {
    // load_record makes the existence, owner and decoding checks in that order; only the decoded
    // record is kept, as the callers never need the account.
    auto registration =
        VORN_TRY(load_record(state, key, ZKML_TEE_PROGRAM, ref, state::decode_model_registration)).record;
    // The minimum is 48 + 3 * 96 + 8 = 344 bytes, so a record whose key field has 343 bytes is
    // refused and one with 344 passes.
    if (registration.vk_bytes.size() < MIN_COMPRESSED_KEY_SIZE)
        return fail(fmt::format("{}: {} is not a model registration", ref.instruction, ref.account));
    return registration;
}

// Reads the whole instruction, ties it to a registered model, and writes only after every check
// has passed, so a refusal leaves the provenance account as it was.
Status register_provenance(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "RegisterProvenance";
    VORN_CHECK(require_accounts(ix, kName, {"provenance_pda", "model_registry_pda", "registrant_key"}));
    const auto [provenance_pda, model_registry_pda, registrant_key] =
        VORN_TRY(account_keys<3>(env, ix, kName));
    InstructionData d(ix.data, "RegisterProvenance: ix.data too short");
    // One tag byte, four 32-byte hashes or references, two u32 and one u64: 1 + 128 + 8 + 8 = 145.
    // A field added below must raise this number.
    VORN_CHECK(d.require(145));
    // Steps over the tag byte, which dispatch_by_tag has already used to choose this handler. The
    // reads below must then follow the order of the fields in the instruction.
    VORN_CHECK(d.skip(1));
    state::ModelProvenance p;
    p.model_hash = VORN_TRY(d.key());
    p.provenance_ref = VORN_TRY(d.key());
    p.base_model_hash = VORN_TRY(d.key());
    p.finetune_depth = VORN_TRY(d.u32());
    p.rlhf_rounds = VORN_TRY(d.u32());
    p.alignment_hash = VORN_TRY(d.key());
    p.data_value = VORN_TRY(d.u64());

    static constexpr RecordRef kRegistry{kName, "model_registry_pda", "ModelRegistration",
                                         "ZKML_TEE_PROGRAM"};
    const auto registration = VORN_TRY(load_model_registration(env.state, model_registry_pda, kRegistry));
    // The caller chooses both the registry account and the hash in the data, so this comparison is
    // what binds the new record to that registration.
    if (registration.model_hash != p.model_hash)
        return fail("RegisterProvenance: model_hash mismatch with ModelRegistration");
    // A set base hash with depth 0 fails and with depth 1 passes. When the base hash is not set,
    // the depth is not tested.
    if (!is_zero(p.base_model_hash) && p.finetune_depth == 0)
        return fail("RegisterProvenance: finetune_depth must be > 0 when base_model_hash is set");
    // This must come before write_record, which replaces whatever data the account holds without
    // looking at it.
    VORN_CHECK(require_unoccupied(env, provenance_pda, kName, "provenance_pda",
                                  "RegisterProvenance: provenance_pda already registered"));
    // The registrant and the slot come from the account list and the environment, so the 145
    // instruction bytes do not carry them.
    p.registrant_key = registrant_key;
    p.created_slot = env.slot;
    write_record(env.state, provenance_pda, PROVENANCE_PROGRAM, state::encode_model_provenance(p));
    log::info(log::target::programs, "[PROVENANCE] Registered model {} depth={} rlhf={} data={}",
              core::key_prefix(p.model_hash), p.finetune_depth, p.rlhf_rounds, p.data_value);
    return {};
}

// Links a parent and a child model. The parent must already have a record written by
// register_provenance, while the child needs only a model registration. Both hashes named in the
// data are compared with the loaded records before the step is written.
Status append_finetune_step(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "AppendFinetuneStep";
    VORN_CHECK(require_account_count(ix, 4, "AppendFinetuneStep: need 4 accounts"));
    const auto [step_pda, parent_provenance_pda, new_model_registry_pda, author] =
        VORN_TRY(account_keys<4>(env, ix, kName));
    InstructionData d(ix.data, "AppendFinetuneStep: ix.data too short");
    // One tag byte, three hashes, the one-byte step type and a 32-byte reference: 1 + 96 + 1 + 32
    // = 130.
    VORN_CHECK(d.require(130));
    VORN_CHECK(d.skip(1));
    state::FinetuneStepRecord step;
    step.model_hash = VORN_TRY(d.key());
    step.parent_model_hash = VORN_TRY(d.key());
    step.delta_hash = VORN_TRY(d.key());
    step.step_type = VORN_TRY(d.u8());
    step.step_ref = VORN_TRY(d.key());

    static constexpr RecordRef kParent{kName, "parent_provenance_pda", "parent ModelProvenance",
                                       "PROVENANCE_PROGRAM"};
    // Step records have the same owner as provenance records, so the owner check alone does not
    // tell the two apart; that is left to the decoder and the hash comparison below.
    const auto parent = VORN_TRY(load_record(env.state, parent_provenance_pda, PROVENANCE_PROGRAM, kParent,
                                             state::decode_model_provenance))
                            .record;
    if (parent.model_hash != step.parent_model_hash)
        return fail("AppendFinetuneStep: parent model_hash mismatch");
    static constexpr RecordRef kChild{kName, "new_model_registry_pda", "child ModelRegistration",
                                      "ZKML_TEE_PROGRAM"};
    const auto child = VORN_TRY(load_model_registration(env.state, new_model_registry_pda, kChild));
    // Ties the child hash in the data to the registration account passed in, as the parent check
    // does for the other end of the link.
    if (child.model_hash != step.model_hash)
        return fail("AppendFinetuneStep: model_hash mismatch with ModelRegistration");
    // An account that already holds data is refused, so a stored step is never overwritten by a
    // later one.
    VORN_CHECK(
        require_unoccupied(env, step_pda, kName, "step_pda", "AppendFinetuneStep: step_pda already exists"));
    step.author_key = author;
    step.committed_slot = env.slot;
    write_record(env.state, step_pda, PROVENANCE_PROGRAM, state::encode_finetune_step(step));
    log::info(log::target::programs, "[PROVENANCE] Finetune step: {}←{} type={} delta={}",
              core::key_prefix(step.model_hash), core::key_prefix(step.parent_model_hash), step.step_type,
              core::key_prefix(step.delta_hash));
    return {};
}

// Succeeds or fails without writing, so its result matters to whoever runs it in the same
// transaction. The limits come from the instruction data, and the first one missed decides the
// error text.
Status verify_lineage(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "VerifyLineage";
    VORN_CHECK(require_accounts(ix, kName, {"provenance_pda"}));
    const auto [provenance_pda] = VORN_TRY(account_keys<1>(env, ix, kName));
    InstructionData d(ix.data, "VerifyLineage: ix.data too short");
    // One tag byte, two hashes and two u32 limits: 1 + 64 + 8 = 73.
    VORN_CHECK(d.require(73));
    VORN_CHECK(d.skip(1));
    const core::Hash model_hash = VORN_TRY(d.key());
    const uint32_t max_depth = VORN_TRY(d.u32());
    const uint32_t min_rlhf_rounds = VORN_TRY(d.u32());
    const core::Hash required_alignment = VORN_TRY(d.key());

    static constexpr RecordRef kProvenance{kName, "provenance_pda", "ModelProvenance", "PROVENANCE_PROGRAM"};
    const auto p = VORN_TRY(load_record(env.state, provenance_pda, PROVENANCE_PROGRAM, kProvenance,
                                        state::decode_model_provenance))
                       .record;
    if (p.model_hash != model_hash) return fail("VerifyLineage: provenance_pda is for a different model");
    // Zero means no limit, so a caller cannot use it to demand depth 0. With a maximum of 3, depth
    // 3 passes and depth 4 fails.
    if (max_depth != 0 && p.finetune_depth > max_depth)
        return fail(fmt::format("VerifyLineage: finetune_depth {} exceeds allowed maximum {}",
                                p.finetune_depth, max_depth));
    // The minimum is inclusive: with 2 required, 2 rounds pass and 1 fails. A minimum of 0 accepts
    // every record.
    if (p.rlhf_rounds < min_rlhf_rounds)
        return fail(fmt::format("VerifyLineage: rlhf_rounds {} below required minimum {}", p.rlhf_rounds,
                                min_rlhf_rounds));
    // Alignment is compared only when the caller gives a hash; otherwise any recorded value
    // passes.
    if (!is_zero(required_alignment) && required_alignment != p.alignment_hash)
        return fail(fmt::format("VerifyLineage: alignment_hash {} does not match required {}",
                                core::key_prefix(p.alignment_hash), core::key_prefix(required_alignment)));
    log::info(log::target::programs, "[PROVENANCE] Lineage verified for model {}: depth={} rlhf={} align={}",
              core::key_prefix(model_hash), p.finetune_depth, p.rlhf_rounds,
              core::key_prefix(p.alignment_hash));
    return {};
}

// dispatch_by_tag receives no tag values beside this array, so a handler's position fixes its tag.
// Add new handlers at the end: reordering would send existing instructions to the wrong handler.
constexpr InstructionHandler kHandlers[] = {register_provenance, append_finetune_step, verify_lineage};

}  // namespace

Status provenance_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("PROVENANCE", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
