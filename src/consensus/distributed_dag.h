#pragma once
// The DAG of signed vertices and its commit rule ("Bullshark" in the node's log).
//
// Every validator builds at most one `DagVertex` per slot. Its round follows the newest round of which
// the node holds a majority of the n validators' vertices (the parent quorum), and it names all of
// them as parents (`dag_next_vertex`); a node that already has a vertex there builds none and keeps
// its transactions for a later one. So rounds advance as the vertices arrive, about one per slot, and
// a node whose clock runs ahead waits for the others while one that runs behind (or restarted) joins
// the newest round; a node alone builds the vertex of round = slot. The leader of an anchor round
// that holds a parent quorum without its vertex places its vertex in that round rather than above
// it: nodes whose slot clocks keep a steady phase otherwise settle into rounds of two vertices each
// in which every anchor round lacks exactly its leader, and nothing commits again.
// `DistributedDag` keeps at most one vertex per (round, author), reports an author that offers a
// second, different vertex for a round (`EquivocationEvidence`, the first vertex stays), and turns
// the DAG into an ordered list of committed transactions: the anchor of an even round r is the
// vertex of that round's leader; it is committed, with its not yet committed causal history, once
// `vote_quorum` vertices of round r + 1 list it as a parent. Committed vertices come out ordered by
// (round, id bytes), and a vertex's transactions are handed out at most once over the life of the
// DAG.
//
// Why these counts: nodes see vertices at different times, so one node may commit an anchor as
// soon as its votes are there while another node decides a later anchor first. The second node must
// then reach the first anchor from the later one, or it orders that anchor's history elsewhere and
// the nodes' ledgers part. Parents (a majority, `parent_quorum`) and votes (`vote_quorum` = n + 1 -
// `parent_quorum`) add up to more than n, so every vertex two rounds above a committed anchor names a
// vertex that voted for it, and every later vertex reaches it. A validator that is down or far behind
// leaves the others enough parents and votes (from three validators on).
//
// A node decides anchor rounds in ascending order, up to the newest round it holds
// (`bullshark_commit_through`). An anchor without its votes stays open until they arrive or a later
// anchor commits; an anchor that commits takes with it, first and in their own order, the earlier
// open anchors it reaches through parents, and passes over those it does not reach. Whatever a node
// sees when, it so commits the anchors every other node commits, in the same order and with the same
// history each.
//
// Hostile input is bounded:
//   - a vertex is stored only when its author is a registered validator (the caller's check), its
//     round is at most `max_rounds_ahead` past the caller's local round, and its round has not been
//     pruned; votes count only from vertices whose authors are validators when the rule runs;
//   - once an anchor of round r commits, every round below r - `prune_depth` is dropped with its
//     vertices and committed ids, and then the lowest rounds below r - `min_kept_rounds` one by one
//     while the stored vertices' encodings take more than `kept_bytes`; a vertex of a dropped round
//     is refused afterwards, so nothing that was committed can be committed again. The rounds kept
//     below r serve late vertices (named over the last 16 rounds by new vertices) and peers that
//     fetch recent rounds; nothing deeper is ever committed;
//   - while the stored vertices' encodings take `max_bytes` or more, a vertex more than
//     `capped_rounds_ahead` rounds above the newest round that holds a parent quorum is refused:
//     rounds above the last committed anchor are never dropped, so this keeps a validator that
//     sends vertices for far rounds from filling memory, while the rounds the validators are
//     building still find room;
//   - the causal walk uses an explicit stack and tolerates parent cycles, so no history depth or
//     shape can exhaust the call stack.
//
// Memory: the rounds from the newest committed anchor down to at most `prune_depth` (1024) below it,
// cut to `kept_bytes` (64 MiB of encodings, about twice that in memory with small transfers) unless
// the last `min_kept_rounds` (32) alone take more; above the committed anchor the rounds not yet
// decided (a few, unless the anchors wait for their history), and vertices for far rounds only up to
// `max_bytes` (256 MiB). Per stored vertex, its index entry and at most one committed id (about 160
// bytes).
//
// Lookups by id go through an index (id -> round, author) kept in step with `vertices`. No locking
// inside: the node keeps its one DAG behind its own lock and takes the write side for inserts and
// commits.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace vorn::consensus {

// Vertices may run this many rounds ahead of the local round: generous, since every node counts
// slots from its own start.
inline constexpr uint64_t kDagMaxRoundsAhead = uint64_t{1} << 20;
// Rounds more than this far below the last committed anchor are dropped.
inline constexpr uint64_t kDagPruneDepth = 1024;
// Below the last committed anchor, rounds are dropped (oldest first, never the last kDagMinKeptRounds)
// while the stored vertices' encodings take more than kDagKeptBytes.
inline constexpr uint64_t kDagKeptBytes = uint64_t{64} << 20;
inline constexpr uint64_t kDagMinKeptRounds = 32;
// With kDagMaxBytes of vertices stored, a vertex more than kDagCappedRoundsAhead rounds above the
// newest round that holds a parent quorum is refused.
inline constexpr uint64_t kDagMaxBytes = uint64_t{256} << 20;
inline constexpr uint64_t kDagCappedRoundsAhead = 64;

struct DagLimits {
    uint64_t max_rounds_ahead = kDagMaxRoundsAhead;
    uint64_t prune_depth = kDagPruneDepth;
    uint64_t kept_bytes = kDagKeptBytes;
    uint64_t min_kept_rounds = kDagMinKeptRounds;
    uint64_t max_bytes = kDagMaxBytes;
    uint64_t capped_rounds_ahead = kDagCappedRoundsAhead;
    // Handled slots (commit rule runs in distinct slots, not slot numbers) an anchor waits for the
    // vertices of its history that have not arrived yet before it is committed without them; no
    // later anchor waits for those again.
    uint64_t history_wait_slots = 8;
};

// Whether a key is a registered validator now (the ledger's validator set).
using ValidatorCheck = std::function<bool(const core::Pubkey&)>;

// A check over a validator list sorted ascending; the list must outlive the check.
ValidatorCheck validator_check_from_sorted(std::span<const core::Pubkey> sorted_validators);

struct EquivocationEvidence {
    core::Pubkey author{};
    uint64_t round = 0;
    core::Hash existing_id{};
    core::Hash conflicting_id{};
    core::Signature existing_signature;
    core::Signature conflicting_signature;
    bool operator==(const EquivocationEvidence&) const = default;
};

struct CommittedAnchor;
struct VertexPlace;

class DistributedDag {
  public:
    using RoundMap = std::map<core::Pubkey, core::DagVertex>;

    // n is the node count (at least 1); f = (n - 1) / 3.
    explicit DistributedDag(uint64_t n, DagLimits limits = {});

    uint64_t n() const { return n_; }
    uint64_t f() const { return f_; }
    // The previous round's vertices a new vertex must name: a majority of n.
    uint64_t parent_quorum() const { return n_ / 2 + 1; }
    // The round r + 1 vertices that must list an anchor of round r for it to commit: n + 1 minus the
    // parent quorum, so that parents and votes always share a vertex.
    uint64_t vote_quorum() const { return n_ + 1 - parent_quorum(); }
    const DagLimits& limits() const { return limits_; }

    // The vertices of a round keyed by author, or null when the round holds none.
    const RoundMap* round(uint64_t round) const;
    // Every round that holds a vertex, ascending.
    const std::map<uint64_t, RoundMap>& rounds() const { return vertices_; }
    // The ids of a round's vertices in the round map's order (the own vertex's parents).
    std::vector<core::Hash> round_ids(uint64_t round) const;
    // The stored vertex with this id, or null.
    const core::DagVertex* find(const core::Hash& id) const;
    bool is_committed(const core::Hash& id) const { return committed_.contains(id); }

    uint64_t vertex_count() const { return index_.size(); }
    // The highest round that holds a vertex (0 when none does).
    uint64_t highest_round() const;
    uint64_t committed_count() const { return committed_.size(); }
    // The lowest round that may still be stored (0 until the first pruning).
    uint64_t lowest_kept_round() const { return lowest_kept_round_; }
    // The highest anchor round decided (committed, or passed over by a later anchor's commit) by
    // `bullshark_commit_through` (0 before the first).
    uint64_t decided_through() const { return decided_through_; }
    // The round of the newest committed anchor (0 before the first).
    uint64_t last_committed_anchor() const { return last_committed_anchor_; }
    // The encoded size of every stored vertex, summed.
    uint64_t stored_bytes() const { return stored_bytes_; }
    // The newest round that has held a parent quorum of vertices (0 before the first).
    uint64_t quorum_round() const { return quorum_round_; }
    // The lowest round that holds a vertex (0 when none does).
    uint64_t lowest_round() const;
    // The newest round that holds a parent quorum of vertices (0 when none does).
    uint64_t newest_quorum_round() const;
    // The lowest round from `from` up to the newest quorum round that holds no vertex, or none: every
    // round in between holds one (or no quorum round lies at or above `from`). Rounds of a network's
    // DAG follow one another without a gap, so a gap is a stretch of history not received (yet).
    std::optional<uint64_t> first_missing_round(uint64_t from) const;
    // The anchor round that the commit rule waits at for history that has not arrived, or none.
    std::optional<uint64_t> waiting_for_history() const;

    // Moves keep the index valid (map nodes move with their maps); copies would not.
    DistributedDag(const DistributedDag&) = delete;
    DistributedDag& operator=(const DistributedDag&) = delete;
    DistributedDag(DistributedDag&&) = default;
    DistributedDag& operator=(DistributedDag&&) = default;

  private:
    friend Result<std::optional<EquivocationEvidence>> dag_insert_vertex(DistributedDag&, core::DagVertex,
                                                                         const ValidatorCheck&, uint64_t);
    friend std::vector<core::Transaction> bullshark_commit(DistributedDag&, uint64_t, const core::Pubkey&,
                                                           const ValidatorCheck&);
    friend struct DagCommitter;
    friend std::optional<VertexPlace> dag_next_vertex(const DistributedDag&, uint64_t, const core::Pubkey&,
                                                      std::span<const core::Pubkey>);
    friend std::vector<CommittedAnchor> bullshark_commit_through(DistributedDag&, uint64_t,
                                                                 std::span<const core::Pubkey>);
    friend bool dag_resume_after_anchor(DistributedDag&, uint64_t, const core::Hash&);
    friend void dag_resume_after_round(DistributedDag&, uint64_t);
    friend void dag_resume_from(DistributedDag&, uint64_t);

    void prune_below(uint64_t round);
    // After the anchor of round r committed: the rounds too deep, then the oldest while over budget.
    void prune_after_commit(uint64_t r);

    uint64_t n_;
    uint64_t f_;
    DagLimits limits_;
    std::map<uint64_t, RoundMap> vertices_;
    std::set<core::Hash> committed_;
    std::map<core::Hash, const core::DagVertex*> index_;  // every stored vertex by id
    uint64_t lowest_kept_round_ = 0;
    uint64_t decided_through_ = 0;
    uint64_t last_committed_anchor_ = 0;
    uint64_t stored_bytes_ = 0;
    uint64_t quorum_round_ = 0;
    // Handled slots in which the commit rule ran (one per distinct slot), and the last of them: a
    // wait for history is measured in these, never in slot numbers, which jump when the clock moves
    // forward or a slot runs long.
    uint64_t handled_slots_ = 0;
    std::optional<uint64_t> last_handled_slot_;
    // The anchor round waiting for its history, and `handled_slots_` when it was first found
    // incomplete.
    std::pair<uint64_t, uint64_t> waiting_anchor_{0, 0};
    // Vertices an anchor waited for in vain, with the round of the vertex that named them (dropped
    // with that round).
    std::map<core::Hash, uint64_t> given_up_;
};

// The transactions of one committed anchor's newly committed history. They execute as the commit
// of slot `round` + 1, the slot whose rule decides the anchor, on every node and whenever the node
// reaches it: the leader that takes their fees is that slot's.
struct CommittedAnchor {
    uint64_t round = 0;
    std::vector<core::Transaction> transactions;
    // The anchor vertex's id.
    core::Hash id{};
    uint64_t slot() const { return round + 1; }
    bool operator==(const CommittedAnchor&) const = default;
};

DistributedDag distributed_dag_new(uint64_t n, DagLimits limits = {});

// The vertex id (round, author, parent ids, first transaction signatures), defined with the records.
using core::dag_vertex_id;

// Where a node's next vertex goes: its round and parents.
struct VertexPlace {
    uint64_t round = 0;
    std::vector<core::Hash> parents;
    bool operator==(const VertexPlace&) const = default;
};

// The place of `author`'s vertex built in `slot`. Alone (n = 1): round `slot`, naming the vertices
// held for the round before (none below round 2). Otherwise the round after the newest round that
// holds a parent quorum of vertices, naming them all (round 1, naming nothing, before any such round),
// or nothing (no vertex in this slot) when the author already has a vertex at or above that round.
// When that round is an anchor round (even, from 2) led by the author (`sorted_validators`, the
// ascending validator list; none given: no leader), the author has no vertex there and the round
// before holds a parent quorum, the vertex goes into that round instead, naming the round before.
std::optional<VertexPlace> dag_next_vertex(const DistributedDag& dag, uint64_t slot,
                                           const core::Pubkey& author,
                                           std::span<const core::Pubkey> sorted_validators = {});

// Stores the vertex unless its (round, author) is taken. The same id again changes nothing; a
// different id yields the evidence and keeps the stored vertex. Refused, with nothing changed:
//   "DAG vertex refused: author {} is not a registered validator"
//   "DAG vertex refused: round {} is more than {} rounds ahead of the local round {}"
//   "DAG vertex refused: round {} lies below the lowest kept round {}"
//   "DAG vertex refused: {} bytes of vertices are stored (limit {}) and round {} lies more than {}
//    rounds above round {}, the newest with a parent quorum"
//   "DAG vertex refused: id {} already belongs to another vertex"
// Neither the id nor the signature is checked here: callers pass their own vertices or ones that
// passed the receipt check.
Result<std::optional<EquivocationEvidence>> dag_insert_vertex(DistributedDag& dag, core::DagVertex vertex,
                                                              const ValidatorCheck& is_validator,
                                                              uint64_t local_round);

// Appends to `out`, parents before the vertices that list them (depth first, parents in listed
// order), every stored vertex reachable from `id` that is neither committed nor already in `out`.
// Unknown ids are skipped with their history.
void dag_causal_order(const DistributedDag& dag, const core::Hash& id, std::vector<core::Hash>& out);

// Orders ids by (round of the stored vertex, 0 when none; id bytes unsigned from the first).
std::strong_ordering dag_vertex_order_cmp(const DistributedDag& dag, const core::Hash& a,
                                          const core::Hash& b);

// The commit rule for anchor round r and leader L: empty when r is odd, when L has no vertex in
// round r, or when fewer than `vote_quorum` validator vertices of round r + 1 list the anchor (each
// at most once).
// Otherwise commits the anchor's uncommitted history in (round, id) order and returns copies of its
// vertices' transactions, vertex by vertex; then drops rounds far below r.
std::vector<core::Transaction> bullshark_commit(DistributedDag& dag, uint64_t r, const core::Pubkey& leader,
                                                const ValidatorCheck& is_validator);

// The commit rule as a handled slot applies it. Looks, in ascending order, at every even anchor round
// r above the last committed anchor and below the highest round held (rounds already pruned are
// passed over). Anchor r, the vertex of r's leader, commits when `vote_quorum` validator vertices of
// round r + 1 list it; before it, the earlier open anchors that it reaches through parents (each
// checked from the anchor found after it, newest first, at most `prune_depth` rounds back) are
// committed, oldest first, and those it does not reach are passed over for good. An anchor without
// enough votes stays open for the next call. An anchor whose history has not all arrived waits
// `history_wait_slots` handled slots: each distinct `slot` passed counts as one, however far the
// slot number moved. Each committed anchor yields its own `CommittedAnchor`, in commit
// order; anchors with an empty new history yield one with no transactions.
std::vector<CommittedAnchor> bullshark_commit_through(DistributedDag& dag, uint64_t slot,
                                                      std::span<const core::Pubkey> sorted_validators);

// Where the commit rule of a DAG that a restarted node fills again from its peers' vertices takes up
// the sequence it had executed, so that it commits exactly the anchors after that point, each with
// the history every other node committed with it. Each is called at most once, on a DAG whose commit
// rule has not run yet and which holds the oldest rounds it is to get (peers send theirs oldest
// first): rounds below the lowest round held then count as pruned, as they are at the peers, so
// vertices there are neither waited for nor stored any more.
//
// After the anchor of `round` whose vertex has the id `anchor_id`, the last anchor whose list was
// executed: every vertex that anchor reaches (itself included) counts as committed, since everything
// the nodes committed up to it lies in its history (every vertex two rounds above a committed anchor
// reaches it), and the rule goes on with the anchors above `round`. False, with nothing changed, when
// the DAG holds no vertex of that id in that round.
bool dag_resume_after_anchor(DistributedDag& dag, uint64_t round, const core::Hash& anchor_id);
// The same without the anchor's vertex (the peers no longer hold it): every vertex held at or below
// `round` counts as committed.
void dag_resume_after_round(DistributedDag& dag, uint64_t round);
// From `round` on, for a node that holds nothing below it: the rule starts at the first anchor round at
// or above `round`, rounds below it count as pruned, and nothing counts as committed.
void dag_resume_from(DistributedDag& dag, uint64_t round);

// The anchor round that slot s evaluates: s - 1 for odd s >= 3, none otherwise.
std::optional<uint64_t> anchor_round_for_slot(uint64_t slot);
// The leader of anchor round r: entry r mod size of the ascending validator list, 32 zero bytes when
// the list is empty.
core::Pubkey anchor_leader(std::span<const core::Pubkey> sorted_validators, uint64_t r);

core::DagVertex clone_dag_vertex(const core::DagVertex& vertex);
std::vector<core::Transaction> clone_transactions(std::span<const core::Transaction> transactions);

}  // namespace vorn::consensus
