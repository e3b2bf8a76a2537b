#pragma once
// AccountTally: a summary of every account of a ledger state (who the validators are, how many
// lamports circulate) that the store keeps up to date as accounts are written, so that questions
// about the whole state cost what changed instead of a scan of every account.
//
// The store holds at most one tally. It is built on first use from every account of the state as
// `vorndb_get_account` sees it (pending writes, resident and evicted accounts alike) and from then on
// told of every write: `update` receives the account that the state held under the key just before
// the write (null when there was none) and the account written. Flushing, committing and evicting
// change no account of the state, so they leave the tally alone. The summary itself (what it counts,
// how it answers) belongs to the layer that defines it; the store only keeps it current.

#include <memory>

#include "core/records.h"

namespace vorn::core::ledger {

class AccountTally {
  public:
    virtual ~AccountTally() = default;
    // An independent copy (a fork's first write takes one: the tally is shared copy-on-write).
    virtual std::unique_ptr<AccountTally> clone() const = 0;
    // The state's account under `key` changes from `before` (null: absent) to `after`.
    virtual void update(const Pubkey& key, const Account* before, const Account& after) = 0;
};

}  // namespace vorn::core::ledger
