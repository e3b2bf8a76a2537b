// Service-level commitments: the escrowed fund, penalties from task proofs and from private-task
// results with the deactivation and its log order, termination by the agent or the client (also of
// a deactivated commitment), the refusals of each instruction and the attacks on the penalty path:
// a second penalty for one task, a violation account of the reporter's choosing, a start slot of the
// reporter's choosing, a penalty to someone else than the client.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "state/fhe_records.h"
#include "state/sla_records.h"
#include "state/zkml_records.h"
#include "vm/programs/sla.h"
#include "vm/programs/task_proofs.h"

namespace vorn::vm::test {
namespace {

using programs::sla_violation_key;
using programs::task_proof_key;

// The exact messages logged, in order, with their levels, all under the programs' target.
::testing::AssertionResult logged_lines(const InstructionOutcome& out,
                                        const std::vector<std::pair<log::Level, std::string>>& lines) {
    // Only the level and message go into the comparison. The first line under another target ends
    // the check at once, before the expected lines are looked at.
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& r : out.logs) {
        if (r.target != log::target::programs)
            return ::testing::AssertionFailure() << "line under another target: " << r.message;
        got.emplace_back(r.level, r.message);
    }
    // Comparing whole vectors makes order, count and level all matter, so a swapped pair or an
    // extra line fails as surely as a wrong text.
    if (got == lines) return ::testing::AssertionSuccess();
    auto f = ::testing::AssertionFailure() << "logged:";
    for (const auto& [level, message] : got) f << "\n  " << static_cast<int>(level) << " " << message;
    return f;
}

// The standing world: the agent (0xA0, 5000 lamports) controlled by its owner Alice (0xA1), who signs;
// its own key 0xA7 does not control it. Carol (0xC1) is the client, Mallory (0xEE) a stranger; both
// sign. The commitment account is 0x5A. Task 0x7A was settled by a task proof at slot 150, and the
// private task 0x7B was submitted at slot 100 and revealed at slot 150.
struct Sla : ::testing::Test {
    const core::Pubkey agent = repeated_id(0xA0), alice = repeated_id(0xA1),
                       agent_own_key = repeated_id(0xA7), carol = repeated_id(0xC1),
                       mallory = repeated_id(0xEE), sla_pda = repeated_id(0x5A), sla_id = repeated_id(0x51),
                       task = repeated_id(0x7A), private_task = repeated_id(0x7B),
                       request_pda = repeated_id(0x9B), result_pda = repeated_id(0x9C);
    const state::AgentAccountState agent_state = agent_record(alice, agent_own_key, 0, {}, 0);
    // Running an instruction leaves the accounts in here as they were. A test that builds on an
    // earlier outcome has to call commit on it first, and several runs without a commit start from
    // the same balances.
    ProgramHarness h;

    // GoogleTest builds a new fixture for each test, so changes to the accounts or signers do not
    // leak between tests. No account is put at sla_pda here: the commit tests need it absent, and
    // the others put the commitment they want.
    void SetUp() override {
        h.put(agent, agent_account(agent_state, 5000));
        h.put(alice, account(10));
        h.put(carol, account(10));
        h.put(mallory, account(10));
        // Signing belongs to the whole transaction, not to one instruction's account list. Tests
        // replace or extend this list to make a key that is otherwise right count as unsigned or
        // signed.
        h.signers = {alice, carol, mallory};
        put_proof(task, agent, 150);
        h.put(request_pda, request_account(request(private_task, 100)));
        h.put(result_pda, result_account(result(private_task, 150)));
    }

    // A commitment of Carol's with max latency 10 and penalty 300.
    state::SlaCommitment commitment(uint64_t fund, uint64_t violations = 0, bool active = true,
                                    const core::Pubkey& client = repeated_id(0xC1)) const {
        // The initialiser is positional, so it follows the field order of the record. The terms
        // match those sent by commit(), and since CommitEscrowsTheFund compares whole accounts,
        // the closing 42 must equal what the program stores there.
        return {sla_id, agent, client, 10, 9950, 300, fund, violations, active, 42};
    }
    // The fund in the record and the lamports on the account are separate on purpose: tests let
    // them differ, as with a fund of 900 on an account holding 925, or a fund of 300 on one
    // holding 100.
    static core::Account sla_account(const state::SlaCommitment& s, uint64_t lamports) {
        return record(SLA_PROGRAM, state::encode_sla_commitment(s), lamports);
    }
    // The paid amount is what left the commitment, which can be less than the agreed 300. The
    // lamports are those of the violation account itself, zero unless someone funded it
    // beforehand.
    core::Account violation_account(const core::Pubkey& task_id, uint64_t start, uint64_t completed,
                                    uint64_t paid, uint64_t lamports = 0) const {
        // The slot is read from the harness, so an expected record has to be built under the same
        // slot as the run it is compared with.
        const state::SlaViolation v{sla_id, task_id, 0, start, completed, paid, carol, h.slot};
        return record(SLA_PROGRAM, state::encode_sla_violation(v), lamports);
    }
    // The proof is stored under the key derived from its agent and task. That placement matters,
    // because the program refuses the same record at any other key.
    void put_proof(const core::Pubkey& task_id, const core::Pubkey& for_agent, uint64_t settled_slot) {
        const state::TaskProofRecord proof{task_id,      for_agent, {}, {}, {}, state::PROOF_SCHEME_ZK_ML,
                                           settled_slot, 50};
        h.put(task_proof_key(for_agent, task_id),
              record(ZKML_TEE_PROGRAM, state::encode_task_proof_record(proof), 50));
    }
    // Completed is the default status because a penalty from a private result is refused while its
    // request is still pending.
    state::PrivateTaskRequest request(const core::Pubkey& task_id, uint64_t submitted,
                                      uint8_t status = state::PRIVATE_TASK_COMPLETED) const {
        return {task_id, carol, agent, {}, {}, 40, status, submitted};
    }
    static core::Account request_account(const state::PrivateTaskRequest& r) {
        return record(FHE_PROGRAM, state::encode_private_task_request(r));
    }
    // The result names the fixture's agent. For a result of someone else, a test overwrites
    // agent_pda before encoding.
    state::PrivateTaskResult result(const core::Pubkey& task_id, uint64_t completed) const {
        return {task_id, agent, {}, {}, completed};
    }
    static core::Account result_account(const state::PrivateTaskResult& r) {
        return record(FHE_PROGRAM, state::encode_private_task_result(r));
    }

    // Layout: tag 0, the commitment id, the client, then latency, uptime, penalty and fund, in 1 +
    // 32 + 32 + 8 + 4 + 8 + 8 = 93 bytes. The refusal test cuts it to 92, one byte short.
    core::Bytes commit_data(uint64_t max_latency, uint32_t bps, uint64_t penalty, uint64_t fund,
                            const core::Pubkey& client = repeated_id(0xC1)) const {
        core::Bytes d = cat(cat(cat({0}, key_bytes(sla_id)), key_bytes(client)), u64_le(max_latency));
        return cat(cat(cat(d, u32_le(bps)), u64_le(penalty)), u64_le(fund));
    }
    // Both penalty instructions share this layout and differ only in the tag, 1 for a task proof
    // and 2 for a private result. The length is 1 + 32 + 8 = 41 bytes, so the 40 bytes used in the
    // refusal tests are one too few.
    static core::Bytes task_data(uint8_t tag, const core::Pubkey& task_id, uint64_t start_slot) {
        return cat(cat({tag}, key_bytes(task_id)), u64_le(start_slot));
    }
    // The key derives from the commitment's account key and the task, not from sla_id, so the same
    // task has a different violation account under each commitment.
    core::Pubkey violation_pda(const core::Pubkey& task_id) const {
        return sla_violation_key(sla_pda, task_id);
    }

    uint8_t at(const core::Pubkey& k) { return h.index_of(k); }
    // Instructions name accounts by their index in the transaction's key list, not by key. The
    // order given here is the order in which the program reads them.
    core::Bytes accounts(std::initializer_list<core::Pubkey> ks) { return h.indexes(ks); }
    InstructionOutcome run(std::initializer_list<core::Pubkey> ks, core::Bytes data) {
        return h.run(SLA_PROGRAM, accounts(ks), std::move(data));
    }
    // The terms equal those of commitment(), so commitment(fund) gives the record that a
    // successful run must write.
    InstructionOutcome commit(uint64_t fund, const core::Pubkey& signer) {
        return run({sla_pda, agent, signer}, commit_data(10, 9950, 300, fund));
    }
    // The proof key is always derived for the fixture's agent; only the client can be swapped.
    // Tests that need another proof or violation account spell out the run themselves.
    InstructionOutcome report(const core::Pubkey& task_id, uint64_t start_slot,
                              const core::Pubkey& client = repeated_id(0xC1)) {
        return run({violation_pda(task_id), sla_pda, task_proof_key(agent, task_id), client},
                   task_data(1, task_id, start_slot));
    }
    // The request account comes last, after the client. It supplies the submission slot that
    // start_slot must equal, so the default of 100 matches the request put in SetUp.
    InstructionOutcome penalise(uint64_t start_slot = 100) {
        return run({violation_pda(private_task), sla_pda, result_pda, carol, request_pda},
                   task_data(2, private_task, start_slot));
    }
    // Termination carries no payload beyond its tag; everything else comes from the commitment and
    // the signer.
    InstructionOutcome terminate(const core::Pubkey& signer) { return run({sla_pda, agent, signer}, {3}); }
};

// Tags 0 to 3 are in use, which makes 4 the first unsupported one. Empty data is refused with no
// accounts given.
TEST_F(Sla, TagTexts) {
    EXPECT_TRUE(fails_with(run({}, {}), "SLA: empty instruction data"));
    EXPECT_TRUE(fails_with(run({sla_pda}, {4}), "SLA: unsupported instruction type 4"));
}

TEST_F(Sla, CommitEscrowsTheFund) {
    auto out = commit(900, alice);
    // The fund moves rather than being copied: the agent goes from 5000 to 5000 - 900 = 4100
    // lamports, and the commitment account holds the 900.
    EXPECT_TRUE(wrote_exactly(
        out, {{agent, agent_account(agent_state, 4100)}, {sla_pda, sla_account(commitment(900), 900)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[SLA] Committed: agent [a0, a0, a0, a0] max_latency=10 penalty=300 fund=900"}));

    // A fund of exactly one penalty, and the whole balance, are accepted; one lamport less is not.
    EXPECT_TRUE(run({sla_pda, agent, alice}, commit_data(10, 10000, 5000, 5000)).status);
    // With a penalty of 300, a fund of 299 could not pay even the first violation. The uptime of 0
    // shows that this field has no lower bound of its own.
    EXPECT_TRUE(fails_with(run({sla_pda, agent, alice}, commit_data(10, 0, 300, 299)),
                           "CommitSla: insurance_fund 299 must cover at least one penalty 300"));
    // Basis points end at 10000, which is 100 percent and was accepted above; 10001 is the first
    // value refused.
    EXPECT_TRUE(fails_with(run({sla_pda, agent, alice}, commit_data(10, 10001, 300, 300)),
                           "CommitSla: min_uptime_bps > 10000"));
    // The agent still has its full 5000 here because none of the earlier runs was committed, so
    // 5001 is exactly one lamport too many.
    EXPECT_TRUE(fails_with(commit(5001, alice), "CommitSla: agent has insufficient balance (5000 < 5001)"));

    // An empty account keeps its rent epoch, nonce and executable flag; lamports of a signing
    // account join the fund.
    core::Account empty = account(0, SYSTEM_PROGRAM, 9);
    empty.rent_epoch = 3;
    h.put(sla_pda, empty);
    // Starting from a fresh record and then setting only the epoch and the nonce pins down which
    // properties of the old account survive; the whole account is compared below.
    core::Account expected = sla_account(commitment(900), 900);
    expected.rent_epoch = 3;
    expected.nonce = 9;
    out = commit(900, alice);
    // A refused run has no write to look up, so the assertion stops the test here and prints the
    // program's error instead.
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(sla_pda), expected);
    h.put(sla_pda, account(25));
    // The signature is what makes the funded account acceptable. CommitRefusals tries the same 25
    // lamports on an account that did not sign, and it is refused.
    h.signers.push_back(sla_pda);
    out = commit(900, alice);
    ASSERT_TRUE(out.status) << out.error();
    // The account ends with 25 + 900 = 925 lamports while the record's fund stays 900, so the fund
    // field alone does not tell what the account holds.
    EXPECT_EQ(out.writes.at(sla_pda), sla_account(commitment(900), 925));
}

TEST_F(Sla, CommitRefusals) {
    const auto missing = repeated_id(0x01), foreign = repeated_id(0x02), cut = repeated_id(0x03),
               funded = repeated_id(0x04), taken = repeated_id(0x05), unsigned_owner = repeated_id(0x06),
               other_agent = repeated_id(0x07);
    // Mallory controls this record and signs, so the owning program is the only thing wrong with
    // it.
    h.put(foreign, agent_account(agent_record(mallory, mallory, 0, {}, 0), 5000, TOKEN_PROGRAM));
    // The owner is right, but 96 bytes are too few for an agent record, so the failure comes from
    // decoding.
    h.put(cut, record(AGENT_REGISTRY_PROGRAM, core::Bytes(96, 0), 5000));
    h.put(funded, account(25));
    h.put(taken, sla_account(commitment(300), 300));
    // The record names unsigned_owner as its controller, but that key is not among the signers. A
    // matching key without its signature must not authorise the spending of the agent's lamports.
    h.put(other_agent, agent_account(agent_record(unsigned_owner, unsigned_owner, 0, {}, 0), 5000));
    const auto ok = commit_data(10, 9950, 300, 900);
    const std::string p = "CommitSla: ";
    // Each row gives the accounts, the data and the full error text. A row spoils one condition
    // and leaves the rest valid, so a changed message points to a changed check or a changed order
    // of checks.
    const ErrorCase cases[] = {
        {accounts({sla_pda, agent}), ok, p + "need [sla_pda, agent_pda, agent_signer_key]"},
        {accounts({sla_pda, agent, alice}), first(ok, 92), p + "ix.data too short"},
        {accounts({sla_pda, agent, alice}), commit_data(0, 9950, 300, 900),
         p + "max_latency_slots must be > 0"},
        {accounts({sla_pda, agent, alice}), commit_data(10, 9950, 0, 900),
         p + "penalty_per_violation must be > 0"},
        {accounts({sla_pda, missing, alice}), ok, p + "agent_pda not found"},
        {accounts({sla_pda, foreign, mallory}), ok, p + "agent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({sla_pda, cut, alice}), ok, p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({sla_pda, agent, mallory}), ok, p + "unauthorized signer"},
        {accounts({sla_pda, agent, agent_own_key}), ok, p + "unauthorized signer"},
        {accounts({sla_pda, other_agent, unsigned_owner}), ok, p + "unauthorized signer"},
        {accounts({taken, agent, alice}), ok, p + "sla_pda already exists"},
        {accounts({agent, agent, alice}), ok, p + "sla_pda already exists"},
        {accounts({funded, agent, alice}), ok,
         p + "sla_pda " + core::key_prefix(funded) + " cannot hold a new record"},
    };
    expect_errors(h, SLA_PROGRAM, cases);
    // The raw indexes bypass the key lookup, which could not produce one that is out of range. The
    // key count is read from the harness, so the text holds however many keys the cases above
    // brought in.
    EXPECT_TRUE(
        fails_with(h.run(SLA_PROGRAM, {0, 1, 200}, ok),
                   fmt::format("{}account index 200 out of bounds ({} account keys)", p, h.keys.size())));
}

TEST_F(Sla, ReportViolationPaysTheClient) {
    h.put(sla_pda, sla_account(commitment(900), 900));
    // Completed at 150: started at 139 the latency is 11, above the maximum of 10.
    auto out = report(task, 139);
    // The three balances have to agree: the commitment drops from 900 to 600, Carol rises from 10
    // to 310, and the violation record notes the 300 paid.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(600, 1), 600)},
                                    {carol, account(310)},
                                    {violation_pda(task), violation_account(task, 139, 150, 300)}}));
    EXPECT_TRUE(logged_lines(out, {{log::Level::Warn,
                                    "[SLA] Violation: task [7a, 7a, 7a, 7a] latency=11 (max 10) "
                                    "penalty=300 → [c1, c1, c1, c1]"}}));

    // A latency equal to the maximum is no violation, nor is a start after the completion.
    EXPECT_TRUE(fails_with(report(task, 140), "ReportViolation: no violation (latency 10 ≤ max 10)"));
    // The slots are unsigned, so 150 - 151 would wrap to a huge latency and trigger a penalty. The
    // expected latency of 0 holds the program to a subtraction that stops at zero.
    EXPECT_TRUE(fails_with(report(task, 151), "ReportViolation: no violation (latency 0 ≤ max 10)"));
}

// A commitment stays active only while its fund covers another full penalty. The fund of 600
// allows two: 600 to 300 stays active, 300 to 0 deactivates.
TEST_F(Sla, LastPenaltyDeactivatesAndLogsTheExhaustedLineFirst) {
    const auto second = repeated_id(0x7C), third = repeated_id(0x7D);
    // Each report needs a task of its own, since a task can be penalised once. The different
    // settling slots also give the tasks different latencies.
    put_proof(second, agent, 160);
    put_proof(third, agent, 170);
    h.put(sla_pda, sla_account(commitment(600), 600));

    auto out = report(task, 100);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(sla_pda), sla_account(commitment(300, 1), 300));
    // What is left, 300, is still exactly one penalty, so no exhaustion line may appear yet.
    EXPECT_EQ(out.logs.size(), 1u);
    // Without this commit the second report would start from a fund of 600 again and never reach
    // the deactivation.
    h.commit(out);

    out = report(second, 100);
    // Carol's 610 is her starting 10 plus two penalties of 300. The commitment remains in place
    // with a fund of 0, a count of 2 and the active flag cleared.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(0, 2, false), 0)},
                                    {carol, account(610)},
                                    {violation_pda(second), violation_account(second, 100, 160, 300)}}));
    EXPECT_TRUE(logged_lines(
        out,
        {{log::Level::Warn, "[SLA] Insurance pool exhausted for [51, 51, 51, 51], SLA deactivated"},
         {log::Level::Warn,
          "[SLA] Violation: task [7c, 7c, 7c, 7c] latency=60 (max 10) penalty=300 → [c1, c1, c1, c1]"}}));
    h.commit(out);
    // The third task has a genuine proof and a latency of 70, so the inactive commitment is the
    // only reason left to refuse it.
    EXPECT_TRUE(fails_with(report(third, 100), "ReportViolation: SLA is not active"));
}

TEST_F(Sla, PenaltyIsCappedByWhatTheAccountHolds) {
    // The record claims a full fund, the account holds only 100 lamports: 100 are paid, and the fund
    // left (200) no longer covers a penalty.
    h.put(sla_pda, sla_account(commitment(300), 100));
    auto out = report(task, 100);
    // The fund falls by what was really paid, 300 - 100 = 200, not by the agreed penalty. Carol's
    // gain and the violation record show the same 100, so no lamports appear from nowhere.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(200, 1, false), 0)},
                                    {carol, account(110)},
                                    {violation_pda(task), violation_account(task, 100, 150, 100)}}));
    // The log has to report the amount paid as well, not the 300 from the terms.
    EXPECT_TRUE(out.logged("penalty=100"));
}

TEST_F(Sla, ReportViolationRefusals) {
    const auto foreign_proof = repeated_id(0x11), cut_proof = repeated_id(0x12),
               stray_proof = repeated_id(0x13), missing = repeated_id(0x14), foreign_sla = repeated_id(0x15),
               cut_sla = repeated_id(0x16), other_task = repeated_id(0x7E),
               strangers_task = repeated_id(0x7F);
    // One record serves both the foreign and the stray proof. Its content fits the reported task,
    // so only the owner or the key can be the cause of the refusal.
    const state::TaskProofRecord proof{task, agent, {}, {}, {}, 0, 150, 50};
    h.put(foreign_proof, record(TOKEN_PROGRAM, state::encode_task_proof_record(proof)));
    h.put(cut_proof, record(ZKML_TEE_PROGRAM, core::Bytes(100, 0)));
    // A genuine record copied to a key not derived from its agent and task.
    h.put(stray_proof, record(ZKML_TEE_PROGRAM, state::encode_task_proof_record(proof)));
    // Mallory's proof is genuine and lies at its derived key, so it passes the proof checks and
    // fails only when its agent is compared with the commitment's.
    put_proof(strangers_task, mallory, 200);
    // This proof is valid too, but for a task other than the one named in the instruction data.
    put_proof(other_task, agent, 150);
    h.put(sla_pda, sla_account(commitment(900), 900));
    h.put(foreign_sla, record(TOKEN_PROGRAM, state::encode_sla_commitment(commitment(900)), 900));
    h.put(cut_sla, record(SLA_PROGRAM, core::Bytes(140, 0)));
    const auto proof_pda = task_proof_key(agent, task);
    const auto v = violation_pda(task);
    const auto ok = task_data(1, task, 100);
    const std::string p = "ReportViolation: ";
    // The last two rows show the order of the client checks. Mallory signs and is refused as not
    // being the client; the agent is not the client either, but has not signed, and gets the
    // signature error first.
    const ErrorCase cases[] = {
        {accounts({v, sla_pda, proof_pda}), ok,
         p + "need [violation_pda, sla_pda, proof_record_pda, client_key]"},
        {accounts({v, sla_pda, proof_pda, carol}), first(ok, 40), p + "ix.data too short"},
        {accounts({v, sla_pda, missing, carol}), ok, p + "proof_record_pda not found"},
        {accounts({v, sla_pda, foreign_proof, carol}), ok, p + "proof_record_pda not a TaskProofRecord"},
        {accounts({v, sla_pda, cut_proof, carol}), ok,
         p + "bad TaskProofRecord: io error: unexpected end of file"},
        {accounts({v, sla_pda, stray_proof, carol}), ok,
         p + "proof_record_pda " + core::key_prefix(stray_proof) +
             " is not a task proof record of this program"},
        {accounts({v, sla_pda, task_proof_key(agent, other_task), carol}), ok,
         p + "task_id mismatch with TaskProofRecord"},
        {accounts({v, missing, proof_pda, carol}), ok, p + "sla_pda not found"},
        {accounts({v, foreign_sla, proof_pda, carol}), ok, p + "sla_pda not owned by SLA_PROGRAM"},
        {accounts({v, cut_sla, proof_pda, carol}), ok,
         p + "bad SlaCommitment: io error: unexpected end of file"},
        {accounts({violation_pda(strangers_task), sla_pda, task_proof_key(mallory, strangers_task), carol}),
         task_data(1, strangers_task, 100), p + "SLA is for a different agent"},
        {accounts({v, sla_pda, proof_pda, mallory}), ok, p + "client_key is not the SLA's client"},
        {accounts({v, sla_pda, proof_pda, agent}), ok,
         p + "client_key " + core::key_prefix(agent) + " must sign the transaction"},
    };
    expect_errors(h, SLA_PROGRAM, cases);

    // The client that did not sign; the client's account missing.
    h.signers = {alice, mallory};
    // This time the key is the right client, so being named in the commitment does not replace the
    // signature.
    EXPECT_TRUE(fails_with(report(task, 100), p + "client_key [c1, c1, c1, c1] must sign the transaction"));
    h.signers = {alice, carol, mallory};
    // Carol signs again, but her account is gone. The penalty is refused rather than paid into an
    // account created for it.
    h.ledger.accounts.erase(carol);
    EXPECT_TRUE(fails_with(report(task, 100), p + "client account not found"));
}

// A commitment that names no client pays no penalty to whoever reports.
TEST_F(Sla, PenaltiesGoOnlyToTheClient) {
    h.put(sla_pda, sla_account(commitment(900, 0, true, {}), 900));
    // Mallory signs and offers herself as the client. An unnamed client must not be read as anyone
    // who happens to report.
    EXPECT_TRUE(
        fails_with(report(task, 100, mallory), "ReportViolation: SLA names no client to pay penalties to"));
    // The private-result path is written out because penalise() always passes Carol. Both penalty
    // paths need the same refusal.
    EXPECT_TRUE(fails_with(run({violation_pda(private_task), sla_pda, result_pda, mallory, request_pda},
                               task_data(2, private_task, 100)),
                           "ExecutePenalty: SLA names no client to pay penalties to"));
}

TEST_F(Sla, OnePenaltyPerTask) {
    h.put(sla_pda, sla_account(commitment(900), 900));
    auto out = report(task, 100);
    ASSERT_TRUE(out.status) << out.error();
    // The earlier violation is known only from the record at its derived key, so the duplicate can
    // be noticed only once that write is in the ledger.
    h.commit(out);
    EXPECT_TRUE(fails_with(report(task, 100), "ReportViolation: violation already recorded for this task"));

    // Any other violation account for the same task is refused, fresh or not.
    const auto fresh = repeated_id(0x66);
    // If the reporter could choose this account, an empty one would hide the earlier record and
    // the same task could be charged again.
    EXPECT_TRUE(
        fails_with(run({fresh, sla_pda, task_proof_key(agent, task), carol}, task_data(1, task, 100)),
                   "ReportViolation: violation_pda is not the violation account of this SLA and task"));
    // The key belongs to the commitment too: the task's key of another commitment is refused here.
    EXPECT_TRUE(fails_with(
        run({sla_violation_key(repeated_id(0x5B), task), sla_pda, task_proof_key(agent, task), carol},
            task_data(1, task, 100)),
        "ReportViolation: violation_pda is not the violation account of this SLA and task"));

    // A task penalised through its private result cannot be penalised again either.
    out = penalise();
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    // Two penalties have taken the fund from 900 to 300, which still covers one more. The
    // commitment is therefore active, and the refusal comes from the existing record alone.
    EXPECT_TRUE(fails_with(penalise(), "ExecutePenalty: violation already recorded"));
}

// Lamports sent to a task's violation account beforehand do not block its penalty; an account of
// another program there does.
TEST_F(Sla, PrefundedViolationAccountStillTakesTheRecord) {
    h.put(sla_pda, sla_account(commitment(900), 900));
    // Anyone can send lamports to a key that can be computed in advance. If a balance there
    // blocked the record, a few lamports would be enough to prevent a penalty.
    h.put(violation_pda(task), account(7));
    auto out = report(task, 100);
    ASSERT_TRUE(out.status) << out.error();
    // The 7 lamports stay on the violation account, and the penalty of 300 goes to Carol without
    // being mixed with them.
    EXPECT_EQ(out.writes.at(violation_pda(task)), violation_account(task, 100, 150, 300, 7));

    h.put(violation_pda(task), account(7, TOKEN_PROGRAM));
    EXPECT_TRUE(fails_with(report(task, 100), "ReportViolation: violation_pda " +
                                                  core::key_prefix(violation_pda(task)) +
                                                  " cannot hold a new record"));
}

TEST_F(Sla, ExecutePenaltyMeasuresFromTheRequest) {
    // The fund covers two penalties, so the first run leaves 300 and the commitment active, with
    // no deactivation involved.
    h.put(sla_pda, sla_account(commitment(600), 600));
    auto out = penalise(100);
    // The latency is 150 - 100 = 50 slots, from the submission in the request to the completion in
    // the result. The balances move as they do for a task proof.
    EXPECT_TRUE(
        wrote_exactly(out, {{sla_pda, sla_account(commitment(300, 1), 300)},
                            {carol, account(310)},
                            {violation_pda(private_task), violation_account(private_task, 100, 150, 300)}}));
    // This line has its own wording and names neither the maximum nor the client, unlike the one
    // for a task proof.
    EXPECT_TRUE(logged_lines(
        out,
        {{log::Level::Warn, "[SLA] FHE penalty executed: task [7b, 7b, 7b, 7b] latency=50 penalty=300"}}));

    // The reporter cannot move the start earlier than the submission.
    EXPECT_TRUE(fails_with(penalise(0), "ExecutePenalty: start_slot 0 is not the task's submitted_slot 100"));

    // A submission 10 slots before the reveal is no violation; the deactivation is not logged.
    h.put(request_pda, request_account(request(private_task, 140)));
    // The start slot has to move along with the request; with 100 the run would fail on the
    // mismatch before the latency of 150 - 140 = 10 was judged.
    EXPECT_TRUE(fails_with(penalise(140), "ExecutePenalty: no violation (latency 10 ≤ max 10)"));
    h.put(request_pda, request_account(request(private_task, 100)));
    // The request is back at slot 100, and the fund now covers exactly one penalty, so the next
    // run must deactivate the commitment.
    h.put(sla_pda, sla_account(commitment(300), 300));
    out = penalise(100);
    ASSERT_TRUE(out.status) << out.error();
    EXPECT_EQ(out.writes.at(sla_pda), sla_account(commitment(0, 1, false), 0));
    // The single line is the penalty itself. A task proof that empties the fund logs two, so code
    // shared by both paths has to keep this difference.
    EXPECT_EQ(out.logs.size(), 1u);
}

TEST_F(Sla, ExecutePenaltyRefusals) {
    const auto missing = repeated_id(0x21), foreign = repeated_id(0x22), cut = repeated_id(0x23),
               balance = repeated_id(0x24), other_result = repeated_id(0x25), pending = repeated_id(0x26),
               other_request = repeated_id(0x27), strangers_request = repeated_id(0x28),
               strangers_result = repeated_id(0x29), foreign_sla = repeated_id(0x2A);
    h.put(sla_pda, sla_account(commitment(900), 900));
    // This account is passed once as the result and once as the request. The wrong owner refuses
    // it in either place.
    h.put(foreign, record(TOKEN_PROGRAM, state::encode_private_task_result(result(private_task, 150))));
    // With 100 bytes the account gets as far as decoding and fails there, whereas the 300 bytes
    // below are turned away as another kind of record. Both hold only zeros, so the length makes
    // the difference.
    h.put(cut, record(FHE_PROGRAM, core::Bytes(100, 0)));
    // An encrypted balance of the program is neither a result nor a request.
    h.put(balance, record(FHE_PROGRAM, core::Bytes(300, 0)));
    h.put(other_result, result_account(result(repeated_id(0x70), 150)));
    // The task, client and agent all match the result; only the status is wrong.
    h.put(pending, request_account(request(private_task, 100, state::PRIVATE_TASK_PENDING)));
    h.put(other_request, request_account(request(repeated_id(0x70), 100)));
    // This request differs from the genuine one only in its agent. With the genuine result it
    // fails as not belonging together, even though the task is the same.
    state::PrivateTaskRequest strangers = request(private_task, 100);
    strangers.agent_pda = mallory;
    h.put(strangers_request, request_account(strangers));
    // Result and request now agree with each other on Mallory as the agent, so the pair passes
    // that check and is stopped only by the commitment's agent.
    state::PrivateTaskResult strangers_res = result(private_task, 150);
    strangers_res.agent_pda = mallory;
    h.put(strangers_result, result_account(strangers_res));
    h.put(foreign_sla, record(TOKEN_PROGRAM, state::encode_sla_commitment(commitment(900)), 900));
    const auto v = violation_pda(private_task);
    const auto ok = task_data(2, private_task, 100);
    const std::string p = "ExecutePenalty: ";
    const ErrorCase cases[] = {
        {accounts({v, sla_pda, result_pda, carol}), ok,
         p + "need [violation_pda, sla_pda, private_result_pda, client_key, task_request_pda]"},
        {accounts({v, sla_pda, result_pda, carol, request_pda}), first(ok, 40), p + "ix.data too short"},
        {accounts({v, sla_pda, missing, carol, request_pda}), ok, p + "private_result_pda not found"},
        {accounts({v, sla_pda, foreign, carol, request_pda}), ok,
         p + "private_result_pda not a PrivateTaskResult"},
        {accounts({v, sla_pda, cut, carol, request_pda}), ok,
         p + "bad PrivateTaskResult: io error: unexpected end of file"},
        {accounts({v, sla_pda, balance, carol, request_pda}), ok,
         p + "private_result_pda not a PrivateTaskResult"},
        {accounts({v, sla_pda, other_result, carol, request_pda}), ok, p + "task_id mismatch"},
        {accounts({v, sla_pda, result_pda, carol, missing}), ok, p + "task_request_pda not found"},
        {accounts({v, sla_pda, result_pda, carol, foreign}), ok,
         p + "task_request_pda not a PrivateTaskRequest"},
        {accounts({v, sla_pda, result_pda, carol, cut}), ok,
         p + "bad PrivateTaskRequest: io error: unexpected end of file"},
        {accounts({v, sla_pda, result_pda, carol, balance}), ok,
         p + "task_request_pda not a PrivateTaskRequest"},
        {accounts({v, sla_pda, result_pda, carol, pending}), ok,
         p + "task_request_pda is not the request of this result"},
        {accounts({v, sla_pda, result_pda, carol, other_request}), ok,
         p + "task_request_pda is not the request of this result"},
        {accounts({v, sla_pda, result_pda, carol, strangers_request}), ok,
         p + "task_request_pda is not the request of this result"},
        {accounts({v, sla_pda, strangers_result, carol, strangers_request}), ok,
         p + "SLA is for a different agent"},
        {accounts({v, missing, result_pda, carol, request_pda}), ok, p + "sla_pda not found"},
        {accounts({v, foreign_sla, result_pda, carol, request_pda}), ok,
         p + "sla_pda not owned by SLA_PROGRAM"},
        {accounts({v, sla_pda, result_pda, mallory, request_pda}), ok,
         p + "client_key is not the SLA's client"},
        {accounts({repeated_id(0x66), sla_pda, result_pda, carol, request_pda}), ok,
         p + "violation_pda is not the violation account of this SLA and task"},
    };
    expect_errors(h, SLA_PROGRAM, cases);
    // The accounts and data are those of a valid penalty. Only the commitment has changed, to an
    // empty fund and a cleared active flag.
    h.put(sla_pda, sla_account(commitment(0, 3, false), 0));
    EXPECT_TRUE(fails_with(penalise(), p + "SLA is not active"));
}

TEST_F(Sla, TerminateRefundsTheFundToTheAgent) {
    // The account holds 25 lamports more than its fund, to show that termination returns the
    // balance and not just the figure in the record.
    h.put(sla_pda, sla_account(commitment(900), 925));
    // By the agent's controlling key.
    auto out = terminate(alice);
    // The agent receives 5000 + 925 = 5925. The record is kept with its fund at 0 and its active
    // flag cleared, rather than being deleted.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(0, 0, false), 0)},
                                    {agent, agent_account(agent_state, 5925)}}));
    EXPECT_TRUE(
        logged_exactly(out, {"[SLA] Terminated [51, 51, 51, 51]: 925 lamports refunded to agent [a0, a0, a0, "
                             "a0]"}));
    // By the client named in the commitment.
    out = terminate(carol);
    // The first termination was not committed, so this one starts from the same state and must
    // give the same result. The refund goes to the agent even when the client ends the commitment.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(0, 0, false), 0)},
                                    {agent, agent_account(agent_state, 5925)}}));
    h.commit(out);
    // Alice is entitled to terminate, so the refusal rests on the commitment being inactive with
    // nothing left to refund.
    EXPECT_TRUE(fails_with(terminate(alice), "TerminateSla: SLA already inactive"));

    // Without a named client only the agent's controlling key terminates.
    h.put(sla_pda, sla_account(commitment(900, 0, true, {}), 900));
    // Carol signs, but the commitment no longer names her, so her signature carries no right to
    // end it.
    EXPECT_TRUE(fails_with(terminate(carol), "TerminateSla: unauthorized signer"));
    EXPECT_TRUE(terminate(alice).status);
}

// A commitment deactivated by its last penalty keeps what its fund could not pay out as a penalty;
// terminating it returns that to the agent.
TEST_F(Sla, TerminateOfADeactivatedCommitmentRefundsTheRest) {
    // One penalty of 300 leaves 200, too little for a second, so a single report deactivates the
    // commitment with lamports still on it.
    h.put(sla_pda, sla_account(commitment(500), 500));
    auto out = report(task, 100);
    ASSERT_TRUE(out.status) << out.error();
    h.commit(out);
    // The refund below depends on this starting state: inactive, yet holding 200 lamports. An
    // inactive flag alone must therefore not block termination.
    ASSERT_EQ(h.get(sla_pda), sla_account(commitment(200, 1, false), 200));

    out = terminate(carol);
    // The agent gets 5000 + 200 = 5200. The violation count of 1 outlives the termination, while
    // the fund goes to 0.
    EXPECT_TRUE(wrote_exactly(out, {{sla_pda, sla_account(commitment(0, 1, false), 0)},
                                    {agent, agent_account(agent_state, 5200)}}));
    EXPECT_TRUE(out.logged("[SLA] Terminated [51, 51, 51, 51]: 200 lamports refunded to agent"));
    h.commit(out);
    // Now the account is both inactive and empty, which is the state that ends further
    // terminations.
    EXPECT_TRUE(fails_with(terminate(alice), "TerminateSla: SLA already inactive"));
}

TEST_F(Sla, TerminateRefusals) {
    const auto missing = repeated_id(0x31), foreign_sla = repeated_id(0x32), cut_sla = repeated_id(0x33),
               other_sla = repeated_id(0x34), forged_agent = repeated_id(0x35),
               cut_agent_sla = repeated_id(0x36), cut_agent = repeated_id(0x37),
               missing_agent_sla = repeated_id(0x38);
    h.put(sla_pda, sla_account(commitment(900), 900));
    h.put(foreign_sla, record(TOKEN_PROGRAM, state::encode_sla_commitment(commitment(900)), 900));
    h.put(cut_sla, record(SLA_PROGRAM, core::Bytes(132, 0)));
    // Commitments naming agent accounts that are forged, cut short or missing.
    auto naming = [&](const core::Pubkey& sla_key, const core::Pubkey& agent_key) {
        // Only the agent is replaced, so these commitments are otherwise valid and the agent check
        // is reached with the passed key matching the record.
        state::SlaCommitment s = commitment(900);
        s.agent = agent_key;
        h.put(sla_key, sla_account(s, 900));
    };
    naming(other_sla, forged_agent);
    // The content is the real agent record, which Alice controls, but it belongs to another
    // program. Accepting it would let a made-up record decide who may terminate.
    h.put(forged_agent, agent_account(agent_state, 10, TOKEN_PROGRAM));
    naming(cut_agent_sla, cut_agent);
    h.put(cut_agent, record(AGENT_REGISTRY_PROGRAM, core::Bytes(96, 0)));
    // No account is ever put at this key. It stands for an absent agent here and for an absent
    // commitment in one of the rows below.
    naming(missing_agent_sla, missing);
    const std::string p = "TerminateSla: ";
    // The row with Mallory as both agent and signer gets the mismatch error, so the passed agent
    // is compared with the commitment before the signer's rights are judged.
    const ErrorCase cases[] = {
        {accounts({sla_pda, agent}), {3}, p + "need [sla_pda, agent_pda, signer_key]"},
        {accounts({missing, agent, alice}), {3}, p + "sla_pda not found"},
        {accounts({foreign_sla, agent, alice}), {3}, p + "sla_pda not owned by SLA_PROGRAM"},
        {accounts({cut_sla, agent, alice}), {3}, p + "bad SlaCommitment: io error: unexpected end of file"},
        {accounts({sla_pda, mallory, mallory}), {3}, p + "agent_pda mismatch"},
        {accounts({missing_agent_sla, missing, alice}), {3}, p + "agent_pda not found"},
        {accounts({other_sla, forged_agent, alice}),
         {3},
         p + "agent_pda not owned by AGENT_REGISTRY_PROGRAM"},
        {accounts({cut_agent_sla, cut_agent, alice}),
         {3},
         p + "bad AgentAccountState: io error: unexpected end of file"},
        {accounts({sla_pda, agent, mallory}), {3}, p + "unauthorized signer"},
        {accounts({sla_pda, agent, agent_own_key}), {3}, p + "unauthorized signer"},
    };
    expect_errors(h, SLA_PROGRAM, cases);
    // The controlling key and the client that did not sign.
    h.signers = {mallory};
    // Alice and Carol were both accepted in the refund tests, so the missing signature is all that
    // differs here.
    EXPECT_TRUE(fails_with(terminate(alice), p + "unauthorized signer"));
    EXPECT_TRUE(fails_with(terminate(carol), p + "unauthorized signer"));
}

// A client account that is the commitment account itself: the penalty leaves and comes back, and
// the record still changes (the lamport guard would refuse any lamport created on the way).
TEST_F(Sla, ClientThatIsTheCommitmentAccount) {
    // Payer and payee are one account here, so a debit and a credit worked out from separate
    // copies would overwrite each other.
    state::SlaCommitment s = commitment(900, 0, true, sla_pda);
    h.put(sla_pda, sla_account(s, 900));
    // The client has to sign a report, and in this test the client is the commitment account.
    h.signers.push_back(sla_pda);
    auto out = report(task, 100, sla_pda);
    ASSERT_TRUE(out.status) << out.error();
    s.insurance_fund = 600;
    s.violation_count = 1;
    // The lamports end at 900 - 300 + 300 = 900, while the record shows a fund of 600 and one
    // violation. The write must carry both the new record and the restored balance.
    EXPECT_EQ(out.writes.at(sla_pda), sla_account(s, 900));
}

}  // namespace
}  // namespace vorn::vm::test
