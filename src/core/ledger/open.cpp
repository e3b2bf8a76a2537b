// Opening and recovery of LedgerStore: from the index file and its journal when they hold a usable
// state that agrees with the segments, otherwise by scanning every segment file in id order.

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/decimal.h"
#include "core/hex.h"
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
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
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

std::expected<void, OpenError> LedgerStore::vorndb_open() {
    if (!dir_) return {};
    if (auto opened = open_directory(); !opened) return opened;
    count_segment_use();
    if (index_restored_) check_named_segments();
    if (!index_restored_) {
        unindexed_base_ = Base{resident_, cold_, last_modified_};
        // A store rebuilt from its segments gets its index now, at the start, rather than in its
        // first slot's commit (the full index of ten million accounts takes about a minute).
        if (!segment_paths_.empty()) {
            if (auto written = write_unindexed_base(); !written)
                log::warn(
                    log::target::core,
                    "[VornDB Warning] The index of the rebuilt store could not be written: {}. The first "
                    "commit writes it.",
                    written.error().message);
        }
    }
    rebuild_idle_queue();
    return {};
}

namespace {

// Where the newest record that `cold` names ends: (segment id, end offset); none when it names none.
std::optional<std::pair<uint32_t, uint64_t>> newest_named_end(const ColdIndex& cold) {
    std::optional<std::pair<uint32_t, uint64_t>> newest;
    for (const auto& [key, loc] : cold) {
        const std::pair<uint32_t, uint64_t> end{loc.segment_id, loc.offset + loc.length};
        if (!newest || end > *newest) newest = end;
    }
    return newest;
}

// A valid record that the segments hold after the newest one that `cold` names (appends go on
// after it in its segment, or in segments of higher ids): the segment's path and the record's
// offset. Only the first record after that point is read.
std::optional<std::pair<fs::path, uint64_t>> record_after(
    const ColdIndex& cold, const std::vector<std::pair<uint32_t, fs::path>>& segments) {
    const auto newest = newest_named_end(cold);
    for (const auto& [id, path] : segments) {
        if (newest && id < newest->first) continue;
        const uint64_t from = newest && id == newest->first ? newest->second : 0;
        auto file = MappedFile::open(path, false);
        if (file && valid_record_at(file->bytes(), from)) return std::pair{path, from};
    }
    return std::nullopt;
}

}  // namespace

// Opening takes the index file and the journal that continues it, after checking them against each
// other and against the segments; when they cannot be trusted, the store is rebuilt from the
// segments, which hold every committed record. Nothing of this is silent: every fallback is logged
// with what was wrong.
std::expected<void, OpenError> LedgerStore::open_directory() {
    index_restored_ = false;
    struct stat st {};
    if (::stat(dir_->c_str(), &st) != 0) {
        log::info(log::target::core, "[VornDB] No ledger at {}: a new store is created there",
                  dir_->string());
        return {};
    }
    auto segments = VORN_TRY(list_segments());
    register_segments(segments);

    // The journal continues a current-form index: its frames are replayed over it, up to a torn
    // tail, each map's part on the thread that decodes that map. Of the two journal files, the one
    // whose header names this index continues it (the other is stale, or the start of a rewrite that
    // did not get its index into place). A journal that continues the index but cannot be read, or
    // that is damaged before its end, cannot tell the last commit: it is never passed over, the
    // store is rebuilt from its segments instead.
    std::optional<MappedFile> journal_file;
    std::optional<JournalScan> journal;
    const char* journal_name = kJournalFileName;
    std::optional<DroppedFrame> dropped;
    std::optional<std::string> distrusted;  // why the journal is not used
    std::vector<std::string> stale;         // journal files that name another index
    auto replay_for = [&](const IndexId& id) -> Result<std::span<const FrameView>> {
        for (const char* name : {kJournalFileName, kJournalAltFileName}) {
            fs::path journal_path = *dir_ / name;
            if (::stat(journal_path.c_str(), &st) != 0) continue;
            auto file = MappedFile::open(journal_path);
            if (!file) {
                distrusted = fmt::format("{} cannot be read: {}", name, file.error().message);
                return fail(*distrusted);
            }
            auto scan = scan_journal(file->bytes(), id);
            if (!scan) {
                stale.push_back(name);
                continue;
            }
            if (scan->tail == JournalScan::Tail::Damaged) {
                distrusted = fmt::format("{} is damaged at offset {}, after {} valid frames", name, scan->end,
                                         scan->frames.size());
                return fail(*distrusted);
            }
            // Only a commit that did not complete can have left its records short, and only the
            // last one, when nothing of a later one follows it.
            if (scan->tail == JournalScan::Tail::None)
                dropped = drop_last_frame_without_records(*scan, *dir_);
            journal_file.emplace(std::move(*file));
            journal = std::move(scan);
            journal_name = name;
            break;
        }
        if (!journal) return std::span<const FrameView>();
        return std::span<const FrameView>(journal->frames);
    };

    std::optional<DecodedIndex> index;
    uint64_t index_bytes = 0;
    std::string index_fault = fmt::format("{} is missing", kIndexFileName);
    fs::path index_path = *dir_ / kIndexFileName;
    if (::stat(index_path.c_str(), &st) == 0) {
        if (auto file = MappedFile::open(index_path)) {
            index_bytes = file->bytes().size();
            index = decode_index(
                file->bytes(), [&](uint32_t id) { return segment_paths_.contains(id); }, replay_for);
            index_fault = fmt::format("{} holds no index that can be read", kIndexFileName);
        } else {
            index_fault = fmt::format("{} cannot be read: {}", kIndexFileName, file.error().message);
        }
    }
    // Without its journal, an index is the whole state only when the segments hold nothing written
    // after it; otherwise the commits since it are in the segments alone.
    if (index && index->id && !journal) {
        if (auto after = record_after(index->cold_index, segments)) {
            const std::string why = stale.empty()
                                        ? fmt::format("{} is missing", kJournalFileName)
                                        : fmt::format("{} names another index", fmt::join(stale, " and "));
            distrusted = fmt::format("{} ({}), and segment {} holds records written after it (offset {})",
                                     kIndexFileName, why, after->first.string(), after->second);
            index.reset();
        }
    }
    if (!index) {
        if (distrusted) {
            log::warn(
                log::target::core,
                "[VornDB Warning] The index journal cannot be trusted: {}. The store is rebuilt from its "
                "{} segment files.",
                *distrusted, segments.size());
        } else if (!segments.empty() || ::stat(index_path.c_str(), &st) == 0) {
            log::warn(log::target::core,
                      "[VornDB Warning] {}. The store is rebuilt from its {} segment files.", index_fault,
                      segments.size());
        }
        return rebuild_from_segments(false);
    }
    if (index->id) {
        journal_->adopt(*index->id, index_bytes, journal ? std::optional(journal->end) : std::nullopt,
                        journal_name);
    }
    if (journal && journal->tail == JournalScan::Tail::Torn) {
        log::warn(
            log::target::core,
            "[VornDB Warning] Index journal {} ends in a frame cut short at offset {}: the commit {} did not "
            "complete and is left out",
            journal_name, journal->end,
            journal->torn_slot ? fmt::format("of slot {}", *journal->torn_slot)
                               : fmt::format("after the {} journaled ones", journal->frames.size()));
    }
    if (dropped) {
        log::warn(log::target::core,
                  "[VornDB Warning] The last commit in index journal {} (slot {}) names records that are not "
                  "intact in {}: it did not complete and is left out",
                  journal_name, dropped->slot, dropped->segment.string());
    }
    index_restored_ = true;
    size_t accounts = index->accounts.size(), cold = index->cold_index.size();
    resident_.reset(std::move(index->accounts));
    cold_.reset(std::move(index->cold_index));
    last_modified_.reset(std::move(index->last_modified));
    if (dropped) {
        commit_queue_->with_writer([&](SegmentWriter& w) {
            const uint32_t after =
                dropped->highest_segment == UINT32_MAX ? UINT32_MAX : dropped->highest_segment + 1;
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

void LedgerStore::check_named_segments() {
    struct Missing {
        size_t resident = 0, evicted = 0;
    };
    std::map<uint32_t, Missing> missing;
    for (const auto& [id, use] : segment_use_.get())
        if (use.live > 0 && !segment_paths_.contains(id)) missing[id];
    if (missing.empty()) return;
    const auto& resident = resident_.get();
    for (const auto& [key, loc] : cold_.get()) {
        auto m = missing.find(loc.segment_id);
        if (m == missing.end()) continue;
        if (resident.contains(key)) {
            dirty_.insert(key);  // its version in memory goes to disk again
            ++m->second.resident;
        } else {
            ++m->second.evicted;
        }
    }
    for (const auto& [id, m] : missing) {
        log::error(
            log::target::core,
            "[VornDB] Segment file {} is missing but holds the newest records of {} accounts: the {} held "
            "in memory are written again by the next commit, the other {} cannot be read",
            (*dir_ / segment_file_name(id)).string(), m.resident + m.evicted, m.resident, m.evicted);
    }
    // A new segment never takes the name of one the index still names.
    const uint32_t highest = missing.rbegin()->first;
    commit_queue_->with_writer([&](SegmentWriter& w) {
        w.active_segment_id = std::max(w.active_segment_id, highest == UINT32_MAX ? highest : highest + 1);
    });
}

// Scans the registered segments in id order; the last record of a key in the highest segment
// wins. With `only_missing`, only keys that the restored index does not know are added.
//
// A segment's scan that stops before its free space (zero bytes to the end) met damage:
// - a record whose header tells where it ends, with a valid record right after it: that record is
//   left out and the scan goes on after it. When it was the newest record of its account, the
//   account's entry names it, so that its reads fail (logged) instead of serving an older version;
// - nothing valid after it: the tail of an append that never completed, left out;
// - valid records after it that cannot be located from it: the open fails as damaged.
std::expected<void, OpenError> LedgerStore::rebuild_from_segments(bool only_missing) {
    AccountMap accounts;
    ColdIndex locations;
    std::unordered_map<Pubkey, ColdLocation, PubkeyHash> damaged;  // newest record of the key damaged
    for (const auto& [id, path] : segment_paths_) {
        auto seg = VORN_TRY(append_vec_open(path, RECOVERY_SEGMENT_SIZE));
        const ByteView bytes = seg.bytes();
        auto on_record = [&](const AccountHeader& h, uint64_t offset, uint64_t stride, ByteView data) {
            accounts[h.pubkey] = account_from_record(h, data);
            locations.insert_or_assign(h.pubkey, ColdLocation{id, offset, stride});
            damaged.erase(h.pubkey);
        };
        for (uint64_t at = scan_records(bytes, on_record); !zero_from(bytes, at);) {
            auto h = bytes.size() - at >= RECORD_HEADER_SIZE
                         ? decode_account_header(bytes.subspan(static_cast<size_t>(at), RECORD_HEADER_SIZE))
                         : Result<AccountHeader>(fail("short"));
            const uint64_t stride = h ? record_stride(h->data_len) : 0;
            if (h && stride <= bytes.size() - at && valid_record_at(bytes, at + stride)) {
                log::error(
                    log::target::core,
                    "[VornDB] Segment {} is damaged at offset {}: the record of account 0x{} there is left "
                    "out, the records after it are read",
                    path.string(), at, to_hex(h->pubkey));
                damaged.insert_or_assign(h->pubkey, ColdLocation{id, at, stride});
                at = scan_records(bytes, on_record, at + stride);
                continue;
            }
            if (record_follows(bytes, at + 8)) {
                return std::unexpected(
                    OpenError(Error(fmt::format(
                                  "Ledger segment {} is damaged at offset {}: the records after it cannot be "
                                  "told apart",
                                  path.string(), at)),
                              true));
            }
            log::error(
                log::target::core,
                "[VornDB] Segment {} is damaged at offset {}, where its records end: what follows is left "
                "out as an append that never completed",
                path.string(), at);
            break;
        }
    }
    for (const auto& [key, loc] : damaged) {
        accounts.erase(key);
        locations.insert_or_assign(key, loc);
        log::error(
            log::target::core,
            "[VornDB] The newest record of account 0x{} (offset {} of segment {}) is damaged: the account "
            "cannot be read",
            to_hex(key), loc.offset, (*dir_ / segment_file_name(loc.segment_id)).string());
    }
    if (only_missing) {
        auto& resident = resident_.mut();
        auto& cold = cold_.mut();
        for (const auto& [k, loc] : locations) {
            if (resident.contains(k) || cold.contains(k)) continue;
            cold.insert_or_assign(k, loc);
            if (auto a = accounts.find(k); a != accounts.end())
                resident.insert_or_assign(k, std::move(a->second));
        }
        return {};
    }
    cold_.reset(std::move(locations));
    last_modified_.reset(SlotMap{});
    if (!accounts.empty()) {
        log::info(log::target::core, "[VornDB] Fallback: Restored {} accounts from {} segments",
                  accounts.size(), segment_paths_.size());
    }
    resident_.reset(std::move(accounts));
    return {};
}

}  // namespace vorn::core::ledger
