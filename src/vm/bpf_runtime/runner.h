#pragma once
// One run of a deployed program for one instruction: registers the eighteen syscalls, loads the
// bytes as an ELF file or, without the ELF magic, as raw bytecode, verifies them, maps program,
// stack, an empty heap and a private copy of the input image, interprets with the context's
// `remaining_compute` as meter, logs the units consumed and, on exit code 0, writes the accounts of
// its copy of the image back into the context's state.
//
// Write-back walks the whole image first, then checks every full entry against the image the
// runtime serialized (same count, same duplicate bytes, same keys) and against the state as it is
// when the write-back begins: an account not owned by the running program keeps owner and data and
// its lamports may only grow; an account it owns may change data and lamports, and may change its
// owner only to the system program and only over all-zero data; the lamport sum of the distinct
// accounts is unchanged (sums in 128 bits). Only then is every full entry stored; `executable` and
// `nonce` always come from the state.

#include "core/codec.h"
#include "core/error.h"
#include "vm/bpf_runtime/context.h"

namespace vorn::vm::bpf_runtime {

Status run_bpf_program(BpfInvokeContext& ctx, core::ByteView program, core::ByteView input);

// The write-back alone: `image` is the run's copy after the program, `serialized` what the runtime
// built for it.
Status write_back_accounts(BpfInvokeContext& ctx, core::ByteView image, core::ByteView serialized);

}  // namespace vorn::vm::bpf_runtime
