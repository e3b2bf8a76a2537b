#pragma once
// The slashing transaction a node queues when it sees two different vertices of one author for one
// round: the evidence names both vertices in full (round, both ids and signatures, both parent
// lists and first transaction signatures) so the slashing program can recompute both ids, and the
// node pays the fee and signs as the transaction's first account.

#include "core/hash.h"
#include "core/records.h"

namespace vorn::node {

// `existing` is the vertex the DAG keeps, `conflicting` the one refused; both have the same author
// and round. `nonce` is the fee payer's next nonce.
core::Transaction build_slashing_transaction(const core::DagVertex& existing,
                                             const core::DagVertex& conflicting,
                                             const core::Ed25519Keypair& fee_payer, uint64_t nonce);

}  // namespace vorn::node
