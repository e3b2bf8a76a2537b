#include "consensus/distributed_dag.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "consensus/dag_test_network.h"
#include "core/hex.h"

namespace vorn::consensus {
namespace {

using core::DagVertex;
using core::Hash;
using core::Pubkey;
using core::Transaction;

Pubkey key(uint8_t fill) {
    Pubkey k{};
    k.fill(fill);
    return k;
}

Hash hash_of(uint8_t fill) {
    Hash h{};
    h.fill(fill);
    return h;
}

const Pubkey A = key(0xA1), B = key(0xB2), C = key(0xC3), D = key(0xD4);
const ValidatorCheck kAnyone = [](const Pubkey&) { return true; };

// A transaction told apart by its nonce, with a first signature that differs per tag.
Transaction tagged(uint64_t tag) {
    Transaction t;
    t.nonce = tag;
    core::Signature sig(64, 0);
    for (size_t i = 0; i < 8; ++i) sig[i] = static_cast<uint8_t>(tag >> (8 * i));
    t.signatures.push_back(sig);
    return t;
}

DagVertex vertex(uint64_t round, const Pubkey& author, std::vector<Hash> parents,
                 std::vector<Transaction> txs = {}) {
    return test::dag_test_vertex(round, author, std::move(parents), std::move(txs));
}

// Inserts a vertex that must be stored (local round = its round) and returns its id.
Hash put(DistributedDag& dag, const DagVertex& v) {
    auto result = dag_insert_vertex(dag, v, kAnyone, v.round);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    EXPECT_TRUE(result.has_value() && !result->has_value());
    return v.id;
}

std::vector<uint64_t> nonces(const std::vector<Transaction>& txs) {
    std::vector<uint64_t> out;
    for (const auto& t : txs) out.push_back(t.nonce);
    return out;
}

TEST(DagVertexId, IsTheShaOfRoundAuthorParentsAndFirstSignatures) {
    // Digests computed independently of this code base.
    EXPECT_EQ(core::to_hex(dag_vertex_id(0, Pubkey{}, {}, {})),
              "2c34ce1df23b838c5abf2a7f6437cca3d3067ed509ff25f11df6b11b582b51eb");

    Transaction two_sigs;
    two_sigs.signatures = {core::Signature(64, 0xAA), core::Signature(64, 0xBB)};
    Transaction unsigned_tx;
    unsigned_tx.nonce = 77;
    Transaction short_sig;
    short_sig.signatures = {core::Signature{1, 2, 3}};
    const std::vector<Hash> parents = {hash_of(0x22), hash_of(0x33)};
    const Hash id = dag_vertex_id(0x0102030405060708ULL, key(0x11), parents,
                                  std::vector{two_sigs, unsigned_tx, short_sig});
    EXPECT_EQ(core::to_hex(id), "c10fc9da10da6666a7a666ce6f77bd7501aa604cfac29a5442d53a08ce26e872");

    // A transaction without signatures changes nothing, wherever it stands.
    EXPECT_EQ(dag_vertex_id(0x0102030405060708ULL, key(0x11), parents,
                            std::vector{unsigned_tx, two_sigs, short_sig}),
              id);
    EXPECT_EQ(dag_vertex_id(7, A, {}, std::vector{unsigned_tx}), dag_vertex_id(7, A, {}, {}));
}

TEST(DistributedDag, KeepsTheFirstVertexAndReportsEquivocation) {
    DistributedDag dag = distributed_dag_new(4);
    const DagVertex first = vertex(5, A, {hash_of(1)}, {tagged(1)});
    put(dag, first);

    // The stored vertex offered again: nothing happens.
    auto again = dag_insert_vertex(dag, clone_dag_vertex(first), kAnyone, 5);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    DagVertex second = vertex(5, A, {hash_of(2)}, {tagged(2)});
    second.signature = core::Signature(64, 0x5E);
    auto evidence = dag_insert_vertex(dag, second, kAnyone, 5);
    ASSERT_TRUE(evidence);
    ASSERT_TRUE(evidence->has_value());
    EXPECT_EQ(**evidence,
              (EquivocationEvidence{A, 5, first.id, second.id, first.signature, second.signature}));
    EXPECT_NE(first.id, second.id);

    EXPECT_EQ(dag.vertex_count(), 1u);
    EXPECT_EQ(*dag.find(first.id), first);
    EXPECT_EQ(dag.find(second.id), nullptr);
    EXPECT_EQ(dag.round_ids(5), std::vector<Hash>{first.id});
}

TEST(DistributedDag, RefusesHostileVertices) {
    const std::vector<Pubkey> validators = {A, B};
    const ValidatorCheck registered = validator_check_from_sorted(validators);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        DagVertex v;
        uint64_t local_round;
        std::string error;  // empty: stored
    };
    const std::vector<Case> cases = {
        {"author outside the validator set", vertex(3, C, {}), 3,
         "DAG vertex refused: author " + core::key_hex(C) + " is not a registered validator"},
        {"at the bound ahead", vertex(10 + kDagMaxRoundsAhead, A, {}), 10, ""},
        {"one past the bound ahead", vertex(11 + kDagMaxRoundsAhead, B, {}), 10,
         "DAG vertex refused: round " + std::to_string(11 + kDagMaxRoundsAhead) +
             " is more than 1048576 rounds " + "ahead of the local round 10"},
        {"far behind the local round", vertex(1, A, {}), 1'000'000'000, ""},
        {"largest round near the largest local round", vertex(kMax, A, {}), kMax - 5, ""},
    };
    DistributedDag dag = distributed_dag_new(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = dag_insert_vertex(dag, c.v, registered, c.local_round);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_NE(dag.find(c.v.id), nullptr);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(dag.find(c.v.id), nullptr);
            EXPECT_EQ(dag.round(c.v.round), nullptr);
        }
    }

    // An id taken by another (round, author) cannot belong to a genuine vertex.
    DagVertex copy = vertex(1, A, {});
    copy.author = B;
    auto result = dag_insert_vertex(dag, copy, registered, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "DAG vertex refused: id " + core::to_hex(copy.id) + " already belongs to another vertex");
    EXPECT_EQ(dag.round(1)->size(), 1u);
}

// A DAG of n validators (keys 1..n): an anchor of round 2 by validator 1, whose parent is a round 1
// vertex, and `votes` round 3 vertices of distinct validators (the anchor's author first) naming it.
std::vector<Transaction> commit_with_votes(uint64_t n, uint64_t votes) {
    DistributedDag dag = distributed_dag_new(n);
    const Hash below = put(dag, vertex(1, key(2), {}, {tagged(1)}));
    const Hash anchor = put(dag, vertex(2, key(1), {below}, {tagged(2)}));
    for (uint64_t i = 0; i < votes; ++i) put(dag, vertex(3, key(static_cast<uint8_t>(i + 1)), {anchor}));
    return bullshark_commit(dag, 2, key(1), kAnyone);
}

TEST(BullsharkCommit, NeedsAVoteQuorumThatMeetsEveryParentQuorum) {
    for (uint64_t n : {1, 2, 3, 4, 5, 7, 10, 13}) {
        SCOPED_TRACE(n);
        const DistributedDag dag = distributed_dag_new(n);
        EXPECT_EQ(dag.f(), (n - 1) / 3);
        EXPECT_EQ(dag.parent_quorum(), n / 2 + 1);
        EXPECT_GT(dag.vote_quorum() + dag.parent_quorum(), n);  // parents always meet a voter
        EXPECT_TRUE(commit_with_votes(n, dag.vote_quorum() - 1).empty());
        EXPECT_EQ(nonces(commit_with_votes(n, dag.vote_quorum())), (std::vector<uint64_t>{1, 2}));
    }
    // Alone, one vote (its own) commits; among three and among four, two are needed.
    EXPECT_EQ(commit_with_votes(1, 1).size(), 2u);
    EXPECT_TRUE(commit_with_votes(3, 1).empty());
    EXPECT_EQ(commit_with_votes(3, 2).size(), 2u);
    EXPECT_TRUE(commit_with_votes(4, 1).empty());
    EXPECT_EQ(commit_with_votes(4, 2).size(), 2u);
}

// Three validators whose slot clocks keep a steady phase (A, then C, then B, each once per slot)
// with every vertex seen at once: each round fills with two vertices, and the one missing from
// every anchor round is its leader (sorted A, B, C lead rounds r with r mod 3 = 0, 1, 2). Unless
// the leader joins its anchor round, no anchor ever commits.
TEST(DagNextVertex, TheLeaderJoinsItsAnchorRoundSoThatSteadyClocksKeepCommitting) {
    const std::vector<Pubkey> validators = {A, B, C};
    auto run = [&](bool leaders_join) {
        DistributedDag dag = distributed_dag_new(3);
        std::vector<CommittedAnchor> committed;
        uint64_t tag = 0;
        for (uint64_t slot = 1; slot <= 40; ++slot) {
            for (const Pubkey& author : {A, C, B}) {
                const auto place = leaders_join ? dag_next_vertex(dag, slot, author, validators)
                                                : dag_next_vertex(dag, slot, author);
                if (place) put(dag, vertex(place->round, author, place->parents, {tagged(++tag)}));
                for (auto& anchor : bullshark_commit_through(dag, slot, validators))
                    committed.push_back(std::move(anchor));
            }
        }
        return std::make_pair(std::move(committed), dag.highest_round());
    };
    const auto [stalled, stalled_top] = run(false);
    EXPECT_TRUE(stalled.empty());
    EXPECT_GT(stalled_top, 40u);  // the rounds advanced all the same

    const auto [committed, top] = run(true);
    ASSERT_GT(committed.size(), 10u);
    EXPECT_GE(committed.back().round + 4, top);  // still committing at the end
    for (size_t i = 1; i < committed.size(); ++i) EXPECT_LT(committed[i - 1].round, committed[i].round);
    // No transaction is handed out twice.
    std::vector<uint64_t> out;
    for (const auto& anchor : committed)
        for (uint64_t n : nonces(anchor.transactions)) out.push_back(n);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
}

TEST(DagNextVertex, FollowsTheNewestRoundWithAParentQuorum) {
    DistributedDag three = distributed_dag_new(3);
    EXPECT_EQ(dag_next_vertex(three, 7, A), (VertexPlace{1, {}}));  // nothing held: round 1
    const Hash a1 = put(three, vertex(1, A, {}));
    EXPECT_EQ(dag_next_vertex(three, 8, A), std::nullopt);          // A waits for a second vertex
    EXPECT_EQ(dag_next_vertex(three, 8, B), (VertexPlace{1, {}}));  // B builds its own round 1
    const Hash c1 = put(three, vertex(1, C, {}));
    EXPECT_EQ(dag_next_vertex(three, 9, A), (VertexPlace{2, {a1, c1}}));
    const Hash b1 = put(three, vertex(1, B, {}));
    EXPECT_EQ(dag_next_vertex(three, 9, B), (VertexPlace{2, {a1, b1, c1}}));  // all that are here
    const Hash a2 = put(three, vertex(2, A, {a1, b1, c1}));
    EXPECT_EQ(dag_next_vertex(three, 10, A), std::nullopt);
    EXPECT_EQ(dag_next_vertex(three, 10, C), (VertexPlace{2, {a1, b1, c1}}));
    // A node whose clock runs behind (or that restarted) joins the newest round with a quorum; one
    // that has already built above it waits.
    const Hash b2 = put(three, vertex(2, B, {a1, b1}));
    const Hash a3 = put(three, vertex(3, A, {a2, b2}));
    EXPECT_EQ(dag_next_vertex(three, 1, C), (VertexPlace{3, {a2, b2}}));
    EXPECT_EQ(dag_next_vertex(three, 50, A), std::nullopt);
    // A vertex that arrived after the others had built on its round is named by the next vertex, so
    // that some anchor's history takes it in.
    const Hash c2 = put(three, vertex(2, C, {a1, c1}));
    const Hash b3 = put(three, vertex(3, B, {a2, b2}));
    EXPECT_EQ(dag_next_vertex(three, 11, C), (VertexPlace{4, {a3, b3, c2}}));

    // A node alone builds round = slot, naming what it holds of the round before and what nothing
    // names yet.
    DistributedDag alone = distributed_dag_new(1);
    EXPECT_EQ(dag_next_vertex(alone, 1, A), (VertexPlace{1, {}}));
    const Hash own = put(alone, vertex(1, A, {}));
    EXPECT_EQ(dag_next_vertex(alone, 2, A), (VertexPlace{2, {own}}));
    EXPECT_EQ(dag_next_vertex(alone, 4, A), (VertexPlace{4, {own}}));  // after a skipped slot
}

TEST(DistributedDagDeathTest, ANodeCountOfZeroIsABrokenInvariant) {
    EXPECT_DEATH(distributed_dag_new(0), "node count of at least 1");
}

TEST(BullsharkCommit, CommitsNothingWithoutAnAnchorOrVotes) {
    DistributedDag dag = distributed_dag_new(1);
    const Hash r1 = put(dag, vertex(1, A, {}, {tagged(1)}));
    const Hash r2 = put(dag, vertex(2, A, {r1}, {tagged(2)}));
    put(dag, vertex(3, A, {r2}, {tagged(3)}));

    EXPECT_TRUE(bullshark_commit(dag, 3, A, kAnyone).empty());         // odd round
    EXPECT_TRUE(bullshark_commit(dag, 2, B, kAnyone).empty());         // leader has no vertex
    EXPECT_TRUE(bullshark_commit(dag, 2, Pubkey{}, kAnyone).empty());  // empty validator set
    EXPECT_TRUE(bullshark_commit(dag, 4, A, kAnyone).empty());         // round not held
    EXPECT_TRUE(bullshark_commit(dag, 0, A, kAnyone).empty());
    EXPECT_EQ(dag.committed_count(), 0u);

    // A vertex of an author no longer registered when the rule runs is no vote.
    const std::vector<Pubkey> only_b = {B};
    EXPECT_TRUE(bullshark_commit(dag, 2, A, validator_check_from_sorted(only_b)).empty());
    EXPECT_EQ(dag.committed_count(), 0u);
    EXPECT_EQ(nonces(bullshark_commit(dag, 2, A, kAnyone)), (std::vector<uint64_t>{1, 2}));
}

TEST(BullsharkCommit, AParentListedTwiceIsOneVote) {
    DistributedDag dag = distributed_dag_new(4);
    const Hash anchor = put(dag, vertex(2, A, {}, {tagged(2)}));
    put(dag, vertex(3, B, {anchor, anchor, anchor}));
    EXPECT_TRUE(bullshark_commit(dag, 2, A, kAnyone).empty());
    put(dag, vertex(3, A, {anchor}));  // the anchor's own author votes like any other
    EXPECT_EQ(nonces(bullshark_commit(dag, 2, A, kAnyone)), std::vector<uint64_t>{2});
}

TEST(BullsharkCommit, OrdersTheHistoryByRoundThenId) {
    DistributedDag dag = distributed_dag_new(4);
    std::vector<Hash> round1;
    for (const Pubkey& author : {A, B, C, D}) {
        const uint64_t tag = 10 + author[0] % 16;
        round1.push_back(put(dag, vertex(1, author, {}, {tagged(tag), tagged(tag + 100)})));
    }
    std::vector<Hash> anchor_parents = {round1[3], hash_of(0xEE), round1[1], round1[0], round1[2], round1[1]};
    const Hash anchor = put(dag, vertex(2, C, anchor_parents, {tagged(2)}));
    const Hash other = put(dag, vertex(2, D, {round1[0]}, {tagged(3)}));  // not in the anchor's history
    const Hash empty = put(dag, vertex(2, B, {round1[2]}));
    put(dag, vertex(3, A, {anchor, other}));
    put(dag, vertex(3, B, {anchor, empty}));

    std::vector<Hash> history;
    dag_causal_order(dag, anchor, history);
    EXPECT_EQ(history, (std::vector<Hash>{round1[3], round1[1], round1[0], round1[2], anchor}));

    // Round 1 in ascending id bytes, then the anchor; each vertex's transactions in its own order.
    std::vector<std::pair<Hash, uint64_t>> by_id;
    for (size_t i = 0; i < 4; ++i) by_id.emplace_back(round1[i], 10 + std::vector{A, B, C, D}[i][0] % 16);
    std::sort(by_id.begin(), by_id.end());
    std::vector<uint64_t> expected;
    for (const auto& [id, tag] : by_id) expected.insert(expected.end(), {tag, tag + 100});
    expected.push_back(2);
    EXPECT_EQ(nonces(bullshark_commit(dag, 2, C, kAnyone)), expected);
    EXPECT_FALSE(dag.is_committed(other));
    EXPECT_FALSE(dag.is_committed(empty));
    EXPECT_FALSE(dag.is_committed(hash_of(0xEE)));

    // A later walk stops at what is committed.
    std::vector<Hash> rest;
    dag_causal_order(dag, other, rest);
    EXPECT_EQ(rest, std::vector<Hash>{other});
}

TEST(BullsharkCommit, EmitsEveryVertexOnceEver) {
    // One node alone (n = 1), as the slot scheduler drives it: a vertex per slot naming the
    // previous round, the rule at every odd slot from 3.
    DistributedDag dag = distributed_dag_new(1);
    std::vector<uint64_t> emitted;
    std::vector<Hash> previous;
    for (uint64_t slot = 1; slot <= 11; ++slot) {
        std::vector<Transaction> txs;
        if (slot != 4) txs.push_back(tagged(slot));  // round 4 carries nothing
        previous = {put(dag, vertex(slot, A, previous, std::move(txs)))};
        if (auto r = anchor_round_for_slot(slot)) {
            const auto committed =
                nonces(bullshark_commit(dag, *r, anchor_leader(std::vector{A}, *r), kAnyone));
            emitted.insert(emitted.end(), committed.begin(), committed.end());
            EXPECT_TRUE(bullshark_commit(dag, *r, A, kAnyone).empty()) << "slot " << slot;
        }
    }
    EXPECT_EQ(emitted, (std::vector<uint64_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(dag.committed_count(), 10u);  // rounds 1..10, the empty round 4 included

    // An anchor skipped at its slot is committed later through a later anchor's history, once.
    DistributedDag late = distributed_dag_new(4);
    const Hash a2 = put(late, vertex(2, A, {}, {tagged(2)}));
    const Hash v3 = put(late, vertex(3, B, {a2}, {tagged(3)}));
    EXPECT_TRUE(bullshark_commit(late, 2, A, kAnyone).empty());  // one vote of the two needed
    const Hash a4 = put(late, vertex(4, C, {v3}, {tagged(4)}));
    put(late, vertex(5, A, {a4}));
    put(late, vertex(5, D, {a4}));
    EXPECT_EQ(nonces(bullshark_commit(late, 4, C, kAnyone)), (std::vector<uint64_t>{2, 3, 4}));
    put(late, vertex(3, A, {a2}));
    EXPECT_TRUE(bullshark_commit(late, 2, A, kAnyone).empty());
}

TEST(BullsharkCommit, CommitsALongChainWithoutRecursionAndPrunesBelowIt) {
    constexpr uint64_t kRounds = 100'000;
    DistributedDag dag = distributed_dag_new(1);
    std::vector<Hash> previous;
    for (uint64_t round = 1; round <= kRounds + 1; ++round) {
        previous = {put(dag, vertex(round, A, previous, {tagged(round)}))};
    }
    const auto committed = bullshark_commit(dag, kRounds, A, kAnyone);
    ASSERT_EQ(committed.size(), kRounds);
    for (uint64_t i = 0; i < kRounds; ++i) ASSERT_EQ(committed[i].nonce, i + 1);

    // Rounds below kRounds - prune depth are gone, and cannot come back to be committed again.
    const uint64_t lowest = kRounds - kDagPruneDepth;
    EXPECT_EQ(dag.lowest_kept_round(), lowest);
    EXPECT_EQ(dag.vertex_count(), kRounds + 2 - lowest);
    EXPECT_EQ(dag.committed_count(), kRounds + 1 - lowest);
    EXPECT_EQ(dag.round(lowest - 1), nullptr);
    auto refused = dag_insert_vertex(dag, vertex(5, A, {}, {tagged(5)}), kAnyone, kRounds + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "DAG vertex refused: round 5 lies below the lowest kept round " + std::to_string(lowest));
}

// A transaction whose encoding takes some 1,100 bytes (one 1,000-byte instruction data).
Transaction bulky(uint64_t tag) {
    Transaction t = tagged(tag);
    t.instructions.push_back(core::CompiledInstruction{0, {}, core::Bytes(1000, 0x5A)});
    return t;
}

uint64_t encoded_total(const DistributedDag& dag, uint64_t from_round, uint64_t to_round) {
    uint64_t total = 0;
    for (uint64_t r = from_round; r <= to_round; ++r)
        if (const auto* map = dag.round(r))
            for (const auto& [author, v] : *map) total += core::encoded_size(v);
    return total;
}

// Below the committed anchor the DAG keeps at most `kept_bytes` of vertices (the oldest rounds go
// first) but never fewer than the last `min_kept_rounds` rounds, and what it commits is the same as
// with room for everything.
TEST(DagMemory, CommittedRoundsAreCutToTheByteBudget) {
    constexpr uint64_t kRounds = 400;
    const DagLimits small{.kept_bytes = 64 * 1024, .min_kept_rounds = 8};
    DistributedDag bounded = distributed_dag_new(1, small);
    DistributedDag roomy = distributed_dag_new(1);
    std::vector<Hash> previous;
    std::vector<uint64_t> from_bounded, from_roomy;
    uint64_t peak = 0;
    for (uint64_t round = 1; round <= kRounds + 1; ++round) {
        const DagVertex v = vertex(round, A, previous, {bulky(round)});
        put(bounded, v);
        previous = {put(roomy, v)};
        EXPECT_EQ(bounded.stored_bytes(), encoded_total(bounded, 0, round)) << round;
        if (auto r = anchor_round_for_slot(round)) {
            for (const auto& t : bullshark_commit(bounded, *r, A, kAnyone)) from_bounded.push_back(t.nonce);
            for (const auto& t : bullshark_commit(roomy, *r, A, kAnyone)) from_roomy.push_back(t.nonce);
            peak = std::max(peak, bounded.stored_bytes());
            EXPECT_LE(bounded.stored_bytes(), small.kept_bytes) << round;
            if (*r >= small.min_kept_rounds) {
                EXPECT_LE(bounded.lowest_kept_round() + small.min_kept_rounds, *r) << round;
            }
        }
    }
    EXPECT_EQ(from_bounded, from_roomy);
    EXPECT_EQ(from_bounded.size(), kRounds);
    // About 1,100 bytes a round: some 58 rounds fit, far fewer than the prune depth.
    EXPECT_LT(bounded.vertex_count(), 64u);
    EXPECT_GT(bounded.vertex_count(), 40u);
    EXPECT_EQ(roomy.vertex_count(), kRounds + 1);
    // A late vertex for a dropped round is refused.
    auto refused = dag_insert_vertex(bounded, vertex(3, B, {}), kAnyone, kRounds);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "DAG vertex refused: round 3 lies below the lowest kept round " +
                                           std::to_string(bounded.lowest_kept_round()));

    // With no room at all, exactly the last `min_kept_rounds` rounds below the anchor stay.
    DistributedDag tight = distributed_dag_new(1, DagLimits{.kept_bytes = 0, .min_kept_rounds = 8});
    previous.clear();
    for (uint64_t round = 1; round <= 101; ++round)
        previous = {put(tight, vertex(round, A, previous, {bulky(round)}))};
    EXPECT_EQ(bullshark_commit(tight, 100, A, kAnyone).size(), 100u);
    EXPECT_EQ(tight.lowest_kept_round(), 92u);
    EXPECT_EQ(tight.vertex_count(), 10u);  // rounds 92 to 101
    EXPECT_EQ(tight.stored_bytes(), encoded_total(tight, 92, 101));
}

// With `max_bytes` stored, a validator's vertices for far rounds are refused, while the rounds being
// built (up to `capped_rounds_ahead` above the newest parent quorum) still go in.
TEST(DagMemory, FarRoundsAreRefusedOnceTheCapIsReached) {
    const DagLimits capped{.max_bytes = 16 * 1024, .capped_rounds_ahead = 4};
    DistributedDag dag = distributed_dag_new(3, capped);
    std::vector<Hash> r1;
    for (const Pubkey& who : {A, B, C}) r1.push_back(put(dag, vertex(1, who, {})));
    EXPECT_EQ(dag.quorum_round(), 1u);
    // A flood of far rounds from one validator, accepted until the cap is reached.
    uint64_t round = 1000;
    for (; dag.stored_bytes() < capped.max_bytes; ++round) put(dag, vertex(round, D, {}, {bulky(round)}));
    const uint64_t held = dag.vertex_count();
    auto refused = dag_insert_vertex(dag, vertex(round, D, {}, {bulky(round)}), kAnyone, round);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("DAG vertex refused: {} bytes of vertices are stored (limit {}) and round {} lies "
                          "more than 4 rounds above round 1, the newest with a parent quorum",
                          dag.stored_bytes(), capped.max_bytes, round));
    EXPECT_EQ(dag.vertex_count(), held);
    // The next rounds of the honest validators are still stored, and move the quorum round on.
    for (const Pubkey& who : {A, B}) put(dag, vertex(2, who, r1, {bulky(2)}));
    EXPECT_EQ(dag.quorum_round(), 2u);
    put(dag, vertex(6, A, {}));
    EXPECT_FALSE(dag_insert_vertex(dag, vertex(7, A, {}), kAnyone, 7));
}

// The rule as handled slots apply it, on three validators A, B, C (anchors: C in round 2, B in round
// 4, A in round 6). Each validator's vertex of a round names every vertex of the round before, except
// C's of round 5, which misses B's anchor of round 4; each carries one transaction tagged 10 * round +
// author index. `late` holds back A's and B's votes for that anchor until the rule has run at slot 5.
class CommitThrough : public ::testing::Test {
  protected:
    CommitThrough() {
        std::vector<Hash> previous;
        for (uint64_t round = 1; round <= 7; ++round) {
            std::vector<Hash> current;
            for (size_t i = 0; i < 3; ++i) {
                std::vector<Hash> parents = previous;
                if (round == 5 && i == 2) std::erase(parents, previous[1]);
                const DagVertex v = vertex(round, kAuthors[i], parents, {tagged(10 * round + i)});
                current.push_back(v.id);
                vertices_.push_back(v);
            }
            previous = std::move(current);
        }
    }

    // The committed anchors of each handled slot, as (round, tags), the vertices arriving by round
    // up to the handled slot (the late votes only after slot 5).
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> run(const std::vector<uint64_t>& slots,
                                                                bool late) {
        DistributedDag dag = distributed_dag_new(3);
        std::vector<std::pair<uint64_t, std::vector<uint64_t>>> out;
        size_t next = 0;
        std::vector<DagVertex> held;
        for (uint64_t slot : slots) {
            for (; next < vertices_.size() && vertices_[next].round <= slot; ++next) {
                const bool held_back = late && vertices_[next].round == 5 && vertices_[next].author != C;
                if (held_back)
                    held.push_back(vertices_[next]);
                else
                    put(dag, vertices_[next]);
            }
            if (slot > 5)
                for (const DagVertex& v : std::exchange(held, {})) put(dag, v);
            for (auto& anchor : bullshark_commit_through(dag, slot, kAuthors))
                out.emplace_back(anchor.round, nonces(anchor.transactions));
            // Every anchor has its votes when its slot comes, except round 4's when they are late.
            const uint64_t decided = (slot == 5 && late) ? 2 : slot < 3 ? 0 : (slot - 1) & ~uint64_t{1};
            EXPECT_EQ(dag.decided_through(), decided);
        }
        return out;
    }

    const std::vector<Pubkey> kAuthors = {A, B, C};
    std::vector<DagVertex> vertices_;
};

TEST_F(CommitThrough, SkippedSlotsAndLateVotesCommitTheSameAnchorsInTheSameOrder) {
    const auto reference = run({1, 2, 3, 4, 5, 6, 7}, false);
    ASSERT_EQ(reference.size(), 3u);
    EXPECT_EQ(reference[0].first, 2u);
    EXPECT_EQ(reference[1].first, 4u);
    EXPECT_EQ(reference[2].first, 6u);
    std::vector<uint64_t> all;
    for (const auto& [round, tags] : reference) all.insert(all.end(), tags.begin(), tags.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<uint64_t>{10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60}));

    const std::vector<std::vector<uint64_t>> schedules = {{3, 7}, {7}, {2, 4, 6, 7}, {1, 2, 3, 7}};
    for (const auto& slots : schedules) {
        SCOPED_TRACE(::testing::PrintToString(slots));
        EXPECT_EQ(run(slots, false), reference);
    }
    // B's anchor of round 4 has no vote at slot 5 when A's and B's round 5 vertices are late: it stays
    // open and commits, as its own anchor and before A's anchor of round 6, once they arrive.
    EXPECT_EQ(run({1, 2, 3, 4, 5, 6, 7}, true), reference);
    EXPECT_EQ(run({3, 5, 7}, true), reference);
}

// A vertex of an anchor's history that has not arrived: the anchor waits for it and then commits
// the same list as a node that had it all along; a vertex that never comes is waited for only a
// bounded number of slots.
TEST(CommitThroughHistory, AnAnchorWaitsForItsMissingHistory) {
    const std::vector<Pubkey> authors = {A, B, C};
    std::vector<DagVertex> all;
    std::vector<Hash> previous;
    for (uint64_t round = 1; round <= 3; ++round) {
        std::vector<Hash> current;
        for (size_t i = 0; i < 3; ++i) {
            const DagVertex v = vertex(round, authors[i], previous, {tagged(10 * round + i)});
            current.push_back(v.id);
            all.push_back(v);
        }
        previous = std::move(current);
    }
    const DagVertex& late = all[2];  // C's vertex of round 1
    auto commit = [&](DistributedDag& dag, uint64_t slot) {
        std::vector<std::pair<uint64_t, std::vector<uint64_t>>> out;
        for (auto& anchor : bullshark_commit_through(dag, slot, authors))
            out.emplace_back(anchor.round, nonces(anchor.transactions));
        return out;
    };

    DistributedDag whole = distributed_dag_new(3);
    for (const auto& v : all) put(whole, v);
    const auto reference = commit(whole, 3);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(reference[0].first, 2u);
    EXPECT_EQ(reference[0].second.size(), 4u);  // the anchor and the three vertices of round 1

    DistributedDag waiting = distributed_dag_new(3);
    for (const auto& v : all)
        if (v.id != late.id) put(waiting, v);
    EXPECT_TRUE(commit(waiting, 3).empty());
    EXPECT_EQ(waiting.decided_through(), 0u);
    put(waiting, late);
    EXPECT_EQ(commit(waiting, 5), reference);

    DistributedDag never = distributed_dag_new(3);
    for (const auto& v : all)
        if (v.id != late.id) put(never, v);
    for (uint64_t slot = 3; slot < 11; ++slot) EXPECT_TRUE(commit(never, slot).empty()) << slot;
    const auto without = commit(never, 11);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].first, 2u);
    EXPECT_EQ(without[0].second.size(), 3u);
    EXPECT_EQ(never.decided_through(), 2u);

    // What was waited for in vain is not waited for again: B's anchor of round 4 reaches the same
    // missing vertex (through A's and B's round 2 vertices) and commits at once.
    std::vector<Hash> round3;
    for (const auto& v : all)
        if (v.round == 3) round3.push_back(v.id);
    const Hash b4 = put(never, vertex(4, B, round3, {tagged(41)}));
    put(never, vertex(5, A, {b4}));
    put(never, vertex(5, C, {b4}));
    const auto next = commit(never, 12);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first, 4u);
    std::vector<uint64_t> tags = next[0].second;  // by round, then id
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<uint64_t>{20, 21, 30, 31, 32, 41}));
}

// An anchor that lacks its votes stays open; once a later anchor that does not reach it commits, it
// is passed over for good, whatever votes arrive for it afterwards.
TEST(CommitThroughHistory, AnOpenAnchorThatALaterOneDoesNotReachIsPassedOver) {
    const std::vector<Pubkey> authors = {A, B, C};  // leaders: C in round 2, B in round 4
    DistributedDag dag = distributed_dag_new(3);
    std::vector<Hash> r1;
    for (const Pubkey& who : authors) r1.push_back(put(dag, vertex(1, who, {})));
    const Hash a2 = put(dag, vertex(2, A, r1, {tagged(21)}));
    const Hash b2 = put(dag, vertex(2, B, r1, {tagged(22)}));
    const DagVertex c2 = vertex(2, C, r1, {tagged(23)});
    put(dag, c2);
    const Hash a3 = put(dag, vertex(3, A, {a2, b2}));
    const Hash b3 = put(dag, vertex(3, B, {a2, b2}));
    EXPECT_TRUE(bullshark_commit_through(dag, 3, authors).empty());  // C's anchor: no vote yet
    EXPECT_EQ(dag.decided_through(), 0u);
    const Hash b4 = put(dag, vertex(4, B, {a3, b3}));
    put(dag, vertex(5, A, {b4}));
    put(dag, vertex(5, B, {b4}));
    const auto committed = bullshark_commit_through(dag, 5, authors);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].round, 4u);
    EXPECT_EQ(nonces(committed[0].transactions), (std::vector<uint64_t>{21, 22}));
    EXPECT_EQ(dag.decided_through(), 4u);
    // The votes for C's anchor come too late: round 2 is decided.
    put(dag, vertex(3, C, {c2.id}));
    EXPECT_TRUE(bullshark_commit_through(dag, 7, authors).empty());
    EXPECT_FALSE(dag.is_committed(c2.id));
}

// Three validators run the DAG as their nodes do: at each slot it handles, a node takes in the peer
// vertices that have reached it, builds its own vertex where `dag_next_vertex` places it and runs the
// rule. Peer vertices arrive up to three slots late and nodes
// skip slots at random; whatever the schedule, the nodes commit the same anchors with the same lists
// in the same order (one node's sequence is a prefix of another's), and they keep committing.
TEST(CommitThroughNetwork, NodesWithDifferentViewsCommitTheSameSequence) {
    const std::vector<Pubkey> authors = {A, B, C};
    constexpr uint64_t kRounds = 60;
    constexpr uint64_t kLastSlot = kRounds + 12;
    using Sequence = std::vector<std::pair<uint64_t, std::vector<uint64_t>>>;
    struct Arrival {
        uint64_t slot;
        size_t to;
        DagVertex vertex;
    };
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::vector<Arrival> in_flight;
        std::vector<DistributedDag> dags;
        for (size_t i = 0; i < 3; ++i) dags.push_back(distributed_dag_new(3));
        std::vector<Sequence> sequences(3);
        for (uint64_t slot = 1; slot <= kLastSlot; ++slot) {
            for (size_t i = 0; i < 3; ++i) {
                if (slot <= kRounds && rng() % 100 < 10) continue;  // this node skips the slot
                for (auto it = in_flight.begin(); it != in_flight.end();) {
                    if (it->to != i || it->slot > slot) {
                        ++it;
                        continue;
                    }
                    put(dags[i], it->vertex);
                    it = in_flight.erase(it);
                }
                const auto place = dag_next_vertex(dags[i], slot, authors[i]);
                if (slot <= kRounds && place) {
                    const DagVertex v =
                        vertex(place->round, authors[i], place->parents, {tagged(10 * slot + i)});
                    put(dags[i], v);
                    static constexpr uint64_t kDelays[] = {0, 0, 1, 1, 1, 2, 3};
                    for (size_t j = 0; j < 3; ++j)
                        if (j != i) in_flight.push_back({slot + kDelays[rng() % std::size(kDelays)], j, v});
                }
                for (auto& anchor : bullshark_commit_through(dags[i], slot, authors))
                    sequences[i].emplace_back(anchor.round, nonces(anchor.transactions));
            }
        }
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_GE(sequences[i].size(), kRounds / 8) << "node " << i;
            for (size_t j = i + 1; j < 3; ++j) {
                const size_t common = std::min(sequences[i].size(), sequences[j].size());
                for (size_t k = 0; k < common; ++k)
                    ASSERT_EQ(sequences[i][k], sequences[j][k])
                        << "nodes " << i << ", " << j << ", anchor " << k;
            }
        }
    }
}

TEST(DagCausalOrder, SkipsCommittedKnownAndCyclicIds) {
    // Vertices whose ids were never checked may point at each other; the walk still ends.
    DistributedDag dag = distributed_dag_new(1);
    DagVertex x = vertex(1, A, {hash_of(0x02)});
    x.id = hash_of(0x01);
    DagVertex y = vertex(1, B, {hash_of(0x01), hash_of(0x03)});
    y.id = hash_of(0x02);
    DagVertex z = vertex(1, C, {hash_of(0x03), hash_of(0x01)});
    z.id = hash_of(0x03);
    for (const auto& v : {x, y, z}) put(dag, v);

    std::vector<Hash> out;
    dag_causal_order(dag, hash_of(0x01), out);
    EXPECT_EQ(out, (std::vector<Hash>{hash_of(0x03), hash_of(0x02), hash_of(0x01)}));

    std::vector<Hash> seeded = {hash_of(0x03)};
    dag_causal_order(dag, hash_of(0x02), seeded);
    EXPECT_EQ(seeded, (std::vector<Hash>{hash_of(0x03), hash_of(0x01), hash_of(0x02)}));

    std::vector<Hash> unknown;
    dag_causal_order(dag, hash_of(0x09), unknown);
    EXPECT_TRUE(unknown.empty());
}

TEST(DagVertexOrder, ComparesRoundThenIdBytes) {
    DistributedDag dag = distributed_dag_new(1);
    const Hash early = put(dag, vertex(2, A, {}));
    const Hash late = put(dag, vertex(3, A, {}));
    Hash low{};
    low[31] = 1;  // unknown: round 0
    Hash high = low;
    high[0] = 0x80;
    EXPECT_EQ(dag_vertex_order_cmp(dag, early, late), std::strong_ordering::less);
    EXPECT_EQ(dag_vertex_order_cmp(dag, late, early), std::strong_ordering::greater);
    EXPECT_EQ(dag_vertex_order_cmp(dag, high, early), std::strong_ordering::less);
    EXPECT_EQ(dag_vertex_order_cmp(dag, low, high), std::strong_ordering::less);
    EXPECT_EQ(dag_vertex_order_cmp(dag, late, late), std::strong_ordering::equal);
}

TEST(AnchorSchedule, SlotsAndLeaders) {
    const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> slots = {
        {0, std::nullopt},
        {1, std::nullopt},
        {2, std::nullopt},
        {3, 2},
        {4, std::nullopt},
        {5, 4},
        {7, 6},
        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1}};
    for (const auto& [slot, round] : slots) EXPECT_EQ(anchor_round_for_slot(slot), round) << slot;

    const std::vector<Pubkey> three = {A, B, C};
    EXPECT_EQ(anchor_leader(three, 7), B);
    EXPECT_EQ(anchor_leader(three, 6), A);
    EXPECT_EQ(anchor_leader({}, 6), Pubkey{});
}

// A validator that went down starts again with an empty DAG, takes in what a peer keeps (its rounds,
// oldest first) and takes up the commit sequence after the last anchor it had executed: it then
// commits exactly the anchors the others committed after that one, with the same lists and in the
// same order, whichever anchor that was, also when the peer has pruned all but a few rounds.
TEST(DagResume, TakesUpTheSequenceAfterTheLastExecutedAnchor) {
    for (const uint64_t depth : {kDagPruneDepth, uint64_t{16}}) {
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(::testing::Message() << "depth " << depth << ", seed " << seed);
            const DagLimits limits{.prune_depth = depth};
            // Down for most of the run, or (with the short history) for fewer rounds than the peer keeps.
            const uint64_t down_at = depth < 30 ? 50 : 30;
            const auto net = test::run_dag_test_network(seed, 60, limits, test::DagTestDowntime{0, down_at});
            const auto& before = net.sequences[0];  // what validator 0 executed before it went down
            const auto& peer = net.sequences[1];
            ASSERT_GE(before.size(), 3u);
            ASSERT_GT(peer.size(), before.size());
            for (size_t k = 0; k < before.size(); ++k) ASSERT_EQ(peer[k], before[k]) << "anchor " << k;
            const auto stream = test::dag_test_kept_vertices(net.dags[1]);
            size_t resumed = 0;
            for (const size_t k : {size_t{0}, before.size() / 2, before.size() - 1}) {
                const CommittedAnchor& last = before[k];
                DistributedDag restarted = distributed_dag_new(3, limits);
                for (const auto& v : stream) test::dag_test_put(restarted, v);
                if (!dag_resume_after_anchor(restarted, last.round, last.id)) {
                    // Only an anchor the peer no longer keeps is missing.
                    EXPECT_LT(last.round, net.dags[1].lowest_round()) << "anchor " << k;
                    EXPECT_EQ(restarted.decided_through(), 0u);
                    continue;
                }
                ++resumed;
                EXPECT_EQ(restarted.decided_through(), last.round);
                const std::vector<CommittedAnchor> expected(peer.begin() + static_cast<ptrdiff_t>(k) + 1,
                                                            peer.end());
                EXPECT_EQ(bullshark_commit_through(restarted, 100, net.authors), expected)
                    << "after anchor " << k;
            }
            EXPECT_GE(resumed, 1u);
        }
    }
    // A vertex of another id in the anchor's round is not the anchor: nothing changes.
    const auto net = test::run_dag_test_network(1, 20);
    DistributedDag restarted = distributed_dag_new(3);
    for (const auto& v : test::dag_test_kept_vertices(net.dags[1])) test::dag_test_put(restarted, v);
    const CommittedAnchor& first = net.sequences[1].at(0);
    EXPECT_FALSE(dag_resume_after_anchor(restarted, first.round + 1, first.id));
    EXPECT_FALSE(dag_resume_after_anchor(restarted, first.round, hash_of(0x5A)));
    EXPECT_EQ(restarted.decided_through(), 0u);
    EXPECT_EQ(restarted.committed_count(), 0u);
}

// Without the anchor's vertex: after a round, every vertex held up to it counts as committed; from a
// round, the rule starts at the first anchor round there and lower rounds count as pruned.
TEST(DagResume, AfterARoundOrFromARound) {
    const std::vector<Pubkey> authors = {A, B, C};  // leaders: C in round 2, B in round 4, A in round 6
    auto sorted_tags = [](const CommittedAnchor& anchor) {
        std::vector<uint64_t> tags = nonces(anchor.transactions);
        std::sort(tags.begin(), tags.end());
        return tags;
    };
    auto layered = [&](DistributedDag& dag, uint64_t from, uint64_t to) {
        std::vector<Hash> previous;
        for (uint64_t round = from; round <= to; ++round) {
            std::vector<Hash> current;
            for (size_t i = 0; i < 3; ++i)
                current.push_back(put(dag, vertex(round, authors[i], previous, {tagged(10 * round + i)})));
            previous = std::move(current);
        }
    };
    DistributedDag after = distributed_dag_new(3);
    layered(after, 3, 7);
    dag_resume_after_round(after, 4);
    EXPECT_EQ(after.decided_through(), 4u);
    EXPECT_EQ(after.committed_count(), 6u);
    const auto from_six = bullshark_commit_through(after, 9, authors);
    ASSERT_EQ(from_six.size(), 1u);
    EXPECT_EQ(from_six[0].round, 6u);
    EXPECT_EQ(sorted_tags(from_six[0]), (std::vector<uint64_t>{50, 51, 52, 60}));

    DistributedDag from = distributed_dag_new(3);
    layered(from, 5, 8);
    dag_resume_from(from, 5);
    EXPECT_EQ(from.lowest_kept_round(), 5u);
    auto refused = dag_insert_vertex(from, vertex(4, A, {}), kAnyone, 4);
    EXPECT_FALSE(refused.has_value());
    // The round 6 anchor's history reaches round 5, whose parents are not held: nothing is waited for.
    const auto committed = bullshark_commit_through(from, 9, authors);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].round, 6u);
    EXPECT_EQ(sorted_tags(committed[0]), (std::vector<uint64_t>{50, 51, 52, 60}));
    EXPECT_FALSE(from.waiting_for_history().has_value());
}

// What a restarted node reads of what it holds: the newest round with a parent quorum, the first
// round without a vertex up to it, and the anchor that waits for history.
TEST(DagResume, GapsQuorumRoundsAndWaits) {
    DistributedDag dag = distributed_dag_new(3);
    EXPECT_EQ(dag.lowest_round(), 0u);
    EXPECT_EQ(dag.newest_quorum_round(), 0u);
    EXPECT_FALSE(dag.first_missing_round(0).has_value());
    const Hash a3 = put(dag, vertex(3, A, {}));
    const Hash b3 = put(dag, vertex(3, B, {}));
    put(dag, vertex(4, A, {a3, b3}));
    put(dag, vertex(7, A, {}));
    put(dag, vertex(7, B, {}));
    put(dag, vertex(9, C, {}));  // one vertex: no quorum
    EXPECT_EQ(dag.lowest_round(), 3u);
    EXPECT_EQ(dag.newest_quorum_round(), 7u);
    EXPECT_EQ(dag.first_missing_round(3), std::optional<uint64_t>(5));
    EXPECT_EQ(dag.first_missing_round(7), std::nullopt);
    EXPECT_EQ(dag.first_missing_round(8), std::nullopt);  // above the newest quorum round
    put(dag, vertex(5, A, {}));
    put(dag, vertex(6, A, {}));
    EXPECT_EQ(dag.first_missing_round(3), std::nullopt);

    // C's anchor of round 2 has its votes but a parent that never arrived: it waits, then gives up.
    const std::vector<Pubkey> authors = {A, B, C};
    DistributedDag waiting = distributed_dag_new(3);
    const Hash c2 = put(waiting, vertex(2, C, {hash_of(0x11)}));
    put(waiting, vertex(3, A, {c2}));
    put(waiting, vertex(3, B, {c2}));
    EXPECT_TRUE(bullshark_commit_through(waiting, 3, authors).empty());
    EXPECT_EQ(waiting.waiting_for_history(), std::optional<uint64_t>(2));
    for (uint64_t slot = 4; slot <= 11; ++slot) bullshark_commit_through(waiting, slot, authors);
    EXPECT_FALSE(waiting.waiting_for_history().has_value());
    EXPECT_EQ(waiting.decided_through(), 2u);
}

// The wait for missing history lasts `history_wait_slots` handled slots however far the clock moves
// between them (a block taken for a slot far ahead, a slot whose execution ran long): a vertex that
// arrives after such a jump still goes into the anchor's list, as on the nodes that had it in time.
TEST(DagResume, HistoryWaitCountsHandledSlotsNotClockJumps) {
    const std::vector<Pubkey> authors = {A, B, C};  // C leads round 2
    const DagVertex parent = vertex(1, B, {}, {tagged(7)});
    auto waiting_dag = [&] {
        DistributedDag dag = distributed_dag_new(3);
        const Hash c2 = put(dag, vertex(2, C, {parent.id}, {tagged(20)}));
        put(dag, vertex(3, A, {c2}));
        put(dag, vertex(3, B, {c2}));
        return dag;
    };

    // The clock jumps 58 slots while the parent is on its way; it arrives and is committed with C's anchor.
    DistributedDag late = waiting_dag();
    EXPECT_TRUE(bullshark_commit_through(late, 3, authors).empty());
    EXPECT_TRUE(bullshark_commit_through(late, 61, authors).empty());
    EXPECT_EQ(late.waiting_for_history(), std::optional<uint64_t>(2));
    put(late, parent);
    const auto committed = bullshark_commit_through(late, 62, authors);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].round, 2u);
    EXPECT_EQ(nonces(committed[0].transactions), (std::vector<uint64_t>{7, 20}));

    // A parent that never arrives is given up after the handled slots, not after the slot numbers;
    // the same slot again is no further handled slot.
    DistributedDag never = waiting_dag();
    uint64_t slot = 3;
    for (uint64_t handled = 1; handled <= 8; ++handled, slot += 40) {
        EXPECT_TRUE(bullshark_commit_through(never, slot, authors).empty()) << "handled slot " << handled;
        EXPECT_TRUE(bullshark_commit_through(never, slot, authors).empty()) << "handled slot " << handled;
        EXPECT_EQ(never.waiting_for_history(), std::optional<uint64_t>(2)) << "handled slot " << handled;
    }
    const auto given_up = bullshark_commit_through(never, slot, authors);
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(nonces(given_up[0].transactions), (std::vector<uint64_t>{20}));
    EXPECT_FALSE(never.waiting_for_history().has_value());
}

}  // namespace
}  // namespace vorn::consensus
