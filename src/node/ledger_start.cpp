/*
 * Picks the ledger store that a node starts on and clears leftover temporary files from its data
 * directory. open_ledger_at_start tries the disk store first, then the snapshots in the order
 * snapshots_newest_first gives them. It asks signs_of_a_run only when both gave nothing, and that
 * answer decides between an error and an empty store. The functions keep no state between calls:
 * what they share is the directory layout under data_dir.
 */
#include "node/ledger_start.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "node/snapshot.h"

namespace vorn::node {

namespace fs = std::filesystem;

namespace {

// The size_t operand matters: the result is 4,294,967,296, which a 32-bit int cannot hold.
constexpr size_t kMaxSnapshotBytes = size_t{4} << 30;

// One entry in any of the three is enough to make the store count as holding state, which keeps a
// snapshot from being restored over it.
bool store_is_empty(const core::LedgerStore& s) {
    return s.resident_accounts().empty() && s.cold_index().empty() && s.pending_writes().empty();
}

// Every snapshot of the data directory, the largest slot first (among equal slots, the first
// listed first).
std::vector<SnapshotChoice> snapshots_newest_first(const std::string& data_dir) {
    std::vector<SnapshotChoice> out;
    std::error_code ec;
    fs::directory_iterator it(fs::path(data_dir) / "snapshots", ec);
    // A directory that cannot be opened, such as one that does not exist yet, gives an empty list
    // and no error.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto slot = snapshot_slot_from_name(it->path().filename().string()))
            out.push_back({*slot, it->path()});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slot > b.slot; });
    return out;
}

// A failed read and a failed decode both come back as an error, so the caller treats them alike
// and moves on to the next older file.
Result<std::vector<AccountEntry>> read_snapshot(const SnapshotChoice& s) {
    auto bytes = VORN_TRY(core::read_file(s.path, kMaxSnapshotBytes));
    return decode_snapshot(bytes);
}

// What shows that the data directory's validator has run; empty when nothing does.
std::vector<std::string> signs_of_a_run(const std::string& data_dir, const SigningMarks& signed_before,
                                        size_t snapshots) {
    std::vector<std::string> signs;
    // A highest mark of 0 means that nothing was signed, so such a record is no sign of a run.
    if (signed_before.highest() > 0)
        signs.push_back(fmt::format(
            "its signing record {} holds signatures up to vertex round {}, block slot {} and vote slot {}",
            (fs::path(data_dir) / kSigningRecordFile).string(), signed_before.vertex_round,
            signed_before.block_slot, signed_before.vote_slot));
    if (snapshots > 0)
        signs.push_back(fmt::format("{} holds {} snapshot files", (fs::path(data_dir) / "snapshots").string(),
                                    snapshots));
    // The disk store has already been opened when this runs, so the check relies on opening alone
    // not creating the directory. Otherwise a new data directory would look used.
    const fs::path ledger = fs::path(data_dir) / "vorn-ledger";
    struct stat st {};
    if (::stat(ledger.c_str(), &st) == 0)
        signs.push_back(
            fmt::format("the ledger directory {} exists, which only a commit makes", ledger.string()));
    return signs;
}

}  // namespace

Result<core::LedgerStore> open_ledger_at_start(const std::string& data_dir,
                                               const SigningMarks& signed_before) {
    const auto ledger_dir = fs::path(data_dir) / "vorn-ledger";
    auto disk = core::LedgerStore::vorndb_new(ledger_dir);
    // Damaged files end the start here, before a snapshot or an empty store can take their place.
    // After any other failure disk keeps its error, and the steps below go on without a disk
    // store.
    if (!disk && disk.error().damaged) return fail(disk.error().message);
    const auto snapshots = snapshots_newest_first(data_dir);
    if (disk && !store_is_empty(*disk)) {
        if (!snapshots.empty())
            log::info(log::target::node,
                      "[Snapshot] Ledger already holds state; snapshot at slot {} ({}) not restored over it",
                      snapshots.front().slot, snapshots.front().path.string());
        return std::move(*disk);
    }
    // Moves the store out of disk, so it must not be called twice on one path. The call in the
    // loop is followed by a return, which keeps the call at the end from ever seeing a moved-from
    // store.
    auto store = [&] { return disk ? std::move(*disk) : core::LedgerStore::vorndb_new_in_memory(); };
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const SnapshotChoice& s = snapshots[i];
        // The file is decoded in full before a store is taken, so a broken snapshot leaves nothing
        // half restored.
        auto entries = read_snapshot(s);
        if (!entries) {
            log::warn(log::target::node, "[Snapshot] Failed to restore snapshot at slot {} ({}): {}; {}",
                      s.slot, s.path.string(), entries.error().message,
                      i + 1 < snapshots.size()
                          ? fmt::format("trying the one at slot {}", snapshots[i + 1].slot)
                          : std::string("no older snapshot is left"));
            continue;
        }
        auto restored = store();
        for (auto& [key, account] : *entries) restored.vorndb_put_account(key, std::move(account));
        log::info(log::target::node, "[Snapshot] Restored state from snapshot at slot {} ({})", s.slot,
                  s.path.string());
        return restored;
    }
    // Reached only when no snapshot was restored, so the count passed here is of files that all
    // failed to read.
    const auto signs = signs_of_a_run(data_dir, signed_before, snapshots.size());
    if (!signs.empty()) {
        // A disk store that is open at this point is an empty one, since one with state was
        // returned above.
        const std::string ledger =
            disk ? fmt::format("The ledger at {} holds no committed state", ledger_dir.string())
                 : fmt::format("The ledger at {} cannot be opened ({})", ledger_dir.string(),
                               disk.error().message);
        const std::string snapshot =
            snapshots.empty() ? std::string("there is no snapshot to restore")
                              : fmt::format("none of its {} snapshots can be read", snapshots.size());
        return fail(fmt::format(
            "{} and {}, but this validator has run before: {}. It does not start from the genesis state, "
            "which would be a wrong ledger. Restore the ledger directory from a backup, or start from an "
            "intact snapshot (data directory/snapshots/snap_<slot>.bin, with vorn-ledger moved out of the "
            "data directory, as the README says); a new validator takes a new data directory",
            ledger, snapshot, fmt::join(signs, "; ")));
    }
    if (!disk)
        log::warn(log::target::node,
                  "[VornDb Warning] Failed to initialize disk storage: {}. Falling back to memory-only.",
                  disk.error().message);
    return store();
}

// A write still under way has a temporary file with a matching name, so this must run before the
// node starts writing its signing record or snapshots.
void remove_unfinished_writes(const std::string& data_dir) {
    auto sweep = [](const fs::path& dir, auto&& is_unfinished) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return;
        // Paths are collected first and removed after the walk, because it is unspecified whether
        // a directory iterator notices entries removed while it runs.
        std::vector<fs::path> found;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (is_unfinished(it->path().filename().string())) found.push_back(it->path());
        }
        for (const auto& path : found) {
            // Logs only a file that was really removed; a failed removal is passed over and the
            // sweep goes on.
            if (fs::remove(path, ec) && !ec)
                log::info(log::target::node, "[Start] Removed {}, left by a write that a stop cut short",
                          path.string());
        }
    };
    const std::string record_tmp = std::string(kSigningRecordFile) + ".tmp-";
    sweep(fs::path(data_dir), [&](const std::string& name) { return name.starts_with(record_tmp); });
    sweep(fs::path(data_dir) / "snapshots", [](const std::string& name) {
        // The part up to and including ".bin" must itself be a valid snapshot name. For
        // "snap_120.bin.tmp-7" the match is at 8, so the first 12 characters, "snap_120.bin", are
        // checked.
        const auto at = name.find(".bin.tmp-");
        return name.starts_with("snap_") && at != std::string::npos &&
               snapshot_slot_from_name(name.substr(0, at + 4)).has_value();
    });
}

}  // namespace vorn::node
