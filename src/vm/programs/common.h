#pragma once
// Everything a built-in program's file needs, in one include. A program is one file in this folder
// (a folder of its own when it outgrows ~600 lines) whose handlers read like the instruction's step
// list: tag, account count, data length, cursor reads, record loads, checks in order, writes, one
// log line after the last write.
//
//   tag_dispatch.h          the tag byte and the common "{prefix}: ..." texts
//   instruction_accounts.h  account-count checks and the checked account accessor
//   instruction_data.h      the checked cursor over instruction data
//   record_access.h         record load / owner check / decode, the record writer, record creation
//   signers.h               signer checks against the transaction's verified signers
//   agent_accounts.h        whether a key controls a registered agent
//   burned_supply.h         the burn path into the burned-supply account
//   core/checked_math.h     checked and saturating arithmetic, 128-bit mul-div, square roots
//   ids.h                   program ids and the fixed accounts
//
// Every instruction runs under the lamport guard (lamport_guard.h): a handler that creates or
// destroys lamports, or touches the fee-state or burned-supply account, fails whatever it returns.
//
// A new program: its entry point in builtin.h and its id in the dispatch's chain (dispatch.cpp),
// its handlers on `dispatch_by_tag`; its records in src/state/<program>_records.h with an encoder
// and a decoder each; its tests in tests/vm/programs/ on the instruction harness
// (tests/vm/program_harness.h), its record goldens in tests/state/goldens/ checked by
// tests/state/golden.h.

#include "core/checked_math.h"
#include "core/hex.h"
#include "core/log.h"
#include "vm/programs/agent_accounts.h"
#include "vm/programs/burned_supply.h"
#include "vm/programs/dispatch.h"
#include "vm/programs/ids.h"
#include "vm/programs/instruction_accounts.h"
#include "vm/programs/instruction_data.h"
#include "vm/programs/record_access.h"
#include "vm/programs/signers.h"
#include "vm/programs/tag_dispatch.h"

namespace vorn::vm::programs {

using core::checked_add;
using core::checked_mul;
using core::checked_sub;
using core::saturating_add;
using core::saturating_mul;
using core::saturating_sub;

}  // namespace vorn::vm::programs
