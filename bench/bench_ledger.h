#pragma once
// What the ledger benchmarks build their fixtures from: deterministic key pairs, system accounts and
// signed transfers of one lamport.

#include <array>
#include <cstdint>

#include "core/hash.h"
#include "core/records.h"
#include "core/signatures.h"
#include "vm/programs/ids.h"

namespace vorn::bench {

// Key pair `n` of a benchmark: the seed is `n` (little-endian) with `tag` in its last byte, so
// benchmarks that tag differently never share keys.
inline core::Ed25519Keypair keypair_from(uint64_t n, uint8_t tag) {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
    seed[31] = tag;
    return core::ed25519_keypair_from_seed(seed);
}

inline core::Account system_account(uint64_t lamports, const core::Pubkey& owner = vm::SYSTEM_PROGRAM) {
    core::Account a;
    a.lamports = lamports;
    a.owner = owner;
    return a;
}

// A system transfer of one lamport from `sender` to `recipient` (nonce 0), signed by the sender.
inline core::Transaction one_lamport_transfer(const core::Ed25519Keypair& sender,
                                              const core::Pubkey& recipient) {
    core::Transaction tx;
    tx.account_keys = {sender.public_key, recipient, vm::SYSTEM_PROGRAM};
    core::Bytes data(9, 0);
    data[1] = 1;
    tx.instructions = {{2, {0, 1}, data}};
    const auto sig = core::ed25519_sign(sender, core::transaction_message_bytes(tx));
    tx.signatures = {core::Signature(sig.begin(), sig.end())};
    return tx;
}

}  // namespace vorn::bench
