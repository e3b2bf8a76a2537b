// Agent registry: registers agents (an `AgentAccountState` in the agent's own account), runs an
// instruction of an allowed program on an agent's behalf (authorised by the agent key, or
// self-sovereign: the agent key pays the transaction's fee), and lets the agent's controlling key
// change its daily cap and its list of allowed programs.
//
// An agent's lamports sit in its account, which the registry owns and whose key need not sign.
// They leave it only through a system transfer nested in Execute Agent Action or
// SelfSovereignInvoke: the registry counts the transfer against the agent's daily cap, writes the
// record, then runs the nested call with the agent account vouched for (signers.h). A failed
// nested call fails the instruction, and the executor undoes the day's spending with it.
#include <fmt/format.h>

#include <algorithm>

#include "state/agent_registry_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

constexpr uint64_t kWindowSeconds = 86400;
constexpr std::string_view kHumanAuthorized = "human-authorized";
constexpr std::string_view kSelfSovereign = "self-sovereign";

std::string_view form_text(bool self_sovereign) {
    return self_sovereign ? kSelfSovereign : kHumanAuthorized;
}

// The executor's unix time is never negative; a negative one counts as 0.
uint64_t now_seconds(const InstructionEnv& env) {
    return env.unix_time < 0 ? 0 : static_cast<uint64_t>(env.unix_time);
}

// A new day window begins, before anything is counted, once a whole day has passed.
void renew_window(state::AgentAccountState& agent, uint64_t now) {
    if (now < saturating_add(agent.day_start, kWindowSeconds)) return;
    agent.spent_today = 0;
    agent.day_start = now;
}

// The lamports that a nested instruction moves by a system transfer (the only spending the cap
// counts); nothing for any other instruction.
std::optional<uint64_t> transfer_amount(const core::Pubkey& program, core::ByteView data) {
    if (program != SYSTEM_PROGRAM || data.size() < 9 || data[0] != 0) return std::nullopt;
    uint64_t amount = 0;
    for (size_t i = 0; i < 8; ++i) amount |= static_cast<uint64_t>(data[1 + i]) << (8 * i);
    return amount;
}

// The nested instruction of an agent action: 1..5 data length d, 5..5+d data, then the account
// count m (u32) and m one-byte indexes into the transaction's account keys.
struct NestedCall {
    core::ByteView data;
    core::ByteView accounts;
};

Result<NestedCall> read_nested_call(const core::Bytes& data, std::string data_truncated,
                                    std::string accounts_truncated) {
    InstructionData d(data, std::move(data_truncated));
    VORN_CHECK(d.seek(1));
    const uint64_t len = VORN_TRY(d.u32());
    VORN_CHECK(d.require(9 + len));
    NestedCall call;
    call.data = VORN_TRY(d.bytes(len));
    InstructionData a(data, std::move(accounts_truncated));
    VORN_CHECK(a.seek(5 + len));
    const uint64_t count = VORN_TRY(a.u32());
    VORN_CHECK(a.require(9 + len + count));
    call.accounts = VORN_TRY(a.bytes(count));
    return call;
}

core::CompiledInstruction nested_instruction(uint8_t program_index, const NestedCall& call) {
    return core::CompiledInstruction{program_index, core::Bytes(call.accounts.begin(), call.accounts.end()),
                                     core::Bytes(call.data.begin(), call.data.end())};
}

// The agent record behind the registry's own texts; an undecodable record fails with the
// decoder's text alone.
Result<state::AgentAccountState> load_agent(const WorkingState& state, const core::Pubkey& key,
                                            std::string_view not_found, std::string_view not_registry) {
    const core::Account account = VORN_TRY(load_account(state, key, not_found));
    if (account.owner != AGENT_REGISTRY_PROGRAM) return fail(std::string(not_registry));
    return state::decode_agent_account_state(account.data);
}

// `n` program ids from offset 13 (Register Agent and UpdateConfig).
Result<std::vector<core::Pubkey>> read_program_ids(const core::Bytes& data, uint32_t n,
                                                   std::string truncated) {
    InstructionData d(data, std::move(truncated));
    VORN_CHECK(d.seek(13));
    return d.keys(n);
}

Status register_agent(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Register Agent";
    VORN_CHECK(require_account_count(ix, 3, "Agent Registration requires [agent_pda, owner_key, agent_key]"));
    const auto [agent_pda, owner_key, agent_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    InstructionData d(ix.data, "Invalid Register Agent instruction data size");
    VORN_CHECK(d.require(13));
    VORN_CHECK(d.skip(1));
    state::AgentAccountState agent;
    agent.daily_limit = VORN_TRY(d.u64());
    const uint32_t n = VORN_TRY(d.u32());
    agent.allowed_programs =
        VORN_TRY(read_program_ids(ix.data, n, "Register Agent allowed programs data truncated"));
    agent.owner = owner_key;
    agent.agent_key = agent_key;
    agent.day_start = now_seconds(env);
    agent.self_sovereign = owner_key == agent_key;

    // A registration never replaces a record, nor takes a funded account without its signature.
    VORN_CHECK(require_creatable(env, agent_pda, env.state.get_account(agent_pda), kName, "agent_pda"));
    write_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent));
    log::info(log::target::programs,
              "[Agent Registry] Registered agent identity at {} (owner: {}, agent_key: {})",
              core::key_prefix(agent_pda), core::key_prefix(owner_key), core::key_prefix(agent_key));
    return {};
}

Status execute_agent_action(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Execute Agent Action";
    VORN_CHECK(require_account_count(
        ix, 3, "Execute Agent Action requires [agent_pda, agent_signer, target_program_id]"));
    const auto [agent_pda, agent_signer, target] = VORN_TRY(account_keys<3>(env, ix, kName));
    VORN_CHECK(InstructionData(ix.data, "Invalid Execute Agent Action instruction data size").require(9));
    const NestedCall call =
        VORN_TRY(read_nested_call(ix.data, "Execute Agent Action target data truncated",
                                  "Execute Agent Action target accounts indices truncated"));

    auto agent = VORN_TRY(load_agent(env.state, agent_pda, "Agent account not found",
                                     "Target account is not a registered agent registry"));
    // Any agent, self-sovereign or not, acts here by its own key.
    if (agent_signer != agent.agent_key || !is_signer(env, agent_signer))
        return fail("Security Violation: agent_signer does not match registered agent_key");
    renew_window(agent, now_seconds(env));
    if (std::ranges::find(agent.allowed_programs, target) == agent.allowed_programs.end())
        return fail(
            fmt::format("Security Violation: target program ID {} is not allowed", core::key_prefix(target)));
    if (auto amount = transfer_amount(target, call.data)) {
        auto total = checked_add(agent.spent_today, *amount);
        if (!total) return fail("Spent today overflow");
        if (*total > agent.daily_limit)
            return fail("Security Violation: Agent daily transaction cap exceeded");
        agent.spent_today = *total;
    }
    // Written before the nested call runs, so that the call sees it.
    write_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent));
    VORN_CHECK(invoke_nested_vouched(env, nested_instruction(ix.accounts[2], call), agent_pda));
    log::info(log::target::programs, "[Agent Registry] Executed nested agent action successfully");
    return {};
}

Status update_config(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "Agent UpdateConfig";
    VORN_CHECK(require_accounts(ix, kName, {"agent_pda", "signer_key"}));
    const auto [agent_pda, signer_key] = VORN_TRY(account_keys<2>(env, ix, kName));
    InstructionData d(ix.data, "Agent UpdateConfig: ix.data too short");
    VORN_CHECK(d.require(13));
    VORN_CHECK(d.skip(1));
    const uint64_t daily_limit = VORN_TRY(d.u64());
    const uint32_t n = VORN_TRY(d.u32());
    auto programs =
        VORN_TRY(read_program_ids(ix.data, n, "Agent UpdateConfig: allowed_programs data truncated"));

    auto agent = VORN_TRY(load_agent(env.state, agent_pda, "Agent UpdateConfig: agent account not found",
                                     "Agent UpdateConfig: not a registered agent account"));
    if (signer_key != state::controlling_key(agent) || !is_signer(env, signer_key))
        return fail(fmt::format("Agent UpdateConfig: unauthorized signer (form={}, expected {})",
                                form_text(agent.self_sovereign),
                                agent.self_sovereign ? "agent_key" : "owner"));
    agent.daily_limit = daily_limit;
    agent.allowed_programs = std::move(programs);
    write_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent));
    log::info(log::target::programs,
              "[Agent Registry] Config updated for {} (form={}, daily_limit={}, programs={})",
              core::key_prefix(agent_pda), form_text(agent.self_sovereign), agent.daily_limit,
              agent.allowed_programs.size());
    return {};
}

Status self_sovereign_invoke(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "SelfSovereignInvoke";
    VORN_CHECK(require_account_count(ix, 2, "SelfSovereignInvoke: needs [agent_pda, target_program]"));
    const auto [agent_pda, target] = VORN_TRY(account_keys<2>(env, ix, kName));
    VORN_CHECK(InstructionData(ix.data, "SelfSovereignInvoke: ix.data too short").require(5));

    auto agent = VORN_TRY(load_agent(env.state, agent_pda, "SelfSovereignInvoke: agent account not found",
                                     "SelfSovereignInvoke: not a registered agent account"));
    if (!agent.self_sovereign)
        return fail(
            fmt::format("SelfSovereignInvoke: agent {} is not self-sovereign; use ExecuteAgentAction "
                        "(type 1) for human-authorized agents",
                        core::key_prefix(agent_pda)));
    // The fee payer signs every transaction the executor runs; a signer set without it is refused too.
    const core::Pubkey& fee_payer =
        env.account_keys.front();  // the instruction named accounts, so keys exist
    if (fee_payer != agent.agent_key || !is_signer(env, fee_payer))
        return fail(
            fmt::format("SelfSovereignInvoke: account_keys[0] ({}) != agent_key ({}); self-sovereign "
                        "agents must be the sole tx fee-payer/signer",
                        core::key_prefix(fee_payer), core::key_prefix(agent.agent_key)));
    if (std::ranges::find(agent.allowed_programs, target) == agent.allowed_programs.end())
        return fail(fmt::format("SelfSovereignInvoke: target program {} is not in allowed_programs",
                                core::key_prefix(target)));
    const NestedCall call = VORN_TRY(read_nested_call(ix.data, "SelfSovereignInvoke: target_data truncated",
                                                      "SelfSovereignInvoke: target_accounts truncated"));
    renew_window(agent, now_seconds(env));
    if (auto amount = transfer_amount(target, call.data)) {
        auto total = checked_add(agent.spent_today, *amount);
        if (!total) return fail("SelfSovereignInvoke: spent_today overflow");
        if (*total > agent.daily_limit)
            return fail(fmt::format(
                "SelfSovereignInvoke: daily spend cap exceeded (limit={}, spent_today={}, requested={})",
                agent.daily_limit, agent.spent_today, *amount));
        agent.spent_today = *total;
    }
    write_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent));
    VORN_CHECK(invoke_nested_vouched(env, nested_instruction(ix.accounts[1], call), agent_pda));
    log::info(log::target::programs, "[Agent Registry] SelfSovereignInvoke: agent {} → program {}",
              core::key_prefix(agent_pda), core::key_prefix(target));
    return {};
}

}  // namespace

Status agent_registry_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    if (ix.data.empty()) return fail("Invalid Agent Registry instruction data");
    switch (ix.data[0]) {
        case 0:
            return register_agent(env, ix);
        case 1:
            return execute_agent_action(env, ix);
        case 2:
            return update_config(env, ix);
        case 3:
            return self_sovereign_invoke(env, ix);
        default:
            return fail("Unsupported Agent Registry instruction type");
    }
}

}  // namespace vorn::vm::programs
