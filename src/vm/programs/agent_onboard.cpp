// Agent onboarding: Bootstrap registers an agent through the agent registry (a nested Register
// Agent) and writes its manifest; UpdateManifest replaces the manifest's fee, tags and hash and
// counts its version up; IndexCapability records that an agent offers one tag of its manifest.
//
// The program's id is the fee-state account's key: the dispatch runs this program for it, and the
// lamport guard keeps every instruction from changing that account, whichever role names it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "state/agent_onboard_records.h"
#include "state/agent_registry_records.h"
#include "vm/programs/builtin.h"
#include "vm/programs/common.h"

namespace vorn::vm::programs {
namespace {

// Renders tags for the log lines only: {3, 7} becomes "[3, 7]" and an empty list "[]".
std::string tag_list(const std::vector<uint32_t>& tags) {
    return fmt::format("[{}]", fmt::join(tags, ", "));
}

// `n` u32 values from the cursor; fails before it allocates when they are not all there.
Result<std::vector<uint32_t>> read_tags(InstructionData& d, uint32_t n) {
    // The count is widened to 64 bits before it is multiplied: n = 1073741824 makes 4 * n equal
    // 2^32, which would wrap to 0 in 32 bits and let short data reach the allocation below.
    VORN_CHECK(d.require(d.position() + 4 * uint64_t{n}));
    std::vector<uint32_t> tags(n);
    for (auto& t : tags) t = VORN_TRY(d.u32());
    return tags;
}

// Data layout: byte 0 the instruction tag, 1..9 daily limit, 9..11 unread, 11..19 fee, 19..23 tag
// count t, then t tags of 4 bytes, a u32 program count p, p ids of 32 bytes and three 32-byte
// hashes. All of it is parsed before the registry is called. The daily limit and program ids end
// up in the agent's record, the fee, tags and hashes in the manifest.
Status bootstrap(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "AgentOnboard Bootstrap";
    VORN_CHECK(require_accounts(
        ix, kName, {"agent_pda", "manifest_pda", "owner_key", "agent_key", "AGENT_REGISTRY_PROGRAM"}));
    const auto [agent_pda, manifest_pda, owner_key, agent_key, registry] =
        VORN_TRY(account_keys<5>(env, ix, kName));
    InstructionData d(ix.data, "AgentOnboard Bootstrap: ix.data too short");
    VORN_CHECK(d.require(23));
    VORN_CHECK(d.skip(1));
    const uint64_t daily_limit = VORN_TRY(d.u64());
    VORN_CHECK(d.skip(2));  // bytes 9..11 are not read
    state::AgentManifest manifest;
    manifest.fee = VORN_TRY(d.u64());
    const uint32_t t = VORN_TRY(d.u32());

    // A second cursor over the same bytes gives a cut in the tag section its own error text. The
    // 27 is the 23 fixed bytes plus the program count behind the tags, so t = 2 needs 35 bytes
    // here.
    InstructionData tags(ix.data, "AgentOnboard Bootstrap: capability_tags truncated");
    VORN_CHECK(tags.seek(23));
    VORN_CHECK(tags.require(27 + 4 * uint64_t{t}));
    manifest.capability_tags = VORN_TRY(read_tags(tags, t));
    const uint32_t p = VORN_TRY(tags.u32());

    InstructionData rest(ix.data, "AgentOnboard Bootstrap: allowed_programs or hashes truncated");
    VORN_CHECK(rest.seek(tags.position()));
    // The cursor stands at 27 + 4t, and the ids and three hashes must still follow: t = 2 and p =
    // 1 need 27 + 8 + 32 + 96 = 163 bytes. The 64-bit arithmetic matters again, since 32 * p
    // leaves 32 bits from p = 134217728.
    VORN_CHECK(rest.require(27 + 4 * uint64_t{t} + 32 * uint64_t{p} + 96));
    const core::ByteView program_ids = VORN_TRY(rest.bytes(32 * uint64_t{p}));
    manifest.bootstrap_hash_a = VORN_TRY(rest.key());
    manifest.bootstrap_hash_b = VORN_TRY(rest.key());
    manifest.manifest_hash = VORN_TRY(rest.key());

    // The registration goes to the agent registry by its own id, never to another program.
    if (registry != AGENT_REGISTRY_PROGRAM)
        return fail(
            fmt::format("AgentOnboard Bootstrap: AGENT_REGISTRY_PROGRAM account {} is not the agent registry",
                        core::key_prefix(registry)));
    // Builds the data that register_agent parses: 1 byte tag, 8 bytes limit and 4 bytes count make
    // the 13-byte header, and the ids start at offset 13. They are copied as raw bytes, so their
    // order and any duplicates stay as given.
    core::Writer w(13 + program_ids.size());
    w.u8(0);  // Register Agent
    w.u64(daily_limit);
    w.u32(p);
    w.raw(program_ids);
    // These are indexes into the transaction's account keys, not positions in this instruction.
    // The registry expects agent, owner and agent key in that order, so manifest_pda at position 1
    // is left out.
    const core::CompiledInstruction registration{
        ix.accounts[4], {ix.accounts[0], ix.accounts[2], ix.accounts[3]}, w.take()};
    VORN_CHECK(invoke_nested_instruction(env, registration));

    // The account is looked up after the registration, so that the check sees what the nested call
    // wrote. If manifest_pda named the same account as agent_pda, it would already hold the new
    // agent record and be refused.
    VORN_CHECK(
        require_creatable(env, manifest_pda, env.state.get_account(manifest_pda), kName, "manifest_pda"));
    manifest.agent_pda = agent_pda;
    manifest.version = 1;
    manifest.created_slot = env.slot;
    write_record(env.state, manifest_pda, AGENT_ONBOARD_PROGRAM, state::encode_agent_manifest(manifest));
    log::info(log::target::programs, "[AgentOnboard] Bootstrap: agent {} manifest {} form={} caps={} fee={}",
              core::key_prefix(agent_pda), core::key_prefix(manifest_pda),
              owner_key == agent_key ? "self-sovereign" : "human-authorized",
              tag_list(manifest.capability_tags), manifest.fee);
    return {};
}

// Data layout: byte 0 the instruction tag, 1..9 fee, 9..13 tag count t, then t tags and the
// 32-byte manifest hash, which makes 45 + 4t bytes, or 57 for t = 3. Parsing, both record loads,
// the authority check and the version check all come before the single write, so a refused update
// leaves the manifest as it was.
Status update_manifest(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "AgentOnboard UpdateManifest";
    VORN_CHECK(require_accounts(ix, kName, {"manifest_pda", "agent_pda", "signer_key"}));
    const auto [manifest_pda, agent_pda, signer_key] = VORN_TRY(account_keys<3>(env, ix, kName));
    InstructionData d(ix.data, "AgentOnboard UpdateManifest: ix.data too short");
    VORN_CHECK(d.require(13));
    VORN_CHECK(d.skip(1));
    const uint64_t fee = VORN_TRY(d.u64());
    const uint32_t t = VORN_TRY(d.u32());
    InstructionData body(ix.data, "AgentOnboard UpdateManifest: data truncated");
    VORN_CHECK(body.seek(13));
    VORN_CHECK(body.require(45 + 4 * uint64_t{t}));
    auto tags = VORN_TRY(read_tags(body, t));
    const core::Hash manifest_hash = VORN_TRY(body.key());

    static constexpr RecordRef kManifest{
        kName,      "manifest_pda",
        "manifest", "AGENT_ONBOARD_PROGRAM",
        {},         "AgentOnboard UpdateManifest: not an AgentManifest account"};
    static constexpr RecordRef kAgent{kName,
                                      "agent_pda",
                                      "AgentAccountState",
                                      "AGENT_REGISTRY_PROGRAM",
                                      {},
                                      "AgentOnboard UpdateManifest: agent_pda is not a registered agent"};
    // Each load names the program that must own the account: this one for the manifest, the
    // registry for the agent. The controlling key is read from the agent's record and not from the
    // manifest, which stores only the agent's account key.
    auto manifest = VORN_TRY(load_record(env.state, manifest_pda, AGENT_ONBOARD_PROGRAM, kManifest,
                                         state::decode_agent_manifest))
                        .record;
    const auto agent = VORN_TRY(load_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, kAgent,
                                            state::decode_agent_account_state))
                           .record;
    // Only the agent's controlling key, for the agent's own manifest.
    if (signer_key != state::controlling_key(agent) || !is_signer(env, signer_key) ||
        manifest.agent_pda != agent_pda)
        return fail(fmt::format("AgentOnboard UpdateManifest: unauthorized signer for agent {}",
                                core::key_prefix(agent_pda)));
    // Refused rather than wrapped to 0, which would make the newest manifest look older than
    // earlier ones. Version 4294967294 can still be updated once, to 4294967295.
    if (manifest.version == UINT32_MAX) return fail("AgentOnboard UpdateManifest: version overflow");

    // The loaded record is edited in place, so agent_pda, created_slot and both bootstrap hashes
    // carry over. The tag list is replaced whole, not merged: a tag left out is gone from the
    // manifest, while capability records already written for it stay.
    manifest.fee = fee;
    manifest.capability_tags = std::move(tags);
    manifest.manifest_hash = manifest_hash;
    manifest.version += 1;
    write_record(env.state, manifest_pda, AGENT_ONBOARD_PROGRAM, state::encode_agent_manifest(manifest));
    log::info(log::target::programs, "[AgentOnboard] UpdateManifest: agent {} → v{} caps={} fee={}",
              core::key_prefix(agent_pda), manifest.version, tag_list(manifest.capability_tags),
              manifest.fee);
    return {};
}

Status index_capability(InstructionEnv& env, const core::CompiledInstruction& ix) {
    constexpr std::string_view kName = "IndexCapability";
    VORN_CHECK(require_accounts(ix, kName, {"cap_record_pda", "manifest_pda", "agent_pda", "signer_key"}));
    const auto [cap_record_pda, manifest_pda, agent_pda, signer_key] =
        VORN_TRY(account_keys<4>(env, ix, kName));
    InstructionData d(ix.data, "IndexCapability: ix.data too short");
    VORN_CHECK(d.require(5));
    VORN_CHECK(d.skip(1));
    const uint32_t cap_tag = VORN_TRY(d.u32());

    static constexpr RecordRef kManifest{kName,
                                         "manifest_pda",
                                         "AgentManifest",
                                         "AGENT_ONBOARD_PROGRAM",
                                         {},
                                         "IndexCapability: manifest_pda is not an AgentManifest account"};
    static constexpr RecordRef kAgent{kName,
                                      "agent_pda",
                                      "AgentAccountState",
                                      "AGENT_REGISTRY_PROGRAM",
                                      {},
                                      "IndexCapability: agent_pda is not a registered agent"};
    const auto manifest = VORN_TRY(load_record(env.state, manifest_pda, AGENT_ONBOARD_PROGRAM, kManifest,
                                               state::decode_agent_manifest))
                              .record;
    const auto agent = VORN_TRY(load_record(env.state, agent_pda, AGENT_REGISTRY_PROGRAM, kAgent,
                                            state::decode_agent_account_state))
                           .record;
    // The last condition ties the manifest to the agent whose key signed. Without it, the
    // controlling key of one agent could index a tag from another agent's manifest.
    if (signer_key != state::controlling_key(agent) || !is_signer(env, signer_key) ||
        manifest.agent_pda != agent_pda)
        return fail(
            fmt::format("IndexCapability: unauthorized signer for agent {}", core::key_prefix(agent_pda)));
    // The manifest as it stands now decides, so a tag dropped by UpdateManifest can no longer be
    // indexed, and an empty list refuses every tag.
    if (std::ranges::find(manifest.capability_tags, cap_tag) == manifest.capability_tags.end())
        return fail(fmt::format("IndexCapability: capability_tag {} not in agent's manifest", cap_tag));

    // A capability record is written once per account: an occupied account is refused.
    VORN_CHECK(require_creatable(env, cap_record_pda, env.state.get_account(cap_record_pda), kName,
                                 "cap_record_pda"));
    // The fee is a copy taken at indexing time. If it was 10 and UpdateManifest later sets 20,
    // this record still says 10, because no handler here rewrites it.
    const state::CapabilityRecord record{cap_tag, agent_pda, manifest_pda, manifest.fee, env.slot};
    write_record(env.state, cap_record_pda, AGENT_ONBOARD_PROGRAM, state::encode_capability_record(record));
    log::info(log::target::programs, "[AgentOnboard] IndexCapability: agent {} indexed tag={} fee={}",
              core::key_prefix(agent_pda), cap_tag, manifest.fee);
    return {};
}

// The order is part of the instruction format: the table holds no tag numbers, so a handler's
// place alone links it to its tag. Append new handlers at the end, as reordering would change what
// existing instructions do.
constexpr InstructionHandler kHandlers[] = {bootstrap, update_manifest, index_capability};

}  // namespace

Status agent_onboard_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
    return dispatch_by_tag("AgentOnboard", kHandlers, env, ix);
}

}  // namespace vorn::vm::programs
