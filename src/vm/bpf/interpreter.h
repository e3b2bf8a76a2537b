#pragma once
// The interpreter of verified executables.
//
// A `Vm` runs one executable once against a memory map and a meter. It starts at the entry with
// r1 = kInputStart and r10 = kStackStart + kStackFrameSize (fixed frames with gaps), all other
// registers 0, and ends with r0 at the EXIT of depth 1 or with an error.
//
// Metering: the run reads `meter.remaining()` at the start. Instead of counting every
// instruction it charges a straight-line run of instructions when entering it (entry, jump,
// call, return, syscall return); a run it cannot afford is executed one metered instruction at a
// time, so the error comes exactly before the first instruction without a unit, and the units
// of instructions not executed after a fault are given back. The units used since the last
// synchronisation go to `meter.consume()` before every syscall and when the run stops; after a
// syscall the run continues with the new `meter.remaining()`.

#include <array>
#include <cstdint>
#include <span>

#include "vm/bpf/error.h"
#include "vm/bpf/executable.h"
#include "vm/bpf/isa.h"
#include "vm/bpf/memory.h"
#include "vm/bpf/meter.h"

namespace vorn::vm::bpf {

// The memory map of a run: the executable's read-only image as "program", `stack` as "stack" at
// kStackStart, an empty "heap" at kHeapStart and `input` as "input" at kInputStart.
VmResult<MemoryMapping> standard_memory(const Executable& exe, std::span<uint8_t> stack,
                                        std::span<uint8_t> input);

class Vm {
  public:
    // The executable must have verified; the memory map and meter must outlive the run.
    Vm(const Executable& exe, MemoryMapping& memory, InstructionMeter& meter);

    // Runs from the entry point; returns r0 or the error that stopped the run.
    VmResult<uint64_t> run();

    // Instructions executed (units handed to the meter by the instructions themselves).
    uint64_t instructions_executed() const { return executed_; }
    // The registers as the run left them.
    const std::array<uint64_t, 11>& registers() const { return state_.reg; }

  private:
    struct Frame {
        uint64_t saved[4];
        uint64_t fp;
        uint64_t ret;
    };
    struct State {
        std::array<uint64_t, 11> reg{};
        uint64_t pc = 0;
        uint64_t budget = 0;       // units left, uncharged
        uint64_t sync_budget = 0;  // `budget` at the last synchronisation
        uint64_t depth = 1;
        std::array<Frame, kMaxCallDepth> frames{};
    };

    template <bool Step>
    VmResult<uint64_t> loop();
    void synchronise();

    const Executable& exe_;
    MemoryMapping& memory_;
    InstructionMeter& meter_;
    State state_;
    uint64_t executed_ = 0;
};

}  // namespace vorn::vm::bpf
