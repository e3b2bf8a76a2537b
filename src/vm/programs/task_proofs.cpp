/*
 * Derives the account key of a task's proof from the agent and the task id, and on loading derives
 * it again from the stored record to prove the record sits where it belongs.
 */
#include "vm/programs/task_proofs.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/hex.h"
#include "vm/program_address.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {

core::Pubkey task_proof_key(const core::Pubkey& agent, const core::Hash& task_id) {
    constexpr std::string_view kLabel = "task_proof";
    const std::array<core::ByteView, 3> seeds = {
        core::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()), core::ByteView(agent),
        core::ByteView(task_id)};
    return hash_program_address(seeds, ZKML_TEE_PROGRAM);
}

Result<state::TaskProofRecord> load_task_proof(const WorkingState& state, const core::Pubkey& key,
                                               const RecordRef& ref) {
    auto [account, record] =
        VORN_TRY(load_record(state, key, ZKML_TEE_PROGRAM, ref, state::decode_task_proof_record));
    // Decoding alone is not enough: the size must match exactly, and the key is recomputed from
    // the record's own fields, so the same bytes stored under another key are refused.
    if (account.data.size() != state::TASK_PROOF_RECORD_SIZE ||
        key != task_proof_key(record.agent, record.task_id))
        return fail(fmt::format("{}: {} {} is not a task proof record of this program", ref.instruction,
                                ref.account, core::key_prefix(key)));
    return record;
}

}  // namespace vorn::vm::programs
