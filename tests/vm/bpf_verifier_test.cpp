// Each rule of the verifier refuses its bad form, with the reason and the place.

#include <gtest/gtest.h>

#include "bpf_asm.h"

namespace vorn::vm::bpf::test {
namespace {

// Feeds small bytecode texts to Executable::from_text and checks what verify() says about them.
// Loading and checking are separate steps: the malformed texts still load, and the refusal with
// its pc and reason comes from verify(). Two further tests cover functions registered where no
// instruction starts, and clashes in the registries; there a syscall with the entrypoint's name
// already fails in from_text.
TEST(BpfVerifier, RefusesEachBadForm) {
    struct Case {
        const char* name;
        std::vector<uint8_t> text;
        std::string debug;
    };
    Program lddw_ok;
    lddw(lddw_ok, 1, 5);
    auto text = [](Program p) { return assemble(p); };
    // An lddw fills two 8-byte slots; this swaps the second for `tail`. The exit after it keeps
    // the text from ending inside the lddw, so the refusal is about the tail's own content: a
    // non-zero opcode, register or offset.
    auto with_tail = [](RawInsn tail) {
        Program p;
        lddw(p, 1, 5);
        p[1] = tail;
        p.push_back(exit_insn());
        return assemble(p);
    };
    // The pc counts 8-byte slots, not bytes: a bad instruction after one mov is reported at pc 1.
    auto reason = [](uint64_t pc, const char* why) {
        return "VerifierError { pc: " + std::to_string(pc) + ", reason: \"" + why + "\" }";
    };
    // Jumps go to pc + 1 + offset. ja(1) at slot 0 of a two-slot text aims at 2, the first slot
    // past the end; the jump with -3 at slot 1 aims at -1. The ragged text is 12 bytes, one and a
    // half slots.
    const std::vector<Case> cases = {
        {"empty", {}, reason(0, "empty text")},
        {"ragged", std::vector<uint8_t>(12, 0), reason(0, "text length is not a multiple of 8")},
        {"opcode 0", text({insn(0x00), exit_insn()}), reason(0, "unknown opcode 0x00")},
        {"legacy packet load", text({insn(0x20), exit_insn()}), reason(0, "unknown opcode 0x20")},
        {"ja in jmp32", text({insn(0x06), exit_insn()}), reason(0, "unknown opcode 0x06")},
        {"call in jmp32", text({mov(0, 0), insn(0x86), exit_insn()}), reason(1, "unknown opcode 0x86")},
        {"neg with register", text({insn(0x8f, 0, 1), exit_insn()}), reason(0, "unknown opcode 0x8f")},
        {"alu code 0xe0", text({insn(0xe7), exit_insn()}), reason(0, "unknown opcode 0xe7")},
        {"atomic add", text({insn(0xdb, 10, 1, -8), exit_insn()}), reason(0, "unknown opcode 0xdb")},
        {"bswap with register", text({insn(0xdf, 0, 0, 0, 16), exit_insn()}),
         reason(0, "unknown opcode 0xdf")},
        {"dst register 11", text({insn(0xb7, 11), exit_insn()}), reason(0, "invalid register")},
        {"src register 12", text({insn(0xbf, 0, 12), exit_insn()}), reason(0, "invalid register")},
        {"jump register 11", text({jmpr(op::kJeq, 0, 11, 0), exit_insn()}), reason(0, "invalid register")},
        {"write r10", text({mov(10, 1), exit_insn()}), reason(0, "cannot write r10")},
        {"load into r10", text({ldx(op::kLdxDw, 10, 1, 0), exit_insn()}), reason(0, "cannot write r10")},
        {"lddw into r10",
         [] {
             Program p;
             lddw(p, 10, 1);
             p.push_back(exit_insn());
             return assemble(p);
         }(),
         reason(0, "cannot write r10")},
        {"div by zero imm", text({alu64i(op::kDiv, 0, 0), exit_insn()}),
         reason(0, "division by zero immediate")},
        {"mod32 by zero imm", text({alu32i(op::kMod, 0, 0), exit_insn()}),
         reason(0, "division by zero immediate")},
        {"END width 8", text({insn(op::kLe, 0, 0, 0, 8), exit_insn()}), reason(0, "invalid byte-swap width")},
        {"bswap width 0", text({insn(op::kBswap, 0, 0, 0, 0), exit_insn()}),
         reason(0, "invalid byte-swap width")},
        {"lddw at the end", text({exit_insn(), insn(op::kLddw, 1)}), reason(1, "incomplete lddw")},
        {"lddw tail with opcode", with_tail(insn(0x07, 0, 0, 0, 1)), reason(0, "incomplete lddw")},
        {"lddw tail with register", with_tail(insn(0, 1)), reason(0, "incomplete lddw")},
        {"lddw tail with offset", with_tail(insn(0, 0, 0, 1)), reason(0, "incomplete lddw")},
        {"jump past the end", text({ja(1), exit_insn()}), reason(0, "jump out of the text")},
        {"jump before the start", text({exit_insn(), jmpi(op::kJeq, 0, 0, -3)}),
         reason(1, "jump out of the text")},
        {"jump into lddw",
         [] {
             // ja(1) at slot 0 aims at slot 2. The lddw fills slots 1 and 2 of four, so the target
             // lies inside the text but is the second half of an instruction.
             Program p{ja(1)};
             lddw(p, 1, 5);
             p.push_back(exit_insn());
             return assemble(p);
         }(),
         reason(0, "jump into the middle of lddw")},
        {"unresolved call", text({call(0x1234'5678), exit_insn()}), reason(0, "unresolved call 0x12345678")},
    };
    for (const auto& c : cases) {
        auto exe = Executable::from_text(c.text, nullptr);
        ASSERT_TRUE(exe) << c.name;
        auto v = exe->verify();
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().debug(), c.debug) << c.name;
        // A failed verify() must not leave the executable marked as verified.
        EXPECT_FALSE(exe->verified()) << c.name;
    }
}

TEST(BpfVerifier, FunctionsMustStartInstructionsOfTheText) {
    // The lddw takes slots 0 and 1 and the exit slot 2, so pc 2 starts an instruction, 1 falls
    // inside the lddw and 100 is past the end.
    for (uint64_t pc : {uint64_t{2}, uint64_t{1}, uint64_t{100}}) {
        Program p;
        lddw(p, 1, 5);
        p.push_back(exit_insn());
        FunctionRegistry fns;
        // The registry has no text to compare with, so it takes even pc 100; the refusal comes
        // from verify().
        ASSERT_TRUE(fns.register_pc("f", pc));
        auto exe = Executable::from_text(assemble(p), nullptr, fns);
        ASSERT_TRUE(exe);
        auto v = exe->verify();
        EXPECT_EQ(v.has_value(), pc == 2) << pc;
    }
}

TEST(BpfVerifier, RegistriesRefuseCollisions) {
    SyscallRegistry sys;
    ASSERT_TRUE(sys.register_syscall("a", {}));
    EXPECT_FALSE(sys.register_syscall("a", {}));
    FunctionRegistry fns;
    ASSERT_TRUE(fns.register_function(7, "f", 1));
    // Repeating an entry with the same key, name and pc is accepted; giving its key to another
    // function is not.
    EXPECT_TRUE(fns.register_function(7, "f", 1));
    EXPECT_FALSE(fns.register_function(7, "g", 2));
    // A syscall named like the entrypoint would shadow it: raw bytecode is refused.
    auto taken = std::make_shared<SyscallRegistry>();
    // The registry itself takes this name; the clash shows only in from_text.
    ASSERT_TRUE(taken->register_syscall(kEntrypointName, {}));
    auto exe = Executable::from_text(assemble({exit_insn()}), taken);
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().kind, VmErrorKind::TextError);
}

}  // namespace
}  // namespace vorn::vm::bpf::test
