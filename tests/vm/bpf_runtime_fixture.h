#pragma once
// Shared pieces of the deployed-program runtime tests: a ledger, a context factory, and helpers
// that assemble raw programs which lay records out on their stack and call syscalls by name.

#include <array>
#include <string_view>

#include "bpf_asm.h"
#include "exec_fixture.h"
#include "vm/bpf/isa.h"
#include "vm/bpf_runtime/context.h"
#include "vm/bpf_runtime/input.h"
#include "vm/bpf_runtime/runner.h"

namespace vorn::vm::bpf_runtime::test {

using bpf::test::Program;
using vm::test::account;
using vm::test::MapSource;

// Guest address of byte `off` of the first stack frame.
inline constexpr uint64_t stack_addr(uint64_t off) {
    return bpf::kStackStart + off;
}

// Stores `bytes` (zero-padded to whole words) at stack offset `off` (< 4096) of the first frame.
inline void put_bytes(Program& p, uint64_t off, core::ByteView bytes) {
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t w = 0;
        for (size_t b = 0; b < 8 && i + b < bytes.size(); ++b) w |= uint64_t{bytes[i + b]} << (8 * b);
        bpf::test::lddw(p, 0, w);
        p.push_back(bpf::test::stx(bpf::op::kStxDw, bpf::kFramePointer, 0,
                                   static_cast<int16_t>(static_cast<int64_t>(off + i) - 4096)));
    }
}
inline void put_u64s(Program& p, uint64_t off, std::initializer_list<uint64_t> words) {
    core::Bytes b;
    for (uint64_t w : words) {
        auto le = vm::test::u64_le(w);
        b.insert(b.end(), le.begin(), le.end());
    }
    put_bytes(p, off, b);
}

// r1..r5 := args, then the syscall; r0 keeps its result.
inline void call_syscall(Program& p, std::string_view name, std::array<uint64_t, 5> args) {
    for (uint8_t r = 0; r < 5; ++r) bpf::test::lddw(p, static_cast<uint8_t>(r + 1), args[r]);
    p.push_back(bpf::test::call(bpf::name_key(name)));
}
// Exits with r0 when it is not 0 (so the failing call's result becomes the exit code).
inline void exit_if_nonzero(Program& p) {
    p.push_back(bpf::test::jmpi(bpf::op::kJeq, 0, 0, 1));
    p.push_back(bpf::test::exit_insn());
}
inline void exit_ok(Program& p) {
    p.push_back(bpf::test::mov(0, 0));
    p.push_back(bpf::test::exit_insn());
}

inline core::Bytes bytes_of(const core::Pubkey& k) {
    return core::Bytes(k.begin(), k.end());
}

class RuntimeFixture {
  public:
    MapSource ledger;
    WorkingState state{ledger};
    SignerSet signers;
    core::Pubkey leader = repeated_id(0x1E);

    BpfInvokeContext context(const core::Pubkey& program_id, uint64_t units = kTopLevelComputeUnits) {
        return BpfInvokeContext{.leader_key = leader,
                                .program_id = program_id,
                                .remaining_compute = units,
                                .state = state,
                                .cpi_depth = 0,
                                .slot = 2500,
                                .caller_input = {},
                                .unix_timestamp = 1'774'873'000,
                                .signer_set = signers};
    }

    void deploy(const core::Pubkey& id, const Program& p) { deploy_bytes(id, bpf::test::assemble(p)); }
    void deploy_bytes(const core::Pubkey& id, core::Bytes code) {
        core::Account a = account(1, repeated_id(0x02));
        a.data = std::move(code);
        a.executable = true;
        ledger.accounts[id] = std::move(a);
    }

    // A top-level run of the program at `program_id` over `keys`, with `accounts` as index bytes.
    Status run(const core::Pubkey& program_id, const std::vector<core::Pubkey>& keys, core::Bytes accounts,
               core::Bytes data = {}, uint64_t units = kTopLevelComputeUnits, uint64_t* left = nullptr) {
        core::CompiledInstruction ix{0, std::move(accounts), std::move(data)};
        auto input = serialize_bpf_input(program_id, ix, keys, state, signers);
        if (!input) return std::unexpected(input.error());
        auto ctx = context(program_id, units);
        auto code = state.get_account(program_id);
        auto result = run_bpf_program(ctx, code ? code->data : core::Bytes{}, *input);
        if (left) *left = ctx.remaining_compute;
        return result;
    }
};

}  // namespace vorn::vm::bpf_runtime::test
