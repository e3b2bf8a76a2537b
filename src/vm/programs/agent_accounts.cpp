/*
 * Finds an agent's record in the working state and compares its controlling key with a given key;
 * a missing, foreign or undecodable account gives no record and so no match.
 */
#include "vm/programs/agent_accounts.h"

#include "vm/programs/ids.h"

namespace vorn::vm::programs {

std::optional<state::AgentAccountState> load_agent_account_state(const WorkingState& state,
                                                                 const core::Pubkey& agent_account) {
    auto account = state.get_account(agent_account);
    if (!account || account->owner != AGENT_REGISTRY_PROGRAM) return std::nullopt;
    auto record = state::decode_agent_account_state(account->data);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool is_agent_controlling_key(const WorkingState& state, const core::Pubkey& key,
                              const core::Pubkey& agent_account) {
    auto record = load_agent_account_state(state, agent_account);
    // The presence test must come first, because dereferencing an empty optional is undefined
    // behaviour.
    return record && state::controlling_key(*record) == key;
}

}  // namespace vorn::vm::programs
