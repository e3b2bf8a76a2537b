#pragma once
// The violation account of a service-level commitment: derived with the program-address derivation
// (program_address.h) from seeds "sla_violation", the commitment account's key and the task id;
// program SLA_PROGRAM. A penalty is recorded only there, so each task costs a commitment at most one
// penalty, whichever account a reporter names.

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey sla_violation_key(const core::Pubkey& sla, const core::Hash& task_id);

}  // namespace vorn::vm::programs
