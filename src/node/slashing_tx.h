#pragma once
// The slashing transaction a node queues when it sees two different vertices of one author for one
// round: the evidence names both vertices in full (round, both ids and signatures, both parent
// lists and first transaction signatures) so the slashing program can recompute both ids, and the
// node pays the fee and signs as the transaction's first account.

#include <boost/asio/awaitable.hpp>

#include "consensus/distributed_dag.h"
#include "core/hash.h"
#include "core/records.h"
#include "node/context.h"

namespace vorn::node {

// `existing` is the vertex the DAG keeps, `conflicting` the one refused; both have the same author
// and round. `nonce` is the fee payer's next nonce.
core::Transaction build_slashing_transaction(const core::DagVertex& existing,
                                             const core::DagVertex& conflicting,
                                             const core::Ed25519Keypair& fee_payer, uint64_t nonce);

// Builds the slashing transaction for an equivocation the DAG just reported (the DAG's stored vertex
// against `conflicting`), paid by `identity` at its account's next nonce, and adds it to the mempool.
// Called with the `dag` write lock held; takes the ledger read and mempool write locks inside it.
// The mempool's refusal, or an error when the stored vertex is gone.
boost::asio::awaitable<Status> queue_slashing_transaction(const NodeContext& ctx,
                                                          const consensus::DistributedDag& dag,
                                                          const consensus::EquivocationEvidence& evidence,
                                                          const core::DagVertex& conflicting,
                                                          const core::Ed25519Keypair& identity);

}  // namespace vorn::node
