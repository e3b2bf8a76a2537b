// EVM bridge: bindings by EVM signature, client jobs with their nonce, completion into the revenue
// pool with and without a required task proof, relayers and the cover their jobs need, the refusals
// of each instruction and the attacks on the escrow, the pool and the proof.
#include <gtest/gtest.h>

#include "common/evm_signing.h"
#include "core/hash.h"
#include "state/evm_bridge_records.h"
#include "state/revenue_records.h"
#include "state/zkml_records.h"
#include "vm/programs/agent_fixture.h"
#include "vm/programs/evm_bridge.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::test {
namespace {

using programs::evm_job_key;
using programs::task_proof_key;
using state::EvmAddress;
using vorn::test::evm_address_of;
using vorn::test::evm_secret;
using vorn::test::evm_sign;
using vorn::test::EvmSecret;

core::Bytes bytes(std::span<const uint8_t> s) {
    return core::Bytes(s.begin(), s.end());
}

// Gives the short form of a key that the program's texts carry, such as [a0, a0, a0, a0] for the
// agent. Tests call it where the leading bytes can't be written down by eye: the derived job
// accounts and the EVM address.
std::string prefix(std::span<const uint8_t> s) {
    return core::key_prefix(s);
}

// The standing world: an agent (0xA0) controlled by Alice (0xA1), the provider agent (0xB0)
// controlled by its own key Bob (0xB1), a revenue pool (0x9A) with earlier deposits, a client
// wallet (0xC1), a relayer wallet (0x3F), Mallory (0xEE) who controls nothing, and an EVM key whose
// address is bound to the agent in the binding account (0xBD) once a test registers it. Alice, Bob,
// the client, the relayer and Mallory sign. Job i of the provider has the id 0x10 + i (job 0's is
// `job_id`) and sits at the account derived from the provider and that id.
struct EvmBridge : ::testing::Test {
    const core::Pubkey agent = repeated_id(0xA0), alice = repeated_id(0xA1), provider = repeated_id(0xB0),
                       bob = repeated_id(0xB1), pool = repeated_id(0x9A), bot = repeated_id(0xB7),
                       client = repeated_id(0xC1), binding_pda = repeated_id(0xBD),
                       relayer_pda = repeated_id(0x3E), relayer = repeated_id(0x3F),
                       mallory = repeated_id(0xEE), job_id = repeated_id(0x10),
                       request_hash = repeated_id(0x44);
    // The key pair must be declared before the address below, because members are initialised in
    // declaration order and the address is computed from this secret.
    const EvmSecret evm_key = evm_secret(0x5A);
    const EvmAddress evm = evm_address_of(evm_key);
    static constexpr uint64_t kChain = 1;
    ProgramHarness h;

    // The binding, the relayer record and the job accounts are left out, so every test starts with
    // those keys empty and puts there just the state it needs. The pool's lamports match its
    // counters (700 in each), and each of the five signing keys has an account that can be found.
    void SetUp() override {
        h.put(agent, agent_account(agent_record(alice, repeated_id(0xA7), 0, {}, 0), 100));
        h.put(provider, agent_account(agent_record(bob, bob, 0, {}, 0), 100));
        h.put(pool, pool_account(pool_state(700), 700));
        h.put(client, account(10'000));
        h.put(relayer, account(10'000));
        h.put(alice, account(10));
        h.put(bob, account(10));
        h.put(mallory, account(10));
        h.signers = {alice, bob, client, relayer, mallory};
    }

    // Job 0 gets the same id as `job_id`, and the tests use the two interchangeably. Job 1 gets
    // 0x11, the id the proof test uses as its other task. The addition is done in int, hence the
    // cast back to a byte.
    static core::Pubkey id_of(uint8_t i) { return repeated_id(static_cast<uint8_t>(0x10 + i)); }
    // Derived with the fixture's provider only. A job for another provider needs evm_job_key with
    // that provider's key, or the program refuses the account as not belonging to the job.
    core::Pubkey job_pda(uint8_t i) const { return evm_job_key(provider, id_of(i)); }
    // Sets total_deposited and pending_lamports to the same figure, so pool_state(700) has 700 in
    // both. A test that needs the two to differ writes the record out field by field.
    state::RevenuePoolState pool_state(uint64_t deposited) const { return {bot, deposited, deposited, 1000}; }
    static core::Account pool_account(const state::RevenuePoolState& s, uint64_t lamports) {
        return record(REVENUE_DIST_PROGRAM, state::encode_revenue_pool_state(s), lamports);
    }
    // The nonce is the one the next job signature has to cover. The 42 is the slot the program
    // stamps on what it writes in these tests, so this record can be compared directly with a
    // fresh registration.
    state::EvmAgentBinding binding(uint64_t nonce = 0) const { return {evm, agent, kChain, nonce, 42}; }
    static core::Account binding_account(const state::EvmAgentBinding& b) {
        return record(EVM_BRIDGE_PROGRAM, state::encode_evm_agent_binding(b));
    }
    // Builds the record as a submission leaves it: completed_slot and proof_record_pda stay at
    // their defaults, and a test that expects a completed job sets them itself. The escrow is not
    // part of the record; it is the lamports given to job_account.
    state::EvmJobRequest job(uint64_t payment, uint8_t status = state::EVM_JOB_OPEN, uint8_t i = 0) const {
        state::EvmJobRequest j;
        j.job_id = id_of(i);
        j.evm_address = evm;
        j.provider_agent_pda = provider;
        j.revenue_pool_pda = pool;
        j.payment = payment;
        j.request_hash = request_hash;
        j.status = status;
        j.created_slot = 42;
        return j;
    }
    // Takes the lamports apart from the record's payment so the two can disagree: a payment of 750
    // in an account holding 100 is how the insufficient funds refusal is reached.
    static core::Account job_account(const state::EvmJobRequest& j, uint64_t lamports) {
        return record(EVM_BRIDGE_PROGRAM, state::encode_evm_job_request(j), lamports);
    }
    // Puts `j` where its provider and id place it; that key.
    core::Pubkey put_job(const state::EvmJobRequest& j, uint64_t lamports) {
        const auto key = evm_job_key(j.provider_agent_pda, j.job_id);
        h.put(key, job_account(j, lamports));
        return key;
    }
    // The stake inside the record and the lamports of the account are separate values. The cover
    // for a new job is measured against the lamports, so a record with stake 1 can still cover a
    // job when its account holds enough.
    static core::Account relayer_account(const state::RelayerState& s, uint64_t lamports) {
        return record(EVM_BRIDGE_PROGRAM, state::encode_relayer_state(s), lamports);
    }
    // The arguments run agent first, task second, while the record stores the task first. Both are
    // the same key type, so swapping them compiles and yields a proof of the wrong job.
    state::TaskProofRecord proof(const core::Pubkey& by, const core::Pubkey& task) const {
        return {task, by, repeated_id(0x71), repeated_id(0x72), repeated_id(0x73), 0, 40, 5};
    }
    // Stores the proof at the key derived from its own agent and task, the one place where the
    // program accepts it. A test that wants a proof elsewhere has to put the record by hand.
    void put_proof(const state::TaskProofRecord& p) {
        h.put(task_proof_key(p.agent, p.task_id),
              record(ZKML_TEE_PROGRAM, state::encode_task_proof_record(p)));
    }

    // Signatures over the digests, built here apart from the program.
    core::Bytes binding_sig(const core::Pubkey& agent_key, uint64_t chain, unsigned v_base = 27,
                            const EvmSecret* key = nullptr) const {
        const auto digest = core::sha256(cat(key_bytes(agent_key), u64_le(chain)));
        return bytes(evm_sign(key ? *key : evm_key, digest, v_base));
    }
    // The signed message is 112 bytes: job id 32, provider 32, payment 8, request hash 32, nonce
    // 8. The nonce is signed but never sent in the instruction, so the program has to take it from
    // the binding; a signature over any other nonce recovers a different address.
    core::Bytes job_sig(uint64_t payment, uint64_t nonce, const EvmSecret* key = nullptr,
                        uint8_t i = 0) const {
        core::Bytes m = cat(cat(key_bytes(id_of(i)), key_bytes(provider)), u64_le(payment));
        m = cat(cat(m, key_bytes(request_hash)), u64_le(nonce));
        return bytes(evm_sign(key ? *key : evm_key, core::sha256(m)));
    }
    // Layout: tag 0 at byte 0, chain id at 1, EVM address at 9, then the 65-byte signature with r
    // at 29, s at 61 and v at 93, which makes 94 bytes. The refusal tests overwrite r and s by
    // these offsets.
    core::Bytes register_data(const core::Bytes& sig, uint64_t chain = kChain) const {
        return cat(cat(cat({0}, u64_le(chain)), bytes(evm)), sig);
    }
    // Layout: tag 1 at byte 0, job id at 1, payment at 33, request hash at 41, then the signature
    // with r at 73, s at 105 and v at 137. That is 138 bytes without `tail`, so the optional proof
    // byte lands at 138, outside what the EVM key signed.
    core::Bytes submit_data(uint64_t payment, const core::Bytes& sig, core::Bytes tail = {},
                            uint8_t i = 0) const {
        core::Bytes d = cat(cat(cat({1}, key_bytes(id_of(i))), u64_le(payment)), key_bytes(request_hash));
        return cat(cat(d, sig), tail);
    }
    // Layout: tag 4 at byte 0, job id at 1, EVM address at 33, payment at 53, request hash at 61,
    // giving 93 bytes before the optional proof byte. There is no EVM signature here: the address
    // is only recorded in the job, and the relayer's own signature and stake stand behind the
    // request.
    core::Bytes relayer_job_data(uint64_t payment, core::Bytes tail = {}, uint8_t i = 0) const {
        core::Bytes d = cat(cat(cat({4}, key_bytes(id_of(i))), bytes(evm)), u64_le(payment));
        return cat(cat(d, key_bytes(request_hash)), tail);
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    // Accounts are matched by position, so the order of `ks` is part of the instruction. The
    // outcome only describes the writes; the ledger stays as it was until a test commits it, which
    // lets one test try several variants from the same state.
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(EVM_BRIDGE_PROGRAM, accounts(ks), std::move(data));
    }
    // `job` only chooses the account. The job id inside `data` is set separately, so the two can
    // be made to disagree; a valid submission of job 1 needs 1 here, in job_sig and in
    // submit_data.
    InstructionOutcome submit(uint8_t job, core::Bytes data) {
        return run({job_pda(job), binding_pda, provider, pool, client}, std::move(data));
    }
    // The four accounts without a proof. The second data byte is the completer's own proof flag, 0
    // by default; whether a proof is needed is decided by the status stored in the job.
    InstructionOutcome complete(uint8_t job, core::Bytes data = {2, 0}) {
        return run({job_pda(job), provider, pool, REVENUE_DIST_PROGRAM}, std::move(data));
    }
    // Adds the proof record as the fifth account and sets the completer's flag to 1.
    InstructionOutcome complete_with(uint8_t job, const core::Pubkey& proof_key) {
        return run({job_pda(job), provider, pool, REVENUE_DIST_PROGRAM, proof_key}, {2, 1});
    }
    // Same shape as submit, with the relayer record in the place of the binding and the relayer's
    // wallet as the payer. As there, the id inside `data` has to be chosen to match `job`.
    InstructionOutcome relay(uint8_t job, core::Bytes data) {
        return run({job_pda(job), relayer_pda, provider, pool, relayer}, std::move(data));
    }
    // Sums every account of the ledger to show that lamports are only moved. Uncommitted writes
    // are not counted, so an outcome must be committed before the sum is compared.
    uint64_t total_lamports() const {
        uint64_t total = 0;
        for (const auto& [k, a] : h.ledger.accounts) total += a.lamports;
        return total;
    }
};

// Tags 0 to 4 are the instructions used in this suite, so 5 is the first number past them. Empty
// data has no tag to read and gets its own text.
TEST_F(EvmBridge, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "EvmBridge: empty instruction data"));
    EXPECT_TRUE(fails_with(run({binding_pda}, {5}), "EvmBridge: unsupported instruction type 5"));
}

TEST_F(EvmBridge, RegisterBindsTheSigningAddress) {
    auto out = run({binding_pda, agent}, register_data(binding_sig(agent, kChain)));
    EXPECT_TRUE(wrote_exactly(out, {{binding_pda, binding_account(binding())}}));
    EXPECT_TRUE(
        logged_exactly(out, {fmt::format("[EvmBridge] Registered EVM {} → vorn agent [a0, a0, a0, a0] "
                                         "(chain_id=1)",
                                         prefix(evm))}));
    // v as 27 / 28, as the bare recovery id and in the chain-id form (35 + 2 * chain + parity): one
    // address. Nobody signs: the EVM signature is the authority.
    h.signers.clear();
    // The four bases are 27, 0, 37 and 147. The last one encodes chain 56 while the instruction
    // names chain 1, and it still registers: the chain is tied to the signature through the
    // digest, not through v. Nothing is committed between rounds, so the binding account is still
    // empty each time.
    for (unsigned v_base : {27u, 0u, 35u + 2 * 1, 35u + 2 * 56}) {
        out = run({binding_pda, agent}, register_data(binding_sig(agent, kChain, v_base)));
        EXPECT_TRUE(out.status) << v_base << ": " << out.error();
    }
}

// Each case breaks one thing and leaves the rest valid, so the text identifies the check that
// refused. The agents that are absent or wrongly owned come with signatures made over their own
// keys; otherwise the address mismatch would be reported first.
TEST_F(EvmBridge, RegisterRefusals) {
    const auto foreign = repeated_id(0x02), funded = repeated_id(0x04), missing = repeated_id(0x05);
    h.put(foreign, agent_account(agent_record(mallory, mallory, 0, {}, 0), 5, TOKEN_PROGRAM));
    h.put(funded, account(25));
    const auto ok = register_data(binding_sig(agent, kChain));
    // Signatures for another agent or another chain recover another address; the text shows both.
    const auto recovered_for = [&](const core::Bytes& sig, const core::Pubkey& a, uint64_t chain) {
        const auto digest = core::sha256(cat(key_bytes(a), u64_le(chain)));
        return prefix(*crypto::evm_ecrecover(std::span<const uint8_t, 65>(sig.data(), 65), digest));
    };
    const auto other_agent_sig = binding_sig(provider, kChain), other_chain_sig = binding_sig(agent, 56);
    // A wallet's personal-message form hashes the digest again behind a prefix: not what is signed here.
    const std::string_view personal =
        "\x19"
        "Ethereum Signed Message:\n32";
    const auto plain = core::sha256(cat(key_bytes(agent), u64_le(kChain)));
    const auto personal_sig = bytes(
        evm_sign(evm_key, core::keccak256(cat(core::Bytes(personal.begin(), personal.end()), bytes(plain)))));
    const std::string mismatch = "RegisterEvmAgent: signature does not match evm_address (recovered ";
    const std::string claimed = ", claimed " + prefix(evm) + ")";
    // r and s must each lie between 1 and the curve order minus 1. An r of zero falls below that
    // range and an s of all 0xFF bytes lies above it, so recovery itself fails and there is no
    // address to show in the text.
    core::Bytes r_zero = ok, s_high = ok;
    std::fill(r_zero.begin() + 29, r_zero.begin() + 61, 0);
    std::fill(s_high.begin() + 61, s_high.begin() + 93, 0xFF);
    auto taken = binding_account(binding());
    h.put(repeated_id(0x06), taken);
    const std::string p = "RegisterEvmAgent: ";
    const ErrorCase cases[] = {
        {accounts({binding_pda}), ok, p + "need [binding_pda, agent_pda]"},
        {accounts({binding_pda, agent}), first(ok, 93), p + "ix.data too short"},
        {accounts({binding_pda, agent}), r_zero, p + "ecrecover failed: signature error"},
        {accounts({binding_pda, agent}), s_high, p + "ecrecover failed: signature error"},
        {accounts({binding_pda, agent}), register_data(other_agent_sig),
         mismatch + recovered_for(other_agent_sig, agent, kChain) + claimed},
        {accounts({binding_pda, agent}), register_data(other_chain_sig),
         mismatch + recovered_for(other_chain_sig, agent, kChain) + claimed},
        {accounts({binding_pda, agent}), register_data(personal_sig),
         mismatch + recovered_for(personal_sig, agent, kChain) + claimed},
        {accounts({binding_pda, missing}), register_data(binding_sig(missing, kChain)),
         p + "agent_pda not found"},
        {accounts({binding_pda, foreign}), register_data(binding_sig(foreign, kChain)),
         p + "agent_pda is not a registered agent"},
        {accounts({repeated_id(0x06), agent}), ok, p + "binding_pda already registered"},
        {accounts({funded, agent}), ok, p + "binding_pda " + prefix(funded) + " cannot hold a new record"},
    };
    expect_errors(h, EVM_BRIDGE_PROGRAM, cases);
    // The accounts helper takes keys, so an index outside the list has to be written as a number.
    // The case holds while the transaction has at most 200 keys, since 200 would otherwise name a
    // real one.
    EXPECT_TRUE(
        fails_with(h.run(EVM_BRIDGE_PROGRAM, {0, 200}, ok),
                   fmt::format("{}account index 200 out of bounds ({} account keys)", p, h.keys.size())));
}

TEST_F(EvmBridge, SubmitEscrowsThePaymentAndMovesTheNonce) {
    h.put(binding_pda, binding_account(binding(3)));
    // The signature covers nonce 3, the value now in the binding. The write set shows all the
    // effects at once: the client goes from 10'000 to 9'250, the job account is created holding
    // the 750, and the nonce becomes 4.
    auto out = submit(0, submit_data(750, job_sig(750, 3)));
    EXPECT_TRUE(wrote_exactly(out, {{client, account(9'250)},
                                    {job_pda(0), job_account(job(750), 750)},
                                    {binding_pda, binding_account(binding(4))}}));
    EXPECT_TRUE(logged_exactly(
        out, {"[EvmBridge] Job [10, 10, 10, 10] submitted: 750 lamports, provider [b0, b0, b0, b0]"}));

    // The byte after the fields: 1 requires a proof at completion, anything else does not.
    out = submit(0, submit_data(750, job_sig(750, 3), {1}));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(job_pda(0)), job_account(job(750, state::EVM_JOB_OPEN_PROOF_REQUIRED), 750));
    out = submit(0, submit_data(750, job_sig(750, 3), {7}));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(job_pda(0)), job_account(job(750), 750));

    // The whole balance can be paid.
    out = submit(0, submit_data(10'000, job_sig(10'000, 3)));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(client).lamports, 0u);
}

TEST_F(EvmBridge, SubmittedSignatureCannotBeReplayed) {
    h.put(binding_pda, binding_account(binding()));
    const auto data = submit_data(750, job_sig(750, 0));
    auto out = submit(0, data);
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    // The commit moved the nonce to 1, so the program rebuilds the digest with 1 and the signature
    // over 0 recovers another address. The data also carries job 0's id for job 1's account, but
    // the signature is checked before the account, so the mismatch is what gets reported.
    EXPECT_TRUE(fails_with(submit(1, data), "SubmitEvmJob: EVM signature address mismatch"));
    out = submit(1, submit_data(750, job_sig(750, 1, nullptr, 1), {}, 1));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(binding_pda), binding_account(binding(2)));
}

// A job id names one job of its provider: a second job with the id, by a client or a relayer, is
// refused, and the provider's one task proof of that id completes one job, once.
TEST_F(EvmBridge, AJobIdNamesOneJobOfItsProvider) {
    h.put(binding_pda, binding_account(binding()));
    h.put(relayer_pda, relayer_account({relayer, 4'000, 0, 40}, 4'000));
    auto out = submit(0, submit_data(750, job_sig(750, 0), {1}));  // a task proof required
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);

    // Signed over nonce 1, the current one after the commit. With a stale nonce the signature
    // check would refuse first and the test would not show that the job account blocks the second
    // job.
    const auto again = submit_data(750, job_sig(750, 1), {1});
    EXPECT_TRUE(fails_with(submit(0, again), "SubmitEvmJob: job_pda already exists"));
    // Another empty account does not help: the job has to sit at the key derived from provider and
    // id, so the same id cannot be given a second place.
    EXPECT_TRUE(fails_with(run({repeated_id(0x2F), binding_pda, provider, pool, client}, again),
                           "SubmitEvmJob: job_pda is not the job account of provider_agent_pda and job_id"));
    EXPECT_TRUE(fails_with(relay(0, relayer_job_data(750, {1})), "RelayerSubmitJob: job_pda already exists"));

    // The same id for another provider is that provider's own job.
    const auto others = evm_job_key(agent, job_id);
    // The agent 0xA0 serves as the provider here, and its controller Alice is among the signers.
    // The stake of 4'000 covers the first relayed job of 500, which also requires a proof.
    out = run({others, relayer_pda, agent, pool, relayer}, relayer_job_data(500, {1}));
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);

    const auto proof_key = task_proof_key(provider, job_id);
    put_proof(proof(provider, job_id));
    out = complete_with(0, proof_key);
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    EXPECT_EQ(h.get(pool)->lamports, 700u + 750u);
    EXPECT_TRUE(
        fails_with(complete_with(0, proof_key), "CompleteEvmJob: job not in completable state (status=2)"));
    // Alice may complete this job, yet the proof offered names the other provider. The task id is
    // the same in both, so only the agent field tells them apart, and the 500 stays out of the
    // pool.
    EXPECT_TRUE(fails_with(run({others, agent, pool, REVENUE_DIST_PROGRAM, proof_key}, {2, 1}),
                           "CompleteEvmJob: proof agent_pda mismatch"));
    EXPECT_EQ(h.get(pool)->lamports, 700u + 750u);
}

// The order of the checks matters for these cases. The job's own account already holds a record,
// so an input that passes everything else ends in `job_pda already exists`; each earlier text
// shows that its check ran before that one.
TEST_F(EvmBridge, SubmitRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               not_agent = repeated_id(0x04), taken = repeated_id(0x05), as_binding = repeated_id(0x06),
               bad_pool = repeated_id(0x07), program_wallet = repeated_id(0x08), poor = repeated_id(0x09);
    h.put(binding_pda, binding_account(binding()));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_evm_agent_binding(binding())));
    // A binding takes 76 bytes, so 75 is one short and the decoder runs out of input. The owner is
    // right here, which is why the text is the decoder's and not the ownership refusal.
    h.put(cut, record(EVM_BRIDGE_PROGRAM, core::Bytes(75, 0)));
    // A job record decodes as a binding from its first 76 bytes; it is still not one.
    h.put(as_binding, job_account(job(1), 1));
    h.put(not_agent, account(5));
    h.put(taken, job_account(job(1), 1));
    h.put(bad_pool, record(TOKEN_PROGRAM, state::encode_revenue_pool_state(pool_state(0))));
    // The job's own account holds a record already (read only once everything before it passed).
    put_job(job(1), 1);
    h.put(program_wallet, record(A2A_PROGRAM, {}, 10'000));
    h.put(poor, account(749));
    // Both payers sign, so the cases get past the signature check and reach the owner and balance
    // checks they are meant for.
    h.signers.insert(h.signers.end(), {program_wallet, poor});
    const auto ok = submit_data(750, job_sig(750, 0));
    const EvmSecret other_key = evm_secret(0x77);
    core::Bytes s_zero = ok;
    // Bytes 105 to 136 are s in the submit layout. Zero is outside the range a signature allows,
    // so recovery fails before any address is compared.
    std::fill(s_zero.begin() + 105, s_zero.begin() + 137, 0);
    const std::string p = "SubmitEvmJob: ";
    const auto all = [&](const core::Pubkey& job, const core::Pubkey& b, const core::Pubkey& prov,
                         const core::Pubkey& pl, const core::Pubkey& payer) {
        return accounts({job, b, prov, pl, payer});
    };
    const auto j = job_pda(0);
    // Payment and provider are both signed. Paying 751 under a signature for 750, or naming a
    // different provider, therefore shows up as an address mismatch. `taken` already holds a
    // record but is refused for its key, so the derivation is checked before the account's
    // contents.
    const ErrorCase cases[] = {
        {accounts({j, binding_pda, provider, pool}), ok,
         p + "need [job_pda, binding_pda, provider_agent_pda, revenue_pool_pda, client_key]"},
        {all(j, binding_pda, provider, pool, client), first(ok, 137), p + "ix.data too short"},
        {all(j, missing, provider, pool, client), ok, p + "binding_pda not found"},
        {all(j, foreign, provider, pool, client), ok, p + "binding_pda is not an EVM binding"},
        {all(j, cut, provider, pool, client), ok, "io error: unexpected end of file"},
        {all(j, as_binding, provider, pool, client), ok, p + "binding_pda is not an EVM binding"},
        {all(j, binding_pda, provider, pool, client), s_zero, p + "ecrecover failed: signature error"},
        {all(j, binding_pda, provider, pool, client), submit_data(750, job_sig(750, 0, &other_key)),
         p + "EVM signature address mismatch"},
        {all(j, binding_pda, provider, pool, client), submit_data(751, job_sig(750, 0)),
         p + "EVM signature address mismatch"},
        {all(j, binding_pda, not_agent, pool, client), ok, p + "EVM signature address mismatch"},
        {all(j, binding_pda, provider, missing, client), ok, p + "revenue_pool_pda not found"},
        {all(j, binding_pda, provider, bad_pool, client), ok,
         p + "revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
        {all(j, binding_pda, provider, pool, missing), ok, p + "client_key not found"},
        {all(j, binding_pda, provider, pool, program_wallet), ok,
         p + "client_key " + prefix(program_wallet) + " is not owned by the system program"},
        {all(j, binding_pda, provider, pool, poor), ok,
         p + "insufficient client balance (need 750, have 749)"},
        {all(taken, binding_pda, provider, pool, client), ok,
         p + "job_pda is not the job account of provider_agent_pda and job_id"},
        {all(job_pda(1), binding_pda, provider, pool, client), ok,
         p + "job_pda is not the job account of provider_agent_pda and job_id"},
        {all(j, binding_pda, provider, pool, client), ok, p + "job_pda already exists"},
    };
    expect_errors(h, EVM_BRIDGE_PROGRAM, cases);
    h.signers = {};
    // The EVM signature authorises the job but not the spending of the client's lamports; for
    // those the paying wallet has to sign the transaction itself.
    EXPECT_TRUE(fails_with(submit(0, ok), p + "client_key " + prefix(client) + " must sign the transaction"));
}

TEST_F(EvmBridge, SubmitRefusesAProviderThatIsNoAgentAFundedJobAccountAndOverflows) {
    // A job for a provider no one controls could never be completed: its escrow would stay locked.
    const auto not_agent = repeated_id(0x04);
    h.put(not_agent, account(5));
    h.put(binding_pda, binding_account(binding()));
    // job_sig always signs for the fixture's provider, so the message for this one is put together
    // by hand in the same field order: id, provider, payment, request hash, nonce. With a valid
    // signature the instruction gets as far as the agent check.
    core::Bytes m = cat(cat(key_bytes(job_id), key_bytes(not_agent)), u64_le(750));
    const auto sig = bytes(evm_sign(evm_key, core::sha256(cat(cat(m, key_bytes(request_hash)), u64_le(0)))));
    EXPECT_TRUE(fails_with(run({job_pda(0), binding_pda, not_agent, pool, client}, submit_data(750, sig)),
                           "SubmitEvmJob: provider_agent_pda is not a registered agent"));

    // Lamports sent to a job's account before the job keep it from being made there: nobody can sign
    // for a derived account.
    h.put(job_pda(0), account(25));
    EXPECT_TRUE(fails_with(submit(0, submit_data(750, job_sig(750, 0))),
                           "SubmitEvmJob: job_pda " + prefix(job_pda(0)) + " cannot hold a new record"));

    // A binding nonce that would overflow fails the instruction.
    h.put(binding_pda, binding_account(binding(UINT64_MAX)));
    // Job 1 is used because job 0's account now holds 25 lamports and would be refused for that.
    // The signature over the largest nonce is itself valid; what fails is adding one to it for the
    // next job.
    EXPECT_TRUE(fails_with(submit(1, submit_data(750, job_sig(750, UINT64_MAX, nullptr, 1), {}, 1)),
                           "SubmitEvmJob: binding nonce overflow"));
}

TEST_F(EvmBridge, CompletePaysThePoolThroughThePaymentRoutine) {
    h.put(job_pda(0), job_account(job(750), 750));
    const uint64_t before = total_lamports();
    // The job record stays in place with status completed and no lamports, and that status is what
    // refuses a second completion. The pool goes from 700 to 1'450 in its lamports and in both
    // counters, so the counters keep matching what the account holds.
    auto out = complete(0);
    auto done = job(750, state::EVM_JOB_COMPLETED);
    done.completed_slot = 42;
    auto paid = pool_state(1450);
    paid.pending_lamports = 1450;
    EXPECT_TRUE(wrote_exactly(out, {{job_pda(0), job_account(done, 0)}, {pool, pool_account(paid, 1450)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[EvmBridge] Job [10, 10, 10, 10] completed: 750 lamports → pool [9a, 9a, 9a, "
                             "9a] (proof_enforced=false)"}));
    h.commit(out);
    EXPECT_EQ(total_lamports(), before);
    EXPECT_TRUE(fails_with(complete(0), "CompleteEvmJob: job not in completable state (status=2)"));

    // The completer's flag does not ask for a proof the job does not require.
    h.put(job_pda(1), job_account(job(750, state::EVM_JOB_OPEN, 1), 750));
    out = complete(1, {2, 1});
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_TRUE(out.logged("(proof_enforced=false)"));
}

TEST_F(EvmBridge, CompleteRefusals) {
    const auto missing = repeated_id(0x01), foreign_pool = repeated_id(0x03), cut_pool = repeated_id(0x04),
               not_agent = repeated_id(0x05), elsewhere = repeated_id(0x06);
    // The jobs are numbered so that each one carries a single defect: 1 has the wrong owner, 2
    // holds a binding, 3 has a status that can't be completed and 4 lacks funds. Job 0 is sound
    // and serves the cases where the accounts or the data are wrong instead.
    h.put(job_pda(0), job_account(job(750), 750));
    h.put(job_pda(1), record(TOKEN_PROGRAM, state::encode_evm_job_request(job(750, 0, 1)), 750));
    h.put(job_pda(2), record(EVM_BRIDGE_PROGRAM, state::encode_evm_agent_binding(binding())));
    put_job(job(750, 3, 3), 750);
    put_job(job(750, 0, 4), 100);  // less than its payment
    auto for_not_agent = job(750, 0, 5);
    for_not_agent.provider_agent_pda = not_agent;
    const auto not_agents_job = put_job(for_not_agent, 750);
    h.put(not_agent, account(5));
    // These two jobs name the bad pools themselves. With a job that names the ordinary pool, the
    // comparison with the recorded pool would refuse first and the owner and the decoding of the
    // pool would never be looked at.
    auto to_foreign_pool = job(750, 0, 6), to_cut_pool = job(750, 0, 7);
    to_foreign_pool.revenue_pool_pda = foreign_pool;
    to_cut_pool.revenue_pool_pda = cut_pool;
    put_job(to_foreign_pool, 750);
    put_job(to_cut_pool, 750);
    // A job record away from the account of its provider and id: at another key, and at the account
    // of another of the provider's jobs.
    h.put(elsewhere, job_account(job(750), 750));
    // The account is a genuine derived key of this provider, but for id 0x18, while the record
    // inside has id 0x10. The key is derived again from the record's own fields, so the two don't
    // agree.
    h.put(job_pda(8), job_account(job(750), 750));
    h.put(foreign_pool, record(TOKEN_PROGRAM, state::encode_revenue_pool_state(pool_state(0))));
    h.put(cut_pool, record(REVENUE_DIST_PROGRAM, core::Bytes(55, 0)));
    const auto all = [&](const core::Pubkey& j, const core::Pubkey& prov, const core::Pubkey& pl) {
        return accounts({j, prov, pl, REVENUE_DIST_PROGRAM});
    };
    const std::string p = "CompleteEvmJob: ";
    const ErrorCase cases[] = {
        {accounts({job_pda(0), provider, pool}),
         {2, 0},
         p + "need [job_pda, provider_agent_pda, revenue_pool_pda, REVENUE_DIST_PROGRAM]"},
        {all(job_pda(0), provider, pool), {2}, p + "ix.data too short"},
        {all(missing, provider, pool), {2, 0}, p + "job_pda not found"},
        {all(job_pda(1), provider, pool), {2, 0}, p + "job_pda not owned by EVM_BRIDGE_PROGRAM"},
        {all(job_pda(2), provider, pool), {2, 0}, "io error: unexpected end of file"},
        {all(elsewhere, provider, pool),
         {2, 0},
         p + "job_pda is not the job account of its provider and job_id"},
        {all(job_pda(8), provider, pool),
         {2, 0},
         p + "job_pda is not the job account of its provider and job_id"},
        {all(job_pda(0), agent, pool), {2, 0}, p + "provider_agent_pda mismatch"},
        {all(job_pda(3), provider, pool), {2, 0}, p + "job not in completable state (status=3)"},
        {all(job_pda(0), provider, foreign_pool), {2, 0}, p + "revenue_pool_pda mismatch"},
        {all(not_agents_job, not_agent, pool), {2, 0}, p + "provider_agent_pda is not a registered agent"},
        {all(job_pda(6), provider, foreign_pool),
         {2, 0},
         p + "revenue_pool_pda not owned by REVENUE_DIST_PROGRAM"},
        {all(job_pda(7), provider, cut_pool),
         {2, 0},
         p + "bad RevenuePoolState: io error: unexpected end of file"},
        {all(job_pda(4), provider, pool), {2, 0}, p + "insufficient funds (need 750, have 100)"},
    };
    expect_errors(h, EVM_BRIDGE_PROGRAM, cases);
}

TEST_F(EvmBridge, CompletionByAStrangerFails) {
    // Mallory, Alice and the client sign; the provider's controlling key (Bob) does not.
    h.put(job_pda(0), job_account(job(750), 750));
    // Alice's signature is a real one and she does control an agent, only not the provider of this
    // job. The refusal shows that the signer is compared with the controlling key of that
    // provider.
    h.signers = {mallory, alice, client};
    EXPECT_TRUE(
        fails_with(complete(0),
                   "CompleteEvmJob: the controlling key of provider agent [b0, b0, b0, b0] must sign the "
                   "transaction"));
    // Bob's key named in the instruction without his signature is not enough either.
    EXPECT_TRUE(
        fails_with(run({job_pda(0), provider, pool, REVENUE_DIST_PROGRAM, bob}, {2, 0}),
                   "CompleteEvmJob: the controlling key of provider agent [b0, b0, b0, b0] must sign the "
                   "transaction"));
}

TEST_F(EvmBridge, CompletePoolOverflowsFail) {
    h.put(job_pda(0), job_account(job(750), 750));
    const struct {
        state::RevenuePoolState pool;
        uint64_t lamports;
        std::string error;
    } cases[] = {
        {{bot, UINT64_MAX - 749, 0, 1000}, 0, "CompleteEvmJob: total_deposited overflow"},
        {{bot, 0, UINT64_MAX - 749, 1000}, 0, "CompleteEvmJob: pending_lamports overflow"},
        {{bot, 0, 0, 1000}, UINT64_MAX - 749, "CompleteEvmJob: rpool lamports overflow"},
    };
    for (const auto& c : cases) {
        h.put(pool, pool_account(c.pool, c.lamports));
        EXPECT_TRUE(fails_with(complete(0), c.error));
    }
}

TEST_F(EvmBridge, RequiredProofIsFixedAtSubmissionAndMustNameTheJob) {
    h.put(job_pda(0), job_account(job(750, state::EVM_JOB_OPEN_PROOF_REQUIRED), 750));
    const auto mine = task_proof_key(provider, job_id);
    put_proof(proof(provider, job_id));

    // The completer cannot drop the requirement: its flag 0 and four accounts still need the proof.
    EXPECT_TRUE(fails_with(complete(0, {2, 0}),
                           "CompleteEvmJob: proof_enforced=1 but no proof_record_pda in accounts"));
    EXPECT_TRUE(fails_with(complete(0, {2, 1}),
                           "CompleteEvmJob: proof_enforced=1 but no proof_record_pda in accounts"));

    // A settled proof of another job of the same agent, of another agent, and forged records.
    const auto other_task = repeated_id(0x11), other_agent = repeated_id(0xC0);
    // These two are proper proofs stored at their own derived keys. Each differs from the required
    // one in a single field, so the task and the agent are shown to be compared separately.
    put_proof(proof(provider, other_task));
    put_proof(proof(other_agent, job_id));
    const auto forged = repeated_id(0xF0), foreign = repeated_id(0xF1), cut = repeated_id(0xF2);
    // The owner and every field of this record are right; only its key is not the one derived from
    // the agent and task. It shows that matching contents do not suffice without the matching
    // account.
    h.put(forged, record(ZKML_TEE_PROGRAM, state::encode_task_proof_record(proof(provider, job_id))));
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_task_proof_record(proof(provider, job_id))));
    h.put(cut, record(ZKML_TEE_PROGRAM, core::Bytes(176, 0)));
    const std::string p = "CompleteEvmJob: ";
    const struct {
        core::Pubkey key;
        std::string error;
    } cases[] = {
        {task_proof_key(provider, other_task), p + "proof task_id mismatch"},
        {task_proof_key(other_agent, job_id), p + "proof agent_pda mismatch"},
        {repeated_id(0xF3), p + "proof_record_pda not found"},
        {foreign, p + "proof_record_pda not owned by ZKML_TEE_PROGRAM"},
        {cut, p + "bad TaskProofRecord: io error: unexpected end of file"},
        {forged, p + "proof_record_pda " + prefix(forged) + " is not a task proof record of this program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_TRUE(fails_with(complete_with(0, c.key), c.error));
    }

    auto out = complete_with(0, mine);
    auto done = job(750, state::EVM_JOB_COMPLETED);
    done.completed_slot = 42;
    // The completed job keeps the key of the proof it was paid on. That makes the stored record 32
    // bytes longer than EVM_JOB_REQUEST_SIZE, so code that reads or resizes job accounts can't
    // rely on that one size.
    done.proof_record_pda = mine;
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(job_pda(0)), job_account(done, 0));
    EXPECT_EQ(out.writes.at(job_pda(0)).data.size(), state::EVM_JOB_REQUEST_SIZE + 32);
    EXPECT_TRUE(
        logged_exactly(out, {"[EvmBridge] Job [10, 10, 10, 10] completed: 750 lamports → pool [9a, 9a, 9a, "
                             "9a] (proof_enforced=true)"}));
}

TEST_F(EvmBridge, RegisterRelayerMovesTheStake) {
    // The stake leaves the relayer's wallet (10'000 to 6'000) and becomes the lamports of the new
    // record's account, which starts with no jobs submitted. The next run stakes the full 10'000,
    // possible because this one is not committed.
    auto out = run({relayer_pda, relayer}, cat({3}, u64_le(4'000)));
    EXPECT_TRUE(wrote_exactly(
        out, {{relayer, account(6'000)}, {relayer_pda, relayer_account({relayer, 4'000, 0, 42}, 4'000)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[EvmBridge] Relayer [3f, 3f, 3f, 3f] registered with 4000 lamports stake"}));
    out = run({relayer_pda, relayer}, cat({3}, u64_le(10'000)));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(relayer).lamports, 0u);

    const auto missing = repeated_id(0x01), program_wallet = repeated_id(0x02), funded = repeated_id(0x03);
    h.put(program_wallet, record(A2A_PROGRAM, {}, 10'000));
    h.put(funded, account(25));
    h.put(repeated_id(0x04), relayer_account({relayer, 1, 0, 1}, 1));
    // Holds UINT64_MAX - 10, so a stake of 11 exceeds the range by one. It is made a signer
    // because a funded account that does not sign is refused earlier as unable to hold a new
    // record, as the `funded` case shows.
    h.put(repeated_id(0x05), account(UINT64_MAX - 10));
    h.signers.insert(h.signers.end(), {program_wallet, repeated_id(0x05)});  // 0x05: a funded signer
    const std::string p = "RegisterRelayer: ";
    const ErrorCase cases[] = {
        {accounts({relayer_pda}), cat({3}, u64_le(1)), p + "need [relayer_pda, relayer_key]"},
        {accounts({relayer_pda, relayer}), first(cat({3}, u64_le(1)), 8), p + "ix.data too short"},
        {accounts({relayer_pda, relayer}), cat({3}, u64_le(0)), p + "stake_lamports must be > 0"},
        {accounts({repeated_id(0x04), relayer}), cat({3}, u64_le(1)), p + "relayer_pda already registered"},
        {accounts({funded, relayer}), cat({3}, u64_le(1)),
         p + "relayer_pda " + prefix(funded) + " cannot hold a new record"},
        {accounts({relayer_pda, missing}), cat({3}, u64_le(1)), p + "relayer_key account not found"},
        {accounts({relayer_pda, program_wallet}), cat({3}, u64_le(1)),
         p + "relayer_key " + prefix(program_wallet) + " is not owned by the system program"},
        {accounts({relayer_pda, relayer}), cat({3}, u64_le(10'001)),
         p + "insufficient balance (10000 < 10001)"},
        {accounts({repeated_id(0x05), relayer}), cat({3}, u64_le(11)), p + "relayer_pda lamports overflow"},
    };
    expect_errors(h, EVM_BRIDGE_PROGRAM, cases);
    h.signers = {};
    EXPECT_TRUE(fails_with(run({relayer_pda, relayer}, cat({3}, u64_le(1))),
                           p + "relayer_key " + prefix(relayer) + " must sign the transaction"));
}

TEST_F(EvmBridge, RelayerJobIsPaidByTheRelayerAndCreatesNoLamports) {
    h.put(relayer_pda, relayer_account({relayer, 4'000, 0, 40}, 4'000));
    const uint64_t before = total_lamports();
    // The payment comes from the relayer's wallet, not from the stake: the record's account keeps
    // its 4'000 lamports and only the job count goes from 0 to 1. The registration slot 40 is
    // carried over unchanged.
    auto out = relay(0, relayer_job_data(750));
    EXPECT_TRUE(wrote_exactly(out, {{relayer, account(9'250)},
                                    {relayer_pda, relayer_account({relayer, 4'000, 1, 40}, 4'000)},
                                    {job_pda(0), job_account(job(750), 750)}}));
    EXPECT_TRUE(logged_exactly(
        out, {fmt::format("[EvmBridge] Relayer [3f, 3f, 3f, 3f] submitted job [10, 10, 10, 10] "
                          "for EVM {} payment=750 lamports",
                          prefix(evm))}));
    h.commit(out);
    // The provider completes it like a client's job; every lamport came from the relayer.
    h.commit(complete(0));
    EXPECT_EQ(total_lamports(), before);
    EXPECT_EQ(h.get(pool)->lamports, 1450u);
    EXPECT_EQ(h.get(relayer)->lamports, 9'250u);

    // A required proof is fixed by the relayer's byte too; a relayer short of the payment fails.
    out = relay(1, relayer_job_data(750, {1}, 1));
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(job_pda(1)), job_account(job(750, state::EVM_JOB_OPEN_PROOF_REQUIRED, 1), 750));
    h.put(relayer, account(749));
    EXPECT_TRUE(fails_with(relay(1, relayer_job_data(750, {}, 1)),
                           "RelayerSubmitJob: insufficient relayer balance (need 750, have 749)"));
}

TEST_F(EvmBridge, RelayerCoverGrowsWithEveryJob) {
    // After j jobs the relayer account must hold (1 + 2j) × payment: 1×, 3×, 5×.
    for (uint64_t jobs : {0, 1, 2}) {
        SCOPED_TRACE(jobs);
        const uint64_t cover = (1 + 2 * jobs) * 100;
        // The stake field is 1 in each round while the account's lamports vary, so the test shows
        // which of the two is measured. Holding exactly the cover passes and one lamport less
        // fails, for example 300 against 299 after one job.
        h.put(relayer_pda, relayer_account({relayer, 1, jobs, 40}, cover));
        EXPECT_TRUE(relay(0, relayer_job_data(100)).status);
        h.put(relayer_pda, relayer_account({relayer, 1, jobs, 40}, cover - 1));
        EXPECT_TRUE(
            fails_with(relay(0, relayer_job_data(100)),
                       fmt::format("RelayerSubmitJob: insufficient relayer stake to cover escrow (stake={}, "
                                   "required={})",
                                   cover - 1, cover)));
    }
    // The requirement saturates; jobs_submitted cannot wrap.
    h.put(relayer_pda, relayer_account({relayer, 1, UINT64_MAX / 2, 40}, UINT64_MAX - 20'000));
    EXPECT_TRUE(
        fails_with(relay(0, relayer_job_data(2)),
                   fmt::format("RelayerSubmitJob: insufficient relayer stake to cover escrow (stake={}, "
                               "required={})",
                               UINT64_MAX - 20'000, UINT64_MAX)));
}

TEST_F(EvmBridge, RelayerSubmitRefusals) {
    h.put(relayer_pda, relayer_account({relayer, 4'000, 0, 40}, 4'000));
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               mallorys = repeated_id(0x04), as_relayer = repeated_id(0x05), not_agent = repeated_id(0x06),
               taken = repeated_id(0x07), full = repeated_id(0x08);
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_relayer_state({relayer, 1, 0, 1}), 4'000));
    h.put(cut, record(EVM_BRIDGE_PROGRAM, core::Bytes(55, 0), 4'000));
    h.put(mallorys, relayer_account({mallory, 1, 0, 1}, 4'000));
    // A job whose job_id is the relayer's key decodes as a relayer record; it is still not one.
    auto relayer_id_job = job(1);
    relayer_id_job.job_id = relayer;
    // The account has the bridge as owner, 4'000 lamports and the relayer's key where a relayer
    // record would hold it, so the owner, key and cover checks would all let it through. What
    // refuses it is the check on the kind of record.
    h.put(as_relayer, job_account(relayer_id_job, 4'000));
    h.put(not_agent, account(5));
    h.put(taken, job_account(job(1), 1));
    put_job(job(1), 1);  // the job's own account: read once everything before it passed
    // For a payment of 1 the cover saturates at UINT64_MAX, and the account holds exactly that
    // much. The cover check therefore passes and the case reaches the job counter, which has no
    // room for one more.
    h.put(full, relayer_account({relayer, 1, UINT64_MAX, 40}, UINT64_MAX));
    const auto ok = relayer_job_data(750);
    const auto all = [&](const core::Pubkey& j, const core::Pubkey& r, const core::Pubkey& prov,
                         const core::Pubkey& pl, const core::Pubkey& payer) {
        return accounts({j, r, prov, pl, payer});
    };
    const auto j = job_pda(0);
    const std::string p = "RelayerSubmitJob: ";
    // The relayer key is compared from both sides: once the record belongs to Mallory while the
    // relayer pays, and once the record is the relayer's while Mallory pays. Both get the same
    // text, and Mallory signing for herself makes no difference.
    const ErrorCase cases[] = {
        {accounts({j, relayer_pda, provider, pool}), ok,
         p + "need [job_pda, relayer_pda, provider_agent_pda, revenue_pool_pda, relayer_key]"},
        {all(j, relayer_pda, provider, pool, relayer), first(ok, 92), p + "ix.data too short"},
        {all(j, relayer_pda, provider, pool, relayer), relayer_job_data(0), p + "payment must be > 0"},
        {all(j, missing, provider, pool, relayer), ok, p + "relayer_pda not found"},
        {all(j, foreign, provider, pool, relayer), ok, p + "relayer_pda not owned by EVM_BRIDGE_PROGRAM"},
        {all(j, cut, provider, pool, relayer), ok, p + "bad RelayerState: io error: unexpected end of file"},
        {all(j, as_relayer, provider, pool, relayer), ok, p + "relayer_pda is not a relayer record"},
        {all(j, mallorys, provider, pool, relayer), ok, p + "relayer_key mismatch"},
        {all(j, relayer_pda, provider, pool, mallory), ok, p + "relayer_key mismatch"},
        {all(j, relayer_pda, not_agent, pool, relayer), ok,
         p + "provider_agent_pda is not a registered agent"},
        {all(j, relayer_pda, provider, missing, relayer), ok, p + "revenue_pool_pda not found"},
        {all(j, full, provider, pool, relayer), relayer_job_data(1), p + "jobs_submitted overflow"},
        {all(taken, relayer_pda, provider, pool, relayer), ok,
         p + "job_pda is not the job account of provider_agent_pda and job_id"},
        {all(job_pda(0), relayer_pda, provider, pool, relayer), ok, p + "job_pda already exists"},
    };
    expect_errors(h, EVM_BRIDGE_PROGRAM, cases);
    // The relayer's key that did not sign.
    h.signers = {mallory};
    // The key named is the right one and matches the record, but it has not signed. The program
    // reports this with the same text as a wrong key, so the two situations can't be told apart
    // from the error.
    EXPECT_TRUE(fails_with(relay(0, ok), p + "relayer_key mismatch"));
}

}  // namespace
}  // namespace vorn::vm::test
