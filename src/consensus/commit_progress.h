#pragma once
// The commit progress of a node's ledger: the round and vertex id of the last DAG anchor whose
// committed list the ledger has executed. It lives in an account of the ledger itself, written with
// the slot commit that makes that list's writes durable, so the two reach the disk together or not
// at all: a node that stops at any moment finds, when it starts again, exactly the anchor its ledger
// has executed up to, and executes every list after it once. Every node executes the same anchors in
// the same order, so every node's account reads alike at the same point of the sequence.
//
// The account (`COMMIT_PROGRESS_ACCOUNT_ID`, no lamports of its own, owned by the system program, a
// key nobody holds the secret of, so no transaction can change its data) holds 40 bytes: the anchor
// round (u64 little-endian), then the anchor's 32-byte vertex id.

#include <cstdint>
#include <optional>

#include "core/codec.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/ledger/ledger_store.h"
#include "core/records.h"

namespace vorn::consensus {

inline constexpr core::Pubkey COMMIT_PROGRESS_ACCOUNT_ID = [] {
    constexpr char kText[] = "VORN_DAG_COMMIT_PROGRESS________";
    static_assert(sizeof kText == 33);
    core::Pubkey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(kText[i]);
    return k;
}();

struct CommitProgress {
    uint64_t anchor_round = 0;
    core::Hash anchor_id{};
    bool operator==(const CommitProgress&) const = default;
};

core::Bytes encode_commit_progress(const CommitProgress& p);
// The first 40 bytes of the account's data; fewer fail as end of input.
Result<CommitProgress> decode_commit_progress(core::ByteView data);

// The progress recorded in the store: none when the account does not exist (no anchor executed
// yet), the decoder's error when its data does not hold a record.
Result<std::optional<CommitProgress>> read_commit_progress(const core::LedgerStore& store);
// A pending write of the account (its lamports, if anyone sent it some, kept): made durable by the
// store's next commit, together with every other write before it.
void write_commit_progress(core::LedgerStore& store, const CommitProgress& p);

}  // namespace vorn::consensus
