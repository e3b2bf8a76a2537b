/*
 * Converts the progress record to and from its bytes and keeps it in a ledger account. Encoder and
 * decoder must agree on the field order.
 */
#include "consensus/commit_progress.h"

namespace vorn::consensus {

core::Bytes encode_commit_progress(const CommitProgress& p) {
    core::Writer w(40);
    w.u64(p.anchor_round);
    w.raw(p.anchor_id);
    return w.take();
}

Result<CommitProgress> decode_commit_progress(core::ByteView data) {
    core::Reader r(data);
    CommitProgress p;
    p.anchor_round = VORN_TRY(r.u64());
    p.anchor_id = VORN_TRY(r.array<32>());
    return p;
}

Result<std::optional<CommitProgress>> read_commit_progress(const core::LedgerStore& store) {
    const std::optional<core::Account> account = store.vorndb_get_account(COMMIT_PROGRESS_ACCOUNT_ID);
    // A missing account is a success without a value, while a short record is an error, so damaged
    // data is not mistaken for a fresh ledger.
    if (!account) return std::optional<CommitProgress>{};
    return decode_commit_progress(account->data);
}

void write_commit_progress(core::LedgerStore& store, const CommitProgress& p) {
    // Starts from the existing account so that only its data changes.
    core::Account account = store.vorndb_get_account(COMMIT_PROGRESS_ACCOUNT_ID).value_or(core::Account{});
    account.data = encode_commit_progress(p);
    store.vorndb_put_account(COMMIT_PROGRESS_ACCOUNT_ID, std::move(account));
}

}  // namespace vorn::consensus
