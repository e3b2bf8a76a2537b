// Encrypted-balance (FHE) program: each instruction's refusals in order with their exact texts, the
// accounts each success writes (and its log line), the private-task flow with its payment into a
// revenue pool, and the refusals that keep other programs' records and this program's task records
// from being overwritten as balances. Range proofs are made here with the process's own keys, as a
// client of this node would; one proof serves every transfer of the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto/fhe/processor.h"
#include "crypto/fhe/zk_proof.h"
#include "crypto/groth16/groth16.h"
#include "state/fhe_records.h"
#include "state/revenue_records.h"
#include "vm/program_harness.h"
#include "vm/programs/agent_fixture.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;
using core::LweCiphertext;
using crypto::fhe::LWE_MODULUS;
using crypto::fhe::LWE_N;
using state::PrivateTaskRequest;
using state::PrivateTaskResult;

// Short printable form of a key. The expected refusal and log texts below embed keys in this form,
// so they are built with the same helper instead of hard-coded strings.
std::string kp(const core::Pubkey& k) {
    return core::key_prefix(k);
}

// Serialises a ciphertext into the bytes a balance account holds. For n coefficients that is 8n +
// 20 bytes, so an empty ciphertext takes 20 and one of LWE_N = 512 takes 4116. Several truncation
// cases below are sized from this.
core::Bytes enc(const LweCiphertext& c) {
    return crypto::fhe::encode_lwe_ciphertext(c);
}

// Deterministic ciphertext: the same seed gives the same coefficients, so a test can rebuild a
// value or compare against it. It is not made under any secret and has no range proof; it serves
// as a stored balance or key entry, not as a transfer amount that must pass.
LweCiphertext random_ciphertext(uint64_t seed, size_t n = LWE_N) {
    std::mt19937_64 rng(seed);
    LweCiphertext c;
    c.a.resize(n);
    // Values stay below 1000, far from the int64_t limits.
    for (auto& x : c.a) x = static_cast<int64_t>(rng() % 1000);
    c.b = static_cast<int64_t>(rng() % 1000);
    // A starting count above zero, so the counter written back by the arithmetic depends on the
    // balance as well as on the amount.
    c.noise = 1;
    return c;
}

// An amount ciphertext with its range proof: b = Σ a_i s_i + e + 2^10 m (k = 200).
struct ProvedAmount {
    // The proof is bound to this ciphertext. Tests that want a failing proof change one of the two
    // and leave the other as it is.
    LweCiphertext ct;
    core::Bytes proof;
};

// Builds the amount and its proof on first use and hands out the same object afterwards, because
// proving over the whole circuit is costly. The fixed seed keeps the amount identical from run to
// run. Callers get a const reference and must copy before altering anything.
const ProvedAmount& proved_amount() {
    static const ProvedAmount made = [] {
        // Fixed seed, so the witness and the resulting ciphertext are reproducible.
        std::mt19937_64 rng(5);
        // The circuit object carries both the public side (a, b) and the witness (s, e, m, k). The
        // values filled in here must satisfy its relation together, or synthesis or proving fails.
        crypto::fhe::LweRangeProofCircuit v;
        v.a.emplace(LWE_N);
        v.s.emplace(LWE_N);
        // Error and scaled message first: -3 + 77 * 1024 = 78845. The loop then adds the inner
        // product of a and s. These constants must agree with v.e and v.m below.
        int64_t b = -3 + 77 * 1024;
        for (size_t i = 0; i < LWE_N; ++i) {
            (*v.a)[i] = static_cast<int64_t>(rng() % LWE_MODULUS);
            (*v.s)[i] = static_cast<int64_t>(rng() & 1);
            // With s_i equal to 0 or 1 this adds either nothing or a_i. The sum is left unreduced
            // in b.
            b += (*v.a)[i] * (*v.s)[i];
        }
        v.b = b;
        v.e = -3;
        v.m = 77;
        v.k = 200;
        // Prove mode, because the witness values are needed here and not just the shape of the
        // constraints.
        crypto::groth16::ConstraintSystem cs(crypto::groth16::ConstraintSystem::Mode::Prove);
        // EXPECT is used because the ASSERT macros return void and cannot appear in a lambda that
        // returns a value.
        EXPECT_TRUE(crypto::fhe::lwe_range_proof_circuit(v, cs));
        // The keys are the process's own, so the program under test, running in the same process,
        // checks against the matching verifying key.
        const auto p = crypto::groth16::prove(crypto::fhe::lwe_range_proof_keys(), cs);
        EXPECT_TRUE(p);
        const auto bytes = crypto::groth16::encode_proof(*p);
        // The ciphertext takes a and b exactly as the circuit saw them and starts with a noise
        // count of 0, so the noise of a new balance comes from the old balance and the operations.
        return ProvedAmount{{*v.a, *v.b, 0}, core::Bytes(bytes.begin(), bytes.end())};
    }();
    return made;
}

// Tag, L, the first part, the rest.
core::Bytes two_parts(uint8_t tag, const core::Bytes& first, const core::Bytes& rest) {
    // The length is a little-endian u32 counting the first part alone. The second part has no
    // length of its own and runs to the end of the data, so an empty rest is expressible and a
    // missing last byte falls on whichever part ends the data.
    return cat(cat(cat({tag}, u32_le(static_cast<uint32_t>(first.size()))), first), rest);
}

// Transfer instruction: tag 1, the length-prefixed amount, then the proof bytes. The two are
// passed separately so that a test can pair an amount with a proof that does not belong to it.
core::Bytes transfer_data(const LweCiphertext& amount, const core::Bytes& proof) {
    return two_parts(1, enc(amount), proof);
}

// Account owned by FHE_PROGRAM with arbitrary data. Despite the name it also builds task requests
// and results, since the program owns those too; what tells them apart is the data, which is what
// several refusals below exercise.
core::Account balance(const core::Bytes& data, uint64_t lamports = 0) {
    core::Account a = account(lamports, FHE_PROGRAM);
    a.data = data;
    return a;
}

// Takes the account by value, so the argument is left untouched and the call can be nested inside
// an expected-writes list.
core::Account with_data(core::Account a, core::Bytes data) {
    a.data = std::move(data);
    return a;
}

::testing::AssertionResult logged_once(const InstructionOutcome& out, std::string_view text) {
    // The count is checked first: it keeps the index below in range for an outcome with no log
    // lines, and makes an extra line a failure even when the first one matches.
    if (out.logs.size() != 1) return ::testing::AssertionFailure() << out.logs.size() << " lines logged";
    const auto& r = out.logs[0];
    // Level and target are compared as well as the text, so a line moved to another target or
    // level fails too.
    if (r.level != log::Level::Info || r.target != log::target::programs || r.message != text)
        return ::testing::AssertionFailure() << "logged \"" << r.message << "\"";
    return ::testing::AssertionSuccess();
}

// Accounts for the balance instructions. SetUp registers keys either through h.signer, whose
// holder signs, or h.key, whose holder does not, and stores their indices; a test then picks a set
// of indices to reach one particular refusal. The difference between the two calls matters,
// because many cases depend on a signature being present or absent.
struct FheFixture : ::testing::Test {
    const core::Pubkey alice = repeated_id(0xA1), bob = repeated_id(0xB1), fresh = repeated_id(0xF0),
                       escrow = repeated_id(0xE5), short_bal = repeated_id(0x5B), wallet = repeated_id(0xC2),
                       request_rec = repeated_id(0x77), foreign_bal = repeated_id(0xF1);
    // Kept as members so that tests can recompute the expected balances with the same library
    // arithmetic.
    const LweCiphertext alice_ct = random_ciphertext(1), bob_ct = random_ciphertext(2);
    ProgramHarness h;
    // Positions in the harness's key list, as an instruction's account list names them. They are
    // set in SetUp and have no meaning before it.
    uint8_t ALICE, BOB, FRESH, ESCROW, SHORT, WALLET, REQ, FOREIGN;

    void SetUp() override {
        // Nine lamports, a non-zero amount, so that a rewrite of the balance that dropped or reset
        // them would show up.
        ALICE = h.signer(alice, balance(enc(alice_ct), 9));
        // Registered without a signature: bob can receive, but is refused as a sender or as an
        // existing account to be overwritten.
        BOB = h.key(bob, balance(enc(bob_ct)));
        // Signs but has no account yet, which is what creating a new balance needs.
        FRESH = h.signer(fresh);
        // A dispute record whose key's holder signs: not a balance, and never overwritten as one.
        ESCROW = h.signer(escrow, with_data(account(500, DISPUTE_PROGRAM), core::Bytes(300, 0xD1)));
        // One byte short of a full encoding. The owner is right, so the account gets past the
        // ownership checks and fails when its ciphertext is decoded.
        auto cut = enc(alice_ct);
        cut.pop_back();
        SHORT = h.signer(short_bal, balance(cut));
        // A plain funded account, not owned by the program, for the receiver ownership check.
        WALLET = h.key(wallet, account(1'000));
        // A task request of this program (its key's holder signs).
        REQ = h.signer(request_rec, balance(state::encode_private_task_request({}), 40));
        // Its data are a valid ciphertext and its holder signs, so nothing but the owner
        // distinguishes it from a balance.
        FOREIGN = h.signer(foreign_bal, with_data(account(0, TOKEN_PROGRAM), enc(alice_ct)));
    }
};

// Tags 0 to 4 are the instructions used in this suite, so 5 is the first unknown one. Empty data
// has its own text, and extra bytes after an unknown tag do not change the answer.
TEST_F(FheFixture, ProgramTexts) {
    const ErrorCase cases[] = {
        {{ALICE}, {}, "Invalid FheProgram instruction data"},
        {{ALICE}, {5}, "Unsupported FheProgram instruction type"},
        {{ALICE}, {255, 1, 2}, "Unsupported FheProgram instruction type"},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// The cases follow the order of the checks. Each one is built to get past the earlier refusals, so
// that a check moved or dropped changes the text that comes back.
TEST_F(FheFixture, InitializeRefusals) {
    const core::Bytes ok = cat({0}, enc(alice_ct));
    // An empty ciphertext, 20 bytes, is padded with zeros to 136 after the tag. It decodes, and
    // trailing bytes would be stored as given, so without the length refusal the account would
    // have the size of a private-task result.
    core::Bytes record_sized = cat({0}, enc(LweCiphertext{{}, 5, 0}));
    record_sized.resize(1 + state::PRIVATE_TASK_RESULT_SIZE, 0);
    const std::string not_creatable = " cannot hold a new record";
    const ErrorCase cases[] = {
        {{}, ok, "FHE Initialize requires at least 1 account"},
        {{ALICE}, {0}, "Invalid initial FHE ciphertext: io error: unexpected end of file"},
        {{ALICE},
         cat(cat({0}, u64_le(1)), core::Bytes(19, 0)),
         "Invalid initial FHE ciphertext: io error: unexpected end of file"},
        {{BOB}, ok, "FHE Initialize: fhe_account " + kp(bob) + " must sign the transaction"},
        {{FRESH},
         record_sized,
         "FHE Initialize: 136 bytes of initial data would read as a private-task record"},
        // Another program's record, or this program's task record, in an account whose holder signs.
        {{ESCROW}, ok, "FHE Initialize: fhe_account " + kp(escrow) + not_creatable},
        {{FOREIGN}, ok, "FHE Initialize: fhe_account " + kp(foreign_bal) + not_creatable},
        {{REQ}, ok, "FHE Initialize: fhe_account " + kp(request_rec) + not_creatable},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// Initialize stores the bytes as sent, while Transfer decodes and encodes again. The two extra
// bytes therefore survive creation and are gone after the first transfer.
TEST_F(FheFixture, InitializeKeepsTrailingBytesAndTheFirstTransferCanonicalisesThem) {
    core::Bytes stored = enc(bob_ct);
    stored.insert(stored.end(), {0xEE, 0xEF});
    auto out = h.run(FHE_PROGRAM, {FRESH}, cat({0}, stored));
    EXPECT_TRUE(wrote_exactly(out, {{fresh, balance(stored)}}));
    EXPECT_TRUE(out.logs.empty());
    // Needed so that the new balance exists when it receives the transfer below. The later run
    // over alice's balance is deliberately not committed: the transfer expects her to hold
    // alice_ct still.
    h.commit(out);

    // Over an existing balance of the program: the balance is replaced, its lamports kept.
    auto again = h.run(FHE_PROGRAM, {ALICE}, cat({0}, enc(bob_ct)));
    EXPECT_TRUE(wrote_exactly(again, {{alice, balance(enc(bob_ct), 9)}}));

    const auto& amount = proved_amount();
    auto moved = h.run(FHE_PROGRAM, {ALICE, FRESH}, transfer_data(amount.ct, amount.proof));
    // Subtraction is built as a multiplication by -1 followed by an addition. The expected value
    // must take the same two steps, since the noise counter is part of the encoded bytes and
    // depends on them.
    const LweCiphertext from = *crypto::fhe::lwe_add(alice_ct, *crypto::fhe::lwe_scalar_mul(amount.ct, -1));
    const LweCiphertext to = *crypto::fhe::lwe_add(bob_ct, amount.ct);
    // 4116 bytes for 512 coefficients: the two trailing bytes are no longer there.
    ASSERT_EQ(enc(to).size(), 8 * LWE_N + 20);
    EXPECT_TRUE(wrote_exactly(moved, {{alice, balance(enc(from), 9)}, {fresh, balance(enc(to))}}));
    EXPECT_TRUE(moved.logs.empty());
}

// Runs through the refusals from account count to arithmetic. The proof is checked before the
// accounts are looked up, so the later cases all carry a valid amount and proof and differ only in
// their accounts.
TEST_F(FheFixture, TransferRefusals) {
    const auto& amount = proved_amount();
    const core::Bytes ok = transfer_data(amount.ct, amount.proof);
    // The prefix announces 30 bytes and 29 follow, so the data are long enough to hold a length
    // but not what it promises.
    core::Bytes truncated = two_parts(1, core::Bytes(30, 0), {});
    truncated.pop_back();
    core::Bytes bad_proof = amount.proof;
    // A single flipped bit in the middle of an otherwise genuine proof.
    bad_proof[100] ^= 1;
    LweCiphertext three = amount.ct;  // a ciphertext of 3 coefficients has no proof
    three.a.resize(3);
    LweCiphertext noisy = alice_ct;
    // Leaves room for one more count in the u32. The amount's own counter is 0, so it is the
    // transfer's arithmetic on the sender's balance that passes the limit.
    noisy.noise = UINT32_MAX - 1;
    const core::Pubkey nobody = repeated_id(0x01), noisy_key = repeated_id(0x02);
    // Signs without having an account. Without the signature the case would stop at the signing
    // check and never reach the missing-account text.
    const uint8_t NOBODY = h.signer(nobody);
    const uint8_t NOISY = h.signer(noisy_key, balance(enc(noisy)));
    const ErrorCase cases[] = {
        {{ALICE}, ok, "FHE Transfer requires sender and receiver accounts"},
        {{ALICE, ALICE}, ok, "FHE Transfer: sender and receiver are the same account"},
        {{ALICE, BOB}, {1, 0, 0, 0}, "Invalid FHE Transfer instruction size"},
        {{ALICE, BOB}, truncated, "FHE Transfer data truncated"},
        {{BOB, ALICE}, ok, "FHE Transfer: sender " + kp(bob) + " must sign the transaction"},
        {{ALICE, BOB},
         two_parts(1, core::Bytes(19, 0), amount.proof),
         "Invalid transfer amount ciphertext: io error: unexpected end of file"},
        {{ALICE, BOB},
         transfer_data(three, amount.proof),
         "Security Violation: FHE Transfer range proof verification failed"},
        {{ALICE, BOB},
         transfer_data(amount.ct, bad_proof),
         "Security Violation: FHE Transfer range proof verification failed"},
        {{ALICE, BOB},
         transfer_data(amount.ct, {}),
         "Security Violation: FHE Transfer range proof verification failed"},
        {{NOBODY, BOB}, ok, "Sender FHE account not found"},
        {{ALICE, FRESH}, ok, "Receiver FHE account not found"},
        {{FOREIGN, BOB}, ok, "FHE Transfer: sender account not owned by FHE_PROGRAM"},
        {{ALICE, WALLET}, ok, "FHE Transfer: receiver account not owned by FHE_PROGRAM"},
        {{REQ, BOB}, ok, "FHE Transfer: sender account is not an FHE balance"},
        {{ALICE, REQ}, ok, "FHE Transfer: receiver account is not an FHE balance"},
        {{SHORT, BOB}, ok, "Invalid sender FHE ciphertext in state: io error: unexpected end of file"},
        {{ALICE, SHORT}, ok, "Invalid receiver FHE ciphertext in state: io error: unexpected end of file"},
        {{NOISY, BOB}, ok, "LWE noise counter overflow"},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// An amount of 600 coefficients is proved on its first 512; the new balances have 512.
TEST_F(FheFixture, TransferOfAWideAmount) {
    const auto& amount = proved_amount();
    LweCiphertext wide = amount.ct;
    // Appends 88 coefficients of a value the proof knows nothing about. If they reached the
    // balances, the sizes and bob's expected bytes below would differ.
    wide.a.resize(600, 12345);
    auto out = h.run(FHE_PROGRAM, {ALICE, BOB}, transfer_data(wide, amount.proof));
    // Fatal on purpose: the writes looked up below do not exist when the run was refused.
    ASSERT_TRUE(out.status) << out.error();
    for (const auto& key : {alice, bob}) {
        core::Reader r(out.writes.at(key).data);
        EXPECT_EQ(core::decode_lwe_ciphertext(r)->a.size(), LWE_N);
        // Nothing may follow the ciphertext, so a leftover of the wide amount cannot hide behind a
        // correctly sized prefix.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Compared with a sum made from the original 512-coefficient amount, which shows that the
    // extra coefficients had no effect on the result.
    EXPECT_EQ(out.writes.at(bob).data, enc(*crypto::fhe::lwe_add(bob_ct, amount.ct)));
}

// Both keys in encoded form, ready to be placed in instruction data.
struct MultiplyKeys {
    core::Bytes eval, bootstrap;
};

// Made once and shared, as each key holds 512 full ciphertexts. The seeds run from 100 to 611 and
// from 1000 to 1511, so the two keys have no seed in common. The entries are random and not
// derived from a secret: the tests compare bytes, not decrypted products.
const MultiplyKeys& multiply_keys() {
    static const MultiplyKeys keys = [] {
        std::vector<LweCiphertext> eval, boot;
        for (uint64_t i = 0; i < LWE_N; ++i) {
            eval.push_back(random_ciphertext(100 + i));
            boot.push_back(random_ciphertext(1000 + i));
        }
        return MultiplyKeys{crypto::fhe::encode_lwe_ciphertext_seq(eval),
                            crypto::fhe::encode_lwe_ciphertext_seq(boot)};
    }();
    return keys;
}

// Reference result: decodes the keys from the same bytes the instruction carries, multiplies, then
// bootstraps. As it calls the library directly, a match shows that the program passes inputs and
// keys in the right places and order; it does not test the arithmetic itself.
LweCiphertext product_of(const LweCiphertext& x, const LweCiphertext& y, const MultiplyKeys& k) {
    core::Reader re(k.eval), rb(k.bootstrap);
    const crypto::fhe::FheEvaluationKey eval{*crypto::fhe::decode_lwe_ciphertext_seq(re)};
    const crypto::fhe::FheBootstrappingKey boot{*crypto::fhe::decode_lwe_ciphertext_seq(rb)};
    return *crypto::fhe::lwe_bootstrap(*crypto::fhe::lwe_mul(x, y, eval), boot);
}

TEST_F(FheFixture, MultiplyCreatesAMissingResultAndReplacesAnExistingBalance) {
    const auto& keys = multiply_keys();
    const core::Bytes data = two_parts(2, keys.eval, keys.bootstrap);
    const core::Bytes product = enc(product_of(alice_ct, bob_ct, keys));
    const core::Pubkey result = repeated_id(0x3E);
    // Neither signs nor exists. Creating a missing result needs no signature, whereas an existing
    // one must sign.
    const uint8_t RESULT = h.key(result);
    auto out = h.run(FHE_PROGRAM, {ALICE, BOB, RESULT}, data);
    EXPECT_TRUE(wrote_exactly(out, {{result, balance(product)}}));
    EXPECT_TRUE(out.logs.empty());

    // Into an existing balance (which signs), in place: the inputs are read before the write.
    auto in_place = h.run(FHE_PROGRAM, {ALICE, BOB, ALICE}, data);
    EXPECT_TRUE(wrote_exactly(in_place, {{alice, balance(product, 9)}}));
}

// The keys are decoded before the accounts are looked up, but their entry counts are checked only
// after both inputs have been decoded. That is why the two wrong-count cases come last.
TEST_F(FheFixture, MultiplyRefusals) {
    const auto& keys = multiply_keys();
    const core::Bytes ok = two_parts(2, keys.eval, keys.bootstrap);
    // With an empty second part, removing a byte cuts into the evaluation key, which is then one
    // byte shorter than its prefix says.
    core::Bytes truncated = two_parts(2, keys.eval, {});
    truncated.pop_back();
    core::Bytes short_boot = keys.bootstrap;
    short_boot.pop_back();
    // A well-formed sequence with one entry. It decodes without error and so reaches the count
    // check.
    const core::Bytes one_entry = crypto::fhe::encode_lwe_ciphertext_seq({alice_ct});
    const core::Pubkey missing = repeated_id(0x3F);
    const uint8_t MISSING = h.key(missing);
    const std::string not_creatable = " cannot hold a new record";
    const ErrorCase cases[] = {
        {{ALICE, BOB}, ok, "FHE Multiply requires input1, input2, and result accounts"},
        {{ALICE, BOB, MISSING}, {2, 0, 0, 0}, "Invalid FHE Multiply instruction size"},
        {{ALICE, BOB, MISSING}, truncated, "FHE Multiply data truncated"},
        {{ALICE, BOB, MISSING},
         two_parts(2, {1, 0, 0, 0, 0, 0, 0, 0}, keys.bootstrap),
         "Invalid FheEvaluationKey in Multiply instruction: io error: unexpected end of file"},
        {{ALICE, BOB, MISSING},
         two_parts(2, keys.eval, short_boot),
         "Invalid FheBootstrappingKey in Multiply instruction: io error: unexpected end of file"},
        {{MISSING, BOB, FRESH}, ok, "Input 1 FHE account not found"},
        {{ALICE, MISSING, FRESH}, ok, "Input 2 FHE account not found"},
        // An existing result must sign, and be a balance of the program or an account that may
        // take a new record.
        {{ALICE, BOB, BOB}, ok, "FHE Multiply: result " + kp(bob) + " must sign the transaction"},
        {{ALICE, BOB, ESCROW}, ok, "FHE Multiply: result " + kp(escrow) + not_creatable},
        {{ALICE, BOB, REQ}, ok, "FHE Multiply: result " + kp(request_rec) + not_creatable},
        {{SHORT, BOB, MISSING}, ok, "Invalid Input 1 FHE ciphertext: io error: unexpected end of file"},
        {{ALICE, SHORT, MISSING}, ok, "Invalid Input 2 FHE ciphertext: io error: unexpected end of file"},
        {{ALICE, BOB, MISSING},
         two_parts(2, one_entry, keys.bootstrap),
         "FheEvaluationKey must have exactly LWE_N rlk_bits"},
        {{ALICE, BOB, MISSING},
         two_parts(2, keys.eval, one_entry),
         "FheBootstrappingKey must have exactly LWE_N bsk_bits"},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// ---- private tasks ----------------------------------------------------------------------------

core::Bytes submit_data(const core::Pubkey& task_id, const core::Pubkey& agent, uint64_t payment) {
    // Tag 3, four 32-byte fields and the u64 payment: 137 bytes. The two filler hashes, 0x0A and
    // 0x0B, must stay equal to those in pending_request, which the expected records are built
    // from.
    core::Bytes d = cat({3}, key_bytes(task_id));
    d = cat(d, key_bytes(agent));
    d = cat(d, core::Bytes(32, 0x0A));
    d = cat(d, core::Bytes(32, 0x0B));
    return cat(d, u64_le(payment));
}

// Tag 4, three 32-byte fields, then the proof up to the end of the data. The fixed part is 97
// bytes, so an empty proof is still long enough to be parsed and is refused for being empty.
core::Bytes reveal_data(const core::Pubkey& task_id, core::Bytes proof) {
    core::Bytes d = cat({4}, key_bytes(task_id));
    d = cat(d, core::Bytes(32, 0x1A));
    d = cat(d, core::Bytes(32, 0x1B));
    return cat(d, proof);
}

// Accounts for the private-task flow. The request and result accounts do not exist at first; a
// submission creates the request, and a reveal needs that submission committed before it. The
// remaining accounts each carry one defect, such as a wrong owner, a missing signature or a
// truncated record, for the refusal tests.
struct TaskFixture : ::testing::Test {
    const core::Pubkey task = repeated_id(0x11), client = repeated_id(0xC1), agent = repeated_id(0xA9),
                       agent_signer = repeated_id(0xA5), request = repeated_id(0x70),
                       result = repeated_id(0x71), pool = repeated_id(0x9A), bot = repeated_id(0xB0),
                       outsider = repeated_id(0x0E), funded = repeated_id(0xF5), foreign = repeated_id(0xF6),
                       overfull = repeated_id(0xF7), staked = repeated_id(0xF8), poor = repeated_id(0xF9),
                       not_agent = repeated_id(0xFA), bad_agent = repeated_id(0xFB),
                       fhe_bal = repeated_id(0xFC), done = repeated_id(0xFD), cut_req = repeated_id(0xFE),
                       other_pool = repeated_id(0x9B), other_task = repeated_id(0x12);
    ProgramHarness h;
    uint8_t TASK_REQ, CLIENT, AGENT, SIGNER, RESULT, POOL, REVENUE, OUTSIDER, FUNDED, FOREIGN, OVERFULL,
        STAKED, POOR, NOT_AGENT, BAD_AGENT, FHE_BAL, DONE, CUT_REQ, OTHER_POOL;

    // The bot and the last field stay fixed, so two states differ in nothing but their counters.
    state::RevenuePoolState pool_state(uint64_t deposited, uint64_t pending) const {
        return {bot, deposited, pending, 1000};
    }
    // The request that a submission of 600 is expected to write. Status 0 is pending and 1 is
    // completed. The final 42 has to match the slot at which the harness runs the submission.
    PrivateTaskRequest pending_request(const core::Pubkey& agent_pda, uint8_t status = 0) const {
        return {task, client, agent_pda, repeated_id(0x0A), repeated_id(0x0B), 600, status, 42};
    }

    void SetUp() override {
        TASK_REQ = h.key(request);
        CLIENT = h.signer(client, account(1'000));
        // The record names 0x0F as owner and agent_signer as the agent's own key. With
        // self_sovereign set, agent_signer is the key that may reveal.
        state::AgentAccountState record = agent_record(repeated_id(0x0F), agent_signer, 0, {}, 0);
        record.self_sovereign = true;
        AGENT = h.key(
            agent, with_data(account(7, AGENT_REGISTRY_PROGRAM), state::encode_agent_account_state(record)));
        SIGNER = h.signer(agent_signer);
        RESULT = h.key(result);
        // The pool starts with 400 lamports and 400 pending, and a larger deposited total of 1000,
        // so a payment added to the wrong counter would be noticed.
        POOL = h.key(pool, with_data(account(400, REVENUE_DIST_PROGRAM),
                                     state::encode_revenue_pool_state(pool_state(1'000, 400))));
        REVENUE = h.key(REVENUE_DIST_PROGRAM);
        OUTSIDER = h.signer(outsider, account(1'000));
        // Exists but does not sign. Tests that need it to sign add it to h.signers themselves.
        FUNDED = h.key(funded, account(50));
        FOREIGN = h.signer(foreign, with_data(account(0, DISPUTE_PROGRAM), {1, 2, 3}));
        // Exactly 100 lamports below the u64 limit: a payment of 100 would still fit and 101 does
        // not.
        OVERFULL = h.signer(overfull, account(UINT64_MAX - 100));
        // Signs and has more than the payment, so the owner is the one reason to refuse it as a
        // client.
        STAKED = h.signer(staked, account(5'000, VALIDATOR_PROGRAM_ID));
        POOR = h.signer(poor, account(5));
        // A record that decodes correctly under the wrong owner, to show that the owner decides
        // and not the data.
        NOT_AGENT =
            h.key(not_agent, with_data(account(0, TOKEN_PROGRAM), state::encode_agent_account_state(record)));
        core::Bytes bad = state::encode_agent_account_state(record);
        // The last byte of the encoding is a bool, for which 2 is not a valid value. The owner is
        // right, so the failure comes from decoding.
        bad.back() = 2;  // self_sovereign
        BAD_AGENT = h.key(bad_agent, with_data(account(0, AGENT_REGISTRY_PROGRAM), bad));
        FHE_BAL = h.key(fhe_bal, balance(enc(random_ciphertext(3))));
        DONE = h.key(done, balance(state::encode_private_task_request(pending_request(agent, 1)), 600));
        core::Bytes cut = state::encode_private_task_request(pending_request(agent));
        // Owned by the program but one byte short, so the ownership check passes and decoding
        // fails.
        cut.pop_back();
        CUT_REQ = h.key(cut_req, balance(cut, 600));
        // A decodable pool state held by another program, for the pool's ownership check.
        OTHER_POOL = h.key(other_pool, with_data(account(0, BOT_NFT_PROGRAM),
                                                 state::encode_revenue_pool_state(pool_state(0, 0))));
    }
};

TEST_F(TaskFixture, SubmitPrivateTaskEscrowsThePayment) {
    // The client goes from 1000 to 400 lamports and the new request account holds the 600. The
    // request account need not sign, as it does not exist yet.
    auto out = h.run(FHE_PROGRAM, {TASK_REQ, CLIENT, AGENT}, submit_data(task, agent, 600));
    const PrivateTaskRequest written = pending_request(agent);
    EXPECT_TRUE(wrote_exactly(
        out, {{client, account(400)}, {request, balance(state::encode_private_task_request(written), 600)}}));
    EXPECT_TRUE(logged_once(
        out, "[FHE] Private task " + kp(task) + " submitted to agent " + kp(agent) + " payment=600"));

    // An existing empty account with 50 lamports (which signs) keeps them beside the escrow.
    h.signers.push_back(funded);
    auto taken = h.run(FHE_PROGRAM, {FUNDED, CLIENT, AGENT}, submit_data(task, agent, 600));
    EXPECT_TRUE(wrote_exactly(taken, {{client, account(400)},
                                      {funded, balance(state::encode_private_task_request(written), 650)}}));
}

TEST_F(TaskFixture, SubmitPrivateTaskRefusals) {
    const core::Bytes ok = submit_data(task, agent, 600);
    // Names the absent agent in the data as well as in the accounts, so the comparison of the two
    // passes and the lookup is what fails.
    const core::Bytes missing_agent = submit_data(task, repeated_id(0x55), 600);
    const uint8_t MISSING = h.key(repeated_id(0x55));
    core::Bytes cut = ok;
    // 136 of the 137 bytes, which cuts into the payment.
    cut.pop_back();
    const ErrorCase cases[] = {
        {{TASK_REQ, CLIENT}, ok, "SubmitPrivateTask: need [task_request_pda, client_key, agent_pda]"},
        {{TASK_REQ, CLIENT, AGENT}, cut, "SubmitPrivateTask: ix.data too short"},
        // The agent named in the data is compared before any account is read.
        {{TASK_REQ, CLIENT, MISSING}, ok, "SubmitPrivateTask: agent_pda in data ≠ accounts[2]"},
        {{TASK_REQ, CLIENT, AGENT},
         submit_data(task, agent, 0),
         "SubmitPrivateTask: payment_lamports must be > 0"},
        {{TASK_REQ, CLIENT, MISSING}, missing_agent, "SubmitPrivateTask: agent_pda not found"},
        {{TASK_REQ, CLIENT, NOT_AGENT},
         submit_data(task, not_agent, 600),
         "SubmitPrivateTask: agent_pda is not a registered agent"},
        {{DONE, CLIENT, AGENT}, ok, "SubmitPrivateTask: task_request_pda already exists"},
        {{CLIENT, CLIENT, AGENT},
         ok,
         "SubmitPrivateTask: task_request_pda and client_key are the same account"},
        {{FUNDED, CLIENT, AGENT},
         ok,
         "SubmitPrivateTask: task_request_pda " + kp(funded) + " cannot hold a new record"},
        {{TASK_REQ, RESULT, AGENT}, ok, "SubmitPrivateTask: client account not found"},
        {{TASK_REQ, FUNDED, AGENT},
         ok,
         "SubmitPrivateTask: client_key " + kp(funded) + " must sign the transaction"},
        {{TASK_REQ, STAKED, AGENT},
         ok,
         "SubmitPrivateTask: client_key " + kp(staked) + " is not owned by the system program"},
        {{TASK_REQ, POOR, AGENT}, ok, "SubmitPrivateTask: insufficient balance (5 < 600)"},
        {{OVERFULL, CLIENT, AGENT},
         submit_data(task, agent, 101),
         "SubmitPrivateTask: task_request_pda lamports overflow"},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// Submission, then the agent's reveal: the result is written, the request completed, and the
// escrow paid into the revenue pool with both of its counters.
TEST_F(TaskFixture, RevealResultCompletesTheTaskAndPaysThePool) {
    auto submitted = h.run(FHE_PROGRAM, {TASK_REQ, CLIENT, AGENT}, submit_data(task, agent, 600));
    ASSERT_TRUE(submitted.status) << submitted.error();
    // The reveal reads the request from committed state, so the submission has to be applied
    // first.
    h.commit(submitted);
    // Moves the clock on from the submission, so the slot recorded in the result (50) can be told
    // from the one in the request (42).
    h.slot = 50;

    // One non-zero byte is enough for the proof to count as present, even behind leading zeros.
    auto out = h.run(FHE_PROGRAM, {RESULT, TASK_REQ, POOL, SIGNER, REVENUE}, reveal_data(task, {0, 0, 7}));
    const PrivateTaskResult written{task, agent, repeated_id(0x1A), repeated_id(0x1B), 50};
    const core::Bytes result_bytes = state::encode_private_task_result(written);
    // The same length that Initialize refuses for a balance, which keeps the two kinds of record
    // distinguishable by size.
    ASSERT_EQ(result_bytes.size(), 136u);
    // The 600 lamports leave the request, which stays at 0 with status 1, and reach the pool:
    // lamports 400 + 600 = 1000, deposited 1000 + 600 = 1600, pending 400 + 600 = 1000.
    EXPECT_TRUE(
        wrote_exactly(out, {{result, balance(result_bytes)},
                            {request, balance(state::encode_private_task_request(pending_request(agent, 1)))},
                            {pool, with_data(account(1'000, REVENUE_DIST_PROGRAM),
                                             state::encode_revenue_pool_state(pool_state(1'600, 1'000)))}}));
    EXPECT_TRUE(logged_once(out, "[FHE] Private task " + kp(task) + " completed by " + kp(agent) +
                                     ": 600 lamports → pool " + kp(pool)));
    // Stores the completed status and the result. In the repeat below the request's status is
    // checked before the existing result account, hence the text about the task and not the one
    // about a replay.
    h.commit(out);

    // Again: the task is completed; with another result account the same.
    EXPECT_TRUE(
        fails_with(h.run(FHE_PROGRAM, {RESULT, TASK_REQ, POOL, SIGNER, REVENUE}, reveal_data(task, {1})),
                   "RevealResult: task is not pending"));
}

// A pending request is committed first so that the cases can reach the checks on the agent, result
// and payment accounts.
TEST_F(TaskFixture, RevealResultRefusals) {
    auto submitted = h.run(FHE_PROGRAM, {TASK_REQ, CLIENT, AGENT}, submit_data(task, agent, 600));
    ASSERT_TRUE(submitted.status) << submitted.error();
    h.commit(submitted);
    const core::Bytes ok = reveal_data(task, {1});
    core::Bytes cut = reveal_data(task, {});
    // With an empty proof this leaves 96 bytes, one less than the fixed part, which separates the
    // length refusal from the empty-proof one.
    cut.pop_back();
    // Requests naming an agent account that is missing, not the registry's, or that does not decode.
    const auto request_naming = [&](const core::Pubkey& key, const core::Pubkey& agent_pda) {
        // Puts the request straight into the state, since a submission would itself refuse an
        // agent that is missing or belongs to another program.
        h.put(key, balance(state::encode_private_task_request(pending_request(agent_pda)), 600));
        return h.key(key);
    };
    const uint8_t NO_AGENT = request_naming(repeated_id(0x61), repeated_id(0x55));
    const uint8_t FOREIGN_AGENT = request_naming(repeated_id(0x62), not_agent);
    const uint8_t UNDECODABLE_AGENT = request_naming(repeated_id(0x63), bad_agent);
    const uint8_t NO_POOL = h.key(repeated_id(0x56));
    // One past the last registered key, so no account has this index. It must be computed after
    // the last h.key call; a key registered later would take the index and turn it into a valid
    // one.
    const uint8_t PAST = static_cast<uint8_t>(h.keys.size());
    const ErrorCase cases[] = {
        {{RESULT, TASK_REQ, POOL, SIGNER}, ok, "RevealResult: need 5 accounts"},
        {{RESULT, TASK_REQ, POOL, SIGNER, REVENUE}, cut, "RevealResult: ix.data too short"},
        {{RESULT, TASK_REQ, POOL, SIGNER, REVENUE},
         reveal_data(task, {}),
         "RevealResult: proof_bytes is empty or all-zero"},
        {{RESULT, TASK_REQ, POOL, SIGNER, REVENUE},
         reveal_data(task, core::Bytes(32, 0)),
         "RevealResult: proof_bytes is empty or all-zero"},
        {{RESULT, RESULT, POOL, SIGNER, REVENUE}, ok, "RevealResult: task_request_pda not found"},
        {{RESULT, FOREIGN, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: task_request_pda not owned by FHE_PROGRAM"},
        {{RESULT, CUT_REQ, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: bad PrivateTaskRequest: io error: unexpected end of file"},
        // A balance of the program decodes as a request but is not one.
        {{RESULT, FHE_BAL, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: task_request_pda is not a PrivateTaskRequest"},
        {{RESULT, TASK_REQ, POOL, SIGNER, REVENUE},
         reveal_data(other_task, {1}),
         "RevealResult: task_id mismatch"},
        {{RESULT, DONE, POOL, SIGNER, REVENUE}, ok, "RevealResult: task is not pending"},
        {{RESULT, NO_AGENT, POOL, SIGNER, REVENUE}, ok, "RevealResult: agent_pda not found"},
        // The agent record's owner is checked before its data are decoded.
        {{RESULT, FOREIGN_AGENT, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: agent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {{RESULT, UNDECODABLE_AGENT, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: bad AgentAccountState: invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {{RESULT, TASK_REQ, POOL, OUTSIDER, REVENUE}, ok, "RevealResult: unauthorized agent signer"},
        {{RESULT, TASK_REQ, POOL, AGENT, REVENUE}, ok, "RevealResult: unauthorized agent signer"},
        {{DONE, TASK_REQ, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: task_result_pda already exists (replay)"},
        {{FUNDED, TASK_REQ, POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: task_result_pda " + kp(funded) + " cannot hold a new record"},
        // After the checks and writes above, the payment: the fifth account, then the pool.
        {{RESULT, TASK_REQ, POOL, SIGNER, PAST}, ok, "Program ID index out of bounds"},
        {{RESULT, TASK_REQ, POOL, SIGNER, POOL},
         ok,
         "RevealResult: payment_program must be REVENUE_DIST_PROGRAM"},
        {{RESULT, TASK_REQ, NO_POOL, SIGNER, REVENUE}, ok, "RevealResult: revenue_pool_pda not found"},
        {{RESULT, TASK_REQ, OTHER_POOL, SIGNER, REVENUE},
         ok,
         "RevealResult: revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
    };
    expect_errors(h, FHE_PROGRAM, cases);
}

// The agent's own key that is not the controlling one (the owner of a self-sovereign agent) is
// refused even when it signs; the controlling key must sign too.
TEST_F(TaskFixture, OnlyTheSigningControllingKeyReveals) {
    auto submitted = h.run(FHE_PROGRAM, {TASK_REQ, CLIENT, AGENT}, submit_data(task, agent, 600));
    ASSERT_TRUE(submitted.status) << submitted.error();
    h.commit(submitted);
    // The owner from the agent record is made a signer, so the refusal rests on its not being the
    // controlling key and not on a missing signature.
    h.signers.push_back(repeated_id(0x0F));
    const uint8_t OWNER = h.key(repeated_id(0x0F));
    EXPECT_TRUE(
        fails_with(h.run(FHE_PROGRAM, {RESULT, TASK_REQ, POOL, OWNER, REVENUE}, reveal_data(task, {1})),
                   "RevealResult: unauthorized agent signer"));
    // Removes the signature while SIGNER still points to the same key. The account list is the one
    // a successful reveal uses, and what is missing is the signature.
    h.signers.erase(std::find(h.signers.begin(), h.signers.end(), agent_signer));
    EXPECT_TRUE(
        fails_with(h.run(FHE_PROGRAM, {RESULT, TASK_REQ, POOL, SIGNER, REVENUE}, reveal_data(task, {1})),
                   "RevealResult: unauthorized agent signer"));
}

}  // namespace
}  // namespace vorn::vm::programs
