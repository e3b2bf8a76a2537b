/*
 * Pins the compute units that instruction_compute_cost charges for one instruction. The call takes
 * the instruction and the transaction's account keys, picks the program id by program_id_index and
 * prices it by the first data byte, the tag. The first test walks a table of program id, tag and
 * expected cost; the second covers an index outside the key list and an id that differs from a
 * listed one in its last byte.
 */
#include "vm/cost_table.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorn::vm {
namespace {

core::Pubkey repeated(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

// Copies at most 32 characters and stops early at the terminating zero. The braces clear the key
// first, so a shorter text is padded with zero bytes.
core::Pubkey text_id(const char* s) {
    core::Pubkey k{};
    for (size_t i = 0; i < 32 && s[i]; ++i) k[i] = static_cast<uint8_t>(s[i]);
    return k;
}

TEST(CostTable, EveryRow) {
    struct Case {
        core::Pubkey program;
        std::optional<uint8_t> tag;  // nullopt: empty data
        uint32_t cost;
    };
    auto r = repeated;
    // Empty data is a case of its own and does not stand for tag 0: for 0x63 both cost 10000, but
    // for 0x75 empty data costs 30000 and tag 0 costs 10000. The tag 9 rows of 0x74 and 0x82 check
    // the amount for a tag well beyond the others in their group.
    const Case cases[] = {
        {r(0x63), {}, 10000},
        {r(0x63), 0, 10000},
        {r(0x63), 1, 50000},
        {r(0x63), 2, 80000},
        {r(0x63), 3, 12000},
        {r(0x63), 4, 20000},
        {r(0x63), 5, 10000},
        {r(0x73), {}, 5000},
        {r(0x73), 0, 5000},
        {r(0x73), 1, 15000},
        {r(0x73), 2, 3000},
        {r(0x73), 3, 6000},
        {r(0x74), {}, 40000},
        {r(0x74), 0, 40000},
        {r(0x74), 1, 20000},
        {r(0x74), 2, 15000},
        {r(0x74), 3, 5000},
        {r(0x74), 4, 3000},
        {r(0x74), 9, 10000},
        {r(0x75), {}, 30000},
        {r(0x75), 0, 10000},
        {r(0x75), 1, 30000},
        {r(0x4D), {}, 5000},
        {r(0x4D), 7, 5000},
        {r(0x4E), {}, 20000},
        {r(0x4E), 1, 20000},
        {r(0x00), {}, 1000},
        {r(0x00), 2, 1000},
        {r(0x78), {}, 2000},
        {r(0x78), 0, 3000},
        {r(0x78), 1, 2000},
        {r(0x79), {}, 3000},
        {r(0x79), 0, 3000},
        {r(0x79), 1, 5000},
        {r(0x79), 2, 8000},
        {r(0x7A), 0, 3000},
        {r(0x7A), 1, 5000},
        {r(0x7A), 2, 8000},
        {r(0x7A), 3, 4000},
        {r(0x7B), 2, 6000},
        {r(0x7B), 1, 2000},
        {r(0x7C), 0, 3000},
        {r(0x7C), 1, 6000},
        {r(0x7C), 2, 6000},
        {r(0x7C), 3, 8000},
        {r(0x7C), 4, 8000},
        {r(0x7D), 1, 3000},
        {r(0x7D), 0, 2000},
        {r(0x7E), {}, 8000},
        {r(0x7E), 0, 8000},
        {r(0x7E), 1, 3000},
        {r(0x7E), 2, 4000},
        {r(0x7F), {}, 10000},
        {r(0x7F), 0, 10000},
        {r(0x7F), 1, 8000},
        {r(0x7F), 2, 6000},
        {r(0x7F), 3, 4000},
        {r(0x7F), 4, 8000},
        {r(0x7F), 5, 3000},
        {r(0x80), {}, 6000},
        {r(0x80), 0, 6000},
        {r(0x80), 1, 6000},
        {r(0x80), 2, 4000},
        {r(0x80), 3, 2000},
        {r(0x81), 0, 10000},
        {r(0x81), 1, 8000},
        {r(0x81), 2, 12000},
        {r(0x81), 3, 5000},
        {r(0x81), 4, 3000},
        {r(0x82), 0, 8000},
        {r(0x82), 1, 4000},
        {r(0x82), 2, 12000},
        {r(0x82), 3, 15000},
        {r(0x82), 9, 3000},
        {r(0x83), 0, 8000},
        {r(0x83), 1, 8000},
        {r(0x83), 2, 10000},
        {r(0x83), 3, 5000},
        {r(0x83), 4, 3000},
        {r(0x84), {}, 4000},
        {r(0x84), 0, 4000},
        {r(0x84), 1, 3000},
        {r(0x84), 2, 5000},
        {r(0x84), 3, 6000},
        {r(0x84), 4, 2000},
        {r(0x85), 0, 8000},
        {r(0x85), 1, 10000},
        {r(0x85), 2, 3000},
        {r(0x85), 3, 2000},
        {r(0x86), 0, 10000},
        {r(0x86), 1, 12000},
        {r(0x86), 2, 12000},
        {r(0x86), 3, 8000},
        {r(0x86), 4, 3000},
        {r(0x87), {}, 6000},
        {r(0x87), 0, 6000},
        {r(0x87), 1, 5000},
        {r(0x87), 2, 5000},
        {r(0x87), 3, 4000},
        {r(0x87), 4, 3000},
        {r(0x87), 5, 4000},
        {r(0x87), 6, 2000},
        {r(0x88), {}, 10000},
        {r(0x88), 0, 10000},
        {r(0x88), 1, 3000},
        {r(0x88), 2, 8000},
        {r(0x88), 3, 8000},
        {r(0x88), 4, 2000},
        {r(0x64), 3, 1000},                                      // compute budget
        {text_id("VORN_BURN_PROGRAM_ID____________"), 0, 1000},  // burn
        {r(0x42), 0, 1000},                                      // unlisted repeated byte
    };
    for (const auto& c : cases) {
        core::CompiledInstruction ix;
        // The program sits at index 1 behind an unrelated key, so a lookup that ignored
        // program_id_index would price the wrong id.
        ix.program_id_index = 1;
        // Two filler bytes follow the tag to show that the cost depends on the first byte. Without
        // a tag the data stays empty.
        if (c.tag) ix.data = {*c.tag, 0xFF, 0xFF};
        EXPECT_EQ(instruction_compute_cost(ix, {repeated(1), c.program}), c.cost)
            << "id byte " << int(c.program[0]) << " tag " << (c.tag ? int(*c.tag) : -1);
    }
}

TEST(CostTable, IndexAndMixedIds) {
    core::CompiledInstruction ix;
    ix.program_id_index = 2;
    ix.data = {2};
    auto fhe = repeated(0x63);
    EXPECT_EQ(instruction_compute_cost(ix, {fhe, fhe}), 1000u);  // index equals the key count
    // Index 0 is inside the key list, and tag 2 of 0x63 costs 80000 as in the table.
    ix.program_id_index = 0;
    EXPECT_EQ(instruction_compute_cost(ix, {fhe}), 80000u);
    auto mixed = fhe;
    // 31 of the 32 bytes still match 0x63, yet the cost drops from 80000 to 1000: a listed id has
    // to match down to its last byte.
    mixed[31] = 0x64;
    EXPECT_EQ(instruction_compute_cost(ix, {mixed}), 1000u);
    ix.data = {2};
    EXPECT_EQ(instruction_compute_cost(ix, {fhe}), 80000u);  // a one-byte instruction costs its tag's amount
}

}  // namespace
}  // namespace vorn::vm
