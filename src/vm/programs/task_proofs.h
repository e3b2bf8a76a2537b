#pragma once
// Task-proof records (state/zkml_records.h): where the zkML and TEE verification program keeps the
// evidence that an agent's task was verified and paid for, and how other programs find and trust it.
//
// The record of task `task_id` done by the agent in account `agent` lives at one key, derived with
// the program-address derivation (program_address.h) from the seeds "task_proof", the agent's
// account key and the task id, for ZKML_TEE_PROGRAM. VerifyAndSettle writes a record only there,
// only once, and only with the agent's controlling key among the signers; so each task of an agent
// is settled at most once, and a record at that key says that the agent itself had it verified.
//
// A program that takes a task proof as evidence (a service-level violation, a proof-enforced job)
// loads it with `load_task_proof`, which accepts only what VerifyAndSettle wrote: an account owned by
// ZKML_TEE_PROGRAM whose data decode as a TaskProofRecord, hold exactly its 177 bytes (the program's
// other records never do: a model registration holds a whole verifying key, a TEE registration 136
// bytes) and sit at the key derived from the record's own agent and task id.

#include "state/zkml_records.h"
#include "vm/programs/record_access.h"

namespace vorn::vm::programs {

core::Pubkey task_proof_key(const core::Pubkey& agent, const core::Hash& task_id);

// The record at `key` under the ref's not-found, owner ("... not owned by ZKML_TEE_PROGRAM" unless
// the ref words it otherwise) and bad-record texts, then
// "{instruction}: {account} {key prefix} is not a task proof record of this program" for an account
// of the program that holds another record or sits at a key not derived from its agent and task.
Result<state::TaskProofRecord> load_task_proof(const WorkingState& state, const core::Pubkey& key,
                                               const RecordRef& ref);

}  // namespace vorn::vm::programs
