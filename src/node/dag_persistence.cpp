/*
 * Carries a node's unfinished work over a stop and a start. While the node runs, vertices are
 * appended to the disk store and synced in a separate step; at the start they are inserted into
 * the DAG again, the store is pruned to what the DAG still keeps, and the node's own unexecuted
 * transactions are registered anew. Transactions still waiting at a stop go through a checksummed
 * file, which the next start filters by nonce, queues and deletes. Locks are taken in short
 * scopes, so no two of the asynchronous ones overlap here.
 */
#include "node/dag_persistence.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "consensus/commit_progress.h"
#include "consensus/distributed_dag.h"
#include "consensus/mempool.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/ledger/types.h"
#include "core/log.h"

namespace vorn::node {

namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = log::target::node;
// Eight characters, with no terminator written, so the list's count starts at byte 8 of the file.
constexpr std::string_view kPendingMagic = "VORNPTX1";

}  // namespace

bool keep_vertex(const NodeState& state, const core::DagVertex& vertex) {
    // A node without a store has nothing to write, and that is reported as success, not as a
    // failed append.
    if (!state.vertex_store) return true;
    if (auto st = state.vertex_store->append(vertex); !st) {
        log::error(kTarget, "[DAG Store] Vertex of round {} from author {} not kept on disk: {}",
                   vertex.round, core::key_prefix(vertex.author), st.error().message);
        return false;
    }
    return true;
}

// One call covers all appends before it, so after several vertices a single sync following the
// last one is enough.
bool sync_kept_vertices(const NodeState& state) {
    if (!state.vertex_store) return true;
    if (auto st = state.vertex_store->sync(); !st) {
        log::error(kTarget, "[DAG Store] Kept vertices not made durable: {}", st.error().message);
        return false;
    }
    return true;
}

boost::asio::awaitable<void> restore_dag(NodeContext ctx, std::vector<core::DagVertex> loaded,
                                         core::Pubkey self, uint64_t slot, bool resume) {
    if (loaded.empty()) co_return;
    // Validators and commit progress are both read before the DAG's write lock is requested, and
    // the ledger lock is released each time: the lock order forbids waiting for the DAG while
    // holding the ledger.
    const std::vector<core::Pubkey> validators = co_await ledger_validators(ctx);
    const consensus::ValidatorCheck is_validator = consensus::validator_check_from_sorted(validators);
    std::optional<consensus::CommitProgress> progress;
    {
        auto ledger = co_await ctx->ledger->read();
        if (auto read = consensus::read_commit_progress(*ledger)) progress = *read;
    }
    // With no progress in the ledger this is 0, so the node's own vertices from round 1 upward
    // count as not executed.
    const uint64_t executed_round = progress ? progress->anchor_round : 0;
    // Found in a pass of its own because each insertion below is given the highest round of the
    // whole batch, and the loop moves the vertices away as it goes.
    uint64_t top = 0;
    for (const core::DagVertex& v : loaded) top = std::max(top, v.round);

    size_t restored = 0, refused = 0;
    std::vector<core::Transaction> own;
    uint64_t lowest = 0, highest = 0, kept_floor = 0;
    {
        auto dag = co_await ctx->dag->write();
        for (core::DagVertex& v : loaded) {
            // The transactions must be copied before the vertex is moved into the insertion. With
            // an executed round of 40, an own vertex of round 40 is skipped and one of round 41 is
            // collected, even if the DAG then refuses the vertex.
            if (v.author == self && v.round > executed_round)
                own.insert(own.end(), v.transactions.begin(), v.transactions.end());
            // Comparing the count tells a vertex that was really added from an insertion that
            // succeeded without growing the DAG; the latter goes into neither counter.
            const size_t before = dag->vertex_count();
            auto inserted = consensus::dag_insert_vertex(*dag, std::move(v), is_validator, top);
            if (inserted && dag->vertex_count() > before)
                ++restored;
            else if (!inserted)
                ++refused;
        }
        if (resume && progress) {
            // The exact anchor is tried first. Only if that fails and the DAG holds something does
            // the round alone decide where to resume; an empty DAG needs neither the warning nor
            // the fallback.
            if (!consensus::dag_resume_after_anchor(*dag, progress->anchor_round, progress->anchor_id) &&
                dag->vertex_count() != 0) {
                log::warn(kTarget,
                          "[DAG Store] The vertex of the last anchor this ledger executed (round {}) is not "
                          "among the kept vertices; those held up to that round count as executed",
                          progress->anchor_round);
                consensus::dag_resume_after_round(*dag, progress->anchor_round);
            }
        }
        // Read while the lock is still held, because the pruning and the log line below run after
        // its release.
        lowest = dag->lowest_round();
        highest = dag->highest_round();
        kept_floor = dag->lowest_kept_round();
    }
    ctx->catch_up->set_restored(restored);
    // Drops from the disk what the DAG no longer keeps, so the next start does not load it again.
    if (ctx->vertex_store) ctx->vertex_store->prune_below(kept_floor);
    if (!own.empty()) {
        std::vector<core::Hash> digests;
        digests.reserve(own.size());
        // One digest per transaction in the same order, since put() receives the two lists side by
        // side.
        for (const core::Transaction& tx : own)
            digests.push_back(consensus::transaction_signatures_digest(tx));
        ctx->own_vertex_transactions->with(
            [&](OwnVertexTransactions& held) { held.put(slot, own, digests); });
    }
    log::info(kTarget,
              "[DAG Store] Restored {} vertices of rounds {} to {} kept before the stop ({} left out: their "
              "authors are not validators, or their rounds are no longer kept)",
              restored, lowest, highest, refused);
}

core::Bytes encode_pending_transactions(std::span<const core::Transaction> transactions) {
    core::Writer w;
    w.raw(core::ByteView(reinterpret_cast<const uint8_t*>(kPendingMagic.data()), kPendingMagic.size()));
    w.count(transactions.size());
    for (const core::Transaction& tx : transactions) core::encode(w, tx);
    core::Bytes out = w.take();
    // Summed before the digest is appended, so it covers the magic and the list but not itself. An
    // empty list gives 8 + 8 + 32 = 48 bytes.
    const core::Hash32 sum = core::sha256(out);
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

Result<std::vector<core::Transaction>> decode_pending_transactions(core::ByteView bytes) {
    constexpr size_t kSum = sizeof(core::Hash32);
    // The length test comes first so that the subtraction and the slices below stay in range: 47
    // bytes are refused here, 48 with the right magic go on to the checksum.
    if (bytes.size() < kPendingMagic.size() + 8 + kSum ||
        std::memcmp(bytes.data(), kPendingMagic.data(), kPendingMagic.size()) != 0)
        return fail("unknown format");
    const core::ByteView body = bytes.first(bytes.size() - kSum);
    const core::Hash32 sum = core::sha256(body);
    if (!std::equal(sum.begin(), sum.end(), bytes.end() - kSum)) return fail("checksum mismatch");
    core::Reader r(body.subspan(kPendingMagic.size()));
    auto txs = r.list<core::Transaction>([](core::Reader& rr) { return core::decode_transaction(rr); });
    if (!txs) return std::unexpected(txs.error());
    // A count of two followed by three encoded transactions would decode without error; the
    // leftover bytes reveal the mismatch.
    if (r.remaining() != 0) return fail("trailing bytes after the transactions");
    return std::move(*txs);
}

boost::asio::awaitable<Status> save_pending_transactions(NodeContext ctx, fs::path data_dir) {
    std::vector<core::Transaction> pending;
    {
        auto mempool = co_await ctx->mempool->read();
        // Copies in sequence order, relying on the mempool to hold a node for each number below
        // next_seq().
        for (uint64_t s = 0; s < mempool->next_seq(); ++s) pending.push_back(mempool->node(s)->transaction);
    }
    std::vector<core::Transaction> own = ctx->own_vertex_transactions->with(
        [](const OwnVertexTransactions& o) { return o.held_transactions(); });
    // One copy of each, by the digest of its signatures.
    std::unordered_set<core::Hash, core::ledger::PubkeyHash> seen;
    // Mempool entries come first and the first copy wins: A, B waiting and B, C in own vertices
    // give A, B, C.
    std::vector<core::Transaction> out;
    for (auto* list : {&pending, &own})
        for (core::Transaction& tx : *list)
            if (seen.insert(consensus::transaction_signatures_digest(tx)).second)
                out.push_back(std::move(tx));
    const fs::path path = data_dir / kPendingTransactionsFile;
    // A file left from an earlier stop must not be read at the next start, so it is removed; a
    // failed removal is ignored and the call still succeeds.
    if (out.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        co_return Status{};
    }
    if (auto st = core::write_file_atomic(path, encode_pending_transactions(out)); !st) co_return st;
    log::info(kTarget, "[Mempool] {} accepted transactions not executed yet written to {}", out.size(),
              path.string());
    co_return Status{};
}

boost::asio::awaitable<void> restore_pending_transactions(NodeContext ctx, fs::path data_dir) {
    const fs::path path = data_dir / kPendingTransactionsFile;
    if (!core::file_exists(path)) co_return;
    auto bytes = core::read_file(path, kPendingTransactionsMaxBytes);
    // A failed read and a failed decode end in the same result, so one branch below handles both.
    auto txs = bytes ? decode_pending_transactions(*bytes)
                     : Result<std::vector<core::Transaction>>(std::unexpected(bytes.error()));
    std::error_code ec;
    if (!txs) {
        log::warn(kTarget, "[Mempool] {} does not read ({}); the transactions it held are not queued again",
                  path.string(), txs.error().message);
        fs::remove(path, ec);
        co_return;
    }
    // A transaction whose sender has used its nonce executed before the stop (or can never run).
    {
        auto ledger = co_await ctx->ledger->read();
        // The comparison is strict: with an account nonce of 5, a transaction with nonce 4 is
        // dropped and one with 5 stays. A sender without an account keeps its transactions; one
        // without account keys names no sender and is dropped.
        std::erase_if(*txs, [&](const core::Transaction& tx) {
            if (tx.account_keys.empty()) return true;
            const auto sender = ledger->vorndb_get_account(tx.account_keys[0]);
            return sender && sender->nonce > tx.nonce;
        });
    }
    size_t queued = 0;
    {
        auto mempool = co_await ctx->mempool->write();
        for (core::Transaction& tx : *txs) {
            // Taken before the transaction is moved into the mempool. Only an accepted one is
            // marked as known, so a gossiped copy of a refused one is not mistaken for a
            // transaction the node holds.
            const core::Hash digest = consensus::transaction_signatures_digest(tx);
            if (!consensus::dag_mempool_add(*mempool, std::move(tx))) continue;
            ctx->known_transactions->with([&](DigestFifoSet& s) { s.insert(digest); });
            ++queued;
        }
    }
    // Removed only after queueing, so a start cut short before this point still finds the file
    // next time.
    fs::remove(path, ec);
    log::info(kTarget, "[Mempool] {} transactions accepted before the stop and not executed queued again",
              queued);
}

}  // namespace vorn::node
