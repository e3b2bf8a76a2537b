// Interpreter throughput: instructions per second on an arithmetic loop (a xorshift generator,
// 17 instructions per round, as clang compiles it) and on a memory-heavy loop (8-byte copies
// between input halves plus stack spills, half of its instructions loads and stores), each
// beside the same loop in native code as the reference of the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vm/bpf/executable.h"
#include "vm/bpf/interpreter.h"
#include "vm/bpf/isa.h"

namespace {

using namespace vorn::vm::bpf;

struct Asm {
    std::vector<uint8_t> bytes;
    void i(uint8_t opcode, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
        RawInsn in{opcode, dst, src, off, imm};
        bytes.resize(bytes.size() + 8);
        in.encode(bytes.data() + bytes.size() - 8);
    }
    void lddw(uint8_t dst, uint64_t v) {
        i(op::kLddw, dst, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(v)));
        i(0, 0, 0, 0, static_cast<int32_t>(static_cast<uint32_t>(v >> 32)));
    }
};

constexpr uint8_t kAlu64 = op::kClassAlu64, kX = op::kSrcX;

// r1 = input; n = *(u64*)r1; the xorshift loop of tests/data/bpf/loop.c.
std::vector<uint8_t> arithmetic_loop() {
    Asm a;
    a.i(kAlu64 | kX | op::kMov, 2, 1, 0, 0);  // r2 = r1
    a.i(kAlu64 | op::kMov, 6, 0, 0, 0);       // r6 = 0
    a.i(op::kLdxDw, 1, 2, 0, 0);              // r1 = n
    a.lddw(4, 0x9E3779B97F4A7C15ull);         // r4 = x
    a.i(kAlu64 | op::kMov, 3, 0, 0, 0);       // r3 = i
    a.i(kAlu64 | op::kMov, 5, 0, 0, 0);       // r5 = acc
    // loop (pc 7):
    a.i(kAlu64 | kX | op::kMov, 0, 4, 0, 0);
    a.i(kAlu64 | op::kLsh, 0, 0, 0, 13);
    a.i(kAlu64 | kX | op::kXor, 0, 4, 0, 0);
    a.i(kAlu64 | kX | op::kMov, 6, 0, 0, 0);
    a.i(kAlu64 | op::kRsh, 6, 0, 0, 7);
    a.i(kAlu64 | kX | op::kXor, 6, 0, 0, 0);
    a.i(kAlu64 | kX | op::kMov, 4, 6, 0, 0);
    a.i(kAlu64 | op::kLsh, 4, 0, 0, 17);
    a.i(kAlu64 | kX | op::kXor, 4, 6, 0, 0);
    a.i(kAlu64 | kX | op::kMov, 0, 3, 0, 0);
    a.i(kAlu64 | op::kOr, 0, 0, 0, 1);
    a.i(kAlu64 | kX | op::kMov, 6, 4, 0, 0);
    a.i(kAlu64 | kX | op::kMul, 6, 0, 0, 0);
    a.i(kAlu64 | kX | op::kAdd, 6, 5, 0, 0);
    a.i(kAlu64 | op::kAdd, 3, 0, 0, 1);
    a.i(kAlu64 | kX | op::kMov, 5, 6, 0, 0);
    a.i(op::kClassJmp | kX | op::kJgt, 1, 3, -17, 0);  // if n > i goto loop
    a.i(kAlu64 | kX | op::kMov, 0, 6, 0, 0);
    a.i(op::kExitOp, 0, 0, 0, 0);
    return a.bytes;
}

// Copies the first 32 KiB of the input over the second, 8 bytes at a time, `rounds` times
// (the round count is the input's first u64), summing one byte of every word.
std::vector<uint8_t> memory_loop() {
    Asm a;
    a.i(op::kLdxDw, 6, 1, 0, 0);  // r6 = rounds
    a.i(kAlu64 | op::kMov, 0, 0, 0, 0);
    // outer (pc 2):
    a.lddw(1, kInputStart + 8);
    a.i(kAlu64 | kX | op::kMov, 2, 1, 0, 0);
    a.i(kAlu64 | op::kAdd, 2, 0, 0, 32768);
    a.i(kAlu64 | op::kMov, 3, 0, 0, 4096);
    // inner (pc 7):
    a.i(op::kLdxDw, 4, 1, 0, 0);
    a.i(op::kStxDw, 2, 4, 0, 0);
    a.i(op::kLdxB, 5, 1, 3, 0);
    a.i(kAlu64 | kX | op::kAdd, 0, 5, 0, 0);
    a.i(op::kStxDw, 10, 4, -8, 0);
    a.i(op::kLdxDw, 4, 10, -8, 0);
    a.i(kAlu64 | op::kAdd, 1, 0, 0, 8);
    a.i(kAlu64 | op::kAdd, 2, 0, 0, 8);
    a.i(kAlu64 | op::kSub, 3, 0, 0, 1);
    a.i(op::kClassJmp | op::kJne, 3, 0, -10, 0);
    a.i(kAlu64 | op::kSub, 6, 0, 0, 1);
    a.i(op::kClassJmp | op::kJne, 6, 0, -17, 0);
    a.i(op::kExitOp, 0, 0, 0, 0);
    return a.bytes;
}

// `work` units of the loop (rounds, words) per run, counted as `label` beside the native loop's.
void run_vm(benchmark::State& state, const std::vector<uint8_t>& text, std::vector<uint8_t> input,
            double work, const char* label) {
    auto exe = Executable::from_text(text, std::make_shared<SyscallRegistry>());
    if (!exe || !exe->verify()) {
        state.SkipWithError("program did not load");
        return;
    }
    std::vector<uint8_t> stack(kStackSize);
    auto mem = standard_memory(*exe, stack, input);
    uint64_t executed = 0;
    for (auto _ : state) {
        FixedMeter meter(~uint64_t{0});
        Vm vm(*exe, *mem, meter);
        auto r = vm.run();
        if (!r) {
            state.SkipWithError(r.error().debug().c_str());
            return;
        }
        benchmark::DoNotOptimize(*r);
        executed += vm.instructions_executed();
    }
    state.counters["insn/s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    state.counters[label] =
        benchmark::Counter(work * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::vector<uint8_t> u64_input(uint64_t v, size_t size) {
    std::vector<uint8_t> in(size, 0x5a);
    std::memcpy(in.data(), &v, 8);
    return in;
}

void BM_BpfArithmeticLoop(benchmark::State& state) {
    run_vm(state, arithmetic_loop(), u64_input(1'000'000, 16), 1e6, "rounds/s");
}
BENCHMARK(BM_BpfArithmeticLoop)->Unit(benchmark::kMillisecond);

void BM_BpfMemoryLoop(benchmark::State& state) {
    run_vm(state, memory_loop(), u64_input(100, 8 + 65536), 100.0 * 4096, "words/s");
}
BENCHMARK(BM_BpfMemoryLoop)->Unit(benchmark::kMillisecond);

// Native references: the same loops compiled by the host compiler.
void BM_NativeArithmeticLoop(benchmark::State& state) {
    uint64_t n = 1'000'000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n);
        uint64_t x = 0x9E3779B97F4A7C15ull, acc = 0;
        for (uint64_t i = 0; i < n; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            acc += x * (i | 1);
        }
        benchmark::DoNotOptimize(acc);
    }
    state.counters["rounds/s"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeArithmeticLoop)->Unit(benchmark::kMillisecond);

void BM_NativeMemoryLoop(benchmark::State& state) {
    std::vector<uint8_t> in = u64_input(100, 8 + 65536);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int round = 0; round < 100; ++round) {
            for (size_t w = 0; w < 4096; ++w) {
                uint64_t v;
                std::memcpy(&v, in.data() + 8 + w * 8, 8);
                std::memcpy(in.data() + 8 + 32768 + w * 8, &v, 8);
                sum += in[8 + w * 8 + 3];
            }
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["words/s"] = benchmark::Counter(100.0 * 4096 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeMemoryLoop)->Unit(benchmark::kMillisecond);

}  // namespace
