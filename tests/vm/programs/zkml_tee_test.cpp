// zkML and TEE verification: model and TEE registration, the two pure checks and VerifyAndSettle,
// with proofs made by our own Groth16 prover and attestations signed by a test TEE key.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/signatures.h"
#include "crypto/groth16/groth16.h"
#include "state/revenue_records.h"
#include "state/zkml_records.h"
#include "vm/programs/agent_fixture.h"
#include "vm/programs/common.h"
#include "vm/programs/model_statement.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using crypto::bls::Fr;
namespace groth16 = crypto::groth16;

// The model circuit: public inputs (model, a, b) and one constraint a · b = w.
Status model_circuit(groth16::ConstraintSystem& cs, std::optional<std::array<Fr, 3>> values) {
    // With no values each input is allocated without an assignment, which is what key setup needs.
    // Setup and proving share this one function, so both see the same inputs and constraint in the
    // same order.
    auto value = [&](size_t i) -> std::optional<Fr> {
        if (!values) return std::nullopt;
        return (*values)[i];
    };
    // The model value is a public input but has no part in the constraint. Its place matters:
    // model, a and b must be allocated in the order in which the statement's three 32-byte pieces
    // are read.
    VORN_CHECK(cs.alloc_input(value(0)));
    const auto a = VORN_TRY(cs.alloc_input(value(1)));
    const auto b = VORN_TRY(cs.alloc_input(value(2)));
    std::optional<Fr> product;
    // The prover needs the witness's value, while setup has none to give.
    if (values) product = (*values)[1] * (*values)[2];
    const auto w = VORN_TRY(cs.alloc_witness(product));
    cs.enforce(a, b, w);
    return {};
}

// The 32 counts bytes, not bits: the value fills the first eight, lowest first, and the rest stay
// zero. le32(5) is 05 followed by 31 zeros.
core::Bytes le32(uint64_t v) {
    core::Bytes b(32, 0);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// `b` must hold at least as many bytes as a hash, since copy_n does not check. It turns a claim
// into the form stored in a task proof record.
core::Hash to_key(const core::Bytes& b) {
    core::Hash h{};
    std::copy_n(b.begin(), h.size(), h.begin());
    return h;
}

// r, the order of the BLS12-381 scalar field, as 32 little-endian bytes.
const core::Bytes kR = {0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x5b, 0xfe,
                        0xff, 0x02, 0xa4, 0xbd, 0x53, 0x05, 0xd8, 0xa1, 0x09, 0x08, 0xd8,
                        0x39, 0x33, 0x48, 0x7d, 0x9d, 0x29, 0x53, 0xa7, 0xed, 0x73};

// The Groth16 keys are made once and shared by the whole suite, so a test must copy pk_->vk before
// changing it. The harness and its accounts are built anew for each test.
struct Zkml : ::testing::Test {
    static void SetUpTestSuite() {
        groth16::ConstraintSystem cs(groth16::ConstraintSystem::Mode::Setup);
        ASSERT_TRUE(model_circuit(cs, std::nullopt));
        // The setup is random, so keys and proofs differ from run to run. Tests derive their bytes
        // from pk_ and never compare them with fixed ones.
        pk_ = new groth16::ProvingKey(*groth16::setup(cs, groth16::SetupRandomness::random()));
    }
    static void TearDownTestSuite() { delete pk_; }
    static inline groth16::ProvingKey* pk_ = nullptr;

    // Two separate signers: the agent's key authorises what is done in the agent's name, and the
    // TEE key signs attestations.
    const Keypair agent_kp = keypair(0x02), tee_kp = keypair(0x5E);
    const core::Pubkey owner_key_ = repeated_id(0x01), caller_key_ = repeated_id(0xC1),
                       agent_pda_ = repeated_id(0xA0), pool_ = repeated_id(0x9A),
                       model_reg_ = repeated_id(0xE0), tee_reg_ = repeated_id(0xE5),
                       task_id_ = repeated_id(0x7A), task_ref_ = repeated_id(0x3F),
                       model_hash_ = repeated_id(0x11), bot_ = repeated_id(0xB0);
    // Members are initialised in the order of declaration, so this must stay below agent_pda_ and
    // task_id_, from which it is derived.
    const core::Pubkey proof_record_ = task_proof_key(agent_pda_, task_id_);
    ProgramHarness h;
    // Positions in the harness's key list, filled in by SetUp and used to build each instruction's
    // account list.
    uint8_t proof_record = 0, agent = 0, pool = 0, caller = 0, revenue = 0, model_reg = 0, tee_reg = 0,
            agent_signer = 0;

    void SetUp() override {
        // The key is listed without an account, so a settlement can create the record there.
        proof_record = h.key(proof_record_);
        // Owner and agent key are the same here, so the agent's own signature controls it. A test
        // that needs a separate owner adds another agent.
        agent = h.key(agent_pda_, agent_account(agent_record(agent_kp.pub(), agent_kp.pub(), 0, {}, 0), 0));
        // The pool account holds 400 lamports, the same as its pending amount, and a settlement
        // must raise both together.
        pool = h.key(pool_, pool_account(pool_state(1000, 400), 400));
        // The payer of settlements, with 1000 lamports: 250 is affordable and 1001 is one too
        // many.
        caller = h.signer(caller_key_, account(1000));
        revenue = h.key(REVENUE_DIST_PROGRAM);
        model_reg = h.key(model_reg_, registration_account(compressed_key(pk_->vk)));
        tee_reg = h.key(tee_reg_, tee_account(tee_kp.pub(), agent_pda_));
        // settle_accounts does not list this key, but a settlement still requires its signature,
        // because the agent's controlling key is looked for among the transaction's signers.
        agent_signer = h.signer(agent_kp.pub());
    }

    // The last field is 100 in every pool state made here, so a settlement that changed it would
    // fail the comparison of the pool account.
    state::RevenuePoolState pool_state(uint64_t deposited, uint64_t pending) const {
        return {bot_, deposited, pending, 100};
    }
    static core::Account pool_account(const state::RevenuePoolState& s, uint64_t lamports) {
        core::Account a = account(lamports, REVENUE_DIST_PROGRAM);
        a.data = state::encode_revenue_pool_state(s);
        return a;
    }
    static core::Bytes compressed_key(const groth16::VerifyingKey& vk) {
        core::Writer w;
        groth16::encode_compressed(w, vk);
        return w.take();
    }
    // A default argument cannot refer to a non-static member, so an omitted model_hash selects
    // model_hash_ in the body. The trailing 7 differs from the 42 expected in records the program
    // itself writes, which tells prepared records from new ones.
    core::Account registration_account(core::Bytes vk_bytes, const core::Pubkey& model_hash = {}) const {
        core::Account a = account(0, ZKML_TEE_PROGRAM);
        a.data = state::encode_model_registration(
            {model_hash == core::Pubkey{} ? model_hash_ : model_hash, owner_key_, std::move(vk_bytes), 7});
        return a;
    }
    // The two enclave values match those in register_tee_data, so an account built here can also
    // serve as the starting point for the expected result of a registration.
    static core::Account tee_account(const core::Pubkey& tee_pubkey, const core::Pubkey& agent_pda) {
        core::Account a = account(0, ZKML_TEE_PROGRAM);
        a.data =
            state::encode_tee_registration({agent_pda, tee_pubkey, repeated_id(0xE1), repeated_id(0xE2), 7});
        return a;
    }

    // model_hash ‖ claim_a ‖ claim_b.
    core::Bytes statement(const core::Bytes& claim_a = le32(5), const core::Bytes& claim_b = le32(7)) const {
        return cat(cat(key_bytes(model_hash_), claim_a), claim_b);
    }
    // A proof for the statement's three values, reduced modulo r.
    core::Bytes prove(const core::Bytes& st) const {
        const core::ByteView v(st);
        groth16::ConstraintSystem cs(groth16::ConstraintSystem::Mode::Prove);
        // The inputs are the statement's bytes 0 to 31, 32 to 63 and 64 to 95, each reduced as the
        // verifier reduces them. Without the same reduction a claim at or above r could not be
        // proven.
        EXPECT_TRUE(model_circuit(cs, std::array<Fr, 3>{Fr::from_le_bytes_reduced(v.subspan(0, 32)),
                                                        Fr::from_le_bytes_reduced(v.subspan(32, 32)),
                                                        Fr::from_le_bytes_reduced(v.subspan(64, 32))}));
        // The encoded proof is 192 bytes long, so the refusal tests use 191 to cut it just short.
        const auto proof = groth16::encode_proof(*groth16::prove(*pk_, cs));
        return core::Bytes(proof.begin(), proof.end());
    }
    // The signature covers the SHA-256 hash of the 96-byte statement, not the statement itself, so
    // a change to any byte of the model hash or the claims invalidates it.
    core::Bytes attest(const core::Bytes& st, const Keypair& kp) const {
        const auto sig = core::ed25519_sign(kp.kp, core::sha256(st));
        return core::Bytes(sig.begin(), sig.end());
    }
    // The proof starts at byte 97, after the tag and the 96-byte statement. 97 bytes is therefore
    // the minimum the program accepts before it looks at the proof.
    core::Bytes zkml_data(const core::Bytes& st, const core::Bytes& proof) const {
        return cat(cat({0}, st), proof);
    }
    // The tag, the 32-byte key, the 96-byte statement and the 64-byte signature make 193 bytes,
    // exactly the minimum in the refusal text.
    core::Bytes tee_data(const core::Pubkey& tee_pubkey, const core::Bytes& st,
                         const core::Bytes& sig) const {
        return cat(cat(cat({1}, key_bytes(tee_pubkey)), st), sig);
    }
    // Two bytes for tag and scheme, 32 for the task, 96 for the statement, 8 for the amount and 32
    // for the task reference put the proof at byte 170. The statement starts at byte 34. An
    // omitted task selects task_id_.
    core::Bytes settle_data(uint8_t scheme, const core::Bytes& st, uint64_t amount, const core::Bytes& proof,
                            const core::Pubkey& task = {}) const {
        const core::Bytes head = cat({2, scheme}, key_bytes(task == core::Pubkey{} ? task_id_ : task));
        return cat(cat(cat(cat(head, st), u64_le(amount)), key_bytes(task_ref_)), proof);
    }
    // In a settlement the TEE key travels in front of its signature, as the 32 + 64 = 96 proof
    // bytes.
    core::Bytes tee_proof(const core::Bytes& st) const {
        return cat(key_bytes(tee_kp.pub()), attest(st, tee_kp));
    }
    // The program takes the accounts by position. The last is the model registration for scheme 0
    // and the TEE registration for scheme 1, and tests replace single positions to provoke a
    // refusal.
    core::Bytes settle_accounts(uint8_t registry) const {
        return {proof_record, agent, pool, caller, revenue, registry};
    }
    // The tag, the 32-byte model hash and a four-byte length make a header of 37 bytes, followed
    // by the key. The length's lowest byte is at index 33.
    core::Bytes register_vk_data(const core::Bytes& vk, const core::Pubkey& model_hash) const {
        return cat(cat(cat({3}, key_bytes(model_hash)), u32_le(static_cast<uint32_t>(vk.size()))), vk);
    }
    // The tag and three 32-byte values: 97 bytes, so 96 is one short.
    static core::Bytes register_tee_data(const core::Pubkey& tee_pubkey) {
        return cat(cat(cat({4}, key_bytes(tee_pubkey)), key_bytes(repeated_id(0xE1))),
                   key_bytes(repeated_id(0xE2)));
    }
    // Without an account the key is merely listed, which serves both for "not found" cases and for
    // places where a new record goes. The ids must not repeat those of the fixture's own keys.
    uint8_t add(uint8_t id, std::optional<core::Account> a = std::nullopt) {
        return h.key(repeated_id(id), std::move(a));
    }
};

// Tags 0 to 4 are the two checks, the settlement and the two registrations; 5 is the first value
// past them.
TEST_F(Zkml, TagTexts) {
    const ErrorCase cases[] = {
        {{}, {}, "ZKML_TEE: empty instruction data"},
        {{model_reg}, {5}, "ZKML_TEE: unsupported instruction type 5"},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);
}

TEST_F(Zkml, OurProverVerifiesAndATamperedInputFails) {
    const core::Bytes st = statement();
    const core::Bytes proof = prove(st);
    auto out = h.run(ZKML_TEE_PROGRAM, {model_reg}, zkml_data(st, proof));
    // The check on its own changes no account. Its result is the status and the log line.
    EXPECT_TRUE(wrote_exactly(out, {}));
    EXPECT_TRUE(logged_exactly(out, {"[zkML] Groth16 proof verified for model [11, 11, 11, 11]"}));
    // Bytes after the proof are not read.
    EXPECT_TRUE(h.run(ZKML_TEE_PROGRAM, {model_reg}, cat(zkml_data(st, proof), {1, 2, 3})).status);

    // These are the first byte of claim_a and the first and last bytes of claim_b. The model hash
    // in bytes 0 to 31 is left alone, since a change there would be refused as a registry mismatch
    // before the proof is checked.
    for (size_t at : {32u, 64u, 95u}) {
        core::Bytes tampered = st;
        tampered[at] ^= 1;
        EXPECT_TRUE(fails_with(h.run(ZKML_TEE_PROGRAM, {model_reg}, zkml_data(tampered, proof)),
                               "zkML verify: proof verification failed"))
            << at;
    }
}

TEST_F(Zkml, APublicValueAtOrAboveRIsReducedModuloR) {
    // The proof is made for the plain value 5 and then presented with a statement that holds r + 5
    // instead.
    const core::Bytes proof = prove(statement(le32(5)));
    core::Bytes r_plus_5 = kR;
    // The lowest byte of r is 01, so adding 5 gives 06 without a carry and the other bytes stay as
    // they are.
    r_plus_5[0] += 5;
    EXPECT_EQ(public_inputs_from_bytes(r_plus_5), std::vector<Fr>{Fr::from_u64(5)});
    EXPECT_TRUE(h.run(ZKML_TEE_PROGRAM, {model_reg}, zkml_data(statement(r_plus_5), proof)).status);
    // r itself is zero, and all 0xFF bytes reduce like any other value.
    EXPECT_EQ(public_inputs_from_bytes(kR), std::vector<Fr>{Fr::zero()});
    // The value is well above r. Prover and verifier reduce it to the same field element, so the
    // proof holds.
    const core::Bytes ff(32, 0xFF);
    EXPECT_TRUE(h.run(ZKML_TEE_PROGRAM, {model_reg}, zkml_data(statement(ff), prove(statement(ff)))).status);
    // Pieces of 32 bytes; a shorter remainder is dropped.
    EXPECT_EQ(public_inputs_from_bytes(core::Bytes(95, 0)).size(), 2u);
    // 95 bytes give two whole pieces and leave 31 unread; one more byte completes the third.
    EXPECT_EQ(public_inputs_from_bytes(core::Bytes(96, 0)).size(), 3u);
}

TEST_F(Zkml, ZkmlVerifyRefusals) {
    const core::Bytes st = statement();
    const core::Bytes proof = prove(st);
    const core::Bytes good = zkml_data(st, proof);
    // The circuit's three public inputs need four points, one of them for the constant term. This
    // copy gets a fifth that is itself a valid point, so the key decodes and the mismatch appears
    // only at verification.
    groth16::VerifyingKey five = pk_->vk;
    five.gamma_abc_g1.push_back(crypto::bls::G1Affine::generator());
    core::Bytes bad_point_key = compressed_key(pk_->vk);
    // Index 47 is the last byte of the first compressed point, which takes 48 bytes. The altered x
    // is either on no curve point or, almost certainly, on one outside the subgroup. The key is
    // random, so which of the two happens varies, and one error text covers both.
    bad_point_key[47] ^= 1;
    core::Bytes bad_point_proof = proof;
    // A proof is a 48-byte, a 96-byte and a 48-byte point, so index 143 is the last byte of the
    // middle one.
    bad_point_proof[143] ^= 1;
    core::Account short_registration = account(0, ZKML_TEE_PROGRAM);
    short_registration.data = {1, 2, 3};
    const uint8_t missing = add(0xF0);
    // The registry record is trusted only in an account of this program.
    const uint8_t forged = add(0xF1, [&] {
        auto a = registration_account(compressed_key(pk_->vk));
        // Only the owner is changed. The data is a perfectly good registration, so the refusal can
        // come from nothing else.
        a.owner = SYSTEM_PROGRAM;
        return a;
    }());
    const uint8_t cut = add(0xF2, short_registration);
    // The verifying key is the right one but is registered under a different model hash, so the
    // lookup must compare the hash and not rely on the proof to fail.
    const uint8_t other_model = add(0xF3, registration_account(compressed_key(pk_->vk), repeated_id(0x12)));
    const uint8_t five_points = add(0xF4, registration_account(compressed_key(five)));
    const uint8_t bad_key = add(0xF5, registration_account(bad_point_key));
    const uint8_t short_key = add(0xF6, registration_account({1, 2, 3}));
    // Each case gets one check further than those before it: length, account, owner, decoding,
    // model hash, key, proof and finally the number of input points. 97 + 191 bytes hold a proof
    // that lacks its final byte.
    const ErrorCase cases[] = {
        // The length comes first, even without accounts.
        {{}, first(good, 96), "zkML verify: ix.data too short (need ≥97 bytes)"},
        {{}, good, "zkML verify: need accounts[0] = model_registry_pda"},
        {{missing}, good, "zkML verify: model_registry_pda not found"},
        {{forged}, good, "zkML verify: model_registry_pda not owned by ZKML_TEE_PROGRAM"},
        {{cut}, good, "zkML verify: bad ModelRegistration: io error: unexpected end of file"},
        {{other_model}, good, "zkML verify: model_hash mismatch in registry"},
        {{short_key}, good, "zkML verify: invalid VK bytes: key ends before its last point"},
        {{bad_key},
         good,
         "zkML verify: invalid VK bytes: point not on the curve or not in the prime-order subgroup"},
        // Exactly 97 bytes: an empty proof.
        {{model_reg}, first(good, 97), "zkML verify: invalid proof bytes: proof ends before its last point"},
        {{model_reg},
         first(good, 97 + 191),
         "zkML verify: invalid proof bytes: proof ends before its last point"},
        {{model_reg},
         zkml_data(st, bad_point_proof),
         "zkML verify: invalid proof bytes: point not on the curve or not in the prime-order subgroup"},
        // A key with five input points: every verification fails.
        {{five_points}, good, "zkML verify: groth16 error: key has 5 input points, the statement needs 4"},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);
}

TEST_F(Zkml, TeeVerifyChecksTheAttestationOfTheRegisteredKey) {
    const core::Bytes st = statement();
    // The registration and the instruction name the same TEE key, and the signature was made over
    // this very statement.
    auto out = h.run(ZKML_TEE_PROGRAM, {tee_reg}, tee_data(tee_kp.pub(), st, attest(st, tee_kp)));
    EXPECT_TRUE(wrote_exactly(out, {}));
    EXPECT_TRUE(logged_exactly(
        out, {"[TEE] Attestation verified for model [11, 11, 11, 11] (enclave [e1, e1, e1, e1])"}));

    const Keypair other = keypair(0x66);
    const core::Pubkey bad_key = repeated_id(0xFF);  // not a canonical point encoding
    const uint8_t missing = add(0xF0);
    const uint8_t foreign = add(0xF1, [&] {
        auto a = tee_account(tee_kp.pub(), agent_pda_);
        a.owner = AGENT_REGISTRY_PROGRAM;
        return a;
    }());
    const uint8_t cut = add(0xF2, [] {
        auto a = account(0, ZKML_TEE_PROGRAM);
        // A full record is four 32-byte keys and an eight-byte slot, 136 bytes, so this one is a
        // single byte short.
        a.data = core::Bytes(135, 0);
        return a;
    }());
    // The unusable key is registered as well. That way it passes the comparison with the registry,
    // and the refusal comes from parsing it as a public key.
    const uint8_t bad_key_reg = add(0xF3, tee_account(bad_key, agent_pda_));
    core::Bytes tampered = st;
    // Byte 40 lies in claim_a, and the signature used with it still covers the original statement.
    tampered[40] ^= 1;
    const core::Bytes good = tee_data(tee_kp.pub(), st, attest(st, tee_kp));
    // The key is compared with the registered one before the signature is verified: the second
    // signer's attestation is valid in itself and is still refused for its key.
    const ErrorCase cases[] = {
        {{}, first(good, 192), "TEE verify: ix.data too short (need ≥193 bytes)"},
        {{}, good, "TEE verify: need accounts[0] = tee_registration_pda"},
        {{missing}, good, "TEE verify: tee_registration_pda not found"},
        {{foreign}, good, "TEE verify: tee_registration_pda not owned by ZKML_TEE_PROGRAM"},
        {{cut}, good, "TEE verify: bad TeeRegistration: io error: unexpected end of file"},
        // A correct signature by a key other than the registered one: the trust root decides.
        {{tee_reg},
         tee_data(other.pub(), st, attest(st, other)),
         fmt::format("TEE verify: tee_pubkey {} not registered (trust root mismatch)",
                     core::key_prefix(other.pub()))},
        {{bad_key_reg},
         tee_data(bad_key, st, attest(st, tee_kp)),
         fmt::format("TEE verify: invalid TEE pubkey: {}", core::kBadPointError)},
        {{tee_reg},
         tee_data(tee_kp.pub(), tampered, attest(st, tee_kp)),
         fmt::format("TEE verify: ed25519 signature mismatch: {}", core::kBadEquationError)},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);
}

TEST_F(Zkml, VerifyAndSettleZkmlRecordsTheTaskAndPaysThePool) {
    const core::Bytes st = statement();
    // The payer goes from 1000 to 750 lamports. The pool's deposited total goes from 1000 to 1250,
    // and its pending amount and lamports each from 400 to 650.
    auto out = h.run(ZKML_TEE_PROGRAM, settle_accounts(model_reg), settle_data(0, st, 250, prove(st)));
    // The claims are stored as the raw statement bytes, and the record also keeps the scheme, the
    // slot and the amount paid.
    const state::TaskProofRecord record{
        task_id_, agent_pda_, task_ref_, to_key(le32(5)), to_key(le32(7)), state::PROOF_SCHEME_ZK_ML,
        42,       250};
    core::Account record_account = account(0, ZKML_TEE_PROGRAM);
    record_account.data = state::encode_task_proof_record(record);
    // Three accounts are written and no others, so the agent, the registration and the revenue
    // program's account must stay out of the writes.
    EXPECT_TRUE(wrote_exactly(out, {{proof_record_, record_account},
                                    {caller_key_, account(750)},
                                    {pool_, pool_account(pool_state(1250, 650), 650)}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[zkML] Groth16 proof verified for model [11, 11, 11, 11] task [7a, 7a, 7a, 7a]",
              "[VerifyAndSettle] task [7a, 7a, 7a, 7a] settled: 250 lamports → pool [9a, 9a, 9a, 9a]"}));

    // The record is what other programs take as evidence, at the key derived from agent and task.
    h.commit(out);
    // The names that the reader puts into its error texts: the calling instruction, the role of
    // the account, the record type and the owning program.
    static constexpr RecordRef kRef{"ReportViolation", "proof_record_pda", "TaskProofRecord",
                                    "ZKML_TEE_PROGRAM"};
    // Built after the commit, so the reader finds the new record in the ledger.
    WorkingState ws(h.ledger);
    EXPECT_EQ(load_task_proof(ws, proof_record_, kRef), record);

    // A second settlement of the task fails after its proof has been checked again, pays nothing and
    // writes none of its lines (the proof line of the check included).
    out = h.run(ZKML_TEE_PROGRAM, settle_accounts(model_reg), settle_data(0, st, 250, prove(st)));
    // The instruction is identical to the one that succeeded, so the record already present at the
    // derived key is what stops it.
    EXPECT_TRUE(fails_with(out, "VerifyAndSettle: proof_record_pda already settled (replay rejected)"));
    EXPECT_TRUE(out.logs.empty());
}

TEST_F(Zkml, VerifyAndSettleTeeAndAPaymentOfZero) {
    const core::Bytes st = statement();
    // Lamports sent to the derived key beforehand stay there and do not keep the record out.
    h.put(proof_record_, account(5));
    auto out = h.run(ZKML_TEE_PROGRAM, settle_accounts(tee_reg), settle_data(1, st, 0, tee_proof(st)));
    // The program takes over the account and fills it, but the 5 lamports remain.
    core::Account record_account = account(5, ZKML_TEE_PROGRAM);
    record_account.data = state::encode_task_proof_record(
        {task_id_, agent_pda_, task_ref_, to_key(le32(5)), to_key(le32(7)), state::PROOF_SCHEME_TEE, 42, 0});
    // A payment of zero still runs: it changes neither payer nor pool, and the record is written.
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(proof_record_), record_account);
    // Payer and pool may or may not appear among the writes when nothing is paid. If they do, they
    // must equal what the ledger already holds.
    for (const auto& [k, a] : out.writes) {
        if (k == proof_record_) continue;
        EXPECT_EQ(a, *h.get(k));
    }
    // The line for the check comes before the line for the settlement, and with a task it names
    // the task as well as the model.
    EXPECT_TRUE(logged_exactly(
        out, {"[TEE] Attestation verified for model [11, 11, 11, 11] task [7a, 7a, 7a, 7a] "
              "(enclave [e1, e1, e1, e1])",
              "[VerifyAndSettle] task [7a, 7a, 7a, 7a] settled: 0 lamports → pool [9a, 9a, 9a, 9a]"}));
}

TEST_F(Zkml, VerifyAndSettleRefusals) {
    const core::Bytes st = statement();
    const core::Bytes zk = settle_data(0, st, 250, prove(st));
    const core::Bytes tee = settle_data(1, st, 250, tee_proof(st));
    const Keypair other = keypair(0x66);
    const uint8_t missing = add(0xF0);
    // An executable account, offered in the place of the revenue program. Being a program is not
    // enough; the key itself must match.
    const uint8_t deployed = add(0xF1, [] {
        auto a = account(1);
        a.executable = true;
        return a;
    }());
    const uint8_t foreign_registry = add(0xF3, [&] {
        auto a = registration_account(compressed_key(pk_->vk));
        a.owner = AGENT_REGISTRY_PROGRAM;
        return a;
    }());
    // It belongs to the right program but is empty, so it passes the owner check and fails to
    // decode under either scheme.
    const uint8_t cut = add(0xF4, account(0, ZKML_TEE_PROGRAM));
    const uint8_t other_model = add(0xF5, registration_account(compressed_key(pk_->vk), repeated_id(0x12)));
    // The right TEE key, registered for a different agent. The signature alone would be accepted,
    // so the registration's agent has to be compared too.
    const uint8_t other_agent_tee = add(0xF6, tee_account(tee_kp.pub(), repeated_id(0xA9)));
    // The record is a well-formed pool state under another program's ownership.
    const uint8_t stranger_pool = add(0xF7, [&] {
        auto a = pool_account(pool_state(0, 0), 0);
        a.owner = BOT_MARKET_PROGRAM;
        return a;
    }());
    core::Bytes tampered = tee;
    // The statement starts at byte 34 and claim_a at byte 66, so this alters claim_a. The TEE key
    // in the proof bytes still matches its registration, and the signature check is what fails.
    tampered[70] ^= 1;
    const core::Bytes wrong_tee_key = settle_data(1, st, 250, cat(key_bytes(other.pub()), attest(st, other)));
    const std::string sig_failed =
        fmt::format("VerifyAndSettle TEE: attestation sig failed: {}", core::kBadEquationError);
    // It replaces one position in an otherwise valid account list, so the case tests that account
    // and nothing else.
    auto with = [&](uint8_t at, uint8_t index) {
        core::Bytes a = settle_accounts(model_reg);
        a[at] = index;
        return a;
    };
    // The sixth account is interpreted according to the scheme, so the same missing, foreign and
    // empty accounts appear twice with different texts. A changed task id no longer fits the
    // record key. The pool's owner is examined only once the proof has passed, so that case needs
    // a valid proof.
    const ErrorCase cases[] = {
        {{proof_record, agent, pool, caller, revenue},
         zk,
         "VerifyAndSettle: need 6 accounts [proof_record_pda, agent_pda, revenue_pool_pda, caller_key, "
         "REVENUE_DIST_PROGRAM, registry_pda]"},
        {settle_accounts(model_reg), first(zk, 169), "VerifyAndSettle: ix.data too short (need ≥170 bytes)"},
        // The payment never goes to a program the instruction names.
        {with(4, deployed), zk,
         "VerifyAndSettle: REVENUE_DIST_PROGRAM account [f1, f1, f1, f1] is not the revenue program"},
        {settle_accounts(model_reg), settle_data(2, st, 250, {}), "VerifyAndSettle: unknown proof_scheme 2"},
        {settle_accounts(model_reg), settle_data(0, st, 250, prove(st), repeated_id(0x7B)),
         "VerifyAndSettle: proof_record_pda is not derived from agent_pda and task_id"},
        {with(5, missing), zk, "VerifyAndSettle ZK_ML: model_registry_pda not found"},
        {with(5, foreign_registry), zk, "VerifyAndSettle ZK_ML: registry_pda not owned by ZKML_TEE_PROGRAM"},
        {with(5, cut), zk, "VerifyAndSettle ZK_ML: bad ModelRegistration: io error: unexpected end of file"},
        {with(5, other_model), zk, "VerifyAndSettle ZK_ML: model_hash mismatch in registry"},
        {settle_accounts(model_reg), settle_data(0, st, 250, core::Bytes(191, 0)),
         "VerifyAndSettle ZK_ML: invalid proof bytes: proof ends before its last point"},
        {settle_accounts(model_reg), settle_data(0, statement(le32(6)), 250, prove(st)),
         "VerifyAndSettle ZK_ML: proof verification failed"},
        {settle_accounts(tee_reg), settle_data(1, st, 250, first(tee_proof(st), 95)),
         "VerifyAndSettle TEE: proof_bytes too short (need ≥96 bytes)"},
        {with(5, missing), tee, "VerifyAndSettle TEE: tee_registration_pda not found"},
        {with(5, foreign_registry), tee, "VerifyAndSettle TEE: registry_pda not owned by ZKML_TEE_PROGRAM"},
        {with(5, cut), tee, "VerifyAndSettle TEE: bad TeeRegistration: io error: unexpected end of file"},
        {settle_accounts(tee_reg), wrong_tee_key,
         fmt::format("VerifyAndSettle TEE: tee_pubkey {} not registered (trust root mismatch)",
                     core::key_prefix(other.pub()))},
        {with(5, other_agent_tee), tee, "VerifyAndSettle TEE: TeeRegistration is for a different agent"},
        {settle_accounts(tee_reg), tampered, sig_failed},
        {with(2, stranger_pool), zk, "VerifyAndSettle: revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);

    // The caller pays: it signs, and holds the amount.
    h.signers = {agent_kp.pub()};
    // The agent's controlling key does sign here, which leaves the caller's signature as the only
    // one missing.
    EXPECT_TRUE(fails_with(h.run(ZKML_TEE_PROGRAM, settle_accounts(model_reg), zk),
                           "VerifyAndSettle: caller_key [c1, c1, c1, c1] must sign the transaction"));
    h.signers = {agent_kp.pub(), caller_key_};
    // Both signatures are present, and the amount is one lamport more than the caller holds.
    EXPECT_TRUE(
        fails_with(h.run(ZKML_TEE_PROGRAM, settle_accounts(model_reg), settle_data(0, st, 1001, prove(st))),
                   "VerifyAndSettle: insufficient funds (need 1001, have 1000)"));
}

// Proof records are evidence for other programs: nobody records one for another agent's task.
TEST_F(Zkml, NobodyRecordsAProofForAnotherAgentsTask) {
    const core::Bytes st = statement();
    const core::Bytes zk = settle_data(0, st, 250, prove(st));
    // The victim's task, paid and proven by someone else, without the agent's key.
    h.signers = {caller_key_};
    // The proof is valid and the payer signs. What the settlement lacks is the consent of the
    // agent in whose name the record would stand.
    EXPECT_TRUE(fails_with(
        h.run(ZKML_TEE_PROGRAM, settle_accounts(model_reg), zk),
        "VerifyAndSettle: the controlling key of agent [a0, a0, a0, a0] must sign the transaction"));
    // The attacker's own agent may settle its own tasks only, never into the victim's record key.
    const Keypair mallory = keypair(0x6D);
    const core::Pubkey mallory_agent = repeated_id(0xAB);
    h.signers = {caller_key_, mallory.pub()};
    // A properly registered agent, controlled by the second key, which signs from here on.
    const uint8_t attacker_agent =
        h.key(mallory_agent, agent_account(agent_record(mallory.pub(), mallory.pub(), 0, {}, 0), 0));
    core::Bytes accounts = settle_accounts(model_reg);
    // The agent changes but the record key does not. It is still the one derived from the first
    // agent, so the two no longer belong together.
    accounts[1] = attacker_agent;
    EXPECT_TRUE(fails_with(h.run(ZKML_TEE_PROGRAM, accounts, zk),
                           "VerifyAndSettle: proof_record_pda is not derived from agent_pda and task_id"));
    accounts[0] = h.key(task_proof_key(mallory_agent, task_id_));
    // With the record key derived from the same agent that signs, the unchanged instruction data
    // is accepted.
    EXPECT_TRUE(h.run(ZKML_TEE_PROGRAM, accounts, zk).status);
    // An account that is no agent (a record of another program) settles nothing.
    const core::Pubkey not_an_agent = repeated_id(0xAC);
    // The data has the form of an agent record, but BOT_NFT_PROGRAM owns the account, so its
    // contents do not make it an agent.
    accounts[1] = h.key(not_an_agent, agent_account(agent_record(mallory.pub(), mallory.pub(), 0, {}, 0), 0,
                                                    BOT_NFT_PROGRAM));
    // The record key is derived from this account too. Otherwise the derivation check would refuse
    // first and the agent check would not be reached.
    accounts[0] = h.key(task_proof_key(not_an_agent, task_id_));
    EXPECT_TRUE(fails_with(h.run(ZKML_TEE_PROGRAM, accounts, zk),
                           "VerifyAndSettle: agent_pda is not a registered agent"));
}

// Another record of this program at a task's proof key, or a proof record at another key, is no
// evidence: a model registration made to look like the victim's task proof is refused by the reader.
TEST_F(Zkml, ReadersTakeOnlyProofRecordsAtTheirDerivedKeys) {
    static constexpr RecordRef kRef{"CompleteEvmJob", "proof_record_pda", "TaskProofRecord",
                                    "ZKML_TEE_PROGRAM"};
    // The index of the derived proof key, which has no account yet, so a model registration can
    // still be placed there.
    const uint8_t squatted = proof_record;
    // A model registration begins with the model hash and the registrant, a task proof record with
    // the task id and the agent. Passing task_id_ as the hash and the agent as registrant makes
    // the first 64 bytes of both the same.
    auto out =
        h.run(ZKML_TEE_PROGRAM, {squatted, agent}, register_vk_data(compressed_key(pk_->vk), task_id_));
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    WorkingState ws(h.ledger);
    const auto forged = state::decode_task_proof_record(h.get(proof_record_)->data);
    ASSERT_TRUE(forged.has_value());  // it decodes, with the victim as agent and the task's id
    EXPECT_EQ(forged->agent, agent_pda_);
    EXPECT_EQ(forged->task_id, task_id_);
    // Decoding successfully is therefore no proof of the record's kind, and the reader must refuse
    // this account although its agent and task match the key.
    EXPECT_EQ(load_task_proof(ws, proof_record_, kRef).error().message,
              fmt::format("CompleteEvmJob: proof_record_pda {} is not a task proof record of this program",
                          core::key_prefix(proof_record_)));

    // A genuine record copied to any other key is refused too.
    core::Account copy = account(0, ZKML_TEE_PROGRAM);
    // The contents are a well-formed record for the fixture's task. It is the place where it is
    // stored that makes it unacceptable.
    copy.data = state::encode_task_proof_record({task_id_, agent_pda_, task_ref_, {}, {}, 0, 42, 250});
    h.put(repeated_id(0xF9), copy);
    WorkingState ws2(h.ledger);
    EXPECT_FALSE(load_task_proof(ws2, repeated_id(0xF9), kRef).has_value());
    // The positive counterpart: a record whose agent and task lead to exactly the key it is stored
    // at.
    h.put(task_proof_key(agent_pda_, repeated_id(0x7C)), [&] {
        auto a = copy;
        a.data =
            state::encode_task_proof_record({repeated_id(0x7C), agent_pda_, task_ref_, {}, {}, 0, 42, 250});
        return a;
    }());
    WorkingState ws3(h.ledger);
    // The same reader and the same kind of record as above, now accepted because the key fits the
    // contents.
    EXPECT_TRUE(load_task_proof(ws3, task_proof_key(agent_pda_, repeated_id(0x7C)), kRef).has_value());
    EXPECT_EQ(load_task_proof(ws3, repeated_id(0xFA), kRef).error().message,
              "CompleteEvmJob: proof_record_pda not found");
}

TEST_F(Zkml, RegisterModelVkStoresTheKeyAsGiven) {
    groth16::VerifyingKey five = pk_->vk;
    // The added point is a valid one, so registration, which checks that the key decodes, has no
    // reason to refuse it.
    five.gamma_abc_g1.push_back(crypto::bls::G1Affine::generator());
    const core::Bytes key = compressed_key(five);
    const uint8_t fresh = add(0xD0);
    const uint8_t registrant = add(0xD1);
    // Bytes after the key are stored with it; they are never read.
    const core::Bytes stored = cat(key, {0xEE});
    auto out = h.run(ZKML_TEE_PROGRAM, {fresh, registrant}, register_vk_data(stored, repeated_id(0x12)));
    // The stored bytes include the extra EE at the end, so the key must be kept exactly as sent
    // and not encoded again.
    core::Account want = account(0, ZKML_TEE_PROGRAM);
    want.data = state::encode_model_registration({repeated_id(0x12), repeated_id(0xD1), stored, 42});
    EXPECT_TRUE(wrote_exactly(out, {{repeated_id(0xD0), want}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[ModelRegistry] VK registered for model [12, 12, 12, 12] by [d1, d1, d1, d1]"}));
    // A key with five input points registers; every proof against it then fails.
    h.commit(out);
    // The proof was made for another model hash, yet the count of input points is what gets
    // reported, so that count is compared before the proof equation is evaluated.
    EXPECT_TRUE(fails_with(
        h.run(ZKML_TEE_PROGRAM, {fresh},
              zkml_data(cat(cat(key_bytes(repeated_id(0x12)), le32(5)), le32(7)), prove(statement()))),
        "zkML verify: groth16 error: key has 5 input points, the statement needs 4"));
}

TEST_F(Zkml, RegisterModelVkRefusals) {
    const core::Bytes key = compressed_key(pk_->vk);
    core::Bytes bad_point = key;
    // The first point takes 48 bytes and the second 96, so this is the last byte of the second
    // point.
    bad_point[48 + 95] ^= 1;
    const uint8_t fresh = add(0xD0);
    const uint8_t registrant = add(0xD1);
    const uint8_t funded = add(0xD2, account(10));  // a wallet that did not sign
    core::Bytes long_count = register_vk_data(key, model_hash_);
    // Byte 33 is the lowest byte of the length, after the tag and the 32-byte hash. The length now
    // claims one byte more than the data holds.
    long_count[33] += 1;
    // A length of zero is consistent with the data that follows, so it is refused by the key
    // decoder and not as truncated. The funded account shows that a wallet must sign before a
    // record can take its place.
    const ErrorCase cases[] = {
        {{fresh},
         register_vk_data(key, model_hash_),
         "RegisterModelVK: need [model_reg_pda, registrant_key]"},
        {{fresh, registrant},
         first(register_vk_data(key, model_hash_), 36),
         "RegisterModelVK: ix.data too short"},
        {{fresh, registrant}, long_count, "RegisterModelVK: vk_bytes truncated"},
        {{fresh, registrant},
         register_vk_data({}, model_hash_),
         "RegisterModelVK: vk_bytes are not a valid Groth16 VK: key ends before its last point"},
        {{fresh, registrant},
         register_vk_data(bad_point, model_hash_),
         "RegisterModelVK: vk_bytes are not a valid Groth16 VK: point not on the curve or not in the "
         "prime-order "
         "subgroup"},
        {{model_reg, registrant},
         register_vk_data(key, model_hash_),
         "RegisterModelVK: model_reg_pda already registered"},
        {{funded, registrant},
         register_vk_data(key, model_hash_),
         "RegisterModelVK: model_reg_pda [d2, d2, d2, d2] cannot hold a new record"},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);
}

TEST_F(Zkml, RegisterTeeIdentityIsSignedByTheAgentsControllingKey) {
    const uint8_t fresh = add(0xD0);
    // Self-sovereign: the agent's own key.
    auto out = h.run(ZKML_TEE_PROGRAM, {fresh, agent, agent_signer}, register_tee_data(tee_kp.pub()));
    // The helper supplies owner and lamports; its data is then replaced because a new registration
    // carries 42 where prepared ones carry 7.
    core::Account want = tee_account(tee_kp.pub(), agent_pda_);
    want.data =
        state::encode_tee_registration({agent_pda_, tee_kp.pub(), repeated_id(0xE1), repeated_id(0xE2), 42});
    EXPECT_TRUE(wrote_exactly(out, {{repeated_id(0xD0), want}}));
    EXPECT_TRUE(logged_exactly(
        out,
        {"[TeeRegistry] TEE identity registered for agent [a0, a0, a0, a0] (MRENCLAVE [e1, e1, e1, e1])"}));

    // Human-authorised: the owner, not the agent key.
    const uint8_t owned =
        h.key(repeated_id(0xA1), agent_account(agent_record(owner_key_, agent_kp.pub(), 0, {}, 0), 0));
    // This agent's owner differs from its agent key, so the owner is the one who must sign.
    const uint8_t owner = h.signer(owner_key_);
    // The first registration was not committed, so the same fresh key is still free.
    EXPECT_TRUE(h.run(ZKML_TEE_PROGRAM, {fresh, owned, owner}, register_tee_data(tee_kp.pub())).status);
    // The agent key signs, and is this agent's own key, but it has no authority once a separate
    // owner is recorded.
    EXPECT_TRUE(
        fails_with(h.run(ZKML_TEE_PROGRAM, {fresh, owned, agent_signer}, register_tee_data(tee_kp.pub())),
                   "RegisterTeeIdentity: unauthorized signer"));
}

TEST_F(Zkml, RegisterTeeIdentityRefusals) {
    const core::Bytes good = register_tee_data(tee_kp.pub());
    const uint8_t fresh = add(0xD0);
    const uint8_t missing = add(0xD3);
    // An agent record with the right contents under the wrong program, refused for its owner
    // before anything in it is used.
    const uint8_t foreign =
        add(0xD4, agent_account(agent_record(agent_kp.pub(), agent_kp.pub(), 0, {}, 0), 0, BOT_NFT_PROGRAM));
    // The owner is right but there is no data, so this one gets as far as the decoder.
    const uint8_t cut = add(0xD5, account(0, AGENT_REGISTRY_PROGRAM));
    const uint8_t funded = add(0xD2, account(10));
    // The caller signs the transaction but does not control the agent, so a signature alone is not
    // enough. The last two cases pass the authority check and fail on the target account: one
    // already holds a registration, the other is a funded wallet that has not signed.
    const ErrorCase cases[] = {
        {{fresh, agent}, good, "RegisterTeeIdentity: need [tee_reg_pda, agent_pda, signer_key]"},
        {{fresh, agent, agent_signer}, first(good, 96), "RegisterTeeIdentity: ix.data too short"},
        {{fresh, missing, agent_signer}, good, "RegisterTeeIdentity: agent_pda not found"},
        {{fresh, foreign, agent_signer}, good, "RegisterTeeIdentity: agent_pda is not a registered agent"},
        {{fresh, cut, agent_signer},
         good,
         "RegisterTeeIdentity: bad AgentAccountState: io error: unexpected end of file"},
        {{fresh, agent, caller}, good, "RegisterTeeIdentity: unauthorized signer"},
        {{tee_reg, agent, agent_signer}, good, "RegisterTeeIdentity: tee_reg_pda already registered"},
        {{funded, agent, agent_signer},
         good,
         "RegisterTeeIdentity: tee_reg_pda [d2, d2, d2, d2] cannot hold a new record"},
    };
    expect_errors(h, ZKML_TEE_PROGRAM, cases);
    // The agent's key, named but not signing.
    h.signers = {caller_key_};
    // The same text as for a wrong key: a controlling key that is listed but did not sign counts
    // as unauthorized.
    EXPECT_TRUE(fails_with(h.run(ZKML_TEE_PROGRAM, {fresh, agent, agent_signer}, good),
                           "RegisterTeeIdentity: unauthorized signer"));
}

}  // namespace
}  // namespace vorn::vm::programs
