// One instruction of a built-in program with hostile accounts and data, against a small ledger of
// every kind of account the programs meet: it may fail, but never crash or read outside its
// buffers, and an instruction that succeeds never changes the accounted supply.
//
// Input: byte 0 picks the program, byte 1 the number of account entries (up to 16), then those
// entries (indexes into the account keys, out-of-range ones included), then the instruction data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "state/agent_registry_records.h"
#include "state/dispute_records.h"
#include "state/fee_records.h"
#include "state/sla_records.h"
#include "vm/exec_fixture.h"
#include "vm/programs/dispatch.h"
#include "vm/programs/ids.h"
#include "vm/supply_measure.h"

using namespace vorn;

namespace {

using Ledger = vm::test::MapSource;

core::Account make(uint64_t lamports, const core::Pubkey& owner, core::Bytes data = {}) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    a.data = std::move(data);
    return a;
}

struct World {
    Ledger ledger;
    std::vector<core::Pubkey> keys;
    std::vector<core::Pubkey> signers;

    World() {
        const auto wallet = vm::repeated_id(0xA1), rich = vm::repeated_id(0xA2),
                   validator = vm::repeated_id(0xA3), burn_rec = vm::repeated_id(0xA4),
                   agent = vm::repeated_id(0xA5), absent = vm::repeated_id(0xA6);
        state::AgentAccountState agent_record;
        agent_record.owner = wallet;
        agent_record.agent_key = wallet;
        agent_record.self_sovereign = true;
        ledger.accounts = {
            {wallet, make(1000, vm::SYSTEM_PROGRAM)},
            {rich, make(UINT64_MAX - 10, vm::SYSTEM_PROGRAM)},
            {validator, make(500, vm::VALIDATOR_PROGRAM_ID)},
            {burn_rec, make(3, vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({50, 0, 0}))},
            {agent, make(10, vm::AGENT_REGISTRY_PROGRAM, state::encode_agent_account_state(agent_record))},
            {vm::BURNED_SUPPLY_ACCOUNT_ID,
             make(0, vm::VORN_BURN_PROGRAM_ID, state::encode_burned_supply({9, 0, 0}))},
            {vm::FEE_STATE_ACCOUNT_ID, make(0, vm::SYSTEM_PROGRAM, state::encode_fee_state({1, 0}))},
        };
        keys = {wallet,
                rich,
                validator,
                burn_rec,
                agent,
                vm::BURNED_SUPPLY_ACCOUNT_ID,
                vm::FEE_STATE_ACCOUNT_ID,
                vm::VORN_BURN_PROGRAM_ID,
                absent,
                vm::SYSTEM_PROGRAM};
        signers = {wallet, rich, validator};
        // An unanswered dispute of the wallet against the agent, past its window at slot 7.
        const auto dispute = vm::repeated_id(0xA7);
        state::DisputeRecord dispute_record;
        dispute_record.complainant_key = wallet;
        dispute_record.respondent_pda = agent;
        dispute_record.bond_lamports = 40;
        dispute_record.slash_amount = 25;
        dispute_record.expires_slot = 5;
        ledger.accounts[dispute] =
            make(40, vm::DISPUTE_PROGRAM, state::encode_dispute_record(dispute_record));
        keys.push_back(dispute);

        // An active service-level commitment of the agent, whose client is the rich account.
        const auto sla_key = vm::repeated_id(0xA8);
        const state::SlaCommitment sla{vm::repeated_id(0x51), agent, rich, 10, 0, 30, 100, 0, true, 1};
        ledger.accounts[sla_key] = make(100, vm::SLA_PROGRAM, state::encode_sla_commitment(sla));
        keys.push_back(sla_key);
    }
};

// Every built-in program, and one id that is not (the deployed route: no such account).
const core::Pubkey kPrograms[] = {
    vm::COMPUTE_BUDGET_PROGRAM, vm::VORN_BURN_PROGRAM_ID,
    vm::VALIDATOR_PROGRAM_ID,   vm::SLASHING_PROGRAM,
    vm::SYSTEM_PROGRAM,         vm::repeated_id(0x42),
    vm::STABLE_PROGRAM,         vm::TOKEN_PROGRAM,
    vm::BOT_NFT_PROGRAM,        vm::IBO_PROGRAM,
    vm::BOT_METRICS_PROGRAM,    vm::AGENT_REGISTRY_PROGRAM,
    vm::AGENT_ONBOARD_PROGRAM,  vm::BOT_GOVERNANCE_PROGRAM,
    vm::CHANNEL_PROGRAM,        vm::ZKML_TEE_PROGRAM,
    vm::PROVENANCE_PROGRAM,     vm::DISPUTE_PROGRAM,
    vm::EVM_BRIDGE_PROGRAM,     vm::SLA_PROGRAM,
    vm::CREDIT_PROGRAM,
};

unsigned __int128 supply(const World& w, const vm::AccountSource& view) {
    unsigned __int128 total = 0;
    for (const auto& k : w.keys) {
        auto a = view.get_account(k);
        if (!a) continue;
        auto share = vm::supply_share(k, *a);
        if (!share) std::abort();
        total += share->circulation + share->burned;
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const World world;
    if (size < 2) return 0;
    const core::Pubkey& program = kPrograms[data[0] % std::size(kPrograms)];
    const size_t n = data[1] % 17;
    if (size < 2 + n) return 0;
    core::CompiledInstruction ix{0, core::Bytes(data + 2, data + 2 + n),
                                 core::Bytes(data + 2 + n, data + size)};

    vm::WorkingState ws(world.ledger);
    vm::InstructionEnv env{ws, world.keys, world.signers, 7, core::Pubkey{}, 1774872002};
    const auto before = supply(world, world.ledger);
    if (vm::execute_builtin_instruction(env, program, ix) && supply(world, ws) != before) std::abort();
    return 0;
}
