#pragma once
// The account of an EVM bridge job, derived with the program-address derivation
// (program_address.h) from seeds "evm_job", the provider agent's account key and the job id;
// program EVM_BRIDGE_PROGRAM. SubmitEvmJob and RelayerSubmitJob create a job only there, and
// CompleteEvmJob completes only a job found there: a job id names one job of a provider, once, so a
// task proof of that provider and id completes one job.

#include "core/records.h"

namespace vorn::vm::programs {

core::Pubkey evm_job_key(const core::Pubkey& provider_agent, const core::Hash& job_id);

}  // namespace vorn::vm::programs
