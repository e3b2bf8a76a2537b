#pragma once
// The record of one run of a deployed program, lent by its creator (the deployed-program route or
// a cross-program invocation) to the run and to every syscall of the run.
//
// `remaining_compute` is the run's meter: the interpreter draws one unit per instruction from it,
// priced syscalls draw their price, and a nested run hands back what it left. `caller_input` is
// the run's own copy of its input image (guest memory), set by `run_bpf_program` while the program
// runs, so that a cross-program invocation can refresh it. The signer set is the transaction's and
// is the same at every depth.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "vm/account_state.h"

namespace vorn::vm::bpf_runtime {

using SignerSet = std::vector<core::Pubkey>;

inline bool in_signer_set(const SignerSet& set, const core::Pubkey& key) {
    return std::find(set.begin(), set.end(), key) != set.end();
}

// Units of a top-level run; the transaction's own budget charges only the instruction's price.
inline constexpr uint64_t kTopLevelComputeUnits = 200'000;
// A run at this depth may not invoke further.
inline constexpr uint64_t kMaxCpiDepth = 4;
// Log target of the runtime and of programs' own log lines.
inline constexpr std::string_view kLogTarget = "vorn_vm::bpf";

struct BpfInvokeContext {
    core::Pubkey leader_key{};
    core::Pubkey program_id{};
    uint64_t remaining_compute = kTopLevelComputeUnits;
    WorkingState& state;
    uint64_t cpi_depth = 0;
    uint64_t slot = 0;
    std::span<uint8_t> caller_input{};
    int64_t unix_timestamp = 0;
    const SignerSet& signer_set;
};

}  // namespace vorn::vm::bpf_runtime
