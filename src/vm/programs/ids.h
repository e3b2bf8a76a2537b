/*
 * Fixes, at compile time, the 32-byte keys by which programs recognise the owner of a record, as
 * when the IBO program checks that a bot's record belongs to BOT_NFT_PROGRAM. Two small builders
 * make the constants, and being inline each is one object across the whole program. The values are
 * compared with owners stored in accounts, so changing one would cut off the records written under
 * it.
 */
#pragma once
// Ids of the built-in programs and of the special accounts. Most are 32 copies of one byte; the
// burn program's id is a padded text.

#include "core/records.h"

namespace vorn::vm {

constexpr core::Pubkey repeated_id(uint8_t b) {
    core::Pubkey k{};
    for (auto& x : k) x = b;
    return k;
}

// The parameter type accepts only an array of 33 chars, so a literal must have exactly 32
// characters plus its terminator, or the call does not compile. The loop stops before the
// terminator.
constexpr core::Pubkey text_id(const char (&s)[33]) {
    core::Pubkey k{};
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(s[i]);
    return k;
}

inline constexpr core::Pubkey SYSTEM_PROGRAM = repeated_id(0x00);
inline constexpr core::Pubkey COMPUTE_BUDGET_PROGRAM = repeated_id(0x64);
// 20 characters of text and 12 underscores make up the 32 bytes.
inline constexpr core::Pubkey VORN_BURN_PROGRAM_ID = text_id("VORN_BURN_PROGRAM_ID____________");
inline constexpr core::Pubkey FHE_PROGRAM = repeated_id(0x63);
inline constexpr core::Pubkey VALIDATOR_PROGRAM_ID = repeated_id(0x4D);
inline constexpr core::Pubkey SLASHING_PROGRAM = repeated_id(0x4E);
inline constexpr core::Pubkey AGENT_REGISTRY_PROGRAM = repeated_id(0x73);
inline constexpr core::Pubkey ZKML_TEE_PROGRAM = repeated_id(0x74);
inline constexpr core::Pubkey SHIELDED_POOL_PROGRAM = repeated_id(0x75);
// Owner of both the bot records and the share positions, including the positions that the IBO
// program writes.
inline constexpr core::Pubkey BOT_NFT_PROGRAM = repeated_id(0x78);
inline constexpr core::Pubkey IBO_PROGRAM = repeated_id(0x79);
inline constexpr core::Pubkey REVENUE_DIST_PROGRAM = repeated_id(0x7A);
inline constexpr core::Pubkey BOT_GOVERNANCE_PROGRAM = repeated_id(0x7B);
inline constexpr core::Pubkey BOT_MARKET_PROGRAM = repeated_id(0x7C);
inline constexpr core::Pubkey BOT_METRICS_PROGRAM = repeated_id(0x7D);
inline constexpr core::Pubkey AGENT_ONBOARD_PROGRAM = repeated_id(0x7E);
inline constexpr core::Pubkey EVM_BRIDGE_PROGRAM = repeated_id(0x7F);
inline constexpr core::Pubkey STABLE_PROGRAM = repeated_id(0x80);
inline constexpr core::Pubkey A2A_PROGRAM = repeated_id(0x81);
inline constexpr core::Pubkey DISPUTE_PROGRAM = repeated_id(0x82);
inline constexpr core::Pubkey INTENT_PROGRAM = repeated_id(0x83);
inline constexpr core::Pubkey CREDIT_PROGRAM = repeated_id(0x84);
inline constexpr core::Pubkey PROVENANCE_PROGRAM = repeated_id(0x85);
inline constexpr core::Pubkey SLA_PROGRAM = repeated_id(0x86);
inline constexpr core::Pubkey TOKEN_PROGRAM = repeated_id(0x87);
inline constexpr core::Pubkey CHANNEL_PROGRAM = repeated_id(0x88);
inline constexpr core::Pubkey MARGIN_PROGRAM_ID = repeated_id(0x58);

// Special accounts (they share their bytes with the agent onboarding and EVM bridge program ids).
inline constexpr core::Pubkey FEE_STATE_ACCOUNT_ID = repeated_id(0x7E);
inline constexpr core::Pubkey BURNED_SUPPLY_ACCOUNT_ID = repeated_id(0x7F);

inline constexpr core::Pubkey ZERO_KEY{};

}  // namespace vorn::vm
