/*
 * Supplies what an execution test reads from and runs. MapSource is the read side under a
 * WorkingState: a run leaves the map alone, and its writes land there when a test passes them to
 * apply. The byte helpers build little-endian instruction data, ix wraps it, and signed_tx joins
 * keys, instructions and nonce into a transaction and signs it.
 */
#pragma once
// A small in-memory ledger and transaction builders for execution tests.

#include <map>

#include "core/hash.h"
#include "vm/account_state.h"
#include "vm/executor.h"
#include "vm/programs/ids.h"

namespace vorn::vm::test {

class MapSource final : public AccountSource {
  public:
    std::map<core::Pubkey, core::Account> accounts;
    std::optional<core::Account> get_account(const core::Pubkey& k) const override {
        auto it = accounts.find(k);
        if (it == accounts.end()) return std::nullopt;
        return it->second;
    }
    // Replaces whole accounts and erases none, so an account drained to zero lamports stays in the
    // map.
    void apply(const WorkingState::WriteMap& writes) {
        for (const auto& [k, v] : writes) accounts[k] = v;
    }
};

inline core::Account account(uint64_t lamports, const core::Pubkey& owner = SYSTEM_PROGRAM,
                             uint64_t nonce = 0) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    a.nonce = nonce;
    return a;
}

// An account of `owner` holding a record's bytes.
inline core::Account record(const core::Pubkey& owner, core::Bytes data, uint64_t lamports = 0) {
    core::Account a = account(lamports, owner);
    a.data = std::move(data);
    return a;
}

// Lowest byte first: 500 (0x01F4) becomes F4 01 and six zero bytes.
inline core::Bytes u64_le(uint64_t v) {
    core::Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// Takes a by value, so calls can be nested to append field after field.
inline core::Bytes cat(core::Bytes a, const core::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Keypair {
    core::Ed25519Keypair kp;
    const core::Pubkey& pub() const { return kp.public_key; }
};

// Deterministic: the same seed byte gives the same keys in each run.
inline Keypair keypair(uint8_t seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    return {core::ed25519_keypair_from_seed(s)};
}

// A transaction signed by `signers` (their keys first in account_keys), then `others`.
inline core::Transaction signed_tx(const std::vector<Keypair>& signers, std::vector<core::Pubkey> others,
                                   std::vector<core::CompiledInstruction> ixs, uint64_t nonce) {
    core::Transaction tx;
    for (const auto& s : signers) tx.account_keys.push_back(s.pub());
    for (const auto& o : others) tx.account_keys.push_back(o);
    tx.instructions = std::move(ixs);
    tx.nonce = nonce;
    // Taken once the keys, instructions and nonce are in place, because the signatures have to
    // cover them. Signature i belongs to account key i.
    auto msg = core::transaction_message_bytes(tx);
    for (const auto& s : signers) {
        auto sig = core::ed25519_sign(s.kp, msg);
        tx.signatures.emplace_back(sig.begin(), sig.end());
    }
    return tx;
}

inline core::CompiledInstruction ix(uint8_t program_index, core::Bytes accounts, core::Bytes data) {
    return core::CompiledInstruction{program_index, std::move(accounts), std::move(data)};
}

// Tag 0 and then the amount, nine bytes in all.
inline core::Bytes transfer_data(uint64_t amount) {
    return cat({0}, u64_le(amount));
}

}  // namespace vorn::vm::test
