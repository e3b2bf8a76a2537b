#include "consensus/distributed_dag.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "core/hash.h"
#include "core/hex.h"

namespace vorn::consensus {

using core::DagVertex;
using core::Hash;
using core::Pubkey;
using core::Transaction;

ValidatorCheck validator_check_from_sorted(std::span<const Pubkey> sorted_validators) {
    return [sorted_validators](const Pubkey& key) {
        return std::binary_search(sorted_validators.begin(), sorted_validators.end(), key);
    };
}

DistributedDag::DistributedDag(uint64_t n, DagLimits limits) : n_(n), f_(0), limits_(limits) {
    if (n == 0) VORN_FATAL("DistributedDag needs a node count of at least 1");
    f_ = (n - 1) / 3;
}

DistributedDag distributed_dag_new(uint64_t n, DagLimits limits) {
    return DistributedDag(n, limits);
}

const DistributedDag::RoundMap* DistributedDag::round(uint64_t round) const {
    auto it = vertices_.find(round);
    return it == vertices_.end() ? nullptr : &it->second;
}

std::vector<Hash> DistributedDag::round_ids(uint64_t round) const {
    std::vector<Hash> ids;
    if (const RoundMap* map = this->round(round)) {
        ids.reserve(map->size());
        for (const auto& [author, vertex] : *map) ids.push_back(vertex.id);
    }
    return ids;
}

const DagVertex* DistributedDag::find(const Hash& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

void DistributedDag::prune_below(uint64_t round) {
    if (round <= lowest_kept_round_) return;
    auto end = vertices_.lower_bound(round);
    for (auto it = vertices_.begin(); it != end; ++it) {
        for (const auto& [author, vertex] : it->second) {
            index_.erase(vertex.id);
            committed_.erase(vertex.id);
            stored_bytes_ -= core::encoded_size(vertex);
        }
    }
    vertices_.erase(vertices_.begin(), end);
    std::erase_if(given_up_, [&](const auto& entry) { return entry.second < round; });
    lowest_kept_round_ = round;
}

void DistributedDag::prune_after_commit(uint64_t r) {
    if (r > limits_.prune_depth) prune_below(r - limits_.prune_depth);
    const uint64_t floor = r > limits_.min_kept_rounds ? r - limits_.min_kept_rounds : 0;
    while (stored_bytes_ > limits_.kept_bytes && !vertices_.empty() && vertices_.begin()->first < floor)
        prune_below(vertices_.begin()->first + 1);
}

namespace {

// How far below the round it builds on a new vertex looks for vertices that nothing names yet.
constexpr uint64_t kWeakLinkRounds = 16;

// The uncommitted vertices of the rounds from `round` - kWeakLinkRounds up to `round` - 1 that no held
// vertex above them names: vertices that arrived after the others had built on their round, which
// would otherwise never be in any anchor's history.
std::vector<Hash> unnamed_vertices(const DistributedDag& dag,
                                   const std::map<uint64_t, DistributedDag::RoundMap>& vertices,
                                   uint64_t round) {
    std::vector<Hash> out;
    const uint64_t low =
        std::max(dag.lowest_kept_round(), round > kWeakLinkRounds ? round - kWeakLinkRounds : 0);
    std::set<Hash> named;
    // From the highest round down, so that each round is checked against every parent named above it.
    for (auto it = vertices.rbegin(); it != vertices.rend() && it->first >= low; ++it) {
        if (it->first < round)
            for (const auto& [author, v] : it->second)
                if (!named.contains(v.id) && !dag.is_committed(v.id)) out.push_back(v.id);
        for (const auto& [author, v] : it->second) named.insert(v.parents.begin(), v.parents.end());
    }
    return out;
}

}  // namespace

std::optional<VertexPlace> dag_next_vertex(const DistributedDag& dag, uint64_t slot, const Pubkey& author,
                                           std::span<const Pubkey> sorted_validators) {
    if (dag.n() == 1) {
        // Alone, nothing needs to meet: the slot is the round.
        if (slot == 0) return std::nullopt;
        VertexPlace place{slot, slot < 2 ? std::vector<Hash>{} : dag.round_ids(slot - 1)};
        if (slot >= 2)
            for (const Hash& id : unnamed_vertices(dag, dag.vertices_, slot - 1)) place.parents.push_back(id);
        return place;
    }
    // The newest round with a parent quorum, and the author's newest vertex if it lies at or above it
    // (one below it does not matter).
    uint64_t quorum_round = 0;
    uint64_t own_round = 0;
    for (auto it = dag.vertices_.rbegin(); it != dag.vertices_.rend(); ++it) {
        if (own_round == 0 && it->second.contains(author)) own_round = it->first;
        if (it->second.size() >= dag.parent_quorum()) {
            quorum_round = it->first;
            break;
        }
    }
    const uint64_t round = quorum_round + 1;
    if (round <= own_round) return std::nullopt;
    // The leader of the anchor round just filled joins it: its vertex is the anchor, which the next
    // round's vertices then vote for (see above).
    if (quorum_round >= 2 && quorum_round % 2 == 0 && own_round < quorum_round &&
        !sorted_validators.empty() && anchor_leader(sorted_validators, quorum_round) == author) {
        const DistributedDag::RoundMap* before = dag.round(quorum_round - 1);
        if (before != nullptr && before->size() >= dag.parent_quorum()) {
            VertexPlace place{quorum_round, dag.round_ids(quorum_round - 1)};
            for (const Hash& id : unnamed_vertices(dag, dag.vertices_, quorum_round - 1))
                place.parents.push_back(id);
            return place;
        }
    }
    VertexPlace place{round, quorum_round == 0 ? std::vector<Hash>{} : dag.round_ids(quorum_round)};
    for (const Hash& id : unnamed_vertices(dag, dag.vertices_, quorum_round)) place.parents.push_back(id);
    return place;
}

uint64_t DistributedDag::highest_round() const {
    return vertices_.empty() ? 0 : vertices_.rbegin()->first;
}

uint64_t DistributedDag::lowest_round() const {
    return vertices_.empty() ? 0 : vertices_.begin()->first;
}

uint64_t DistributedDag::newest_quorum_round() const {
    for (auto it = vertices_.rbegin(); it != vertices_.rend(); ++it)
        if (it->second.size() >= parent_quorum()) return it->first;
    return 0;
}

std::optional<uint64_t> DistributedDag::first_missing_round(uint64_t from) const {
    const uint64_t top = newest_quorum_round();
    if (top < from) return std::nullopt;
    uint64_t expected = from;
    for (auto it = vertices_.lower_bound(from); it != vertices_.end() && it->first <= top; ++it) {
        if (it->first > expected) return expected;
        expected = it->first + 1;
    }
    return std::nullopt;  // `top` itself is held, so the walk reached it
}

std::optional<uint64_t> DistributedDag::waiting_for_history() const {
    if (waiting_anchor_.first == 0 || waiting_anchor_.first <= decided_through_) return std::nullopt;
    return waiting_anchor_.first;
}

Result<std::optional<EquivocationEvidence>> dag_insert_vertex(DistributedDag& dag, DagVertex vertex,
                                                              const ValidatorCheck& is_validator,
                                                              uint64_t local_round) {
    if (!is_validator(vertex.author)) {
        return fail(fmt::format("DAG vertex refused: author {} is not a registered validator",
                                core::key_hex(vertex.author)));
    }
    const uint64_t ahead = dag.limits_.max_rounds_ahead;
    if (vertex.round > local_round && vertex.round - local_round > ahead) {
        return fail(
            fmt::format("DAG vertex refused: round {} is more than {} rounds ahead of the local round {}",
                        vertex.round, ahead, local_round));
    }
    if (vertex.round < dag.lowest_kept_round_) {
        return fail(fmt::format("DAG vertex refused: round {} lies below the lowest kept round {}",
                                vertex.round, dag.lowest_kept_round_));
    }
    const uint64_t capped = dag.limits_.capped_rounds_ahead;
    if (dag.stored_bytes_ >= dag.limits_.max_bytes && vertex.round > dag.quorum_round_ &&
        vertex.round - dag.quorum_round_ > capped) {
        return fail(fmt::format(
            "DAG vertex refused: {} bytes of vertices are stored (limit {}) and round {} lies more than {} "
            "rounds above round {}, the newest with a parent quorum",
            dag.stored_bytes_, dag.limits_.max_bytes, vertex.round, capped, dag.quorum_round_));
    }

    auto round_it = dag.vertices_.find(vertex.round);
    if (round_it != dag.vertices_.end()) {
        auto stored = round_it->second.find(vertex.author);
        if (stored != round_it->second.end()) {
            const DagVertex& existing = stored->second;
            if (existing.id == vertex.id) return std::nullopt;
            return EquivocationEvidence{vertex.author, vertex.round,       existing.id,
                                        vertex.id,     existing.signature, std::move(vertex.signature)};
        }
    }
    // Ids hash round and author, so a genuine vertex never shares its id with another (round, author).
    if (dag.index_.contains(vertex.id)) {
        return fail(fmt::format("DAG vertex refused: id {} already belongs to another vertex",
                                core::to_hex(vertex.id)));
    }

    if (round_it == dag.vertices_.end()) round_it = dag.vertices_.try_emplace(vertex.round).first;
    const Pubkey author = vertex.author;
    const uint64_t bytes = core::encoded_size(vertex);
    auto [slot, inserted] = round_it->second.try_emplace(author, std::move(vertex));
    dag.index_.emplace(slot->second.id, &slot->second);
    dag.stored_bytes_ += bytes;
    if (round_it->second.size() >= dag.parent_quorum())
        dag.quorum_round_ = std::max(dag.quorum_round_, round_it->first);
    return std::nullopt;
}

void dag_causal_order(const DistributedDag& dag, const Hash& id, std::vector<Hash>& out) {
    // Ids in `out` or on the walk's stack are not entered again; the second covers parent cycles,
    // which genuine ids (hashes over the parents) cannot form but unchecked ones could.
    std::set<Hash> seen(out.begin(), out.end());
    struct Frame {
        const DagVertex* vertex;
        size_t next_parent;
    };
    std::vector<Frame> stack;

    auto enter = [&](const Hash& x) {
        if (dag.is_committed(x) || seen.contains(x)) return;
        const DagVertex* vertex = dag.find(x);
        if (vertex == nullptr) return;
        seen.insert(x);
        stack.push_back(Frame{vertex, 0});
    };

    enter(id);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next_parent < top.vertex->parents.size()) {
            const Hash& parent = top.vertex->parents[top.next_parent++];
            enter(parent);  // may reallocate the stack: `top` is not used after this
            continue;
        }
        out.push_back(top.vertex->id);
        stack.pop_back();
    }
}

std::strong_ordering dag_vertex_order_cmp(const DistributedDag& dag, const Hash& a, const Hash& b) {
    auto round_of = [&](const Hash& x) -> uint64_t {
        const DagVertex* v = dag.find(x);
        return v == nullptr ? 0 : v->round;
    };
    if (auto c = round_of(a) <=> round_of(b); c != 0) return c;
    return a <=> b;  // std::array compares its uint8_t elements in order
}

// The steps of the commit rule, with access to the DAG's bookkeeping.
struct DagCommitter {
    DistributedDag& dag;

    // The vertex of the leader of round r, or null.
    const DagVertex* anchor_of(uint64_t r, const Pubkey& leader) const {
        const DistributedDag::RoundMap* round = dag.round(r);
        if (round == nullptr) return nullptr;
        auto it = round->find(leader);
        return it == round->end() ? nullptr : &it->second;
    }

    // The anchor of even round r when at least `vote_quorum` validator vertices of round r + 1 list it
    // (a vertex counts once, however often it lists the anchor); else null.
    const DagVertex* direct_anchor(uint64_t r, const Pubkey& leader,
                                   const ValidatorCheck& is_validator) const {
        if (r % 2 != 0) return nullptr;
        const DagVertex* anchor = anchor_of(r, leader);
        if (anchor == nullptr) return nullptr;
        uint64_t votes = 0;
        // r is even, so r + 1 cannot wrap.
        if (const DistributedDag::RoundMap* next = dag.round(r + 1)) {
            for (const auto& [author, vertex] : *next) {
                const bool lists_anchor = std::find(vertex.parents.begin(), vertex.parents.end(),
                                                    anchor->id) != vertex.parents.end();
                if (lists_anchor && is_validator(author)) ++votes;
            }
        }
        return votes >= dag.vote_quorum() ? anchor : nullptr;
    }

    // The parents in the uncommitted history of `id` that are not stored, with their child's round.
    // Parents are of the round below their child, so a parent missing above the pruned rounds has not
    // arrived (yet), unless it was given up already.
    std::vector<std::pair<Hash, uint64_t>> missing_history(const Hash& id) const {
        std::vector<std::pair<Hash, uint64_t>> missing;
        std::set<Hash> seen;
        std::vector<const DagVertex*> stack;
        if (const DagVertex* v = dag.find(id); v != nullptr && !dag.is_committed(id)) {
            seen.insert(id);
            stack.push_back(v);
        }
        while (!stack.empty()) {
            const DagVertex* v = stack.back();
            stack.pop_back();
            for (const Hash& p : v->parents) {
                if (dag.is_committed(p) || seen.contains(p)) continue;
                const DagVertex* parent = dag.find(p);
                if (parent == nullptr) {
                    seen.insert(p);
                    if (v->round > dag.lowest_kept_round_ && !dag.given_up_.contains(p))
                        missing.emplace_back(p, v->round);
                    continue;
                }
                seen.insert(p);
                stack.push_back(parent);
            }
        }
        return missing;
    }

    // Whether `to` lies in the uncommitted history of `from`.
    bool reaches(const Hash& from, const Hash& to) const {
        std::vector<Hash> history;
        dag_causal_order(dag, from, history);
        return std::find(history.begin(), history.end(), to) != history.end();
    }

    // Commits the anchor's uncommitted history in (round, id) order: its vertices' transactions.
    std::vector<Transaction> commit(const DagVertex& anchor) {
        std::vector<Hash> history;
        dag_causal_order(dag, anchor.id, history);
        // Every id of the history names a stored vertex, so its round is known and (round, id) keys
        // are distinct: any correct sort gives the same order.
        std::vector<const DagVertex*> ordered;
        ordered.reserve(history.size());
        for (const Hash& id : history) ordered.push_back(dag.find(id));
        std::sort(ordered.begin(), ordered.end(), [](const DagVertex* a, const DagVertex* b) {
            return std::tie(a->round, a->id) < std::tie(b->round, b->id);
        });
        std::vector<Transaction> result;
        for (const DagVertex* vertex : ordered) {
            if (!dag.committed_.insert(vertex->id).second) continue;
            result.insert(result.end(), vertex->transactions.begin(), vertex->transactions.end());
        }
        dag.last_committed_anchor_ = std::max(dag.last_committed_anchor_, anchor.round);
        return result;
    }

    void prune_after(uint64_t r) { dag.prune_after_commit(r); }
};

std::vector<Transaction> bullshark_commit(DistributedDag& dag, uint64_t r, const Pubkey& leader,
                                          const ValidatorCheck& is_validator) {
    DagCommitter committer{dag};
    const DagVertex* anchor = committer.direct_anchor(r, leader, is_validator);
    if (anchor == nullptr) return {};
    std::vector<Transaction> result = committer.commit(*anchor);
    committer.prune_after(r);
    return result;
}

std::vector<CommittedAnchor> bullshark_commit_through(DistributedDag& dag, uint64_t slot,
                                                      std::span<const Pubkey> sorted_validators) {
    std::vector<CommittedAnchor> out;
    // A clock that jumps forward (a block taken for a slot ahead) or a slot that ran long moves the slot
    // number by many at once, while the vertices still on their way had no more time than one slot's.
    if (dag.last_handled_slot_ != slot) {
        dag.last_handled_slot_ = slot;
        ++dag.handled_slots_;
    }
    DagCommitter committer{dag};
    const ValidatorCheck is_validator = validator_check_from_sorted(sorted_validators);
    const uint64_t depth = dag.limits_.prune_depth;
    uint64_t first = std::max<uint64_t>(dag.decided_through_ + 2, 2);
    first = std::max(first, dag.lowest_kept_round_ + (dag.lowest_kept_round_ % 2));
    // Only rounds that hold vertices can hold an anchor with votes above it.
    for (auto it = dag.vertices_.lower_bound(first); it != dag.vertices_.end(); ++it) {
        const uint64_t r = it->first;
        if (r % 2 != 0) continue;
        const DagVertex* anchor =
            committer.direct_anchor(r, anchor_leader(sorted_validators, r), is_validator);
        // Without its votes (yet), the anchor stays open: its votes may still arrive, or a later
        // anchor that commits decides it.
        if (anchor == nullptr) continue;
        // An anchor whose history has not fully arrived waits (a few slots at most) rather than
        // commit a list that the nodes holding the whole history would commit otherwise.
        // What it still lacks then is given up: no later anchor waits for it again (a node that joined
        // late never receives the vertices sent before it was connected).
        if (auto missing = committer.missing_history(anchor->id); !missing.empty()) {
            if (dag.waiting_anchor_.first != r) dag.waiting_anchor_ = {r, dag.handled_slots_};
            if (dag.handled_slots_ - dag.waiting_anchor_.second < dag.limits_.history_wait_slots) break;
            for (const auto& [id, child_round] : missing) dag.given_up_.emplace(id, child_round);
        }
        dag.decided_through_ = r;
        // The earlier anchors it reaches, newest first: each is looked for from the one found last.
        std::vector<const DagVertex*> chain = {anchor};
        const uint64_t floor =
            std::max({dag.last_committed_anchor_ + 2, r > depth ? r - depth : uint64_t{2}, uint64_t{2}});
        for (uint64_t e = r; e >= floor + 2;) {
            e -= 2;
            const DagVertex* earlier = committer.anchor_of(e, anchor_leader(sorted_validators, e));
            if (earlier == nullptr || dag.is_committed(earlier->id)) continue;
            if (committer.reaches(chain.back()->id, earlier->id)) chain.push_back(earlier);
        }
        for (auto c = chain.rbegin(); c != chain.rend(); ++c)
            out.push_back(CommittedAnchor{(*c)->round, committer.commit(**c), (*c)->id});
        committer.prune_after(r);
    }
    return out;
}

bool dag_resume_after_anchor(DistributedDag& dag, uint64_t round, const Hash& anchor_id) {
    const DagVertex* anchor = dag.find(anchor_id);
    if (anchor == nullptr || anchor->round != round) return false;
    // The whole history, committed or not: an explicit stack, each id entered once.
    std::vector<const DagVertex*> stack = {anchor};
    dag.committed_.insert(anchor->id);
    while (!stack.empty()) {
        const DagVertex* v = stack.back();
        stack.pop_back();
        for (const Hash& p : v->parents) {
            const DagVertex* parent = dag.find(p);
            if (parent != nullptr && dag.committed_.insert(p).second) stack.push_back(parent);
        }
    }
    dag.decided_through_ = std::max(dag.decided_through_, round);
    dag.last_committed_anchor_ = std::max(dag.last_committed_anchor_, round);
    dag.prune_below(dag.lowest_round());
    return true;
}

void dag_resume_after_round(DistributedDag& dag, uint64_t round) {
    for (auto it = dag.vertices_.begin(); it != dag.vertices_.end() && it->first <= round; ++it)
        for (const auto& [author, vertex] : it->second) dag.committed_.insert(vertex.id);
    dag.decided_through_ = std::max(dag.decided_through_, round);
    dag.last_committed_anchor_ = std::max(dag.last_committed_anchor_, round);
    dag.prune_below(dag.lowest_round());
}

void dag_resume_from(DistributedDag& dag, uint64_t round) {
    dag.prune_below(round);
}

std::optional<uint64_t> anchor_round_for_slot(uint64_t slot) {
    if (slot < 3 || slot % 2 == 0) return std::nullopt;
    return slot - 1;
}

Pubkey anchor_leader(std::span<const Pubkey> sorted_validators, uint64_t r) {
    if (sorted_validators.empty()) return Pubkey{};
    return sorted_validators[r % sorted_validators.size()];
}

DagVertex clone_dag_vertex(const DagVertex& vertex) {
    return vertex;
}

std::vector<Transaction> clone_transactions(std::span<const Transaction> transactions) {
    return {transactions.begin(), transactions.end()};
}

}  // namespace vorn::consensus
