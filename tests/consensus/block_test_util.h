#pragma once
// A small chain for block tests: a memory-only ledger with validators and funded accounts that sum
// to the genesis supply, signed transfers, and blocks built and signed as the producer builds them.

#include <algorithm>
#include <map>

#include "consensus/block.h"
#include "consensus/distributed_dag.h"
#include "core/hash.h"
#include "core/ledger/ledger_store.h"
#include "vm/programs/ids.h"

namespace vorn::consensus::test {

inline core::Ed25519Keypair keypair(uint8_t seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    return core::ed25519_keypair_from_seed(s);
}

// A key pair whose public key's first byte satisfies `pred`.
template <class Pred>
core::Ed25519Keypair keypair_where(Pred pred) {
    for (int seed = 1; seed < 256; ++seed) {
        auto kp = keypair(static_cast<uint8_t>(seed));
        if (pred(kp.public_key[0])) return kp;
    }
    return keypair(0);
}

inline core::Account account(uint64_t lamports, const core::Pubkey& owner = vm::SYSTEM_PROGRAM,
                             core::Bytes data = {}) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    a.data = std::move(data);
    return a;
}

inline core::Bytes u64_le(uint64_t v) {
    core::Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

inline core::Bytes transfer_data(uint64_t amount) {
    core::Bytes d{0};
    auto v = u64_le(amount);
    d.insert(d.end(), v.begin(), v.end());
    return d;
}

inline void sign_tx(core::Transaction& tx, const core::Ed25519Keypair& signer) {
    const auto sig = core::ed25519_sign(signer, core::transaction_message_bytes(tx));
    tx.signatures.assign(1, core::Signature(sig.begin(), sig.end()));
}

// `count` system transfers of `amount` lamports each from `from` to `to`, in one transaction.
inline core::Transaction transfer_tx(const core::Ed25519Keypair& from, const core::Pubkey& to,
                                     uint64_t amount, uint64_t nonce, size_t count = 1) {
    core::Transaction tx;
    tx.account_keys = {from.public_key, to, vm::SYSTEM_PROGRAM};
    for (size_t i = 0; i < count; ++i) tx.instructions.push_back({2, {0, 1}, transfer_data(amount)});
    tx.nonce = nonce;
    sign_tx(tx, from);
    return tx;
}

inline bool accept_any_proof(core::ByteView, uint64_t) {
    return true;
}
inline BlockOptions test_options() {
    return BlockOptions{accept_any_proof};
}

inline core::Block genesis_block(uint64_t slot = 0) {
    core::Block b;
    b.slot = slot;
    b.hash.fill(0x11);
    return b;
}

// A block at `slot` after `parent`, with a correct Proof of History hash, a 224-byte proof and the
// leader's signature.
inline core::Block make_block(const core::Block& parent, uint64_t slot, const core::Ed25519Keypair& leader,
                              std::vector<core::Transaction> txs = {}) {
    core::Block b;
    b.slot = slot;
    b.parent_hash = parent.hash;
    b.hash = *poh_hash_for_slot(parent.hash, parent.slot, slot);
    b.transactions = std::move(txs);
    b.zk_burn_proof = core::Bytes(core::kZkBurnProofSize, 0x5A);
    b.leader = leader.public_key;
    sign_block(b, leader);
    return b;
}

// A DAG vertex of `author` for `round`, its id computed and signed as a node signs its own.
inline core::DagVertex signed_vertex(const core::Ed25519Keypair& author, uint64_t round,
                                     std::vector<core::Hash> parents,
                                     std::vector<core::Transaction> txs = {}) {
    core::DagVertex v;
    v.round = round;
    v.author = author.public_key;
    v.parents = std::move(parents);
    v.transactions = std::move(txs);
    v.id = dag_vertex_id(round, v.author, v.parents, v.transactions);
    const auto sig = core::ed25519_sign(author, v.id);
    v.signature.assign(sig.begin(), sig.end());
    return v;
}

// Memory-only ledger; `fund` tops up `reserve` so the accounts sum to the genesis supply.
struct Chain {
    core::LedgerStore store = core::LedgerStore::vorndb_new_in_memory();
    core::Pubkey reserve = vm::repeated_id(0x21);

    void put(const core::Pubkey& k, core::Account a) { store.vorndb_put_account(k, std::move(a)); }
    void add_validator(const core::Pubkey& k) { put(k, account(0, vm::VALIDATOR_PROGRAM_ID)); }
    // Sets the reserve so that every lamport outside it plus the burned supply equals the genesis supply.
    void balance_supply(int64_t surplus = 0) {
        store.vorndb_flush_pending();
        uint64_t others = 0;
        store.vorndb_accounts([&](const core::Pubkey& k, const core::Account& a) {
            if (k != reserve && a.owner != vm::VORN_BURN_PROGRAM_ID) others += a.lamports;
        });
        put(reserve, account(GENESIS_SUPPLY - others + surplus));
        store.vorndb_flush_pending();
    }
    std::map<core::Pubkey, core::Account> snapshot() const {
        std::map<core::Pubkey, core::Account> m;
        ledger_scan(store)([&](const core::Pubkey& k, const core::Account& a) { m[k] = a; });
        return m;
    }
    uint64_t lamports(const core::Pubkey& k) const {
        auto a = store.vorndb_get_account(k);
        return a ? a->lamports : 0;
    }
};

}  // namespace vorn::consensus::test
