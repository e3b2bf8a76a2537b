/*
 * Decides whether a block may follow its parent, and supplies the hashing, signing, scanning and
 * key-dealing routines this needs. validate_block_with_set carries the order: the two comparisons
 * with the parent come first, then the signature, the leader looked up in the store's validator
 * set, the hash chain and the burn proof, and last, for a block that opens an epoch, the DKG
 * self-check. Signing and checking both build their message with block_signing_bytes, so a change
 * to its layout invalidates the signatures made before it. Nothing here writes to the store.
 */
#include <fmt/format.h>
#include <string.h>

#include <array>

#include "consensus/block.h"
#include "consensus/block_internal.h"
#include "consensus/zkb/zk_burn.h"
#include "core/log.h"
#include "core/signatures.h"
#include "crypto/bls/curve.h"
#include "crypto/dkg.h"

namespace vorn::consensus {
namespace {

// Indexed by the first key byte modulo 4, so the order must match the counters in
// log_zone_advisory.
constexpr std::array<const char*, 4> kZoneNames = {"Zone_A_CIS", "Zone_B_Swiss_Gulf", "Zone_C_Offshore",
                                                   "Zone_D_Standard"};

// The leader's signature over the signing bytes: present, not all zero, a valid key, 64 bytes,
// canonical, verified.
Status check_leader_signature(const core::Block& block) {
    if (block.signature.empty()) return fail("Block signature is missing");
    // Tested ahead of the general check so that an all-zero signature gets its own error text.
    if (core::is_all_zero_signature(block.signature))
        return fail("All-zero block signature only allowed in test mode");
    return core::verify_signature(
        block.leader, block.signature, block_signing_bytes(block),
        {"Invalid leader public key", "Block signature must be exactly 64 bytes",
         "Block signature is non-canonical (malleable)", "Block signature verification failed"});
}

// The geographic zone advisory: informational only, never fails.
void log_zone_advisory(uint64_t epoch, const std::vector<core::Pubkey>& validators) {
    const size_t n = validators.size();
    // Fewer than three validators can never cover three zones, so the first warning would be
    // certain. Returning here also keeps n above zero for the division below.
    if (n < ZONE_ADVISORY_MIN_VALIDATORS) return;
    std::array<size_t, 4> counts{};
    for (const auto& v : validators) ++counts[v[0] % 4];
    size_t zones = 0;
    for (size_t c : counts) zones += c != 0;
    if (zones < 3)
        log::warn(log::target::consensus,
                  "[Consensus] Advisory: epoch {} has validators in only {}/4 geographic zones. Consider "
                  "recruiting "
                  "validators from more diverse regions. (Note: zone classification via pubkey[0]%4 is "
                  "informational "
                  "only.)",
                  epoch, zones);
    for (size_t z = 0; z < counts.size(); ++z) {
        if (counts[z] == 0) continue;
        // The division rounds down before the comparison: 2 of 5 validators give 40 and are
        // reported, 3 of 8 give 37 and are not.
        const uint64_t share = static_cast<uint64_t>(counts[z]) * 100 / n;
        if (share >= ZONE_CONCENTRATION_PERCENT)
            log::warn(
                log::target::consensus,
                "[Consensus] Advisory: epoch {} zone {} holds {}% of validators. High concentration reduces "
                "geographic fault tolerance.",
                epoch, kZoneNames[z], share);
    }
}

}  // namespace

// Leaves out block.signature, so the bytes are the same before signing and when the signature is
// checked.
core::Bytes block_signing_bytes(const core::Block& block) {
    // The fixed fields take 104 bytes; adding the variable parts first lets the buffer be
    // allocated once.
    size_t size = 8 + 32 + 32 + 32 + (block.zk_burn_proof ? block.zk_burn_proof->size() : 0);
    for (const auto& tx : block.transactions)
        for (const auto& sig : tx.signatures) size += sig.size();
    core::Bytes out;
    out.reserve(size);
    // The slot goes in lowest byte first whatever the host's byte order: slot 258 becomes 2, 1 and
    // six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(block.slot >> (8 * i)));
    out.insert(out.end(), block.hash.begin(), block.hash.end());
    out.insert(out.end(), block.parent_hash.begin(), block.parent_hash.end());
    out.insert(out.end(), block.leader.begin(), block.leader.end());
    if (block.zk_burn_proof) out.insert(out.end(), block.zk_burn_proof->begin(), block.zk_burn_proof->end());
    for (const auto& tx : block.transactions)
        for (const auto& sig : tx.signatures) out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

// Must run after the signed fields are final, since changing one later breaks the signature. It
// does not set block.leader, which must already hold the public key belonging to leader_key.
void sign_block(core::Block& block, const core::Ed25519Keypair& leader_key) {
    const auto sig = core::ed25519_sign(leader_key, block_signing_bytes(block));
    block.signature.assign(sig.begin(), sig.end());
}

Result<uint64_t> poh_step_count(uint64_t parent_slot, uint64_t slot) {
    uint64_t gap;
    // The builtin reports a difference that does not fit the unsigned gap: slot 5 after parent
    // slot 7 would be -2, so it is refused instead of wrapping to a huge distance.
    if (__builtin_sub_overflow(slot, parent_slot, &gap))
        return fail(fmt::format("Block validation failed: slot {} lies before its parent's slot {}", slot,
                                parent_slot));
    if (gap > MAX_POH_SLOT_GAP)
        return fail(fmt::format(
            "Block validation failed: slot gap of {} slots exceeds the Proof of History limit of {}", gap,
            MAX_POH_SLOT_GAP));
    return gap * POH_HASHES_PER_SLOT;  // at most 2^22: cannot wrap
}

core::Hash poh_chain(core::Hash h, uint64_t steps) {
    for (uint64_t i = 0; i < steps; ++i) h = core::sha256(h);
    return h;
}

std::optional<uint64_t> poh_link_slots(const core::Hash& parent_hash, const core::Hash& hash,
                                       uint64_t max_slots) {
    core::Hash h = parent_hash;
    for (uint64_t d = 1; d <= max_slots; ++d) {
        // Continues from the previous distance instead of restarting at the parent: trying
        // distances 1 to 3 costs 12 steps, not 4 + 8 + 12 = 24.
        h = poh_chain(h, POH_HASHES_PER_SLOT);
        if (h == hash) return d;
    }
    return std::nullopt;
}

Result<core::Hash> poh_hash_for_slot(const core::Hash& parent_hash, uint64_t parent_slot, uint64_t slot) {
    const uint64_t steps = VORN_TRY(poh_step_count(parent_slot, slot));
    // Equal slots give zero steps and return parent_hash itself; validation has refused that case
    // before it calls this.
    return poh_chain(parent_hash, steps);
}

AccountScan ledger_scan(const core::LedgerStore& store) {
    // The scan captures the store by reference, so the store must outlive it. Pending writes are
    // looked up when the scan runs, not when it is created.
    return [&store](const std::function<void(const core::Pubkey&, const core::Account&)>& visit) {
        const auto& pending = store.pending_writes();
        if (pending.empty()) return store.vorndb_accounts(visit);
        store.vorndb_accounts([&](const core::Pubkey& k, const core::Account& a) {
            // A pending write replaces the stored account. Without this test a key with both would
            // be visited twice, first with its old contents, and a sum over balances would count
            // it double.
            if (!pending.contains(k)) visit(k, a);
        });
        for (const auto& [k, a] : pending) visit(k, a);
    };
}

DkgDeal make_dkg_deal(size_t m) {
    using crypto::bls::Fr;
    // For m = 3 this gives 2 coefficients, a line, and for m = 4 it gives 3. It is at least 1, so
    // coeffs.back() below always exists.
    const size_t t = m / 2 + 1;
    std::vector<Fr> coeffs(t);
    for (auto& a : coeffs) a = Fr::random();

    DkgDeal deal;
    deal.commitments.commitments.reserve(t);
    for (const auto& a : coeffs) {
        // Commitments are stored lowest degree first, in the order of coeffs; the share check
        // depends on matching each one to its power of x.
        const auto c = (crypto::bls::G1::generator() * a).affine().compress();
        deal.commitments.commitments.emplace_back(c.begin(), c.end());
    }
    deal.shares.reserve(m);
    // Recipients start at 1 because the polynomial at 0 is its constant term, the secret being
    // shared.
    for (size_t i = 1; i <= m; ++i) {
        const Fr x = Fr::from_u64(i);
        Fr y = coeffs.back();
        // Horner's rule from the highest coefficient down: with coefficients 5 and 3 and x = 2, y
        // starts at 3 and becomes 3 × 2 + 5 = 11. The condition tests j before decrementing it, so
        // the unsigned index ends cleanly at 0, and t = 1 skips the loop.
        for (size_t j = t - 1; j-- > 0;) y = y * x + coeffs[j];
        const auto bytes = y.to_bytes();
        deal.shares.push_back(
            core::DkgShare{0, static_cast<uint32_t>(i), core::Bytes(bytes.begin(), bytes.end())});
    }
    // A plain memset just before the vector is freed could be optimised away; explicit_bzero is
    // not.
    explicit_bzero(coeffs.data(), coeffs.size() * sizeof(Fr));
    return deal;
}

Status verify_dkg_deal(const DkgDeal& deal, uint64_t slot) {
    for (const auto& share : deal.shares) {
        const bool ok = VORN_TRY(crypto::verify_feldman_share(share, deal.commitments.commitments));
        if (!ok)
            return fail(
                fmt::format("Block validation failed: DKG share verification failed for slot {}", slot));
    }
    return {};
}

Result<std::vector<core::Pubkey>> validate_block_with_set(const core::Block& block, const core::Block& parent,
                                                          const core::LedgerStore& store,
                                                          const BlockOptions& options) {
    if (block.parent_hash != parent.hash) return fail("Block validation failed: parent block hash mismatch");
    // Guarantees a gap of at least one slot, which poh_step_count alone does not demand.
    if (block.slot <= parent.slot) return fail("Block validation failed: slot must be strictly increasing");
    // Shows only that the holder of the key in block.leader signed; whether that key may lead this
    // slot is settled by the comparison below.
    VORN_CHECK(check_leader_signature(block));

    std::vector<core::Pubkey> validators = collect_validator_set(store);
    if (block.leader != leader_for_slot(validators, block.slot))
        return fail("Block validation failed: leader pubkey mismatch");

    // Recomputes the whole chain from the parent: slot 9 after slot 7 takes 8 steps. It follows
    // the signature and leader checks because a large gap makes it costly.
    const core::Hash expected = VORN_TRY(poh_hash_for_slot(parent.hash, parent.slot, block.slot));
    if (expected != block.hash)
        return fail("Block validation failed: Proof of History sequential hash check failed");

    if (!block.zk_burn_proof) return fail("Block validation failed: missing ZK-Burn hashrate proof");
    // Calling an empty std::function would throw, so an unset option selects the built-in
    // verifier.
    const bool proof_ok = options.verify_zk_burn
                              ? options.verify_zk_burn(*block.zk_burn_proof, block.slot)
                              : zkb::verify_zk_burn_proof(*block.zk_burn_proof, block.slot);
    if (!proof_ok) return fail("Block validation failed: invalid ZK-Burn hashrate proof");

    const uint64_t epoch = block.slot / SLOTS_PER_EPOCH;
    // Slots 10 to 19 form epoch 1, so slot 10 after slot 9 goes on to the self-check while slot 12
    // after slot 11 returns here. Slot 25 after slot 8 skips an epoch and still runs it once.
    if (epoch <= parent.slot / SLOTS_PER_EPOCH) return validators;
    log::info(log::target::consensus,
              "[Consensus] Slot {} triggers epoch {} transition. Running DKG key rotation...", block.slot,
              epoch);
    log_zone_advisory(epoch, validators);

    // With no recipients the deal would hold no shares and verification would pass without
    // checking anything, so an empty set uses three.
    const size_t m = validators.empty() ? 3 : validators.size();
    VORN_CHECK(verify_dkg_deal(make_dkg_deal(m), block.slot));
    log::info(log::target::consensus,
              "[Consensus] DKG key rotation verified for epoch {} with {} validators.", epoch, m);
    return validators;
}

Status validate_block(const core::Block& block, const core::Block& parent, const core::LedgerStore& store,
                      const BlockOptions& options) {
    VORN_CHECK(validate_block_with_set(block, parent, store, options));
    return {};
}

}  // namespace vorn::consensus
