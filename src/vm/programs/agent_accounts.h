#pragma once
// Whether a key speaks for a registered agent: the agent account's `AgentAccountState`
// (state/agent_registry_records.h) names the controlling key, `agent_key` when the agent is
// self-sovereign, else `owner`.
//
// Both routines trust a record only in an account owned by the agent registry program: a record
// that any other program wrote (a deployed program can put any bytes into its own accounts) names
// nobody. Neither writes anything nor reports an error.

#include <optional>

#include "state/agent_registry_records.h"
#include "vm/account_state.h"

namespace vorn::vm::programs {

// The agent's record when the account exists, is owned by the agent registry and decodes.
std::optional<state::AgentAccountState> load_agent_account_state(const WorkingState& state,
                                                                 const core::Pubkey& agent_account);

// True when `key` is the controlling key of the agent in `agent_account` (a record as above).
bool is_agent_controlling_key(const WorkingState& state, const core::Pubkey& key,
                              const core::Pubkey& agent_account);

}  // namespace vorn::vm::programs
