#include "node/slashing_tx.h"

#include "core/codec.h"
#include "core/hash.h"
#include "vm/programs/ids.h"

namespace vorn::node {

namespace {

// A signature field of the evidence: exactly 64 bytes (a shorter one is zero-filled and then fails
// the program's check, as it should).
void put_signature(core::Writer& w, const core::Signature& sig) {
    std::array<uint8_t, 64> fixed{};
    std::copy_n(sig.begin(), std::min<size_t>(sig.size(), fixed.size()), fixed.begin());
    w.raw(fixed);
}

void put_body(core::Writer& w, const core::DagVertex& v) {
    w.list(v.parents, [](core::Writer& w, const core::Hash& p) { w.raw(p); });
    size_t with_signature = 0;
    for (const auto& tx : v.transactions)
        if (!tx.signatures.empty()) ++with_signature;
    w.count(with_signature);
    for (const auto& tx : v.transactions)
        if (!tx.signatures.empty()) w.bytes(tx.signatures.front());
}

}  // namespace

core::Transaction build_slashing_transaction(const core::DagVertex& existing,
                                             const core::DagVertex& conflicting,
                                             const core::Ed25519Keypair& fee_payer, uint64_t nonce) {
    core::Writer evidence;
    evidence.u64(existing.round);
    evidence.raw(existing.id);
    put_signature(evidence, existing.signature);
    evidence.raw(conflicting.id);
    put_signature(evidence, conflicting.signature);
    put_body(evidence, existing);
    put_body(evidence, conflicting);

    core::Transaction tx;
    tx.account_keys = {fee_payer.public_key, existing.author, vm::SLASHING_PROGRAM};
    core::CompiledInstruction ix;
    ix.program_id_index = 2;
    ix.accounts = {1};
    ix.data = evidence.take();
    tx.instructions.push_back(std::move(ix));
    tx.nonce = nonce;
    auto sig = core::ed25519_sign(fee_payer, core::transaction_message_bytes(tx));
    tx.signatures.emplace_back(sig.begin(), sig.end());
    return tx;
}

}  // namespace vorn::node
