/*
 * Resolves the program id through the transaction's key list, then searches a constant table by
 * the id's repeated byte and the first data byte. It keeps no state and has a price for each
 * input, so the executor gets the same figure when it sums the prepaid estimate and again when it
 * meters the instructions.
 */
#include "vm/cost_table.h"

#include <algorithm>
#include <array>

namespace vorn::vm {
namespace {

struct TagCost {
    uint8_t tag;
    uint32_t cost;
};

// `empty` applies to an instruction without data and `other` to a first byte that no slot names:
// for 0x74 that is 40000 without data, 20000 for byte 1 and 10000 for byte 9.
struct ProgramCost {
    uint8_t id_byte;
    uint32_t empty;
    uint32_t other;
    std::array<TagCost, 6> tags;  // cost 0 marks an unused slot
};

// The first row with a matching id byte wins, so each id byte may appear once.
constexpr ProgramCost kTable[] = {
    {0x63, 10000, 10000, {{{1, 50000}, {2, 80000}, {3, 12000}, {4, 20000}}}},            // FHE
    {0x73, 5000, 5000, {{{1, 15000}, {2, 3000}, {3, 6000}}}},                            // agent registry
    {0x74, 40000, 10000, {{{0, 40000}, {1, 20000}, {2, 15000}, {3, 5000}, {4, 3000}}}},  // zkML / TEE
    {0x75, 30000, 30000, {{{0, 10000}}}},                                                // shielded pool
    {0x4D, 5000, 5000, {}},                                                              // validator registry
    {0x4E, 20000, 20000, {}},                                                            // slashing
    {0x00, 1000, 1000, {}},                                                              // system
    {0x78, 2000, 2000, {{{0, 3000}}}},                                                   // bot NFT
    {0x79, 3000, 3000, {{{1, 5000}, {2, 8000}}}},                                        // IBO
    {0x7A, 3000, 3000, {{{1, 5000}, {2, 8000}, {3, 4000}}}},                          // revenue distribution
    {0x7B, 2000, 2000, {{{2, 6000}}}},                                                // bot governance
    {0x7C, 3000, 3000, {{{1, 6000}, {2, 6000}, {3, 8000}, {4, 8000}}}},               // market maker
    {0x7D, 2000, 2000, {{{1, 3000}}}},                                                // bot metrics
    {0x7E, 8000, 3000, {{{0, 8000}, {2, 4000}}}},                                     // agent onboarding
    {0x7F, 10000, 3000, {{{0, 10000}, {1, 8000}, {2, 6000}, {3, 4000}, {4, 8000}}}},  // EVM bridge
    {0x80, 6000, 2000, {{{0, 6000}, {1, 6000}, {2, 4000}}}},                          // stable token
    {0x81, 10000, 3000, {{{0, 10000}, {1, 8000}, {2, 12000}, {3, 5000}}}},            // A2A
    {0x82, 8000, 3000, {{{0, 8000}, {1, 4000}, {2, 12000}, {3, 15000}}}},             // dispute
    {0x83, 8000, 3000, {{{0, 8000}, {1, 8000}, {2, 10000}, {3, 5000}}}},              // intent
    {0x84, 4000, 2000, {{{0, 4000}, {1, 3000}, {2, 5000}, {3, 6000}}}},               // credit
    {0x85, 8000, 2000, {{{0, 8000}, {1, 10000}, {2, 3000}}}},                         // provenance
    {0x86, 10000, 3000, {{{0, 10000}, {1, 12000}, {2, 12000}, {3, 8000}}}},           // SLA
    {0x87, 6000, 2000, {{{0, 6000}, {1, 5000}, {2, 5000}, {3, 4000}, {4, 3000}, {5, 4000}}}},  // token
    {0x88, 10000, 2000, {{{0, 10000}, {1, 3000}, {2, 8000}, {3, 8000}}}},                      // channel
};

constexpr uint32_t kDefaultCost = 1000;

}  // namespace

uint32_t instruction_compute_cost(const core::CompiledInstruction& ix,
                                  const std::vector<core::Pubkey>& account_keys) {
    // The estimate runs before the executor checks this index, so a bad one gets a price here and
    // is refused later.
    if (ix.program_id_index >= account_keys.size()) return kDefaultCost;
    const core::Pubkey& id = account_keys[ix.program_id_index];
    const uint8_t b = id[0];
    // One differing byte is enough to miss the table, even when the first byte has a row.
    if (!std::all_of(id.begin(), id.end(), [b](uint8_t x) { return x == b; })) return kDefaultCost;
    for (const auto& p : kTable) {
        if (p.id_byte != b) continue;
        // Must come before the loop, which reads data[0].
        if (ix.data.empty()) return p.empty;
        // Slots left out of a row are zero-filled and would match a first byte of 0. The cost test
        // skips them, so byte 0 under 0x63 costs 10000 and not 0.
        for (const auto& t : p.tags)
            if (t.cost != 0 && t.tag == ix.data[0]) return t.cost;
        return p.other;
    }
    return kDefaultCost;
}

}  // namespace vorn::vm
