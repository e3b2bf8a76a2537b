#pragma once
// Blocks: the bytes a leader signs, the Proof of History chain between two blocks, validation of a
// block against its parent, and application of a block to the ledger store.
//
// Validation reads the store and changes nothing; its checks run in a fixed order and the first
// failure decides the error. Application validates, executes the block's transactions on a private
// fork of the store with the routine by which a node executes its own slot (slot_execution.h: the
// list in order, a transaction that fails leaving no trace), resets the fee state for the next
// block, checks the supply and solvency invariants and only then replaces the store with the fork
// and commits it: a block lands whole or not at all. Neither takes a lock; the caller holds the
// store for the whole call (exclusively for application).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "consensus/validator_set.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/ledger/ledger_store.h"
#include "core/records.h"

namespace vorn::consensus {

inline constexpr uint64_t SLOTS_PER_EPOCH = 10;
inline constexpr uint64_t POH_HASHES_PER_SLOT = 4;
// The largest slot distance between a block and its parent that is hashed at all: about five days
// of 400 ms slots, far beyond any gap a live network produces, and 4 × 2^20 SHA-256 steps at most.
inline constexpr uint64_t MAX_POH_SLOT_GAP = uint64_t{1} << 20;
inline constexpr int64_t FEE_TARGET_UNITS = 1000000;
inline constexpr int64_t FEE_ADJUSTMENT_DIVISOR = 8000000;
// Zone advisory: needs this many validators; a zone at or above the share (percent) is reported.
inline constexpr size_t ZONE_ADVISORY_MIN_VALIDATORS = 3;
inline constexpr uint64_t ZONE_CONCENTRATION_PERCENT = 40;

// slot, hash, parent_hash, leader, the proof bytes when present, then every signature of every
// transaction in block order; raw, without lengths or counts.
core::Bytes block_signing_bytes(const core::Block& block);
// Signs the block's signing bytes with the leader's key pair and stores the 64-byte signature.
void sign_block(core::Block& block, const core::Ed25519Keypair& leader_key);

// The number of SHA-256 steps from a block at `parent_slot` to one at `slot` (4 per slot; 0 when
// the slots are equal). Fails, before any hashing, when `slot` lies below `parent_slot` or more
// than MAX_POH_SLOT_GAP slots above it.
Result<uint64_t> poh_step_count(uint64_t parent_slot, uint64_t slot);
// h := SHA-256(h), `steps` times.
core::Hash poh_chain(core::Hash h, uint64_t steps);
// The slot distance d, 1 <= d <= `max_slots`, at which `hash` follows `parent_hash` on the Proof of
// History chain (4 × d SHA-256 steps), the smallest if several; none when it does not within
// `max_slots` (at most 4 × `max_slots` steps are hashed).
std::optional<uint64_t> poh_link_slots(const core::Hash& parent_hash, const core::Hash& hash,
                                       uint64_t max_slots);
// The Proof of History hash of a block at `slot` that follows a block (`parent_hash`, `parent_slot`).
Result<core::Hash> poh_hash_for_slot(const core::Hash& parent_hash, uint64_t parent_slot, uint64_t slot);

// Every account of the store as vorndb_get_account sees it (pending writes included), for the
// validator-set and invariant scans (the reference for the running totals).
AccountScan ledger_scan(const core::LedgerStore& store);

// What a caller may replace: the ZK-Burn check (tests inject theirs).
using ZkBurnVerifier = std::function<bool(core::ByteView proof, uint64_t slot)>;
struct BlockOptions {
    ZkBurnVerifier verify_zk_burn;  // empty: zkb::verify_zk_burn_proof
};

// Whether `block` may follow `parent` on the state of `store` (read only). Logs the epoch,
// zone-advisory and key-rotation lines of a block that opens an epoch; logs nothing on failure.
Status validate_block(const core::Block& block, const core::Block& parent, const core::LedgerStore& store,
                      const BlockOptions& options = {});

// Validates `block`, executes its transactions on a fork of `store` (skipping those that fail) and,
// when every invariant passed, makes the fork the store and commits it for the block's slot. A
// block is not refused for its compute total (block_application.cpp). On any failure before the commit the
// store holds the same accounts as before the call.
Status apply_block(const core::Block& block, const core::Block& parent, core::LedgerStore& store,
                   const BlockOptions& options = {});
// When application moves the fee state on to the next block's: after every block (a chain of blocks
// alone), or only after a block that carries transactions (a node, whose fee state moves after each
// non-empty committed list it executes, node/slot_execution.h: there a block without transactions
// stands for no list, and the node that executes the slot itself moves nothing for it).
enum class FeeStep { EveryBlock, BlocksWithTransactions };

// `apply_block` without its commit: on success the store holds the block's state, which the caller
// commits for the block's slot itself (a node handles a failed commit differently from a refused
// block).
Status apply_block_without_commit(const core::Block& block, const core::Block& parent,
                                  core::LedgerStore& store, const BlockOptions& options = {},
                                  FeeStep fee_step = FeeStep::EveryBlock);

// The base fee for the next block from the fee-state account's data (pass no bytes when the account
// is missing; fewer than 16 bytes read as base fee 1 and no units used): with b and u read as signed
// values, b + (u - 1,000,000) × b / 8,000,000 (truncated toward zero), at least 1. Computed exactly
// in 128 bits; a result beyond the signed 64-bit range is held at its largest value.
int64_t next_block_base_fee(core::ByteView fee_state_data);

// The fee state for the next block: the base fee from next_block_base_fee and a reset unit counter,
// the account's other fields kept. Application does it after a block's transactions; a node does it
// after each committed list it executes, unless it applied that slot's block (node/slot_execution.h),
// so that every node moves it once per committed list, from that list's usage, whenever blocks reach
// it or whether they do at all.
void reset_fee_state(core::LedgerStore& store);

// The key-rotation self-check run when a block opens an epoch: one dealer's random polynomial of
// degree t - 1 (t = m / 2 + 1), its Feldman commitments and the shares of recipients 1..m.
struct DkgDeal {
    core::DkgCommitments commitments;
    std::vector<core::DkgShare> shares;
};
// A deal for m recipients from fresh random coefficients, wiped before returning.
DkgDeal make_dkg_deal(size_t m);
// Checks every share of the deal in recipient order; an error of the Feldman check is returned as
// it is, a share that does not verify fails with the DKG text naming `slot`.
Status verify_dkg_deal(const DkgDeal& deal, uint64_t slot);

}  // namespace vorn::consensus
