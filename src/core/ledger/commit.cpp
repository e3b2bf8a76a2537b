#include "core/ledger/commit.h"

#include "core/ledger/index_file.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/ledger_store.h"
#include "core/log.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>

namespace vorn::core::ledger {

Result<AppendOutcome> CommitQueue::submit(std::vector<AppendEntry> entries, FollowUp* follow,
                                          DeferredSyncs* defer) {
    auto job = std::make_shared<CommitJob>();
    job->entries = std::move(entries);
    auto outcome = job->reply.get_future();
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(job);
    }
    std::lock_guard lock(writer_);
    drain_locked(job.get(), follow, defer);
    // The job is written by now: by this drain, or by another committer's before this one took
    // the writer lock.
    auto own = outcome.get();
    if (own && follow && !follow->outcome) {
        put_follow_up(*follow, *own);
        if (*follow->outcome) {
            if (auto flushed = append_vec_flush(segments_); !flushed)
                follow->outcome = std::unexpected(flushed.error());
        }
    }
    return own;
}

void CommitQueue::put_follow_up(FollowUp& follow, const AppendOutcome& own) {
    const auto entries = follow.plan(own);
    if (entries.empty()) {
        follow.outcome = AppendOutcome{};
        return;
    }
    follow.outcome = append_vec_put(segments_, entries);
}

void CommitQueue::drain_locked(const CommitJob* own, FollowUp* follow, DeferredSyncs* defer) {
    std::vector<std::shared_ptr<CommitJob>> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    // Other committers' jobs are answered only once durable: their append flushes here.
    segments_.defer = jobs.size() == 1 && jobs.front().get() == own ? defer : nullptr;
    struct Undefer {
        SegmentWriter& w;
        ~Undefer() { w.defer = nullptr; }
    } undefer{segments_};
    // Every job's records go in one append, job after job, so that each job's locations point at
    // its own versions; a later job's record of a key comes after an earlier one's. The caller's
    // follow-up records come after all of them, and one flush makes the whole append durable.
    std::vector<AppendEntry> merged;
    size_t total = 0;
    for (const auto& j : jobs) total += j->entries.size();
    merged.reserve(total);
    for (const auto& j : jobs) merged.insert(merged.end(), j->entries.begin(), j->entries.end());
    auto result = append_vec_put(segments_, merged);
    auto outcome_of = [&](size_t at, const CommitJob& j) {
        AppendOutcome out;
        out.sealed = result->sealed;
        if (!result->locations.empty()) {
            out.locations.assign(result->locations.begin() + static_cast<ptrdiff_t>(at),
                                 result->locations.begin() + static_cast<ptrdiff_t>(at + j.entries.size()));
        }
        return out;
    };
    if (result && follow) {
        size_t at = 0;
        for (const auto& j : jobs) {
            if (j.get() == own) {
                put_follow_up(*follow, outcome_of(at, *j));
                break;
            }
            at += j->entries.size();
        }
    }
    if (result) {
        if (auto flushed = append_vec_flush(segments_); !flushed) {
            result = std::unexpected(flushed.error());
            if (follow && follow->outcome && *follow->outcome)
                follow->outcome = std::unexpected(flushed.error());
        }
    }
    size_t at = 0;
    for (const auto& j : jobs) {
        if (!result) {
            j->reply.set_value(std::unexpected(result.error()));
            continue;
        }
        j->reply.set_value(outcome_of(at, *j));
        at += j->entries.size();
    }
}

}  // namespace vorn::core::ledger

// ---------------------------------------------------------------------------------------------
// The per-slot commit of LedgerStore.

namespace vorn::core::ledger {
namespace fs = std::filesystem;

// What a commit's compaction read from one sealed segment: the mapping the live records are copied
// from (open until they are appended) and those records.
struct LedgerStore::Compaction {
    uint32_t id = 0;
    fs::path path;
    bool failed = false;            // it could not be read or its copies written: it stays for a later commit
    bool kept = false;              // it is damaged where records follow: it stays for good
    std::optional<Pubkey> rewrite;  // the account of its damaged record, held in memory: written again
    std::optional<MappedFile> file;
    std::optional<AppendVec> opened;
    std::vector<Pubkey> keys;       // of the live records
    std::vector<AppendEntry> live;  // the live records, inside the mapping
    // The cold-index entry of each live record's key (none for a resident key without one), in
    // `cold_map`: updated in place when the store still holds that map, its entries not moved since
    // (`cold_layout`), once the copies are written.
    std::vector<ColdLocation*> entries;
    const ColdIndex* cold_map = nullptr;
    uint64_t cold_layout = 0;
};

// A commit's append whose flushes are still running: the store's maps take its locations only once
// they are durable.
struct LedgerStore::SlotWrite {
    std::vector<Compaction> compactions;  // their live records follow the slot's, in this order
    FollowUp follow;
    DeferredSyncs syncs;
};

void LedgerStore::stamp(uint64_t slot) {
    if (dirty_.empty()) return;
    auto& lm = last_modified_.mut();
    for (const auto& k : dirty_) lm.insert_or_assign(k, slot);
    if (!dir_) return;
    auto& stamped = idle_.mut()[slot];
    stamped.insert(stamped.end(), dirty_.begin(), dirty_.end());
}

Status LedgerStore::vorndb_maintain(uint64_t slot) {
    vorndb_flush_pending();
    if (!dir_) {
        // A memory-only store has nothing to write: what changed in this slot is done with.
        stamp(slot);
        dirty_.clear();
        return {};
    }
    // The last-modified slots and the idle queue are stamped on a thread of their own while the
    // slot's records are appended (which reads neither); eviction reads them.
    std::jthread stamper([this, slot] { stamp(slot); });
    VORN_CHECK(write_unindexed_base());
    IndexChanges changes;
    changes.slot = slot;
    changes.stamped.assign(dirty_.begin(), dirty_.end());
    SlotWrite w;
    auto appended = append_dirty(changes, w);
    stamper.join();
    VORN_CHECK(appended);
    // Where the appends stand now: this commit's records (and any earlier) lie before it.
    commit_queue_->with_writer([&](SegmentWriter& sw) {
        changes.end_segment = sw.active_segment_id;
        changes.end_offset = sw.active ? sw.active->write_offset() : 0;
    });
    evict(slot, changes);
    return write_index(changes, w);
}

Status LedgerStore::write_unindexed_base() {
    if (!unindexed_base_) return {};
    std::error_code ec;
    fs::create_directories(*dir_, ec);
    if (ec) return fail(os_error_text(ec.value()));
    const Base& b = *unindexed_base_;
    VORN_CHECK(write_full_index(b.resident.get(), b.cold.get(), b.last_modified.get()));
    unindexed_base_.reset();
    return {};
}

// The slot's changes go to the journal when it continues the index that this store's maps were
// committed on; once the journal is past its limit, the full index is written again in the
// background (IndexJournal) and put in place by a later commit. The full index is written here,
// in the commit, when there is no such journal, when the limit is 0, or when the journal has grown
// to kJournalHardLimitFactor times its limit and at least kJournalMinLimit (a rewrite that fails or
// cannot keep up).
//
// The frame is encoded and written while the segment's flushes run, and the commit waits for both
// at once. Should the segment's flush fail, the frame is withdrawn, the maps keep naming the
// previous records and the keys stay dirty (as after a failed append); the full index is renamed
// into place only after the flush.
Status LedgerStore::write_index(const IndexChanges& changes, SlotWrite& w) {
    IndexJournal& journal = *journal_;
    auto continues = [&] { return journal.usable() && index_generation_ == journal.generation(); };
    if (continues()) journal.finish_rewrite(*dir_);
    // The journal's bound is the size of the full index: the last one written, or what the index
    // would take now when the store has grown since (as a store filled in a few large commits has),
    // so that a rewrite still running does not meet the hard limit of an index that old.
    const uint64_t limit = journal_limit_
                               ? *journal_limit_
                               : std::max({journal.index_bytes(), kJournalMinLimit,
                                           index_size_without_data(resident_.get().size(), cold_.get().size(),
                                                                   last_modified_.get().size())});
    std::optional<Status> journaled;
    if (limit > 0 && continues()) {
        Bytes frame = encode_journal_frame(changes);
        const uint64_t hard_limit = std::max(kJournalMinLimit, limit > UINT64_MAX / kJournalHardLimitFactor
                                                                   ? UINT64_MAX
                                                                   : limit * kJournalHardLimitFactor);
        if (journal.size_after(frame.size()) <= hard_limit) journaled = journal.append(*dir_, frame);
    }
    if (auto durable = w.syncs.wait(); !durable) {
        if (journaled && *journaled) journal.withdraw_last();
        // The next append reopens the segment and finds its end again.
        commit_queue_->with_writer([](SegmentWriter& sw) {
            sw.active.reset();
            sw.unflushed = false;
        });
        return durable;
    }
    settle_append(changes, w);
    if (journaled) {
        VORN_CHECK(*journaled);
        journal.advance_generation();
        index_generation_ = journal.generation();
        if (journal.size() > limit) journal.start_rewrite(*dir_);
    } else {
        VORN_CHECK(write_full_index(resident_.get(), cold_.get(), last_modified_.get()));
    }
    delete_compacted_segments();
    return {};
}

Status LedgerStore::write_full_index(const AccountMap& resident, const ColdIndex& cold,
                                     const SlotMap& last_modified) {
    journal_->prepare_full_write(*dir_);
    // Until the new index and its journal are in place, no frame may continue the old journal: it
    // would lack the changes that only the new index holds.
    journal_->invalidate();
    const Bytes bytes = encode_index(resident, cold, last_modified);
    VORN_CHECK(write_index_file(*dir_, bytes));
    VORN_CHECK(journal_->restart(*dir_, index_id_of(bytes), bytes.size()));
    journal_->advance_generation();
    index_generation_ = journal_->generation();
    return {};
}

// Appends the resident version of every dirty key, and in the same append the live records of
// the segments that this commit compacts, and starts their flushes. The locations go to `changes`;
// the maps take them in settle_append. On error the keys stay dirty, so the next commit writes
// them; their cold-index entries keep naming the previous (durable) records.
Status LedgerStore::append_dirty(IndexChanges& changes, SlotWrite& w) {
    std::vector<AppendEntry> entries;
    entries.reserve(dirty_.size());
    if (!dirty_.empty()) {
        // The entries point into the resident map until the journal frame is encoded: make it this
        // store's own now, so that eviction does not copy it from under them.
        const auto& resident = resident_.mut();
        for (const auto& k : dirty_) {
            if (auto it = resident.find(k); it != resident.end())
                entries.push_back({&it->first, &it->second});
        }
    }
    // The segments compacted are known before the slot's records are written (segments that the
    // append seals count from the next commit on), and their live records are picked meanwhile: the
    // maps that decide liveness do not change during the append.
    const auto chosen = choose_compactions(entries);
    w.compactions.reserve(chosen.size());
    for (const auto& [id, path] : chosen) {
        Compaction& c = w.compactions.emplace_back();
        c.id = id;
        c.path = path;
    }
    std::jthread planner;
    if (!w.compactions.empty()) {
        (void)cold_.mut();  // made this store's own here, not on the planner's thread
        planner = std::jthread([this, &w] {
            for (Compaction& c : w.compactions) plan_compaction(c);
        });
    }
    w.follow.plan = [&](const AppendOutcome& own) -> std::vector<AppendEntry> {
        for (const auto& [id, path] : own.sealed) add_sealed(id, path);
        if (planner.joinable()) planner.join();
        std::vector<AppendEntry> live;
        for (const Compaction& c : w.compactions) live.insert(live.end(), c.live.begin(), c.live.end());
        return live;
    };
    auto submitted = commit_queue_->submit(entries, &w.follow, &w.syncs);
    if (planner.joinable()) planner.join();
    auto outcome = VORN_TRY(std::move(submitted));
    w.syncs.start();
    changes.cold.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        changes.cold.emplace_back(*entries[i].key, outcome.locations[i]);
    for (auto& [id, path] : outcome.sealed) add_sealed(id, path);
    changes.written = std::move(entries);
    compaction_changes(w, changes);
    return {};
}

// The sealed segments of which more than half the bytes are dead once this commit's writes have
// superseded their records (an empty one counts), most dead bytes first, until their sizes add up
// to the budget: the larger of the roll size and twice the bytes the slot writes or supersedes (so
// that they hold at least as many dead bytes as the slot makes), at least one. Segments kept for
// damage are left alone.
std::vector<std::pair<uint32_t, fs::path>> LedgerStore::choose_compactions(
    std::span<const AppendEntry> entries) const {
    std::map<uint32_t, uint64_t> superseded;
    uint64_t written = 0, dying = 0;
    const auto& cold = cold_.get();
    for (const auto& e : entries) {
        written += entry_stride(e);
        if (auto loc = cold.find(*e.key); loc != cold.end() && !loc->second.is_legacy()) {
            superseded[loc->second.segment_id] += loc->second.length;
            dying += loc->second.length;
        }
    }
    struct Candidate {
        uint64_t dead, size;
        uint32_t id;
    };
    std::vector<Candidate> candidates;
    for (const auto& [id, path] : segment_paths_) {
        if (kept_segments_.contains(id)) continue;
        const auto use = segment_use_.get().find(id);
        const uint64_t size = use == segment_use_.get().end() ? 0 : use->second.size;
        uint64_t live = use == segment_use_.get().end() ? 0 : use->second.live;
        if (auto s = superseded.find(id); s != superseded.end()) live -= std::min(live, s->second);
        live = std::min(live, size);
        if (size == 0 || live < size - live) candidates.push_back({size - live, size, id});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.dead != b.dead ? a.dead > b.dead : a.id < b.id;
    });
    const uint64_t budget = std::max(segment_roll_size(), 2 * std::max(written, dying));
    std::vector<std::pair<uint32_t, fs::path>> out;
    uint64_t taken = 0;
    for (const Candidate& c : candidates) {
        if (!out.empty() && taken >= budget) break;
        out.emplace_back(c.id, segment_paths_.at(c.id));
        taken += c.size;
    }
    return out;
}

// The slot's records are durable: the cold index names them, the dirty keys are done with, and the
// compacted segment's copies take over.
void LedgerStore::settle_append(const IndexChanges& changes, SlotWrite& w) {
    if (!changes.written.empty()) {
        auto& cold = cold_.mut();
        for (size_t i = 0; i < changes.written.size(); ++i) {
            const ColdLocation& now = changes.cold[i].second;
            if (auto it = cold.find(*changes.written[i].key); it != cold.end()) {
                note_location(&it->second, now);
                it->second = now;
            } else {
                note_location(nullptr, now);
                cold.insert_or_assign(*changes.written[i].key, now);
            }
        }
    }
    dirty_.clear();
    // The compactions' copies follow one another in the follow-up's locations.
    size_t at = 0;
    for (Compaction& c : w.compactions) {
        std::span<const ColdLocation> moved;
        if (!c.failed && !c.live.empty())
            moved = std::span(w.follow.outcome->value().locations).subspan(at, c.live.size());
        if (!c.failed) at += c.live.size();
        settle_compaction(c, moved);
    }
}

void LedgerStore::note_location(const ColdLocation* before, const ColdLocation& after) {
    auto& use = segment_use_.mut();
    if (before && !before->is_legacy()) {
        uint64_t& live = use[before->segment_id].live;
        live -= std::min(live, before->length);
    }
    use[after.segment_id].live += after.length;
}

void LedgerStore::add_sealed(uint32_t id, const fs::path& path) {
    if (!segment_paths_.insert_or_assign(id, path).second) return;
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    segment_use_.mut()[id].size = ec ? 0 : size;
}

void LedgerStore::count_segment_use() {
    std::map<uint32_t, SegmentUse> use;
    for (const auto& [id, path] : segment_paths_) {
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        use[id].size = ec ? 0 : size;
    }
    for (const auto& [key, loc] : cold_.get())
        if (!loc.is_legacy()) use[loc.segment_id].live += loc.length;
    segment_use_.reset(std::move(use));
}

uint64_t LedgerStore::live_bytes() const {
    uint64_t total = 0;
    for (const auto& [id, use] : segment_use_.get()) total += use.live;
    return total;
}

// Reads the sealed segment `c.id` and picks its live records: the newest version of each account
// that it holds. Only reads the store's maps (its cold index is
// already its own), so it may run beside the slot's append.
void LedgerStore::plan_compaction(Compaction& c) {
    std::error_code ec;
    if (!fs::exists(c.path, ec)) return;
    // A sealed segment is only read: one read-only mapping and one scan. An empty file is opened
    // as a segment (which extends it) like every other open of a segment with no records.
    ByteView bytes;
    const bool empty = fs::file_size(c.path, ec) == 0 && !ec;
    auto mapped = [&]() -> Status {
        if (empty) {
            c.opened = VORN_TRY(append_vec_open(c.path, RECOVERY_SEGMENT_SIZE));
            bytes = c.opened->bytes();
        } else {
            c.file.emplace(VORN_TRY(MappedFile::open(c.path)));
            bytes = c.file->bytes();
        }
        return {};
    }();
    if (!mapped) {
        log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}", mapped.error().message);
        c.failed = true;
        return;
    }
    // Each record's liveness is found on several threads (the maps are only read meanwhile), with
    // the cold-index entry that will name its copy. The cold index is made this store's own first,
    // so that those entries can be updated in place once the copies are written.
    const auto& resident = resident_.get();
    auto& cold = cold_.mut();
    c.cold_map = &cold;
    c.cold_layout = cold.layout_version();
    enum : uint8_t { kDead, kLive, kLegacy };
    struct Seen {
        uint8_t state = kDead;
        uint64_t length = 0;  // of header and data
        ColdLocation* entry = nullptr;
    };
    std::vector<Seen> seen(bytes.size() / record_stride(0) + 1);
    auto decide = [&](const ScannedHeader& rec, const Account* current) {
        Seen& r = seen[rec.index];
        const AccountHeader& h = rec.header;
        r.length = RECORD_HEADER_SIZE + rec.data.size();
        if (current) {
            const Account& a = *current;
            const bool same = a.lamports == h.lamports && a.nonce == h.nonce && a.owner == h.owner &&
                              a.executable == h.executable &&
                              std::equal(a.data.begin(), a.data.end(), rec.data.begin(), rec.data.end());
            if (!same) return;
            auto loc = cold.find(h.pubkey);
            r.entry = loc == cold.end() ? nullptr : &loc->second;
            r.state = kLive;
        } else if (auto loc = cold.find(h.pubkey); loc != cold.end() && loc->second.segment_id == c.id) {
            r.entry = &loc->second;
            if (loc->second.is_legacy()) {
                r.state = kLegacy;
            } else if (loc->second.offset == rec.offset) {
                r.state = kLive;
            }
        }
    };
    // A lookup in the maps of a large store waits on memory (the resident map's bucket and node,
    // the cold index's slot): the lookups of a group of records are started together, so that their
    // reads overlap instead of following one another.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kCompactionThreads);
    const size_t valid = scan_records_parallel(bytes, threads, [&](std::span<const ScannedHeader> group) {
        std::array<size_t, kScanGroup> buckets;
        std::array<AccountMap::const_local_iterator, kScanGroup> firsts;
        for (size_t j = 0; j < group.size(); ++j) {
            buckets[j] = resident.bucket(group[j].header.pubkey);
            cold.prefetch(group[j].header.pubkey);
        }
        for (size_t j = 0; j < group.size(); ++j) firsts[j] = resident.begin(buckets[j]);
        for (size_t j = 0; j < group.size(); ++j)
            if (firsts[j] != resident.end(buckets[j])) __builtin_prefetch(&*firsts[j]);
        for (size_t j = 0; j < group.size(); ++j) {
            const Account* current = nullptr;
            for (auto it = firsts[j]; it != resident.end(buckets[j]); ++it) {
                if (it->first == group[j].header.pubkey) {
                    current = &it->second;
                    break;
                }
            }
            decide(group[j], current);
        }
    });
    // The records end at the free space, or the scan met damage there.
    uint64_t end = 0;
    for (size_t i = 0; i < valid; ++i) end += record_stride(seen[i].length - RECORD_HEADER_SIZE);
    if (!zero_from(bytes, end) && keep_damaged(c, bytes, end)) return;
    // A legacy entry names only the segment: the key's last record in it is the live one.
    std::optional<std::unordered_map<Pubkey, uint64_t, PubkeyHash>> last_in_segment;
    c.keys.reserve(valid);
    c.live.reserve(valid);
    c.entries.reserve(valid);
    uint64_t offset = 0;
    for (size_t i = 0; i < valid; ++i) {
        const Seen& r = seen[i];
        const uint64_t at = offset;
        offset += record_stride(r.length - RECORD_HEADER_SIZE);
        if (r.state == kDead) continue;
        Pubkey key;
        std::memcpy(key.data(), bytes.data() + at + kPubkeyOffset, key.size());
        if (r.state == kLegacy) {
            if (!last_in_segment) {
                last_in_segment.emplace();
                scan_records(bytes, [&](const AccountHeader& h, uint64_t o, uint64_t, ByteView) {
                    last_in_segment->insert_or_assign(h.pubkey, o);
                });
            }
            if (last_in_segment->at(key) != at) continue;
        }
        c.keys.push_back(key);
        c.entries.push_back(r.entry);
        c.live.push_back({nullptr, nullptr, bytes.subspan(at, r.length)});
    }
    for (size_t i = 0; i < c.live.size(); ++i) c.live[i].key = &c.keys[i];
}

// A segment whose scan stopped at damage at `end` is deleted only when nothing it may still hold
// is needed: no record that the cold index names (and this commit does not supersede) lies at or
// after the damage (the damaged tail of an append that never completed) and no valid record
// follows it. Otherwise it is kept where it is,
// for good (its records after the damage are still read from it), logged at ERROR; the account of
// the damaged record, when held in memory and named there, is written again.
bool LedgerStore::keep_damaged(Compaction& c, ByteView bytes, uint64_t end) const {
    bool named_after = false;
    for (const auto& [key, loc] : cold_.get()) {
        // (A record this commit supersedes is not needed any more.)
        if (loc.segment_id == c.id && (loc.is_legacy() || loc.offset >= end) && !dirty_.contains(key)) {
            named_after = true;
            break;
        }
    }
    if (!named_after && !record_follows(bytes, end + 8)) return false;
    log::error(
        log::target::core,
        "[VornDB] Segment {} is damaged at offset {}, and {} after it: the segment is kept where it is "
        "and not compacted",
        c.path.string(), end, named_after ? "the index names records" : "records follow");
    c.kept = true;
    c.failed = true;
    c.keys.clear();
    c.live.clear();
    c.entries.clear();
    if (bytes.size() - end >= kPubkeyOffset + 32) {
        Pubkey key;
        std::memcpy(key.data(), bytes.data() + end + kPubkeyOffset, key.size());
        const auto loc = cold_.get().find(key);
        if (resident_.get().contains(key) && loc != cold_.get().end() && loc->second.segment_id == c.id &&
            loc->second.offset == end)
            c.rewrite = key;
    }
    return true;
}

// The locations of the compacted segments' copies, for the journal frame; when the copies could not
// be written, that is logged and the segments are left for a later commit.
void LedgerStore::compaction_changes(SlotWrite& w, IndexChanges& changes) {
    size_t copies = 0;
    for (const Compaction& c : w.compactions) copies += c.failed ? 0 : c.live.size();
    if (copies == 0) return;
    const auto& outcome = *w.follow.outcome;
    if (!outcome) {
        log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}", outcome.error().message);
        for (Compaction& c : w.compactions) c.failed = true;
        return;
    }
    size_t at = 0;
    for (const Compaction& c : w.compactions) {
        if (c.failed) continue;
        for (size_t i = 0; i < c.live.size(); ++i)
            changes.cold.emplace_back(*c.live[i].key, outcome->locations[at + i]);
        at += c.live.size();
    }
    for (auto& [sid, spath] : outcome->sealed) add_sealed(sid, spath);
}

// Takes a compacted segment out of the store's list once its live records are durable in the
// active segment (at `moved`) and the cold index names them; its file is deleted after the index
// is written.
void LedgerStore::settle_compaction(Compaction& c, std::span<const ColdLocation> moved) {
    if (c.kept) {
        kept_segments_.insert(c.id);
        if (c.rewrite && resident_.get().contains(*c.rewrite)) dirty_.insert(*c.rewrite);
    }
    if (c.failed) return;
    if (!c.live.empty()) {
        auto& cold = cold_.mut();
        const bool in_place = &cold == c.cold_map && cold.layout_version() == c.cold_layout;
        for (size_t i = 0; i < c.live.size(); ++i) {
            if (in_place && c.entries[i]) {
                note_location(c.entries[i], moved[i]);
                *c.entries[i] = moved[i];
            } else if (auto it = cold.find(*c.live[i].key); it != cold.end()) {
                note_location(&it->second, moved[i]);
                it->second = moved[i];
            } else {
                note_location(nullptr, moved[i]);
                cold.insert_or_assign(*c.live[i].key, moved[i]);
            }
        }
    }
    segment_paths_.erase(c.id);
    segment_use_.mut().erase(c.id);
    compacted_.emplace_back(c.id, c.path);
}

// The files are deleted on a thread of their own (freeing a segment's blocks takes milliseconds),
// joined by the next deletion and by the store's end. A crash before a file is gone leaves a
// segment whose records no index names any more: opened as sealed, it is compacted again (as a
// segment whose records are all superseded) and deleted.
void LedgerStore::delete_compacted_segments() {
    if (compacted_.empty()) return;
    deleter_ = std::jthread([segments = std::move(compacted_)] {
        for (const auto& [id, path] : segments) {
            std::error_code ec;
            bool exists = fs::exists(path, ec);
            if (!ec && exists) fs::remove(path, ec);
            if (ec) {
                log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}",
                          os_error_text(ec.value()));
            } else {
                log::info(log::target::core, "[VornDB] Compaction complete for segment {}.", id);
            }
        }
    });
    compacted_.clear();
}

void LedgerStore::wait_for_segment_deletes() {
    if (deleter_.joinable()) deleter_.join();
}

// A resident account is evicted once its idle age (slot minus its last-modified slot) passes
// EVICTION_AGE_SLOTS, that is when it was stamped before slot - EVICTION_AGE_SLOTS; only the idle
// queue's slots below that bound are visited, and they are done with afterwards.
void LedgerStore::evict(uint64_t slot, IndexChanges& changes) {
    if (slot <= EVICTION_AGE_SLOTS) return;
    const uint64_t stamped_before = slot - EVICTION_AGE_SLOTS;
    if (idle_.get().empty() || idle_.get().begin()->first >= stamped_before) return;
    auto& idle = idle_.mut();
    const auto& resident = resident_.get();
    const auto& cold = cold_.get();
    const auto& lm = last_modified_.get();
    std::vector<Pubkey> evicted;
    const auto aged_end = idle.lower_bound(stamped_before);
    for (auto it = idle.begin(); it != aged_end; ++it) {
        for (const auto& k : it->second) {
            if (k == FEE_STATE_ACCOUNT_ID || k == BURNED_SUPPLY_ACCOUNT_ID) continue;
            auto stamp = lm.find(k);
            if (stamp == lm.end() || stamp->second != it->first) continue;  // written again since
            // A dirty key's newest version is not on disk yet: it is never evicted.
            if (resident.contains(k) && cold.contains(k) && !dirty_.contains(k)) evicted.push_back(k);
        }
    }
    idle.erase(idle.begin(), aged_end);
    if (evicted.empty()) return;
    auto& resident_mut = resident_.mut();
    std::lock_guard lock(read_cache_->mutex);
    changes.evicted.reserve(evicted.size());
    for (const auto& k : evicted) {
        if (resident_mut.erase(k) == 0) continue;  // listed twice under one slot
        read_cache_->accounts.erase(k);
        changes.evicted.push_back(k);
    }
    log::info(log::target::core, "[VornDB] Evicted {} cold accounts to disk. Active RAM accounts: {}",
              changes.evicted.size(), resident_mut.size());
}

// Every resident key with a last-modified slot, found by walking the smaller of the two maps.
void LedgerStore::rebuild_idle_queue() {
    IdleQueue idle;
    const auto& resident = resident_.get();
    const auto& lm = last_modified_.get();
    if (resident.size() <= lm.size()) {
        for (const auto& [k, a] : resident)
            if (auto it = lm.find(k); it != lm.end()) idle[it->second].push_back(k);
    } else {
        for (const auto& [k, slot] : lm)
            if (resident.contains(k)) idle[slot].push_back(k);
    }
    idle_.reset(std::move(idle));
}

}  // namespace vorn::core::ledger
