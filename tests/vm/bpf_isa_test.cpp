// One table of small programs per instruction group; each ends in r0 and is checked against the
// value the profile gives.

#include <gtest/gtest.h>

#include "bpf_asm.h"

namespace vorn::vm::bpf::test {
namespace {

// The expected r0 is unsigned, so negative results are written as casts or counted down from kAll.
struct Case {
    const char* name;
    Program prog;
    uint64_t r0;
};

// The program is taken by value, so the exit is added to a private copy.
Program with_exit(Program p) {
    p.push_back(exit_insn());
    return p;
}

// An lddw is needed for the start value because a mov immediate has only 32 bits and is
// sign-extended. The instructions in rest must leave their answer in r0.
Program ld(uint8_t dst, uint64_t v, std::initializer_list<RawInsn> rest) {
    Program p;
    lddw(p, dst, v);
    p.insert(p.end(), rest);
    return with_exit(std::move(p));
}

// r0 = 1 when the jump is taken, 2 when not.
Program branch(Program setup, RawInsn jump) {
    // r0 is set before the jump, so the jump has to test other registers; a value that setup puts
    // in r0 is lost.
    setup.push_back(mov(0, 2));
    // Overwrites whatever offset the caller gave, which is why the table passes 0. One slot
    // forward skips the first exit and lands on the mov that reports a taken jump.
    jump.off = 1;
    setup.push_back(jump);
    setup.push_back(exit_insn());
    setup.push_back(mov(0, 1));
    setup.push_back(exit_insn());
    return setup;
}
// Has no exit, because the result is meant as setup for a branch program, which adds its own.
Program ld2(uint64_t r1, uint64_t r2) {
    Program p;
    lddw(p, 1, r1);
    lddw(p, 2, r2);
    return p;
}

void run_cases(const std::vector<Case>& cases, const Runner& runner = {}) {
    for (const auto& c : cases) {
        auto out = runner.run(c.prog);
        // A program that fails to run ends the whole table, as there is no value to read; a wrong
        // value is only recorded and the next case still runs.
        ASSERT_TRUE(out.result.has_value()) << c.name << ": " << out.result.error().debug();
        EXPECT_EQ(*out.result, c.r0) << c.name;
    }
}

// All 64 bits set, the same pattern as -1, so kAll - 1 stands for -2.
constexpr uint64_t kAll = ~uint64_t{0};

TEST(BpfIsa, Alu64) {
    // Operands are chosen so that a wrong reading gives another answer. In the unsigned mod, -7 is
    // 2^64 - 7, whose last digit is 9, so the remainder by 10 is 9. Register shift counts keep
    // their low 6 bits: 65 shifts by 1 and 66 by 2. Dividing -1 by an immediate of -1 gives 1 only
    // if the immediate is sign-extended to 64 bits.
    run_cases({
        {"add imm", with_exit({mov(0, 5), alu64i(op::kAdd, 0, -3)}), 2},
        {"add imm sign-extends", with_exit({mov(0, 0), alu64i(op::kAdd, 0, -1)}), kAll},
        {"sub reg", with_exit({mov(0, 3), mov(1, 5), alu64r(op::kSub, 0, 1)}), kAll - 1},
        {"mul", ld(0, 0x1'0000'0000, {alu64i(op::kMul, 0, 3)}), 0x3'0000'0000},
        {"div reg", with_exit({mov(0, 100), mov(1, 7), alu64r(op::kDiv, 0, 1)}), 14},
        {"div is unsigned", with_exit({mov(0, -1), alu64i(op::kDiv, 0, 2)}), 0x7fff'ffff'ffff'ffff},
        {"div by sign-extended imm", with_exit({mov(0, -1), alu64i(op::kDiv, 0, -1)}), 1},
        {"mod", with_exit({mov(0, 100), alu64i(op::kMod, 0, 7)}), 2},
        {"mod reg unsigned", with_exit({mov(0, -7), mov(1, 10), alu64r(op::kMod, 0, 1)}), (kAll - 6) % 10},
        {"or", with_exit({mov(0, 0x0f), alu64i(op::kOr, 0, 0xf0)}), 0xff},
        {"and", with_exit({mov(0, 0x3c), alu64i(op::kAnd, 0, 0x0f)}), 0x0c},
        {"xor", with_exit({mov(0, 0xff), alu64i(op::kXor, 0, 0x0f)}), 0xf0},
        {"lsh 63", with_exit({mov(0, 1), alu64i(op::kLsh, 0, 63)}), 0x8000'0000'0000'0000},
        {"lsh masks to 6 bits", with_exit({mov(0, 1), mov(1, 65), alu64r(op::kLsh, 0, 1)}), 2},
        {"rsh logical", with_exit({mov(0, -1), alu64i(op::kRsh, 0, 60)}), 0xf},
        {"arsh", with_exit({mov(0, -16), alu64i(op::kArsh, 0, 2)}), static_cast<uint64_t>(-4)},
        {"arsh masks", with_exit({mov(0, -16), mov(1, 66), alu64r(op::kArsh, 0, 1)}),
         static_cast<uint64_t>(-4)},
        {"neg", with_exit({mov(0, 5), alu64i(op::kNeg, 0, 0)}), static_cast<uint64_t>(-5)},
        {"mov imm sign-extends", with_exit({mov(0, -2)}), kAll - 1},
        {"mov reg", ld(1, 0x1234'5678'9abc'def0, {movr(0, 1)}), 0x1234'5678'9abc'def0},
        {"lddw", ld(0, 0xdead'beef'cafe'babe, {}), 0xdead'beef'cafe'babe},
    });
}

TEST(BpfIsa, Alu32ZeroExtends) {
    // Start values often have bits set in the high half, so a result that fails to clear it shows
    // up. The div32 case reads 0x64, or 100, from the low half, and 100 / 7 is 14. A shift count
    // of 33 keeps 5 bits and shifts by 1. Shifting 3 left by 31 pushes its upper bit out, leaving
    // 0x80000000. Even arsh32, which copies the sign within 32 bits, must leave the high half
    // zero.
    run_cases({
        {"mov32 imm", ld(0, kAll, {alu32i(op::kMov, 0, -1)}), 0xffff'ffff},
        {"mov32 reg", ld(1, 0xaaaa'bbbb'cccc'dddd, {alu32r(op::kMov, 0, 1)}), 0xcccc'dddd},
        {"add32 wraps", with_exit({alu32i(op::kMov, 0, -1), alu32i(op::kAdd, 0, 1)}), 0},
        {"add32 drops high half", ld(0, 0x1234'5678'0000'0001, {alu32i(op::kAdd, 0, 1)}), 2},
        {"sub32", with_exit({mov(0, 0), alu32i(op::kSub, 0, 1)}), 0xffff'ffff},
        {"mul32", ld(0, 0x1'0000'0003, {alu32i(op::kMul, 0, 0x4000'0000)}), 0xc000'0000},
        {"div32 uses low halves", ld(0, 0x1'0000'0064, {mov(1, 7), alu32r(op::kDiv, 0, 1)}), 14},
        {"div32 unsigned", with_exit({mov(0, -1), alu32i(op::kDiv, 0, 2)}), 0x7fff'ffff},
        {"mod32", ld(0, 0x5'0000'0011, {alu32i(op::kMod, 0, 5)}), 2},
        {"or32", ld(0, kAll, {alu32i(op::kOr, 0, 1)}), 0xffff'ffff},
        {"and32", ld(0, kAll, {alu32i(op::kAnd, 0, 0xf0)}), 0xf0},
        {"xor32", ld(0, kAll, {alu32i(op::kXor, 0, 0xff)}), 0xffff'ff00},
        {"lsh32", with_exit({mov(0, 1), alu32i(op::kLsh, 0, 31)}), 0x8000'0000},
        {"lsh32 masks to 5 bits", with_exit({mov(0, 1), mov(1, 33), alu32r(op::kLsh, 0, 1)}), 2},
        {"lsh32 drops carry", with_exit({mov(0, 3), alu32i(op::kLsh, 0, 31)}), 0x8000'0000},
        {"rsh32", ld(0, 0xffff'ffff'8000'0000, {alu32i(op::kRsh, 0, 4)}), 0x0800'0000},
        {"arsh32", with_exit({alu32i(op::kMov, 0, INT32_MIN), alu32i(op::kArsh, 0, 4)}), 0xf800'0000},
        {"neg32", with_exit({mov(0, 1), alu32i(op::kNeg, 0, 0)}), 0xffff'ffff},
    });
}

TEST(BpfIsa, ByteSwaps) {
    // Every byte differs, so a misplaced one is visible. The immediate gives the width: the le
    // forms just cut v down to it, while be16 takes 0x7788 and gives 0x8877.
    constexpr uint64_t v = 0x1122'3344'5566'7788;
    run_cases({
        {"le16", ld(0, v, {insn(op::kLe, 0, 0, 0, 16)}), 0x7788},
        {"le32", ld(0, v, {insn(op::kLe, 0, 0, 0, 32)}), 0x5566'7788},
        {"le64", ld(0, v, {insn(op::kLe, 0, 0, 0, 64)}), v},
        {"be16", ld(0, v, {insn(op::kBe, 0, 0, 0, 16)}), 0x8877},
        {"be32", ld(0, v, {insn(op::kBe, 0, 0, 0, 32)}), 0x8877'6655},
        {"be64", ld(0, v, {insn(op::kBe, 0, 0, 0, 64)}), 0x8877'6655'4433'2211},
        {"bswap32", ld(0, v, {insn(op::kBswap, 0, 0, 0, 32)}), 0x8877'6655},
    });
}

TEST(BpfIsa, Jumps) {
    // r1 is the largest unsigned value but also -1, and r2 is 5, so signed and unsigned
    // comparisons must disagree on the same registers.
    const Program minus_one = ld2(kAll, 5);
    // The 32-bit cases set high halves or bit 31 to tell the widths apart. For jsgt32 the low
    // halves are 1 and -1, so the jump is taken although the full registers also differ above. For
    // jne32 both low halves are 1, so it is not. The loop at the end jumps from slot 4 back to
    // slot 2, adding 3 on each of 10 rounds until r1 reaches 0, which makes 30.
    run_cases({
        {"jeq taken", branch({mov(1, 5)}, jmpi(op::kJeq, 1, 5, 0)), 1},
        {"jeq not taken", branch({mov(1, 4)}, jmpi(op::kJeq, 1, 5, 0)), 2},
        {"jne", branch({mov(1, 4)}, jmpi(op::kJne, 1, 5, 0)), 1},
        {"jgt is unsigned", branch(minus_one, jmpr(op::kJgt, 1, 2, 0)), 1},
        {"jsgt is signed", branch(minus_one, jmpr(op::kJsgt, 1, 2, 0)), 2},
        {"jge equal", branch({mov(1, 5)}, jmpi(op::kJge, 1, 5, 0)), 1},
        {"jlt", branch(minus_one, jmpr(op::kJlt, 2, 1, 0)), 1},
        {"jle not taken", branch({mov(1, 6)}, jmpi(op::kJle, 1, 5, 0)), 2},
        {"jsge negative equal", branch({mov(1, -5)}, jmpi(op::kJsge, 1, -5, 0)), 1},
        {"jslt negative", branch({mov(1, -5)}, jmpi(op::kJslt, 1, 0, 0)), 1},
        {"jlt same bits unsigned", branch({mov(1, -5)}, jmpi(op::kJlt, 1, 0, 0)), 2},
        {"jsle", branch(minus_one, jmpr(op::kJsle, 1, 2, 0)), 1},
        {"jset miss", branch({mov(1, 6)}, jmpi(op::kJset, 1, 1, 0)), 2},
        {"jset hit", branch({mov(1, 6)}, jmpi(op::kJset, 1, 2, 0)), 1},
        {"jmp32 ignores high half", branch(ld2(0x1'0000'0000, 0), jmp32i(op::kJeq, 1, 0, 0)), 1},
        {"jmp64 sees high half", branch(ld2(0x1'0000'0000, 0), jmpi(op::kJeq, 1, 0, 0)), 2},
        {"jslt32 sign of bit 31", branch(ld2(0x8000'0000, 0), jmp32i(op::kJslt, 1, 0, 0)), 1},
        {"jslt64 bit 31 positive", branch(ld2(0x8000'0000, 0), jmpi(op::kJslt, 1, 0, 0)), 2},
        {"jgt32 imm is 32 bits", branch(ld2(0xffff'fffe, 0), jmp32i(op::kJgt, 1, -1, 0)), 2},
        {"jsgt32 reg", branch(ld2(0x1'0000'0001, 0xffff'ffff), jmp32r(op::kJsgt, 1, 2, 0)), 1},
        {"jne32 reg", branch(ld2(0x1'0000'0001, 1), jmp32r(op::kJne, 1, 2, 0)), 2},
        {"ja loop",
         with_exit({mov(0, 0), mov(1, 10), alu64i(op::kAdd, 0, 3), alu64i(op::kSub, 1, 1),
                    jmpi(op::kJne, 1, 0, -3)}),
         30},
    });
}

TEST(BpfIsa, LoadsAndStores) {
    Runner runner;
    // Each byte equals its position plus one, so a loaded value shows which bytes it came from.
    runner.input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const uint64_t v = 0x1122'3344'5566'7788;
    // Stores v just below r10, the top of the frame, before the instructions under test.
    // Little-endian order puts 0x88 at -8 and 0x11 at -1, so a halfword at -4 reads 0x3344. r1 is
    // overwritten on the way, so cases that need the input address do not use this helper.
    auto spill = [&](std::initializer_list<RawInsn> rest) {
        Program p;
        lddw(p, 1, v);
        p.push_back(stx(op::kStxDw, 10, 1, -8));
        p.insert(p.end(), rest);
        return with_exit(std::move(p));
    };
    // Narrow stores must cut the value and spare their neighbours: 0x1ab stores only 0xab, and
    // 0x1beef only 0xbeef. The stw case writes four bytes and reads eight, relying on the zeroed
    // stack for the upper half. The case that writes to the input changes only that run's copy, so
    // the other cases still see the original bytes.
    run_cases(
        {
            {"ldxdw", spill({ldx(op::kLdxDw, 0, 10, -8)}), v},
            {"ldxw", spill({ldx(op::kLdxW, 0, 10, -8)}), 0x5566'7788},
            {"ldxh", spill({ldx(op::kLdxH, 0, 10, -4)}), 0x3344},
            {"ldxb", spill({ldx(op::kLdxB, 0, 10, -1)}), 0x11},
            {"stxw keeps neighbours",
             spill({mov(2, -1), stx(op::kStxW, 10, 2, -8), ldx(op::kLdxDw, 0, 10, -8)}),
             0x1122'3344'ffff'ffff},
            {"stxb", spill({mov(2, 0x1ab), stx(op::kStxB, 10, 2, -1), ldx(op::kLdxDw, 0, 10, -8)}),
             0xab22'3344'5566'7788},
            {"sth", spill({st(op::kStH, 10, -8, 0x1beef), ldx(op::kLdxDw, 0, 10, -8)}),
             0x1122'3344'5566'beef},
            {"stdw sign-extends", with_exit({st(op::kStDw, 10, -8, -1), ldx(op::kLdxDw, 0, 10, -8)}), kAll},
            {"stw", with_exit({st(op::kStW, 10, -8, -1), ldx(op::kLdxDw, 0, 10, -8)}), 0xffff'ffff},
            {"unaligned", spill({stx(op::kStxDw, 10, 1, -13), ldx(op::kLdxDw, 0, 10, -13)}), v},
            {"input through r1", with_exit({ldx(op::kLdxW, 0, 1, 2)}), 0x0605'0403},
            {"input is writable", with_exit({st(op::kStB, 1, 7, 0x7f), ldx(op::kLdxDw, 0, 1, 0)}),
             0x7f07'0605'0403'0201},
        },
        runner);
}

}  // namespace
}  // namespace vorn::vm::bpf::test
