// Opening and recovery of LedgerStore: from the index file when it holds a usable form, otherwise
// by scanning every segment file in id order.

#include <sys/stat.h>

#include <algorithm>

#include "core/decimal.h"
#include "core/ledger/index_file.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/ledger_store.h"
#include "core/log.h"

namespace vorn::core::ledger {
namespace fs = std::filesystem;

std::optional<uint32_t> parse_segment_file_name(std::string_view name) {
    constexpr std::string_view prefix = "vorndb_", suffix = ".vec";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    auto id =
        parse_decimal<uint32_t>(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!id) return std::nullopt;
    return *id;
}

Result<std::vector<std::pair<uint32_t, fs::path>>> LedgerStore::list_segments() const {
    std::vector<std::pair<uint32_t, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(*dir_, ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        auto id = parse_segment_file_name(it->path().filename().native());
        if (!id) continue;
        bool regular = it->is_regular_file(ec);
        if (ec) return fail(os_error_text(ec.value()));
        if (regular) found.emplace_back(*id, it->path());
    }
    if (ec) return fail(os_error_text(ec.value()));
    return found;
}

// Every segment present is sealed: the next append starts the segment after the highest id.
void LedgerStore::register_segments(const std::vector<std::pair<uint32_t, fs::path>>& found) {
    commit_queue_->with_writer([&](SegmentWriter& w) {
        for (const auto& [id, path] : found) {
            segment_paths_.insert_or_assign(id, path);
            uint32_t next = id == UINT32_MAX ? id : id + 1;
            if (w.active_segment_id < next) w.active_segment_id = next;
        }
    });
}

Status LedgerStore::vorndb_open() {
    if (!dir_) return {};
    VORN_CHECK(open_directory());
    if (!index_restored_) unindexed_base_ = Base{resident_, cold_, last_modified_};
    rebuild_idle_queue();
    return {};
}

Status LedgerStore::open_directory() {
    index_restored_ = false;
    struct stat st {};
    if (::stat(dir_->c_str(), &st) != 0) return {};  // no directory yet: an empty store
    auto segments = VORN_TRY(list_segments());

    // The journal continues a current-form index: its frames are replayed over it, up to a torn
    // tail, each map's part on the thread that decodes that map. A journal that exists but cannot
    // be read is treated like an unreadable index (the rebuild from segments keeps every committed
    // record), never passed over. Of the two journal files, the one whose header names this index
    // continues it (the other is stale, or the start of a rewrite that did not get its index into
    // place).
    std::optional<MappedFile> journal_file;
    std::optional<JournalScan> journal;
    const char* journal_name = kJournalFileName;
    std::optional<uint32_t> dropped_frame_segment;
    auto replay_for = [&](const IndexId& id) -> Result<std::span<const FrameView>> {
        for (const char* name : {kJournalFileName, kJournalAltFileName}) {
            fs::path journal_path = *dir_ / name;
            if (::stat(journal_path.c_str(), &st) != 0) continue;
            auto file = VORN_TRY(MappedFile::open(journal_path));
            auto scan = scan_journal(file.bytes(), id);
            if (!scan) continue;
            dropped_frame_segment = drop_last_frame_without_records(*scan, *dir_);
            journal_file.emplace(std::move(file));
            journal = std::move(scan);
            journal_name = name;
            break;
        }
        if (!journal) return std::span<const FrameView>();
        return std::span<const FrameView>(journal->frames);
    };

    std::optional<DecodedIndex> index;
    uint64_t index_bytes = 0;
    fs::path index_path = *dir_ / kIndexFileName;
    if (::stat(index_path.c_str(), &st) == 0) {
        if (auto file = MappedFile::open(index_path)) {
            index_bytes = file->bytes().size();
            index = decode_index(
                file->bytes(),
                [&](uint32_t id) {
                    return std::any_of(segments.begin(), segments.end(),
                                       [id](const auto& s) { return s.first == id; });
                },
                replay_for);
        }
    }
    if (index && index->id) {
        journal_->adopt(*index->id, index_bytes, journal ? std::optional(journal->end) : std::nullopt,
                        journal_name);
    }
    if (!index) {
        std::stable_sort(segments.begin(), segments.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        register_segments(segments);
        return rebuild_from_segments(false);
    }
    index_restored_ = true;
    size_t accounts = index->accounts.size(), cold = index->cold_index.size();
    resident_.reset(std::move(index->accounts));
    cold_.reset(std::move(index->cold_index));
    last_modified_.reset(std::move(index->last_modified));
    register_segments(segments);
    if (dropped_frame_segment) {
        commit_queue_->with_writer([&](SegmentWriter& w) {
            const uint32_t after =
                *dropped_frame_segment == UINT32_MAX ? UINT32_MAX : *dropped_frame_segment + 1;
            w.active_segment_id = std::max(w.active_segment_id, after);
        });
    }
    switch (index->form) {
        case IndexForm::Current:
            log::info(log::target::core,
                      "[VornDB] Restored {} accounts and {} cold index entries from snapshot", accounts,
                      cold);
            return {};
        case IndexForm::LegacySegmentIndex:
            log::info(log::target::core,
                      "[VornDB] Restored {} accounts and converted {} legacy cold index entries", accounts,
                      cold);
            break;
        case IndexForm::LegacyAccountsOnly:
            log::info(log::target::core, "[VornDB] Restored {} accounts from legacy snapshot format",
                      accounts);
            break;
    }
    // An older index form names only part of what is on disk: accounts that have records but are
    // neither in it nor in its segment index are taken from their newest records.
    return rebuild_from_segments(true);
}

// Scans the registered segments in id order; the last record of a key in the highest segment
// wins. With `only_missing`, only keys that the restored index does not know are added.
Status LedgerStore::rebuild_from_segments(bool only_missing) {
    AccountMap accounts;
    ColdIndex locations;
    for (const auto& [id, path] : segment_paths_) {
        auto seg = VORN_TRY(append_vec_open(path, RECOVERY_SEGMENT_SIZE));
        scan_records(seg.bytes(),
                     [&](const AccountHeader& h, uint64_t offset, uint64_t stride, ByteView data) {
                         accounts[h.pubkey] = account_from_record(h, data);
                         locations.insert_or_assign(h.pubkey, ColdLocation{id, offset, stride});
                     });
    }
    if (only_missing) {
        auto& resident = resident_.mut();
        auto& cold = cold_.mut();
        for (auto& [k, a] : accounts) {
            if (resident.contains(k) || cold.contains(k)) continue;
            cold.insert_or_assign(k, locations.at(k));
            resident.insert_or_assign(k, std::move(a));
        }
        return {};
    }
    cold_.reset(std::move(locations));
    if (!accounts.empty()) {
        log::info(log::target::core, "[VornDB] Fallback: Restored {} accounts from {} segments",
                  accounts.size(), segment_paths_.size());
        resident_.reset(std::move(accounts));
    }
    return {};
}

}  // namespace vorn::core::ledger
