#pragma once
// The node's record of its chain of blocks and of the committed lists those blocks carry.
//
// The DAG commit step hands out one list per committed anchor, in commit order (ascending anchor
// round, the same on every node). A block carries, in that order and whole, every committed list
// that no earlier block of its chain carries, as many as fit one peer frame; the rest goes into
// the next block. Which lists a block carries is not on the wire: each node works it out for every
// block it holds by comparing the block's transactions with the lists it committed itself, list by
// list (each list by the digests of its transactions' signatures, which is what the leader signs
// of them). So for every held block the record knows, once its lists are settled, the round of the
// last list its chain carries up to it (`through`); a block without transactions carries what its
// parent's chain carries. The all-zero block, the start of every chain, carries none (0: anchor
// rounds start at 2).
//
// A block that follows a parent whose coverage is known must start with the first list after it;
// one whose parent's coverage is not known (a block taken without its parent, after a restart) is
// placed by its first transaction. A block whose lists this node has not committed (all) yet waits
// for them: the comparison is made when the node's own commits get there. A block that differs
// from the node's lists is reported; its coverage is then taken from where its transactions do
// match a run of the node's lists, or left unknown. A leader that does not know what its tip's
// chain carries puts no list into its block (another leader will).
//
// Empty lists carry nothing and are not recorded. A list that alone is larger than one block can
// hold can go into no block: every node passes it over alike (its size is the same everywhere).
//
// Bounds: the records of the last kListsKept lists, the transactions of the newest of them within
// kListBodyBytes (a leader can carry only lists whose transactions it still holds) and, of the lists
// the chain up to the newest block recorded carries, only the last kCarriedListBodies (a branch
// that carries a little less can still be followed; the older ones no block needs again), the newest
// kHeldBlocks blocks by slot, and at most kWaitingBlocks blocks waiting for lists, each for at most
// kWaitingLists further lists.
//
// No locking inside: the node keeps its record behind a short mutex, taken for one call at a time
// and never across an await (inside the chain tip's lock where a tip changes).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "consensus/distributed_dag.h"
#include "core/records.h"

namespace vorn::node {

inline constexpr size_t kListsKept = 4096;
inline constexpr size_t kListBodyBytes = size_t{64} << 20;
inline constexpr size_t kCarriedListBodies = 64;
inline constexpr size_t kHeldBlocks = 1024;
inline constexpr size_t kWaitingBlocks = 32;
inline constexpr size_t kWaitingLists = 64;
// A block whose parent the node does not hold is taken when its Proof of History hash follows from
// the parent's hash within this many slots.
inline constexpr uint64_t kUnknownParentSlots = 64;

// The bytes of transactions that one block can carry: the peer frame less the block's own fields
// (with its burn proof and signature).
size_t block_transaction_room();

// The digest of each transaction's signatures, in order (consensus::transaction_signatures_digest).
std::vector<core::Hash> signature_digests(std::span<const core::Transaction> transactions);

// What the comparison of a block with the node's committed lists found.
struct BlockLists {
    enum class Result {
        NoTransactions,  // nothing to compare
        Matches,         // the lists after its parent's, whole, in order
        Waits,           // not all of its lists are committed here yet
        Differs,         // not the lists this node committed
        NotCommitted,    // waited in vain: this node has not committed its lists
    };
    uint64_t slot = 0;
    Result result = Result::NoTransactions;
    size_t transactions = 0;
    // Matches: the round of the last list it carries. Differs: the round of the list where the
    // block parts from the node's lists (0 when its first transaction is in none of them).
    uint64_t round = 0;
    bool operator==(const BlockLists&) const = default;
};

// Logs what a comparison found that an operator must know: a block that differs from the node's
// lists (ERROR) and one whose lists the node never committed (WARN).
void log_block_lists(const BlockLists& check);
// Logs a peer's block taken as the tip (INFO, as far as its lists were compared), then as above.
void log_block_validated(const BlockLists& check);

// The lists a leader puts into a block on a given tip.
struct ListsForBlock {
    std::vector<std::shared_ptr<const std::vector<core::Transaction>>> lists;
    size_t transactions = 0;
    // The round of the last list taken, else the tip's own coverage; none when the tip's coverage is
    // not known (and so no list is taken).
    std::optional<uint64_t> through;
    // Lists after the tip's coverage whose transactions are no longer held: passed over.
    std::vector<uint64_t> dropped;
};

class ChainRecord {
  public:
    // `block_room`: the bytes of transactions one block can carry.
    explicit ChainRecord(size_t block_room = block_transaction_room());

    // ---- Committed lists

    struct ListsAdded {
        std::vector<uint64_t> too_large;   // rounds of lists that no block can carry
        std::vector<BlockLists> compared;  // blocks that waited and are now settled
    };
    // Records the node's newly committed lists, in commit order (empty ones are passed over), then
    // compares the blocks that waited for them.
    ListsAdded add_lists(std::vector<consensus::CommittedAnchor> lists);

    // ---- Blocks

    // The slot of a held block.
    std::optional<uint64_t> slot_of(const core::Hash& hash) const;
    // The round of the last list that the chain up to a held block carries; none when not known.
    std::optional<uint64_t> through(const core::Hash& hash) const;

    struct BlockAdded {
        BlockLists check;
        std::vector<BlockLists> given_up;  // the oldest waiting blocks beyond the bound
    };
    // Records a peer's block that the node took, and compares it with the committed lists (its
    // transactions' `digests`, in order).
    BlockAdded add_block(const core::Block& block, std::vector<core::Hash> digests);
    // The lists for a block on `tip` (a held block): those after its coverage, in commit order, as
    // many as fit one block.
    ListsForBlock lists_after(const core::Hash& tip) const;
    // Records the node's own block and the round of the last list it carries (none when it carries
    // no list).
    void add_own_block(const core::Block& block, std::optional<uint64_t> last_round);

    size_t held_blocks() const { return blocks_.size(); }
    size_t waiting_blocks() const;

  private:
    struct List {
        uint64_t round = 0;
        size_t transactions = 0;
        core::Hash print{};  // SHA-256 over the signature digests of its transactions
        core::Hash first{};  // the signature digest of its first transaction
        size_t bytes = 0;    // the encoded size of its transactions
        std::shared_ptr<const std::vector<core::Transaction>> body;  // none once dropped
    };
    enum class State { Carries, NoTransactions, Waiting, Unknown };
    struct Held {
        uint64_t slot = 0;
        core::Hash parent{};
        State state = State::NoTransactions;
        uint64_t last_round = 0;          // Carries
        std::vector<core::Hash> digests;  // Waiting
        size_t lists_waited = 0;          // Waiting
    };
    struct Walk {
        BlockLists::Result result;
        uint64_t round;
    };

    bool carriable(const List& l) const { return l.bytes <= block_room_; }
    // Compares the digests with the lists from index `from` on, whole lists in order.
    Walk walk(std::span<const core::Hash> digests, size_t from) const;
    // The comparison of a held block (Waiting) as the lists stand; settles it unless it still waits.
    BlockLists compare(const core::Hash& hash, Held& held);
    void put(const core::Hash& hash, Held held);
    // Gives up the oldest waiting blocks beyond kWaitingBlocks (returned) and forgets the oldest
    // blocks beyond kHeldBlocks.
    std::vector<BlockLists> forget_old_blocks();
    // Drops the transactions of the lists that the chain up to `hash` carries, all but the last
    // kCarriedListBodies of them.
    void drop_carried_bodies(const core::Hash& hash);

    size_t block_room_;
    std::deque<List> lists_;
    size_t body_bytes_ = 0;
    std::map<core::Hash, Held> blocks_;
    std::multimap<uint64_t, core::Hash> by_slot_;
};

}  // namespace vorn::node
