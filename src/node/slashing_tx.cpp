/*
 * Packs two conflicting vertices into the data of one instruction, wraps it in a signed
 * transaction and queues that. The queueing step gathers what the builder needs, the stored vertex
 * from the DAG and the nonce from the ledger, so the builder itself takes no locks and depends on
 * its arguments alone.
 */
#include "node/slashing_tx.h"

#include "consensus/mempool.h"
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

// Writes the parents, then a count, then the first signature of each transaction that has one. The
// count precedes the entries, hence the separate counting pass: transactions with 1, 0 and 2
// signatures give a count of 2 and two entries.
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
    // The instruction below refers to these by position: 1 is the accused author, 2 the program.
    tx.account_keys = {fee_payer.public_key, existing.author, vm::SLASHING_PROGRAM};
    core::CompiledInstruction ix;
    ix.program_id_index = 2;
    ix.accounts = {1};
    ix.data = evidence.take();
    tx.instructions.push_back(std::move(ix));
    tx.nonce = nonce;
    // The signature covers the message bytes, so every other field must be set before this.
    auto sig = core::ed25519_sign(fee_payer, core::transaction_message_bytes(tx));
    tx.signatures.emplace_back(sig.begin(), sig.end());
    return tx;
}

boost::asio::awaitable<Status> queue_slashing_transaction(const NodeContext& ctx,
                                                          const consensus::DistributedDag& dag,
                                                          const consensus::EquivocationEvidence& evidence,
                                                          const core::DagVertex& conflicting,
                                                          const core::Ed25519Keypair& identity) {
    // The pointer is used again after the wait for the ledger, so the caller must keep the DAG
    // locked throughout.
    const core::DagVertex* existing = dag.find(evidence.existing_id);
    if (!existing) co_return fail("the stored vertex is no longer held");
    uint64_t nonce = 0;
    {
        auto ledger = co_await ctx->ledger->read();
        // An identity without an account keeps nonce 0. The scope releases the ledger before the
        // mempool lock is requested.
        if (auto own = ledger->vorndb_get_account(identity.public_key)) nonce = own->nonce;
    }
    core::Transaction tx = build_slashing_transaction(*existing, conflicting, identity, nonce);
    auto mempool = co_await ctx->mempool->write();
    co_return consensus::dag_mempool_add(*mempool, std::move(tx));
}

}  // namespace vorn::node
