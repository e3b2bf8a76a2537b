#pragma once
// The ledger a start runs on: the disk store on data_dir/vorn-ledger, or the newest snapshot that
// can be read restored into it, and never, for a validator that has run, a genesis state.
//
// - A store that holds committed state is used as it is (a snapshot never rolls back a newer
//   ledger). One whose files are damaged beyond what it can tell ends the start with its error.
// - Otherwise the snapshots are tried from the newest down: each that cannot be read is named at
//   WARN, and the first that can is restored (into the memory-only store when the disk store
//   cannot be opened).
// - When nothing can be restored, a data directory that shows that its validator has run (a
//   signing record holding a signature, snapshots, or a ledger directory, which only a commit
//   makes) ends the start with a text naming what is missing and the ways on: starting from the
//   genesis state there would serve a wrong ledger and let the validator sign over it. A data
//   directory that has never run starts from the genesis state as always, on the memory-only store
//   when the disk store cannot be opened (with its WARN line).

#include <string>

#include "core/error.h"
#include "core/ledger/ledger_store.h"
#include "node/signing_record.h"

namespace vorn::node {

// `signed_before`: the signing record's figures as read at this start.
Result<core::LedgerStore> open_ledger_at_start(const std::string& data_dir,
                                               const SigningMarks& signed_before);

// Removes what writes cut short by a stop left behind: the temporary files of the signing record
// ("signing_record.bin.tmp-*") and of the snapshots ("snapshots/snap_*.bin.tmp-*"), each logged at
// INFO. Nothing that is in use can have such a name: every one of them is renamed into place or
// removed by the write that made it.
void remove_unfinished_writes(const std::string& data_dir);

}  // namespace vorn::node
