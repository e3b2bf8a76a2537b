#pragma once
// The full index written again from the files alone: a full index file (index_file.h) and the
// frames of the index journal (index_journal.h) that continue it, up to a given end, are merged
// into a new full index file holding the state of the last of those frames. It reads nothing of
// the store's memory, so it runs on a thread of its own while commits go on appending frames to
// the journal (IndexJournal drives it and puts the result in place).
//
// Memory: one entry per key that the merged frames change (the accounts themselves stay in the
// journal's mapping), and a write buffer; both files are read through mappings whose pages are
// given back as the merge moves on.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/ledger/index_file.h"

namespace vorn::core::ledger {

struct MergedIndex {
    IndexId id;
    uint64_t bytes = 0;  // length of the written file
};

// Writes to `out` (created or truncated, then fsynced) the index `index_path` (which must be a
// current-form index with the identity `base`) with the frames of `journal_path` between its
// header and `journal_end` applied. `cancel` is checked now and then: once set, the merge stops
// with the error "index rewrite cancelled".
Result<MergedIndex> merge_index_files(const std::filesystem::path& index_path, const IndexId& base,
                                      const std::filesystem::path& journal_path, uint64_t journal_end,
                                      const std::filesystem::path& out, const std::atomic<bool>& cancel);

}  // namespace vorn::core::ledger
