/*
 * Checks which key may act for a registered agent. A MapSource holds one account per situation, a
 * WorkingState reads through it, and a table pairs keys with agents and the expected answer. The
 * owner controls an ordinary record and the agent key a self-sovereign one; a foreign owner
 * program, empty or cut data, or an absent account gives no controller. These lookups must leave
 * no writes behind.
 */
#include "vm/programs/agent_accounts.h"

#include <gtest/gtest.h>

#include "vm/exec_fixture.h"
#include "vm/programs/ids.h"

namespace vorn::vm::programs {
namespace {

using namespace vm::test;

// Takes self_sovereign as given instead of deriving it from equal keys, so two distinct keys can
// be tried with either flag value.
core::Account agent_account(const core::Pubkey& owner, const core::Pubkey& agent_key, bool self_sovereign,
                            const core::Pubkey& program = AGENT_REGISTRY_PROGRAM) {
    state::AgentAccountState s;
    s.owner = owner;
    s.agent_key = agent_key;
    s.self_sovereign = self_sovereign;
    core::Account a = account(10, program);
    a.data = state::encode_agent_account_state(s);
    return a;
}

TEST(AgentAccounts, OnlyTheControllingKeyOfARegistryRecordSpeaksForTheAgent) {
    const auto owner = repeated_id(0x01), agent_key = repeated_id(0x02), other = repeated_id(0x03);
    const auto human = repeated_id(0xA1), sovereign = repeated_id(0xA2), forged = repeated_id(0xA3),
               empty = repeated_id(0xA4), cut = repeated_id(0xA5), missing = repeated_id(0xA6);
    MapSource ledger;
    ledger.accounts[human] = agent_account(owner, agent_key, false);
    // Holds the same two keys as the human record, so the flag alone swaps which one controls.
    ledger.accounts[sovereign] = agent_account(owner, agent_key, true);
    // A record of the right shape in an account the registry does not own names nobody.
    ledger.accounts[forged] = agent_account(other, other, true, repeated_id(0x42));
    ledger.accounts[empty] = account(0, AGENT_REGISTRY_PROGRAM);
    ledger.accounts[cut] = agent_account(owner, agent_key, false);
    // One byte short of a full encoding, so even the recorded owner is refused.
    ledger.accounts[cut].data.pop_back();
    WorkingState ws(ledger);

    struct Case {
        core::Pubkey key, agent;
        bool controls;
    };
    const Case cases[] = {
        {owner, human, true},      {agent_key, human, false}, {agent_key, sovereign, true},
        {owner, sovereign, false}, {other, forged, false},    {owner, empty, false},
        {owner, cut, false},       {owner, missing, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(is_agent_controlling_key(ws, cases[i].key, cases[i].agent), cases[i].controls) << i;

    auto loaded = load_agent_account_state(ws, sovereign);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->agent_key, agent_key);
    EXPECT_FALSE(load_agent_account_state(ws, forged));
    EXPECT_FALSE(load_agent_account_state(ws, missing));
    EXPECT_TRUE(ws.writes().empty());
}

}  // namespace
}  // namespace vorn::vm::programs
