#pragma once
// Builders shared by the agent registry and agent onboarding tests: agent records in accounts and
// the instruction data of the registry.

#include <string>
#include <vector>

#include "state/agent_registry_records.h"
#include "vm/program_harness.h"

namespace vorn::vm::test {

inline core::Bytes u32_le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The first `n` bytes of `b`.
inline core::Bytes first(core::Bytes b, size_t n) {
    b.resize(n);
    return b;
}

inline core::Bytes key_bytes(const core::Pubkey& k) {
    return core::Bytes(k.begin(), k.end());
}

inline state::AgentAccountState agent_record(const core::Pubkey& owner, const core::Pubkey& agent_key,
                                             uint64_t daily_limit, std::vector<core::Pubkey> allowed,
                                             uint64_t day_start) {
    state::AgentAccountState s;
    s.owner = owner;
    s.agent_key = agent_key;
    s.daily_limit = daily_limit;
    s.day_start = day_start;
    s.allowed_programs = std::move(allowed);
    s.self_sovereign = owner == agent_key;
    return s;
}

// An account holding `record`, owned by `program` (the agent registry unless a test forges one).
inline core::Account agent_account(const state::AgentAccountState& record, uint64_t lamports,
                                   const core::Pubkey& program = AGENT_REGISTRY_PROGRAM) {
    core::Account a = account(lamports, program);
    a.data = state::encode_agent_account_state(record);
    return a;
}

// Register Agent (tag 0) and UpdateConfig (tag 2): limit, u32 count, program ids.
inline core::Bytes config_data(uint8_t tag, uint64_t daily_limit, const std::vector<core::Pubkey>& programs) {
    core::Bytes d = cat(cat({tag}, u64_le(daily_limit)), u32_le(static_cast<uint32_t>(programs.size())));
    for (const auto& p : programs) d = cat(d, key_bytes(p));
    return d;
}

// Execute Agent Action (tag 1) and SelfSovereignInvoke (tag 3): the nested instruction's data and
// account indexes.
inline core::Bytes action_data(uint8_t tag, const core::Bytes& target_data,
                               const core::Bytes& target_accounts) {
    core::Bytes d = cat(cat({tag}, u32_le(static_cast<uint32_t>(target_data.size()))), target_data);
    return cat(cat(d, u32_le(static_cast<uint32_t>(target_accounts.size()))), target_accounts);
}

// The exact messages logged, in order, each at INFO under the programs' target.
inline ::testing::AssertionResult logged_exactly(const InstructionOutcome& out,
                                                 const std::vector<std::string>& lines) {
    std::vector<std::string> got;
    for (const auto& r : out.logs) {
        if (r.target != log::target::programs || r.level != log::Level::Info)
            return ::testing::AssertionFailure()
                   << "line not at INFO under the programs' target: " << r.message;
        got.push_back(r.message);
    }
    if (got == lines) return ::testing::AssertionSuccess();
    auto f = ::testing::AssertionFailure() << "logged:";
    for (const auto& g : got) f << "\n  " << g;
    f << "\nexpected:";
    for (const auto& l : lines) f << "\n  " << l;
    return f;
}

}  // namespace vorn::vm::test
