// The runner: loading texts, the meter and its log line, exit codes, and the write-back with its
// refusals.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "bpf_runtime_fixture.h"
#include "core/hash.h"
#include "core/log.h"
#include "vm/program_address.h"

namespace vorn::vm::bpf_runtime::test {
namespace {

using namespace bpf::test;
using bpf::op::kLdxDw;
using bpf::op::kStxDw;

// Owner of A in SetUp and the program id each image ends with, so write-back treats A as the
// program's own account and B as foreign.
const core::Pubkey kProgram = repeated_id(0xA0);
const core::Pubkey kA = repeated_id(0x0A);  // owned by the program, 5 data bytes
const core::Pubkey kB = repeated_id(0x0B);  // foreign, 8 data bytes
const core::Pubkey kC = repeated_id(0x0C);  // no account

// Offsets in the image of [A, B, A]: A's entry at 8 (104 bytes), B's at 112 (104 bytes), the
// duplicate byte at 216.
constexpr size_t kAOff = 8, kBOff = 112, kDupOff = 216;

// Accounts go into `ledger`, while `state` sits on top of it and collects writes. SetUp must
// therefore fill `ledger` and not `state`: the tests count `state.writes()` and would see the
// setup as the program's work.
class RunnerTest : public RuntimeFixture, public ::testing::Test {
  protected:
    void SetUp() override {
        core::Account a = account(1000, kProgram);
        // Five data bytes need three bytes of padding, so A's entry is 88 + 5 + 3 + 8 = 104 bytes.
        // The offsets above rest on this length and on B's eight bytes.
        a.data = {1, 2, 3, 4, 5};
        a.rent_epoch = 3;
        // The nonce is not part of the image. A non-zero value shows whether write-back keeps the
        // fields that the program cannot see.
        a.nonce = 8;
        ledger.accounts[kA] = a;
        core::Account b = account(50, repeated_id(0x33));
        b.data = {9, 9, 9, 9, 9, 9, 9, 9};
        ledger.accounts[kB] = b;
    }
    // Builds the image of [A, B, A] from the current `state`. The result is dereferenced
    // unchecked, which holds because the index bytes are all below the two keys given.
    core::Bytes serialized() {
        return *serialize_bpf_input(kProgram, core::CompiledInstruction{0, {0, 1, 0}, {}},
                                    std::vector{kA, kB}, state, signers);
    }
};

// The smallest run that succeeds: the image comes back as it was serialized, and write-back still
// stores each account it holds.
TEST_F(RunnerTest, ExitZeroWritesEveryAccountBackUnchanged) {
    deploy(kProgram, {mov(0, 0), exit_insn()});
    log::Capture cap;
    ASSERT_TRUE(run(kProgram, {kA, kB, kC}, {0, 1, 2, 0}));
    EXPECT_TRUE(cap.contains(log::Level::Info, "[BPF Executor] Executed 2 instructions at depth 0"));
    // Four index bytes name only three distinct accounts. The last one is a duplicate of A and
    // adds no write of its own.
    EXPECT_EQ(state.writes().size(), 3u);
    EXPECT_EQ(state.get_account(kA), ledger.accounts[kA]);
    EXPECT_EQ(state.get_account(kB), ledger.accounts[kB]);
    EXPECT_EQ(state.get_account(kC), core::Account{});  // created empty
}

// Runs each failing program against the same `state`. No reset is needed between cases because a
// failed run must leave no write behind, and the check at the end of the loop body proves that for
// the next case.
TEST_F(RunnerTest, FailuresWriteNothing) {
    Program heap_store = {mov(2, 0)};
    // The runner gives the program no usable heap, so a store to the first heap address faults.
    // The count in the log is 3: the move, the two-slot load counted as one instruction, and the
    // faulting store itself. The exit is not reached.
    lddw(heap_store, 3, bpf::kHeapStart);
    heap_store.push_back(stx(kStxDw, 3, 2, 0));
    exit_ok(heap_store);
    // Five instructions against a budget of 3 units: the run stops before the fourth, and the log
    // line still reports the 3 that ran.
    Program long_run = {mov(0, 0), mov(0, 0), mov(0, 0), mov(0, 0), exit_insn()};
    struct Case {
        const char* name;
        core::Bytes code;
        uint64_t units;
        // Only the start of the message is compared, since loader and verifier add their own
        // detail after it. The exit code is printed as unsigned, so r0 = -1 reads as 2^64 - 1.
        std::string want_prefix;
        // Part of the expected log line. It is empty for code that fails to load or verify, where
        // the log is not checked.
        std::string want_log;
    } cases[] = {
        {"r0 = 1", assemble({mov(0, 1), exit_insn()}), 100, "BPF program exited with non-zero code: 1",
         "Executed 2"},
        {"r0 = -1 as unsigned", assemble({mov(0, -1), exit_insn()}), 100,
         "BPF program exited with non-zero code: 18446744073709551615", "Executed 2"},
        {"3 bytes are raw text", {0x7f, 'E', 'L'}, 100, "BPF Verification failed: ", ""},
        {"ELF magic then garbage", {0x7f, 'E', 'L', 'F', 0, 0, 0, 0}, 100, "Failed to load BPF ELF: ", ""},
        {"unknown opcode", assemble({insn(0xff), exit_insn()}), 100, "BPF Verification failed: ", ""},
        {"heap access", assemble(heap_store), 100, "BPF VM runtime error: AccessViolation", "Executed 3"},
        {"out of units", assemble(long_run), 3, "BPF VM runtime error: ExceededMaxInstructions",
         "Executed 3 instructions at depth 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ledger.accounts.erase(kProgram);
        // Deploying writes to `ledger`, so the program account itself does not show up in
        // `state.writes()`.
        deploy_bytes(kProgram, c.code);
        log::Capture cap;
        auto st = run(kProgram, {kA, kB, kC}, {0, 1, 2}, {}, c.units);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message.rfind(c.want_prefix, 0), 0u) << st.error().message;
        if (!c.want_log.empty()) {
            EXPECT_TRUE(cap.contains(c.want_log));
        }
        EXPECT_TRUE(state.writes().empty());
    }
    // The heap access names its region.
    ledger.accounts.erase(kProgram);
    deploy(kProgram, heap_store);
    EXPECT_NE(run(kProgram, {kA}, {0}).error().message.find("region: \"heap\""), std::string::npos);
}

// Here r1 holds the address of the image on entry, so the offsets in the loads and stores are
// image offsets. Within an entry, lamports are at +72 and the data length at +80.
TEST_F(RunnerTest, ProgramEditsItsImage) {
    // Image [B, A]: B (foreign) at 8, A (its own, last) at 112. Moves 10 lamports from A to B and
    // shortens A's data to 2 bytes.
    Program p = {ldx(kLdxDw, 2, 1, 112 + 72),
                 alu64i(bpf::op::kSub, 2, 10),
                 stx(kStxDw, 1, 2, 112 + 72),
                 ldx(kLdxDw, 3, 1, 8 + 72),
                 alu64i(bpf::op::kAdd, 3, 10),
                 stx(kStxDw, 1, 3, 8 + 72),
                 mov(4, 2),
                 stx(kStxDw, 1, 4, 112 + 80)};
    exit_ok(p);
    deploy(kProgram, p);
    ASSERT_TRUE(run(kProgram, {kA, kB}, {1, 0}).has_value());
    // 1000 - 10 for A and 50 + 10 for B keep the sum at 1050. Raising the lamports of a foreign
    // account is allowed as long as the sum holds.
    EXPECT_EQ(state.get_account(kA)->lamports, 990u);
    EXPECT_EQ(state.get_account(kA)->data, (core::Bytes{1, 2}));
    EXPECT_EQ(state.get_account(kA)->nonce, 8u);
    // Two data bytes with six of padding fill the same eight bytes as five with three, so the rent
    // epoch stays at the same place after the data is shortened.
    EXPECT_EQ(state.get_account(kA)->rent_epoch, 3u);
    EXPECT_EQ(state.get_account(kB)->lamports, 60u);
}

// Calls write_back_accounts directly with a hand-edited image and the untouched original, which
// reaches damage that would be tedious to produce from a program. Each case makes the smallest
// edit that breaks one rule, and a refusal must leave `state` without writes.
TEST_F(RunnerTest, WriteBackRefusals) {
    auto put64 = [](core::Bytes& img, size_t at, uint64_t v) { write_u64(img.data() + at, v); };
    using Edit = std::function<void(core::Bytes&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string want;  // empty: accepted
    } cases[] = {
        {"shorter than 8", [](core::Bytes& i) { i.resize(7); }, "Serialized buffer truncated"},
        {"entry at the end", [](core::Bytes& i) { i.resize(kDupOff); },
         "Serialized buffer truncated at duplicate check"},
        {"duplicate index too high", [](core::Bytes& i) { i[kDupOff] = 2; },
         "Invalid duplicate account index"},
        {"header cut", [](core::Bytes& i) { i.resize(kBOff + 87); },
         "Serialized buffer truncated at account header"},
        {"data beyond the end", [&](core::Bytes& i) { put64(i, kBOff + 80, ~uint64_t{0}); },
         "Serialized buffer truncated at account data"},
        {"rent epoch cut", [](core::Bytes& i) { i.resize(kBOff + 88 + 8 + 4); },
         "Serialized buffer truncated at rent epoch"},
        {"count changed", [&](core::Bytes& i) { put64(i, 0, 2); },
         "Account count changed in the serialized buffer"},
        {"key redirected", [](core::Bytes& i) { i[kBOff + 8] = 0x0D; },
         "Account [0b, 0b, 0b, 0b] redirected"},
        {"duplicate redirected", [](core::Bytes& i) { i[kDupOff] = 1; },
         "Account [0a, 0a, 0a, 0a] redirected"},
        {"foreign data", [](core::Bytes& i) { i[kBOff + 88] = 1; }, "Account [0b, 0b, 0b, 0b] changed data"},
        {"foreign owner", [](core::Bytes& i) { i[kBOff + 40] = 0; },
         "Account [0b, 0b, 0b, 0b] changed owner"},
        {"foreign lamports lowered",
         [&](core::Bytes& i) {
             // A gains the one lamport that B loses, so the sum stays 1050 and the rule on foreign
             // accounts is what refuses the edit, not the sum check.
             put64(i, kBOff + 72, 49);
             put64(i, kAOff + 72, 1001);
         },
         "Account [0b, 0b, 0b, 0b] lost lamports"},
        {"lamports minted", [&](core::Bytes& i) { put64(i, kAOff + 72, 1001); },
         "Sum of account lamports changed by the program"},
        {"u64 wrap of the sum",
         [&](core::Bytes& i) {
             // (2^64 - 1) + 1051 is 1050 modulo 2^64, exactly the original sum. A plain 64-bit
             // addition would take this for a balanced edit.
             put64(i, kAOff + 72, ~uint64_t{0});
             put64(i, kBOff + 72, 1051);
         },
         "Sum of account lamports changed by the program"},
        {"owner set to a built-in program",
         [](core::Bytes& i) { std::memset(i.data() + kAOff + 40, 0x87, 32); },
         "Account [0a, 0a, 0a, 0a] assigned to an owner other than the system program"},
        {"owner given up over data", [](core::Bytes& i) { std::memset(i.data() + kAOff + 40, 0, 32); },
         "Account [0a, 0a, 0a, 0a] changed owner over non-zero data"},
        {"owner given up over zero data",
         [](core::Bytes& i) {
             // Differs from the refused case before it only in that A's five data bytes are
             // cleared too, which is what makes giving up the owner acceptable.
             std::memset(i.data() + kAOff + 40, 0, 32);
             std::memset(i.data() + kAOff + 88, 0, 5);
         },
         ""},
        {"foreign lamports raised from own",
         [&](core::Bytes& i) {
             put64(i, kAOff + 72, 990);
             put64(i, kBOff + 72, 60);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the writes an accepted case has left. This must come before serialized(), which
        // reads `state` and would otherwise take the edited accounts as the next original.
        state.restore({});
        const core::Bytes original = serialized();
        core::Bytes img = original;
        c.edit(img);
        auto ctx = context(kProgram);
        auto st = write_back_accounts(ctx, img, original);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message;
            // The image has three entries but two distinct accounts, and each is stored once.
            EXPECT_EQ(state.writes().size(), 2u);
        } else {
            ASSERT_FALSE(st);
            // A prefix match again: the messages name an account by the first four bytes of its
            // key in hex.
            EXPECT_EQ(st.error().message.rfind(c.want, 0), 0u) << st.error().message;
            EXPECT_TRUE(state.writes().empty());
        }
    }
}

TEST(ProgramAddress, CurveTest) {
    // The base point and the identity decode; keys made by Ed25519 decode; the sign bit is ignored.
    core::Pubkey base{};
    // The usual encoding of the Ed25519 base point: y = 4/5 in little-endian order, with the sign
    // bit clear.
    base[0] = 0x58;
    for (size_t i = 1; i < 32; ++i) base[i] = 0x66;
    EXPECT_TRUE(is_curve_point(base));
    core::Pubkey identity{};
    identity[0] = 1;
    EXPECT_TRUE(is_curve_point(identity));
    // The identity has x = 0, for which a set sign bit has no meaning and strict decoders refuse
    // it. This test looks only at whether y belongs to a point.
    identity[31] = 0x80;
    EXPECT_TRUE(is_curve_point(identity));
    int on = 0;
    for (uint8_t s = 1; s < 65; ++s) {
        EXPECT_TRUE(is_curve_point(vm::test::keypair(s).pub()));
        core::Bytes seed = {s};
        const core::ByteView seeds[] = {seed};
        on += is_curve_point(hash_program_address(seeds, kProgram));
    }
    // About half of all hashes are points.
    EXPECT_GT(on, 16);
    // 64 hashes with an expected 32 points leave wide room on both sides. The seeds are fixed, so
    // the count does not vary between runs.
    EXPECT_LT(on, 48);
    // Every encoding that libsodium's strict check accepts decodes here as well.
    int strict = 0;
    // The implication is tested one way only. Libsodium also demands membership in the main
    // subgroup, which about one curve point in eight has, so some 25 of the 400 hashes are
    // expected to pass its check.
    for (int i = 0; i < 400; ++i) {
        const core::Bytes seed = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const core::Pubkey h = core::sha256(seed);
        if (crypto_core_ed25519_is_valid_point(h.data()) == 0) continue;
        ++strict;
        EXPECT_TRUE(is_curve_point(h));
    }
    EXPECT_GT(strict, 10);
    // y = p is y = 0 taken modulo p: x^2 = -1 has a root.
    core::Pubkey p{};
    // Little-endian p = 2^255 - 19, an encoding that is not reduced. The decoder has to take y
    // modulo p instead of refusing it.
    p[0] = 0xed;
    for (size_t i = 1; i < 31; ++i) p[i] = 0xff;
    p[31] = 0x7f;
    EXPECT_TRUE(is_curve_point(p));
}

}  // namespace
}  // namespace vorn::vm::bpf_runtime::test
