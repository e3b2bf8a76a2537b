#pragma once
// What a node keeps across a stop besides its ledger: the vertices of its DAG (kept on disk as they
// arrive, consensus/vertex_store.h) and the transactions it accepted and had not executed when it
// was stopped (written out at the stop, queued again at the next start).
//
// After a start the node's DAG holds again every round it kept before the stop, so its commit rule
// takes up the sequence after the last anchor its ledger executed (on its own, or through the
// catch-up with its peers, catch_up.h), and a network whose validators all stopped goes on above the
// rounds they had built: every vertex a validator signed is on its disk before it leaves the node,
// so the next round the validators' DAGs offer it lies above every round it signed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "core/records.h"
#include "node/context.h"

namespace vorn::node {

// Appends a vertex to the node's vertex store (none: nothing): a peer's vertex the DAG has just
// stored, or the node's own before the DAG takes it. Called with the DAG's write lock held, so
// appends come one at a time, in the DAG's order. A write that fails is logged at ERROR and false is
// returned.
bool keep_vertex(const NodeState& state, const core::DagVertex& vertex);

// Makes every vertex kept so far durable; false (logged at ERROR) when the disk refused.
bool sync_kept_vertices(const NodeState& state);

// Puts the vertices read from the store at start into the node's DAG, before any task runs; those
// whose authors are not validators of the ledger any more are left out. With `resume` (a node that
// does not catch up with peers), the commit rule takes up the sequence after the last anchor the
// ledger executed; otherwise the catch-up does that. The transactions of the node's own vertices
// above that anchor are noted as put into a vertex at `slot`, so that those no committed list runs
// go into a later vertex again (requeue_unexecuted_step).
boost::asio::awaitable<void> restore_dag(NodeContext ctx, std::vector<core::DagVertex> loaded,
                                         core::Pubkey self, uint64_t slot, bool resume);

// The transactions written out at a stop, inside the data directory.
inline constexpr std::string_view kPendingTransactionsFile = "pending_transactions.bin";
// At most this many bytes are read back (a full mempool and several slots of own vertices fit).
inline constexpr size_t kPendingTransactionsMaxBytes = size_t{256} << 20;

// File form: the magic "VORNPTX1", the transactions as a list (u64 count, each encoded), then
// SHA-256 over everything before it. Decoding fails on anything else ("unknown format", "checksum
// mismatch", the codec's error).
core::Bytes encode_pending_transactions(std::span<const core::Transaction> transactions);
Result<std::vector<core::Transaction>> decode_pending_transactions(core::ByteView bytes);

// At a stop: writes every transaction of the mempool and of the own vertices that no list has run
// yet to the file (durably); an empty set removes it.
boost::asio::awaitable<Status> save_pending_transactions(NodeContext ctx, std::filesystem::path data_dir);
// At a start, after the ledger is open: queues the file's transactions whose nonces their senders
// have not used into the mempool and removes the file. A file that does not read is named at WARN
// and removed.
boost::asio::awaitable<void> restore_pending_transactions(NodeContext ctx, std::filesystem::path data_dir);

}  // namespace vorn::node
