// Cross-program invocation: nested runs and their depth limit, the shared budget, the native
// account creation and token transfer with their refusals, signer seeds, and the refresh of the
// caller's image.
#include <gtest/gtest.h>

#include <regex>

#include "bpf_runtime_fixture.h"
#include "core/log.h"
#include "vm/bpf_runtime/cpi.h"
#include "vm/program_address.h"

namespace vorn::vm::bpf_runtime::test {
namespace {

using namespace bpf::test;

// The calling program in most tests, and the one pda() derives for by default, so addresses made
// there can be signed with its seeds.
const core::Pubkey kProgram = repeated_id(0xA0);
const core::Pubkey kCallee = repeated_id(0xA1);

// One sol_invoke_signed_c call as a program lays it out on its stack.
struct Invoke {
    core::Pubkey target{};
    std::vector<core::Pubkey> metas;
    core::Bytes data;
    std::vector<std::vector<core::Bytes>> signer_seeds;
};

// Stack layout: record 0, target 64, signer descriptors 128, seed descriptors 192, seeds 320,
// data 1024, metas 4096, then the meta keys.
void emit_invoke(Program& p, const Invoke& inv) {
    // The areas are fixed and not checked for overlap: there is room for 4 signer descriptors, 8
    // seed descriptors, 704 bytes of seeds and 3072 of data. With 256 metas the keys start at 8192
    // and end at 16384.
    const uint64_t metas = 4096, keys = metas + 16 * inv.metas.size();
    // The record is five 8-byte words: target pointer, metas pointer and count, data pointer and
    // length.
    put_u64s(p, 0, {stack_addr(64), stack_addr(metas), inv.metas.size(), stack_addr(1024), inv.data.size()});
    put_bytes(p, 64, bytes_of(inv.target));
    if (!inv.data.empty()) put_bytes(p, 1024, inv.data);
    core::Bytes meta_bytes, key_bytes;
    for (size_t i = 0; i < inv.metas.size(); ++i) {
        meta_bytes = vm::test::cat(meta_bytes, vm::test::u64_le(stack_addr(keys + 32 * i)));
        meta_bytes = vm::test::cat(meta_bytes, vm::test::u64_le(0x0101));  // flags play no part
        key_bytes = vm::test::cat(key_bytes, bytes_of(inv.metas[i]));
    }
    put_bytes(p, metas, meta_bytes);
    put_bytes(p, keys, key_bytes);
    core::Bytes signer_descs, seed_descs, seeds;
    for (const auto& list : inv.signer_seeds) {
        // The pointer is taken before this list's seed descriptors are appended, so it refers to
        // the first of them. An empty list still gets a descriptor, with a count of 0.
        signer_descs = vm::test::cat(signer_descs, vm::test::u64_le(stack_addr(192 + seed_descs.size())));
        signer_descs = vm::test::cat(signer_descs, vm::test::u64_le(list.size()));
        for (const auto& s : list) {
            seed_descs = vm::test::cat(seed_descs, vm::test::u64_le(stack_addr(320 + seeds.size())));
            // The descriptor keeps the true length while the stored seed is padded to 8 bytes.
            // "vault" at 320 has length 5, and a seed after it would start at 328.
            seed_descs = vm::test::cat(seed_descs, vm::test::u64_le(s.size()));
            seeds = vm::test::cat(seeds, s);
            while (seeds.size() % 8) seeds.push_back(0);
        }
    }
    put_bytes(p, 128, signer_descs);
    put_bytes(p, 192, seed_descs);
    put_bytes(p, 320, seeds);
    // The second and third arguments stay 0, so the accounts for the callee are named by the metas
    // alone.
    call_syscall(p, "sol_invoke_signed_c", {stack_addr(0), 0, 0, stack_addr(128), inv.signer_seeds.size()});
}

// Invokes, then exits with the syscall's r0.
Program invoker(const Invoke& inv) {
    Program p;
    emit_invoke(p, inv);
    p.push_back(exit_insn());
    return p;
}

// Exits with its input's account count (0 is success) after `extra` further instructions.
Program leaf(int extra = 0) {
    Program p;
    // The filler writes r3 and leaves r1, the input address, and the exit code alone. Each one
    // costs a compute unit.
    for (int i = 0; i < extra; ++i) p.push_back(mov(3, i));
    p.push_back(ldx(bpf::op::kLdxDw, 0, 1, 0));
    p.push_back(exit_insn());
    return p;
}

// Encodes 4 bytes of tag, 8 of lamports, 8 of space and 32 of owner, 52 in all, with the integers
// little-endian.
core::Bytes create_data(uint64_t lamports, uint64_t space, const core::Pubkey& owner, uint32_t tag = 0) {
    core::Bytes d = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                     static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)};
    d = vm::test::cat(d, vm::test::u64_le(lamports));
    d = vm::test::cat(d, vm::test::u64_le(space));
    return vm::test::cat(d, bytes_of(owner));
}

// One tag byte and an 8-byte amount, 9 bytes in total.
core::Bytes transfer_data(uint64_t amount, uint8_t tag = 3) {
    return vm::test::cat({tag}, vm::test::u64_le(amount));
}

// Hashes the single seed with the program id and adds no bump seed. Passing seeds_of() with the
// same text as signer seeds makes this address a signer when `program` is the caller.
core::Pubkey pda(std::string_view seed, const core::Pubkey& program = kProgram) {
    const core::Bytes s(seed.begin(), seed.end());
    const core::ByteView seeds[] = {s};
    return hash_program_address(seeds, program);
}
std::vector<core::Bytes> seeds_of(std::string_view seed) {
    return {core::Bytes(seed.begin(), seed.end())};
}

// Gives each test a funder with 1000 lamports that has signed the transaction. call() wraps an
// Invoke into a fresh kProgram and runs it, so a test describes the invocation and looks at the
// status and state afterwards.
class CpiTest : public RuntimeFixture, public ::testing::Test {
  protected:
    core::Pubkey funder = repeated_id(0xF0);
    void SetUp() override {
        ledger.accounts[funder] = account(1000);
        signers = {funder};
    }
    // The caller runs with `funder` as its one account.
    Status call(const Invoke& inv, uint64_t units = kTopLevelComputeUnits, uint64_t* left = nullptr) {
        ledger.accounts.erase(kProgram);
        deploy(kProgram, invoker(inv));
        // Drops the writes of an earlier call, so cases run in a loop each start from the ledger
        // accounts.
        state.restore({});
        return run(kProgram, {funder}, {0}, {}, units, left);
    }
    static std::string error_of(const Status& st) { return st ? std::string("ok") : st.error().message; }
};

// Builds a chain in which each program invokes the next. ids[0] runs at depth 0, so four
// invocations bring ids[4] to depth 4; a fifth is refused.
TEST_F(CpiTest, ChainReachesDepthFourAndNoFurther) {
    std::vector<core::Pubkey> ids;
    for (uint8_t i = 0; i < 6; ++i) ids.push_back(repeated_id(static_cast<uint8_t>(0xB0 + i)));
    for (size_t i = 0; i < 4; ++i) deploy(ids[i], invoker({.target = ids[i + 1]}));
    deploy(ids[4], leaf());  // an invocation without metas gives the callee a count of 0
    {
        // Lives in its own block, so depth lines from this run cannot satisfy the checks on the
        // second capture.
        log::Capture cap;
        ASSERT_TRUE(run(ids[0], {}, {})) << "depth 4 is reachable";
        for (int d = 0; d <= 4; ++d) EXPECT_TRUE(cap.contains(fmt::format("instructions at depth {}", d)));
    }
    // Turns the last link into another invoker, which puts ids[5] at depth 5.
    deploy(ids[4], invoker({.target = ids[5]}));
    deploy(ids[5], leaf());
    log::Capture cap;
    auto st = run(ids[0], {}, {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("Max CPI call depth exceeded"), std::string::npos)
        << st.error().message;
    EXPECT_TRUE(cap.contains("instructions at depth 4"));  // the failed runs log too
    EXPECT_FALSE(cap.contains("instructions at depth 5"));
}

// Runs the same caller against two callees that differ by 100 instructions. The difference in
// units left shows that the callee draws on the caller's budget at one unit per instruction.
TEST_F(CpiTest, CalleeUnitsArePaidByTheCaller) {
    uint64_t left_short = 0, left_long = 0;
    deploy(kCallee, leaf(0));
    ASSERT_TRUE(call({.target = kCallee}, kTopLevelComputeUnits, &left_short));
    ledger.accounts.erase(kCallee);
    deploy(kCallee, leaf(100));
    ASSERT_TRUE(call({.target = kCallee}, kTopLevelComputeUnits, &left_long));
    EXPECT_EQ(left_short - left_long, 100u);
    // A budget that covers the caller but not the callee's extra work.
    const uint64_t caller_and_short = kTopLevelComputeUnits - left_short;
    // The long callee is still deployed. The short run's usage plus 50 is 50 units less than this
    // run needs.
    auto st = call({.target = kCallee}, caller_and_short + 50);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("ExceededMaxInstructions"), std::string::npos);
}

TEST_F(CpiTest, TargetTexts) {
    core::Account plain = account(5);
    ledger.accounts[repeated_id(0x99)] = plain;
    struct Case {
        core::Pubkey target;
        const char* want;
    } cases[] = {
        {repeated_id(0x98), "Target CPI program account not found"},
        {repeated_id(0x87), "Target CPI program account not found"},  // the built-in token program
        {repeated_id(0x99), "Target CPI program is not executable"},
    };
    for (const auto& c : cases) {
        const std::string msg = error_of(call({.target = c.target}));
        // rfind with position 0 tests for a prefix: the failure is reported as a syscall error,
        // and the specific text follows later.
        EXPECT_EQ(msg.rfind("BPF VM runtime error: SyscallError", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    }
    // More than 255 distinct accounts cannot be serialized for a callee.
    deploy(kCallee, leaf());
    Invoke many{.target = kCallee};
    // The first byte takes 256 different values, so the keys are all distinct and exceed the limit
    // by one.
    for (int i = 0; i < 256; ++i) {
        core::Pubkey k{};
        k[0] = static_cast<uint8_t>(i);
        k[5] = 0x77;
        many.metas.push_back(k);
    }
    EXPECT_NE(error_of(call(many)).find("More than 255 distinct accounts"), std::string::npos);
}

// Creates an account at an address derived from "vault", which signs through the second seed list;
// the first list is empty and must do no harm. The funder pays 100 of its 1000 lamports, and the
// new account starts with 10 zero bytes.
TEST_F(CpiTest, NativeCreateWithDerivedSigner) {
    const core::Pubkey fresh = pda("vault");
    ASSERT_TRUE(call({.target = ZERO_KEY,
                      .metas = {funder, fresh},
                      .data = vm::test::cat(create_data(100, 10, kProgram), {0xEE}),  // extra bytes ignored
                      .signer_seeds = {{}, seeds_of("vault")}}));
    EXPECT_EQ(state.get_account(funder)->lamports, 900u);  // the caller's image was refreshed
    core::Account want = account(100, kProgram);
    want.data = core::Bytes(10, 0);
    EXPECT_EQ(state.get_account(fresh), want);
}

// Separates two kinds of refusal: some requests are silently ignored with r0 equal to 0, others
// fail the caller. The cases also pin the order of checks. A missing funder is ignored although it
// did not sign, and an existing target is reported as such although it did not sign either.
TEST_F(CpiTest, NativeCreateRefusals) {
    const core::Pubkey fresh = pda("vault");
    const core::Pubkey stranger = repeated_id(0x5E);
    ledger.accounts[stranger] = account(1000);
    const auto seeds = std::vector<std::vector<core::Bytes>>{seeds_of("vault")};
    struct Case {
        const char* name;
        Invoke inv;
        std::string want;  // "ok": nothing happens and r0 is 0
    } cases[] = {
        {"51 bytes", {ZERO_KEY, {funder, fresh}, core::Bytes(51, 0), seeds}, "ok"},
        {"tag 1", {ZERO_KEY, {funder, fresh}, create_data(100, 0, kProgram, 1), seeds}, "ok"},
        {"one meta", {ZERO_KEY, {funder}, create_data(100, 0, kProgram), seeds}, "ok"},
        {"funder too poor", {ZERO_KEY, {funder, fresh}, create_data(1001, 0, kProgram), seeds}, "ok"},
        {"missing funder", {ZERO_KEY, {repeated_id(0x5F), fresh}, create_data(1, 0, kProgram), seeds}, "ok"},
        {"funder not a signer",
         {ZERO_KEY, {stranger, fresh}, create_data(1, 0, kProgram), seeds},
         "did not sign the account creation"},
        {"account exists",
         {ZERO_KEY, {funder, stranger}, create_data(1, 0, kProgram), seeds},
         "already exists"},
        {"new account not a signer",
         {ZERO_KEY, {funder, pda("other")}, create_data(1, 0, kProgram), seeds},
         "did not sign its creation"},
        {"owned by a built-in program",
         {ZERO_KEY, {funder, fresh}, create_data(1, 0, repeated_id(0x87)), seeds},
         "may only be created for the calling program or the system program"},
        {"derived for another program",
         {ZERO_KEY, {funder, pda("vault", kCallee)}, create_data(1, 0, kProgram), seeds},
         "did not sign its creation"},
        {"huge space", {ZERO_KEY, {funder, fresh}, create_data(1, ~uint64_t{0}, kProgram), seeds}, "space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = error_of(call(c.inv));
        // An ignored request looks like success to the caller, so the unchanged funder balance is
        // what shows that nothing was created.
        if (c.want == "ok") {
            EXPECT_EQ(msg, "ok");
            EXPECT_EQ(state.get_account(funder)->lamports, 1000u);
        } else {
            EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        }
        EXPECT_FALSE(state.get_account(fresh).has_value());
    }
    // The system program is an allowed owner.
    EXPECT_EQ(error_of(call({ZERO_KEY, {funder, fresh}, create_data(1, 0, SYSTEM_PROGRAM), seeds})), "ok");
    EXPECT_EQ(state.get_account(fresh)->owner, SYSTEM_PROGRAM);
}

// Adds two token accounts of one mint to the ledger: src with 500 tokens, held by an address
// derived for kProgram, and dst with 20. The calling program can therefore sign for src with the
// "authority" seed.
class TokenTest : public CpiTest {
  protected:
    const core::Pubkey mint = repeated_id(0x31);
    const core::Pubkey src = repeated_id(0x41), dst = repeated_id(0x42);
    const core::Pubkey authority = pda("authority");

    static core::Account token(const core::Pubkey& mint_key, const core::Pubkey& owner, uint64_t balance,
                               const core::Pubkey& program = CPI_TOKEN_PROGRAM_ID) {
        core::Account a = account(3, program);
        // Layout: mint at 0, owner at 32, balance at 64, 72 bytes in total. This owner is the
        // token holder, separate from the program that owns the account.
        a.data = vm::test::cat(vm::test::cat(bytes_of(mint_key), bytes_of(owner)), vm::test::u64_le(balance));
        a.data.push_back(0x5A);  // trailing bytes stay as they are
        return a;
    }
    // Expects the account to exist and to hold at least 72 bytes of data.
    static uint64_t balance(const std::optional<core::Account>& a) { return read_u64(a->data.data() + 64); }
    void SetUp() override {
        CpiTest::SetUp();
        ledger.accounts[src] = token(mint, authority, 500);
        ledger.accounts[dst] = token(mint, repeated_id(0x77), 20);
    }
};

// Moves 120 tokens, taking src from 500 to 380 and dst from 20 to 140, while the trailing byte and
// the lamports stay as they were.
TEST_F(TokenTest, TransferSignedByDerivedAuthority) {
    ASSERT_TRUE(call({CPI_TOKEN_PROGRAM_ID, {src, dst}, transfer_data(120), {seeds_of("authority")}}));
    EXPECT_EQ(balance(state.get_account(src)), 380u);
    EXPECT_EQ(balance(state.get_account(dst)), 140u);
    EXPECT_EQ(state.get_account(src)->data.back(), 0x5A);
    EXPECT_EQ(state.get_account(src)->lamports, 3u);
    // A transaction signer may be the authority too.
    ledger.accounts[src] = token(mint, funder, 10);
    // No signer seeds this time: the funder's transaction signature is enough, and the whole
    // balance may be moved.
    ASSERT_TRUE(call({CPI_TOKEN_PROGRAM_ID, {src, dst}, transfer_data(10), {}}));
    EXPECT_EQ(balance(state.get_account(src)), 0u);
}

// As with account creation, some transfers are ignored with r0 equal to 0 and others fail the
// caller. In both kinds src must still hold its 500 tokens.
TEST_F(TokenTest, Refusals) {
    const auto signed_by = std::vector<std::vector<core::Bytes>>{seeds_of("authority")};
    const core::Pubkey other = repeated_id(0x43), foreign = repeated_id(0x44), full = repeated_id(0x45),
                       short_acc = repeated_id(0x46);
    ledger.accounts[other] = token(repeated_id(0x32), repeated_id(0x77), 0);
    // Has valid token data but belongs to another program, so the data layout alone does not make
    // it a token account.
    ledger.accounts[foreign] = token(mint, repeated_id(0x77), 0, repeated_id(0x87));
    // Ten below the largest 64-bit value: adding 10 would just fit, so the transfer of 11 is the
    // smallest that overflows.
    ledger.accounts[full] = token(mint, repeated_id(0x77), ~uint64_t{0} - 10);
    ledger.accounts[short_acc] = account(1, CPI_TOKEN_PROGRAM_ID);
    struct Case {
        const char* name;
        Invoke inv;
        std::string want;
    } cases[] = {
        {"to itself", {CPI_TOKEN_PROGRAM_ID, {src, src}, transfer_data(5), signed_by}, "ok"},
        {"more than the balance", {CPI_TOKEN_PROGRAM_ID, {src, dst}, transfer_data(501), signed_by}, "ok"},
        {"8 data bytes",
         {CPI_TOKEN_PROGRAM_ID, {src, dst}, core::Bytes{3, 1, 0, 0, 0, 0, 0, 0}, signed_by},
         "ok"},
        {"tag 2", {CPI_TOKEN_PROGRAM_ID, {src, dst}, transfer_data(5, 2), signed_by}, "ok"},
        {"one meta", {CPI_TOKEN_PROGRAM_ID, {src}, transfer_data(5), signed_by}, "ok"},
        {"short account", {CPI_TOKEN_PROGRAM_ID, {src, short_acc}, transfer_data(5), signed_by}, "ok"},
        {"missing account",
         {CPI_TOKEN_PROGRAM_ID, {src, repeated_id(0x47)}, transfer_data(5), signed_by},
         "ok"},
        {"owner did not sign",
         {CPI_TOKEN_PROGRAM_ID, {src, dst}, transfer_data(5), {}},
         "did not sign the transfer"},
        {"not a token account",
         {CPI_TOKEN_PROGRAM_ID, {src, foreign}, transfer_data(5), signed_by},
         "is not owned by the token program"},
        {"different mints",
         {CPI_TOKEN_PROGRAM_ID, {src, other}, transfer_data(5), signed_by},
         "different mints"},
        {"destination overflow",
         {CPI_TOKEN_PROGRAM_ID, {src, full}, transfer_data(11), signed_by},
         "overflows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = error_of(call(c.inv));
        if (c.want == "ok") {
            EXPECT_EQ(msg, "ok");
        } else {
            EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        }
        EXPECT_EQ(balance(state.get_account(src)), 500u);
    }
}

TEST_F(CpiTest, NestedChangesReachTheCallersImage) {
    // The callee moves 10 lamports from its own account Y to X; the caller holds X in its image.
    const core::Pubkey x = repeated_id(0x58), y = repeated_id(0x59);
    ledger.accounts[x] = account(40);
    ledger.accounts[y] = account(100, kCallee);
    // The input starts with an 8-byte count, and each of these entries takes 96 bytes with
    // lamports at 72. Y comes first in the metas, so its lamports are at 80 and X's at 176. The
    // program turns 100 into 90 and 40 into 50.
    Program callee = {ldx(bpf::op::kLdxDw, 2, 1, 8 + 72), alu64i(bpf::op::kSub, 2, 10),
                      stx(bpf::op::kStxDw, 1, 2, 8 + 72), ldx(bpf::op::kLdxDw, 3, 1, 8 + 96 + 72),
                      alu64i(bpf::op::kAdd, 3, 10),       stx(bpf::op::kStxDw, 1, 3, 8 + 96 + 72)};
    exit_ok(callee);
    deploy(kCallee, callee);
    // The caller invokes, then reads X's lamports from its image and exits with them minus 50.
    Program caller;
    emit_invoke(caller, {.target = kCallee, .metas = {y, x}});
    // Leaves early when the invocation returns an error code, so the result below can only concern
    // the balance.
    exit_if_nonzero(caller);
    caller.push_back(mov(1, 0));
    // Loads the input address again, because r1 to r5 do not survive a call in BPF.
    lddw(caller, 1, bpf::kInputStart);
    caller.push_back(ldx(bpf::op::kLdxDw, 0, 1, 8 + 72));
    // An up-to-date image gives 50 - 50 = 0, which counts as success. The old value of 40 would
    // give a non-zero exit code and fail the run.
    caller.push_back(alu64i(bpf::op::kSub, 0, 50));
    caller.push_back(exit_insn());
    deploy(kProgram, caller);
    ASSERT_TRUE(run(kProgram, {x}, {0})) << "the image shows 50 lamports after the call";
    EXPECT_EQ(state.get_account(x)->lamports, 50u);
    EXPECT_EQ(state.get_account(y)->lamports, 90u);
}

// A callee that exits with 7 does not hand that value back in r0. The caller is aborted with a
// syscall error that carries the callee's message, and no account writes remain.
TEST_F(CpiTest, FailedCalleeFailsTheCaller) {
    deploy(kCallee, {mov(0, 7), exit_insn()});
    const std::string msg = error_of(call({.target = kCallee}));
    EXPECT_EQ(msg.rfind("BPF VM runtime error: SyscallError", 0), 0u) << msg;
    EXPECT_NE(msg.find("BPF program exited with non-zero code: 7"), std::string::npos) << msg;
    EXPECT_TRUE(state.writes().empty());
}

}  // namespace
}  // namespace vorn::vm::bpf_runtime::test
