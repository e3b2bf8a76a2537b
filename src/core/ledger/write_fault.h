#pragma once
// A fault-injection seam in the ledger store's write path, for tests of a full disk. Each step that
// writes to the ledger directory asks `write_fault` first; when an installed source answers an
// error number, the step fails exactly as its system call would have failed with it (ENOSPC gives
// "No space left on device (os error 28)"). Nothing in the node installs a source: without one the
// check is a single atomic load.

namespace vorn::core::ledger {

// The write steps, in the order a commit takes them.
enum class WriteStep {
    ReserveSegment,  // posix_fallocate of a new or growing segment file
    WriteRecords,    // the positional write of a commit's records
    SyncSegment,     // the flush (fdatasync, or fsync when sealing) of a segment file's records
    WriteJournal,    // the write of a commit's frame (or of a new header) to "vorndb.jnl"
    WriteIndex,      // the write of "vorndb.idx.tmp"
};

// The error number `step` fails with, or 0 to let it run. Called on whichever thread commits.
using WriteFaultSource = int (*)(WriteStep step);

// Installs `source` for the whole process; nullptr removes it.
void set_write_fault_source(WriteFaultSource source);

// The installed source's answer for `step`; 0 without a source.
int write_fault(WriteStep step);

}  // namespace vorn::core::ledger
