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
    if (!index_restored_ || rolled_forward_) {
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

// A place in the segments: (segment id, offset). Appends go on in a segment, then in the segments
// of higher ids, so a record written later lies at a later place.
using Place = std::pair<uint32_t, uint64_t>;

// Where the newest record that `cold` names ends; none when it names none.
std::optional<Place> newest_named_end(const ColdIndex& cold) {
    std::optional<Place> newest;
    for (const auto& [key, loc] : cold) {
        const Place end{loc.segment_id, loc.offset + loc.length};
        if (!newest || end > *newest) newest = end;
    }
    return newest;
}

// The first valid record that the segments hold at or after `from` (at `from` itself, or, past
// damaged bytes there, at a later offset of that segment; anywhere in a segment of a higher id):
// the segment's path and the record's offset. Free space (zero bytes) holds none.
std::optional<std::pair<fs::path, uint64_t>> record_after(
    std::optional<Place> from, const std::vector<std::pair<uint32_t, fs::path>>& segments) {
    for (const auto& [id, path] : segments) {
        if (from && id < from->first) continue;
        const uint64_t start = from && id == from->first ? from->second : 0;
        auto file = MappedFile::open(path, false);
        if (!file) continue;
        const ByteView bytes = file->bytes();
        if (zero_from(bytes, start)) continue;
        if (valid_record_at(bytes, start)) return std::pair{path, start};
        if (record_follows(bytes, start + 1)) {
            uint64_t at = (start + 8) / 8 * 8;
            while (at < bytes.size() && !valid_record_at(bytes, at)) at += 8;
            return std::pair{path, std::min<uint64_t>(at, bytes.size())};
        }
    }
    return std::nullopt;
}

// Whether the records from `from` on end as a whole append ends: in a segment's free space (zero
// bytes) after its last record. They do not when they run into bytes that no record follows (an
// append cut short), or when the last segment holding them ends exactly with them: an append that
// seals a segment goes on in the next one, so such records may be the first part of an append
// whose rest was never written.
bool records_end_whole(std::optional<Place> from,
                       const std::vector<std::pair<uint32_t, fs::path>>& segments) {
    bool whole = true;
    for (const auto& [id, path] : segments) {
        if (from && id < from->first) continue;
        const uint64_t start = from && id == from->first ? from->second : 0;
        auto file = MappedFile::open(path, false);
        if (!file) continue;
        const ByteView bytes = file->bytes();
        if (start >= bytes.size() || zero_from(bytes, start)) continue;
        uint64_t end = scan_records(
            bytes, [](const AccountHeader&, uint64_t, uint64_t, ByteView) {}, start);
        while (!zero_from(bytes, end) && record_follows(bytes, end + 8)) {
            uint64_t next = (end + 8) / 8 * 8;  // damage inside the records: read on after it
            while (next < bytes.size() && !valid_record_at(bytes, next)) next += 8;
            end = scan_records(
                bytes, [](const AccountHeader&, uint64_t, uint64_t, ByteView) {}, next);
        }
        whole = zero_from(bytes, end) && end < bytes.size();
    }
    return whole;
}

std::optional<Place> later(std::optional<Place> a, std::optional<Place> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

// Opening takes the index file and the journal that continues it, after checking them against each
// other and against the segments; when they cannot be trusted, the store is rebuilt from the
// segments, which hold every committed record. Nothing of this is silent: every fallback is logged
// with what was wrong.
std::expected<void, OpenError> LedgerStore::open_directory() {
    index_restored_ = false;
    rolled_forward_ = false;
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
        if (auto after = record_after(newest_named_end(index->cold_index), segments)) {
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
        return rebuild_from_segments(Rebuild::Full);
    }
    // With its journal, the index is the whole state only when the segments hold nothing after
    // the last journaled commit: a journal cut at or inside an earlier frame lacks the commits whose
    // records follow. A torn last frame, or a last frame whose records are not intact, is a commit
    // that did not complete only when nothing of a later commit follows its own records; when its
    // frame is cut before it tells where they end, the records after the last complete frame cannot
    // be told from a later commit's, and are taken as the segments hold them.
    std::optional<Place> frontier;     // where the journaled commits' records end
    std::optional<std::string> lacks;  // why the journal lacks commits that the segments hold
    std::optional<std::pair<fs::path, uint64_t>> lacked;
    bool incomplete_records = false;  // records of a commit left out as incomplete are there
    if (index->id && journal) {
        frontier = newest_named_end(index->cold_index);
        if (!journal->frames.empty())
            frontier =
                later(frontier, Place{journal->frames.back().end_segment, journal->frames.back().end_offset});
        const std::string cut = fmt::format("{} ends at offset {} after {} complete frames", journal_name,
                                            journal->end, journal->frames.size());
        std::optional<Place> incomplete_end;
        bool incomplete = false;
        if (dropped) {
            incomplete = true;
            incomplete_end = later(frontier, dropped->end);
        } else if (journal->tail == JournalScan::Tail::Torn) {
            incomplete = true;
            if (journal->torn_end) incomplete_end = later(frontier, *journal->torn_end);
        }
        if (incomplete && incomplete_end) {
            if ((lacked = record_after(incomplete_end, segments))) {
                lacks = fmt::format(
                    "{}, then a frame {} whose commit's records end at offset {} of segment {}; segment {} "
                    "holds records written after them (offset {})",
                    cut, dropped ? "whose records are not intact" : "cut short", incomplete_end->second,
                    incomplete_end->first, lacked->first.string(), lacked->second);
            } else {
                incomplete_records = record_after(frontier, segments).has_value();
            }
        } else if ((lacked = record_after(frontier, segments)) && !records_end_whole(frontier, segments)) {
            // Records that no frame names and that end in an append cut short: a crash before the
            // last commit's frame was written, and its records may be only a part of it.
            log::warn(log::target::core,
                      "[VornDB Warning] Segment {} holds records after the last commit in index journal {} "
                      "(from offset {}) that end in an append cut short: they are a commit that did not "
                      "complete and are left out",
                      lacked->first.string(), journal_name, lacked->second);
            lacked.reset();
            incomplete_records = true;
        } else if (lacked) {
            lacks = fmt::format(
                "{}{}, and segment {} holds records written after its last commit (offset {})", cut,
                incomplete ? ", then a frame cut short before it tells where its commit's records end" : "",
                lacked->first.string(), lacked->second);
        }
    }
    if (index->id) {
        journal_->adopt(*index->id, index_bytes, journal ? std::optional(journal->end) : std::nullopt,
                        journal_name);
    }
    if (lacks) {
        log::warn(log::target::core,
                  "[VornDB Warning] The index journal lacks commits that the segments hold: {}. They are "
                  "taken from the segments after offset {} of segment {}.",
                  *lacks, frontier ? frontier->second : 0, frontier ? frontier->first : 0);
    } else if (journal && journal->tail == JournalScan::Tail::Torn) {
        log::warn(
            log::target::core,
            "[VornDB Warning] Index journal {} ends in a frame cut short at offset {}: the commit {} did not "
            "complete and is left out",
            journal_name, journal->end,
            journal->torn_slot ? fmt::format("of slot {}", *journal->torn_slot)
                               : fmt::format("after the {} journaled ones", journal->frames.size()));
    }
    if (dropped && !lacks) {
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
            if (lacks) {
                rolled_forward_ = true;
                return rebuild_from_segments(Rebuild::After, frontier.value_or(Place{0, 0}));
            }
            if (incomplete_records)
                fence_incomplete_commit(journal->frames.empty() ? 0 : journal->frames.back().slot);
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
    return rebuild_from_segments(Rebuild::OnlyMissing);
}

void LedgerStore::fence_incomplete_commit(uint64_t slot) {
    IndexChanges fence;
    fence.slot = slot;
    commit_queue_->with_writer([&](SegmentWriter& w) {
        fence.end_segment = w.active_segment_id;
        fence.end_offset = 0;
    });
    if (auto st = journal_->append(*dir_, encode_journal_frame(fence)); !st) {
        log::warn(log::target::core,
                  "[VornDB Warning] The index journal could not be marked past the records of the commit "
                  "left out: {}. The first commit writes the full index.",
                  st.error().message);
        return;
    }
    journal_->advance_generation();
    index_generation_ = journal_->generation();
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
std::expected<void, OpenError> LedgerStore::rebuild_from_segments(Rebuild mode,
                                                                  std::pair<uint32_t, uint64_t> from) {
    AccountMap accounts;
    ColdIndex locations;
    std::unordered_map<Pubkey, ColdLocation, PubkeyHash> damaged;  // newest record of the key damaged
    for (const auto& [id, path] : segment_paths_) {
        if (mode == Rebuild::After && id < from.first) continue;
        auto seg = VORN_TRY(append_vec_open(path, RECOVERY_SEGMENT_SIZE));
        const ByteView bytes = seg.bytes();
        const uint64_t start = mode == Rebuild::After && id == from.first ? from.second : 0;
        if (start > bytes.size()) continue;
        auto on_record = [&](const AccountHeader& h, uint64_t offset, uint64_t stride, ByteView data) {
            accounts[h.pubkey] = account_from_record(h, data);
            locations.insert_or_assign(h.pubkey, ColdLocation{id, offset, stride});
            damaged.erase(h.pubkey);
        };
        for (uint64_t at = scan_records(bytes, on_record, start); !zero_from(bytes, at);) {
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
    if (mode != Rebuild::Full) {
        auto& resident = resident_.mut();
        auto& cold = cold_.mut();
        for (const auto& [k, loc] : locations) {
            if (mode == Rebuild::OnlyMissing && (resident.contains(k) || cold.contains(k))) continue;
            cold.insert_or_assign(k, loc);
            if (auto a = accounts.find(k); a != accounts.end())
                resident.insert_or_assign(k, std::move(a->second));
            else
                resident.erase(k);  // its newest record is damaged: read from there, it fails
        }
        if (mode == Rebuild::After)
            log::info(log::target::core, "[VornDB] Took {} accounts from the records after the index journal",
                      locations.size());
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
