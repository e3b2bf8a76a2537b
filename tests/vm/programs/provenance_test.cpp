// Model provenance: provenance and fine-tuning step records of registered models, and the lineage
// check against depth, RLHF and alignment limits.
#include <gtest/gtest.h>

#include "state/provenance_records.h"
#include "state/zkml_records.h"
#include "vm/programs/agent_fixture.h"
#include "vm/programs/common.h"
#include "vm/programs/model_statement.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using state::ModelProvenance;

// Defaults describe a derived model: base 0x21 is set, so depth must be above zero. Tests override
// single fields, and the same values feed both the instruction bytes and the expected record,
// which keeps the two in step.
struct ProvenanceArgs {
    core::Pubkey model = repeated_id(0x22);
    core::Pubkey base = repeated_id(0x21);
    uint32_t depth = 3;
    uint32_t rlhf = 2;
    core::Pubkey alignment = repeated_id(0x44);
    uint64_t data_value = 1000;
};

// Builds the instruction for tag 0 by hand: tag 1 byte, three keys of 32, two u32 of 4, the
// alignment hash of 32 and a u64 of 8, 145 bytes in total. The refusal test cuts this to 144, so a
// change of layout must change that number too.
core::Bytes register_data(const ProvenanceArgs& a) {
    core::Bytes d = cat(cat(cat({0}, key_bytes(a.model)), key_bytes(repeated_id(0x33))), key_bytes(a.base));
    d = cat(cat(d, u32_le(a.depth)), u32_le(a.rlhf));
    return cat(cat(d, key_bytes(a.alignment)), u64_le(a.data_value));
}

// Tag 1 is followed by child, parent and a third 32-byte value, then one type byte and another 32
// bytes: 1 + 96 + 1 + 32 = 130. The child comes before the parent; swapping them would make the
// program compare each hash with the wrong account.
core::Bytes step_data(const core::Pubkey& child, const core::Pubkey& parent, uint8_t type = 7) {
    core::Bytes d = cat(cat(cat({1}, key_bytes(child)), key_bytes(parent)), key_bytes(repeated_id(0xDD)));
    return cat(cat(d, {type}), key_bytes(repeated_id(0x55)));
}

// Tag 2, model, maximum depth, minimum rounds and alignment make 1 + 32 + 4 + 4 + 32 = 73 bytes.
// An omitted alignment is sent as 32 zero bytes, which the program reads as no requirement, just
// as it does a zero limit.
core::Bytes lineage_data(const core::Pubkey& model, uint32_t max_depth, uint32_t min_rlhf,
                         const core::Pubkey& alignment = {}) {
    return cat(cat(cat(cat({2}, key_bytes(model)), u32_le(max_depth)), u32_le(min_rlhf)),
               key_bytes(alignment));
}

// The record expected after a registration with the same arguments. The 0x33 key must match the
// one in register_data. Registrant and slot are parameters because the program takes them from the
// account list and the running slot, not from the instruction data.
ModelProvenance provenance_record(const ProvenanceArgs& a, const core::Pubkey& registrant, uint64_t slot) {
    return {a.model, repeated_id(0x33), a.base, a.depth, a.rlhf, a.alignment, a.data_value, registrant, slot};
}

// Lamports default to zero, as for an account the program has just created; the funded case passes
// the balance that has to survive the write.
core::Account provenance_account(const ModelProvenance& p, uint64_t lamports = 0) {
    core::Account a = account(lamports, PROVENANCE_PROGRAM);
    a.data = state::encode_model_provenance(p);
    return a;
}

// A registration of `model` holding a key-sized blob (this program never decodes the key).
core::Account registration_account(const core::Pubkey& model, const core::Pubkey& owner = ZKML_TEE_PROGRAM) {
    // The owner is a parameter so that a test can keep valid registration bytes and break the
    // ownership check alone.
    core::Account a = account(0, owner);
    a.data = state::encode_model_registration(
        {model, repeated_id(0xA1), core::Bytes(MIN_COMPRESSED_KEY_SIZE, 0), 7});
    return a;
}

// Names ending in an underscore are public keys, used to store accounts and compare writes. The
// same names without it are the one-byte indexes that instructions use to refer to those keys.
struct Provenance : ::testing::Test {
    ProgramHarness h;
    const core::Pubkey base_reg_ = repeated_id(0xE1), child_reg_ = repeated_id(0xE2),
                       base_prov_ = repeated_id(0xF1), child_prov_ = repeated_id(0xF2),
                       registrant_ = repeated_id(0xA1), step_ = repeated_id(0x5E),
                       author_ = repeated_id(0xA2);
    const core::Pubkey base_model_ = repeated_id(0x21), child_model_ = repeated_id(0x22);
    uint8_t base_reg = 0, child_reg = 0, base_prov = 0, child_prov = 0, registrant = 0, step = 0, author = 0;

    // The two registrations exist from the start, while the provenance, registrant, step and
    // author keys are listed without an account. A test that needs a stored provenance puts it
    // there itself, and an empty provenance or step key is what lets a new record be created.
    void SetUp() override {
        base_reg = h.key(base_reg_, registration_account(base_model_));
        child_reg = h.key(child_reg_, registration_account(child_model_));
        base_prov = h.key(base_prov_);
        child_prov = h.key(child_prov_);
        registrant = h.key(registrant_);
        step = h.key(step_);
        author = h.key(author_);
    }
    // A base model has an all-zero base hash and depth 0. The fields not named here keep their
    // defaults, so rounds stay 2, alignment 0x44 and the data value 1000.
    ProvenanceArgs base_args() const { return {.model = base_model_, .base = {}, .depth = 0}; }
    // Adds one more key and returns its index. Without an account the key is known to the
    // transaction but absent from the ledger, which is how the "not found" cases are made.
    uint8_t add(uint8_t id, std::optional<core::Account> a = std::nullopt) {
        return h.key(repeated_id(id), std::move(a));
    }
};

TEST_F(Provenance, TagTexts) {
    // Tags 0, 1 and 2 are in use, so 3 is the first unsupported one.
    const ErrorCase cases[] = {
        {{}, {}, "PROVENANCE: empty instruction data"},
        {{base_prov}, {3}, "PROVENANCE: unsupported instruction type 3"},
    };
    expect_errors(h, PROVENANCE_PROGRAM, cases);
}

TEST_F(Provenance, RegisterProvenanceOfABaseAndOfADerivedModel) {
    // A base model: no base hash, depth 0.
    auto out = h.run(PROVENANCE_PROGRAM, {base_prov, base_reg, registrant}, register_data(base_args()));
    // The record carries slot 42, the slot the harness runs at; it is not part of the instruction
    // data. This outcome is not committed, so the derived model below is registered while its base
    // has no provenance in the ledger.
    EXPECT_TRUE(wrote_exactly(
        out, {{base_prov_, provenance_account(provenance_record(base_args(), registrant_, 42))}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[PROVENANCE] Registered model [21, 21, 21, 21] depth=0 rlhf=2 data=1000"}));

    // A derived model, into a funded account that signed: its lamports stay there.
    h.put(child_prov_, account(9));
    // An account that already holds lamports is accepted for a new record only if it signed.
    // Without this line the run would be refused like the funded account in the refusal test.
    h.signers.push_back(child_prov_);
    out = h.run(PROVENANCE_PROGRAM, {child_prov, child_reg, registrant}, register_data({}));
    EXPECT_TRUE(
        wrote_exactly(out, {{child_prov_, provenance_account(provenance_record({}, registrant_, 42), 9)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[PROVENANCE] Registered model [22, 22, 22, 22] depth=3 rlhf=2 data=1000"}));
}

TEST_F(Provenance, RegisterProvenanceRefusals) {
    const core::Bytes good = register_data({});
    // The base hash is zero except for its last byte, and the depth is 0. A check that looked at
    // only the first bytes would take this for a base model and accept it.
    ProvenanceArgs one_byte_base;
    one_byte_base.base = {};
    one_byte_base.base[31] = 1;
    one_byte_base.depth = 0;
    const uint8_t missing = add(0xC0);
    // The bytes are a valid registration of the right model, so the owner is the only thing wrong.
    const uint8_t foreign = add(0xC1, registration_account(child_model_, PROVENANCE_PROGRAM));
    const uint8_t cut = add(0xC2, [] {
        auto a = account(0, ZKML_TEE_PROGRAM);
        // The data ends before a whole registration has been read, even with a key count of zero,
        // so decoding itself fails.
        a.data = core::Bytes(79, 0);
        return a;
    }());
    // A task proof decodes as a registration of a "model" named by its task id, with a short key.
    const uint8_t task_proof = add(0xC3, [&] {
        auto a = account(0, ZKML_TEE_PROGRAM);
        // The other bytes of this hash stay zero, so the count reads as exactly 97 and the decode
        // succeeds. The refusal then has to come from a check on the decoded record, not from the
        // decoder.
        core::Hash task_ref{};
        task_ref[0] = 97;  // read as the key's byte count
        a.data = state::encode_task_proof_record({child_model_, registrant_, task_ref, {}, {}, 0, 42, 0});
        return a;
    }());
    // Stored so that the base model's provenance account is taken; registering it again with
    // identical arguments must still be refused.
    h.put(base_prov_, provenance_account(provenance_record(base_args(), registrant_, 1)));
    const uint8_t funded = add(0xC4, account(10));  // a wallet that did not sign
    // Apart from the account or bytes under test, each case is a valid registration, so its text
    // identifies one check. The mismatch case passes the base model's registration while the data
    // names the child.
    const ErrorCase cases[] = {
        {{child_prov, child_reg},
         good,
         "RegisterProvenance: need [provenance_pda, model_registry_pda, registrant_key]"},
        {{child_prov, child_reg, registrant}, first(good, 144), "RegisterProvenance: ix.data too short"},
        {{child_prov, missing, registrant}, good, "RegisterProvenance: model_registry_pda not found"},
        {{child_prov, foreign, registrant},
         good,
         "RegisterProvenance: model_registry_pda not owned by ZKML_TEE_PROGRAM"},
        {{child_prov, cut, registrant},
         good,
         "RegisterProvenance: bad ModelRegistration: io error: unexpected end of file"},
        {{child_prov, task_proof, registrant},
         good,
         "RegisterProvenance: model_registry_pda is not a model registration"},
        {{child_prov, base_reg, registrant},
         good,
         "RegisterProvenance: model_hash mismatch with ModelRegistration"},
        // One non-zero byte of the base hash makes a derived model, which needs a depth.
        {{child_prov, child_reg, registrant},
         register_data(one_byte_base),
         "RegisterProvenance: finetune_depth must be > 0 when base_model_hash is set"},
        // Even for the same model.
        {{base_prov, base_reg, registrant},
         register_data(base_args()),
         "RegisterProvenance: provenance_pda already registered"},
        {{funded, child_reg, registrant},
         good,
         "RegisterProvenance: provenance_pda [c4, c4, c4, c4] cannot hold a new record"},
    };
    expect_errors(h, PROVENANCE_PROGRAM, cases);
}

TEST_F(Provenance, AppendFinetuneStepLinksARegisteredChildToItsParent) {
    // The parent must have a provenance record before a step can refer to it. The child needs only
    // its registration.
    h.put(base_prov_, provenance_account(provenance_record(base_args(), registrant_, 1)));
    auto out =
        h.run(PROVENANCE_PROGRAM, {step, base_prov, child_reg, author}, step_data(child_model_, base_model_));
    core::Account want = account(0, PROVENANCE_PROGRAM);
    // The author comes from the fourth account and 42 from the running slot; the remaining fields
    // are those of step_data in the same order.
    want.data = state::encode_finetune_step(
        {child_model_, base_model_, repeated_id(0xDD), 7, repeated_id(0x55), author_, 42});
    // Only the step is written: the parent's provenance stays, and the child gets none.
    EXPECT_TRUE(wrote_exactly(out, {{step_, want}}));
    EXPECT_TRUE(logged_exactly(
        out,
        {"[PROVENANCE] Finetune step: [22, 22, 22, 22]←[21, 21, 21, 21] type=7 delta=[dd, dd, dd, dd]"}));

    // Storing the step occupies its account. The second run differs in the type byte, 255 instead
    // of 7, and is still refused: a step is written once and existence alone blocks it, whatever
    // the new content.
    h.commit(out);
    EXPECT_TRUE(fails_with(h.run(PROVENANCE_PROGRAM, {step, base_prov, child_reg, author},
                                 step_data(child_model_, base_model_, 255)),
                           "AppendFinetuneStep: step_pda already exists"));
}

TEST_F(Provenance, AppendFinetuneStepRefusals) {
    h.put(base_prov_, provenance_account(provenance_record(base_args(), registrant_, 1)));
    const core::Bytes good = step_data(child_model_, base_model_);
    const uint8_t missing = add(0xC0);
    // A correct parent record under the wrong owner, so decoding and the hash comparison would
    // both pass if ownership were not checked.
    const uint8_t foreign_parent = add(0xC1, [&] {
        auto a = provenance_account(provenance_record(base_args(), registrant_, 1));
        a.owner = ZKML_TEE_PROGRAM;
        return a;
    }());
    const uint8_t cut_parent = add(0xC2, [] {
        auto a = account(0, PROVENANCE_PROGRAM);
        // A provenance record has five 32-byte values, two u32 and two u64: 160 + 8 + 16 = 184
        // bytes. This one is a single byte short.
        a.data = core::Bytes(183, 0);
        return a;
    }());
    const uint8_t foreign_child = add(0xC3, registration_account(child_model_, PROVENANCE_PROGRAM));
    const uint8_t cut_child = add(0xC4, [] {
        auto a = account(0, ZKML_TEE_PROGRAM);
        a.data = core::Bytes(10, 0);
        return a;
    }());
    // In the parent mismatch case the data names the child as its own parent while the account
    // holds the base's record. The last case passes the parent's provenance as the step account
    // too, so an occupied account of another kind also counts as existing.
    const ErrorCase cases[] = {
        {{step, base_prov, child_reg}, good, "AppendFinetuneStep: need 4 accounts"},
        {{step, base_prov, child_reg, author}, first(good, 129), "AppendFinetuneStep: ix.data too short"},
        {{step, missing, child_reg, author}, good, "AppendFinetuneStep: parent_provenance_pda not found"},
        {{step, foreign_parent, child_reg, author},
         good,
         "AppendFinetuneStep: parent_provenance_pda not owned by PROVENANCE_PROGRAM"},
        {{step, cut_parent, child_reg, author},
         good,
         "AppendFinetuneStep: bad parent ModelProvenance: io error: unexpected end of file"},
        {{step, base_prov, child_reg, author},
         step_data(child_model_, child_model_),
         "AppendFinetuneStep: parent model_hash mismatch"},
        // A child model without a registration account.
        {{step, base_prov, missing, author}, good, "AppendFinetuneStep: new_model_registry_pda not found"},
        {{step, base_prov, foreign_child, author},
         good,
         "AppendFinetuneStep: new_model_registry_pda not owned by ZKML_TEE_PROGRAM"},
        {{step, base_prov, cut_child, author},
         good,
         "AppendFinetuneStep: bad child ModelRegistration: io error: unexpected end of file"},
        {{step, base_prov, base_reg, author},
         good,
         "AppendFinetuneStep: model_hash mismatch with ModelRegistration"},
        {{base_prov, base_prov, child_reg, author}, good, "AppendFinetuneStep: step_pda already exists"},
    };
    expect_errors(h, PROVENANCE_PROGRAM, cases);
}

TEST_F(Provenance, VerifyLineageBoundaries) {
    h.put(child_prov_, provenance_account(provenance_record({}, registrant_, 1)));  // depth 3, rlhf 2
    // Same model as child_prov, one level deeper, so the two accounts sit on either side of a
    // maximum of 3.
    const uint8_t deeper = add(0xC5, provenance_account(provenance_record({.depth = 4}, registrant_, 1)));
    // The limits equal the stored values, 3 and 2, which shows that both bounds are inclusive.
    auto out = h.run(PROVENANCE_PROGRAM, {child_prov}, lineage_data(child_model_, 3, 2, repeated_id(0x44)));
    // Verification only reads: it succeeds with a log line and no writes.
    EXPECT_TRUE(wrote_exactly(out, {}));
    EXPECT_TRUE(logged_exactly(
        out,
        {"[PROVENANCE] Lineage verified for model [22, 22, 22, 22]: depth=3 rlhf=2 align=[44, 44, 44, 44]"}));

    // The result is the whole text that error() gives back, with "ok" standing for success, so
    // passing and failing limits share one table.
    struct Case {
        uint8_t account;
        uint32_t max_depth, min_rlhf;
        core::Pubkey alignment;
        std::string result;
    };
    // Differs from the stored hash in the last byte only, so the comparison must cover all 32
    // bytes. Messages print just the first four, which is why the expected text shows the same
    // prefix on both sides.
    core::Pubkey almost = repeated_id(0x44);
    almost[31] = 0x45;
    // A zero in a field switches off that check alone: depth 4 passes with a maximum of 0, fails
    // with 3 and passes with 4. With a minimum of 3 the stored 2 rounds fail, with 1 they pass.
    const Case cases[] = {
        // No limits at all.
        {child_prov, 0, 0, {}, "ok"},
        {deeper, 0, 0, {}, "ok"},
        {child_prov, 3, 0, {}, "ok"},
        {deeper, 3, 0, {}, "VerifyLineage: finetune_depth 4 exceeds allowed maximum 3"},
        {deeper, 4, 0, {}, "ok"},
        {child_prov, 0, 3, {}, "VerifyLineage: rlhf_rounds 2 below required minimum 3"},
        {child_prov, 0, 1, {}, "ok"},
        {child_prov, 0, 0, almost,
         "VerifyLineage: alignment_hash [44, 44, 44, 44] does not match required [44, 44, 44, 44]"},
        {child_prov, 0, 0, repeated_id(0x45),
         "VerifyLineage: alignment_hash [44, 44, 44, 44] does not match required [45, 45, 45, 45]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(h.run(PROVENANCE_PROGRAM, {c.account},
                        lineage_data(child_model_, c.max_depth, c.min_rlhf, c.alignment))
                      .error(),
                  c.result);
    }
}

TEST_F(Provenance, VerifyLineageRefusals) {
    h.put(child_prov_, provenance_account(provenance_record({}, registrant_, 1)));
    // Both limits are zero and no alignment is required, so a refusal below cannot come from the
    // lineage values.
    const core::Bytes good = lineage_data(child_model_, 0, 0);
    const uint8_t missing = add(0xC0);
    const uint8_t foreign = add(0xC1, [&] {
        auto a = provenance_account(provenance_record({}, registrant_, 1));
        a.owner = ZKML_TEE_PROGRAM;
        return a;
    }());
    // A step record is shorter than a provenance: it never passes for one.
    const uint8_t step_record = add(0xC2, [&] {
        auto a = account(0, PROVENANCE_PROGRAM);
        // Five 32-byte values, one type byte and a u64 slot make 169 bytes, 15 fewer than the 184
        // of a provenance. The owner is right, so only the length keeps the two kinds apart here.
        a.data = state::encode_finetune_step({child_model_, base_model_, {}, 0, {}, author_, 1});
        return a;
    }());
    const ErrorCase cases[] = {
        {{}, good, "VerifyLineage: need [provenance_pda]"},
        {{child_prov}, first(good, 72), "VerifyLineage: ix.data too short"},
        {{missing}, good, "VerifyLineage: provenance_pda not found"},
        {{foreign}, good, "VerifyLineage: provenance_pda not owned by PROVENANCE_PROGRAM"},
        {{step_record}, good, "VerifyLineage: bad ModelProvenance: io error: unexpected end of file"},
        {{child_prov},
         lineage_data(base_model_, 0, 0),
         "VerifyLineage: provenance_pda is for a different model"},
    };
    expect_errors(h, PROVENANCE_PROGRAM, cases);
}

}  // namespace
}  // namespace vorn::vm::programs
