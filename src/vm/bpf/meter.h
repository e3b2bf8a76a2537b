#pragma once
// The instruction meter a run draws on. The interpreter reads `remaining()` when it starts and
// after every syscall, and hands the units it used since then to `consume()` before every
// syscall and when it stops; a syscall may consume its own price from the same meter.

#include <cstdint>

namespace vorn::vm::bpf {

class InstructionMeter {
  public:
    virtual ~InstructionMeter() = default;
    virtual uint64_t remaining() const = 0;
    // Subtracts `units`, never below zero.
    virtual void consume(uint64_t units) = 0;
};

// A meter that is just a counter.
class FixedMeter final : public InstructionMeter {
  public:
    explicit FixedMeter(uint64_t units) : left_(units) {}
    uint64_t remaining() const override { return left_; }
    void consume(uint64_t units) override { left_ = units > left_ ? 0 : left_ - units; }

  private:
    uint64_t left_;
};

}  // namespace vorn::vm::bpf
