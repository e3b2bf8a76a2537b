#include "core/ledger/commit.h"

#include "core/ledger/index_file.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/ledger_store.h"
#include "core/log.h"

namespace vorn::core::ledger {

Result<AppendOutcome> CommitQueue::submit(std::vector<AppendEntry> entries) {
    auto job = std::make_shared<CommitJob>();
    job->entries = std::move(entries);
    auto outcome = job->reply.get_future();
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(job);
    }
    {
        std::lock_guard lock(writer_);
        drain_locked();
    }
    return outcome.get();
}

void CommitQueue::drain_locked() {
    std::vector<std::shared_ptr<CommitJob>> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    // Every job's records go in one append, job after job, so that each job's locations point at
    // its own versions; a later job's record of a key comes after an earlier one's.
    std::vector<AppendEntry> merged;
    size_t total = 0;
    for (const auto& j : jobs) total += j->entries.size();
    merged.reserve(total);
    for (const auto& j : jobs) merged.insert(merged.end(), j->entries.begin(), j->entries.end());
    auto result = append_vec_append(segments_, merged);
    size_t at = 0;
    for (const auto& j : jobs) {
        if (!result) {
            j->reply.set_value(std::unexpected(result.error()));
            continue;
        }
        AppendOutcome own;
        own.sealed = result->sealed;
        if (!result->locations.empty()) {
            own.locations.assign(result->locations.begin() + static_cast<ptrdiff_t>(at),
                                 result->locations.begin() + static_cast<ptrdiff_t>(at + j->entries.size()));
        }
        at += j->entries.size();
        j->reply.set_value(std::move(own));
    }
}

}  // namespace vorn::core::ledger

// ---------------------------------------------------------------------------------------------
// The per-slot commit of LedgerStore.

namespace vorn::core::ledger {
namespace fs = std::filesystem;

Status LedgerStore::vorndb_maintain(uint64_t slot) {
    vorndb_flush_pending();
    if (!dirty_.empty()) {
        auto& lm = last_modified_.mut();
        for (const auto& k : dirty_) lm.insert_or_assign(k, slot);
    }
    if (!dir_) {
        // A memory-only store has nothing to write: what changed in this slot is done with.
        dirty_.clear();
        return {};
    }
    if (!dirty_.empty()) {
        auto& stamped = idle_.mut()[slot];
        stamped.insert(stamped.end(), dirty_.begin(), dirty_.end());
    }
    VORN_CHECK(write_unindexed_base());
    IndexChanges changes;
    changes.slot = slot;
    changes.stamped.assign(dirty_.begin(), dirty_.end());
    VORN_CHECK(append_dirty(changes));
    if (segment_paths_.size() >= COMPACTION_MIN_SEGMENTS) compact_oldest_segment(changes);
    evict(slot, changes);
    VORN_CHECK(write_index(changes));
    delete_compacted_segments();
    return {};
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
Status LedgerStore::write_index(const IndexChanges& changes) {
    IndexJournal& journal = *journal_;
    auto continues = [&] { return journal.usable() && index_generation_ == journal.generation(); };
    if (continues()) journal.finish_rewrite(*dir_);
    const uint64_t limit =
        journal_limit_ ? *journal_limit_ : std::max(journal.index_bytes(), kJournalMinLimit);
    if (limit > 0 && continues()) {
        Bytes frame = encode_journal_frame(changes);
        const uint64_t hard_limit = std::max(kJournalMinLimit, limit > UINT64_MAX / kJournalHardLimitFactor
                                                                   ? UINT64_MAX
                                                                   : limit * kJournalHardLimitFactor);
        if (journal.size_after(frame.size()) <= hard_limit) {
            VORN_CHECK(journal.append(*dir_, frame));
            journal.advance_generation();
            index_generation_ = journal.generation();
            if (journal.size() > limit) journal.start_rewrite(*dir_);
            return {};
        }
    }
    return write_full_index(resident_.get(), cold_.get(), last_modified_.get());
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

// Appends the resident version of every dirty key. On error the keys stay dirty, so the next
// commit writes them; their cold-index entries keep naming the previous (durable) records.
Status LedgerStore::append_dirty(IndexChanges& changes) {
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
    auto outcome = VORN_TRY(commit_queue_->submit(entries));
    if (!entries.empty()) {
        auto& cold = cold_.mut();
        changes.cold.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            cold.insert_or_assign(*entries[i].key, outcome.locations[i]);
            changes.cold.emplace_back(*entries[i].key, outcome.locations[i]);
        }
    }
    for (auto& [id, path] : outcome.sealed) segment_paths_.insert_or_assign(id, path);
    changes.written = std::move(entries);
    dirty_.clear();
    return {};
}

// Rewrites the live records of the sealed segment with the lowest id to the active segment. The
// file is deleted only after an index that no longer names it is on disk.
void LedgerStore::compact_oldest_segment(IndexChanges& changes) {
    auto [id, path] = *segment_paths_.begin();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // A sealed segment is only read: one read-only mapping and one scan. An empty file is
        // opened as a segment (which extends it) like every other open of a segment with no
        // records.
        std::optional<MappedFile> file;
        std::optional<AppendVec> opened;
        ByteView bytes;
        const bool empty = fs::file_size(path, ec) == 0 && !ec;
        auto mapped = [&]() -> Status {
            if (empty) {
                opened = VORN_TRY(append_vec_open(path, RECOVERY_SEGMENT_SIZE));
                bytes = opened->bytes();
            } else {
                file.emplace(VORN_TRY(MappedFile::open(path)));
                bytes = file->bytes();
            }
            return {};
        }();
        if (!mapped) {
            log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}", mapped.error().message);
            return;
        }
        struct Found {
            AccountHeader header;
            uint64_t offset;
            ByteView data;  // inside the mapping, which stays open until the end
        };
        std::vector<Found> records;
        scan_records(bytes, [&](const AccountHeader& h, uint64_t offset, uint64_t, ByteView data) {
            records.push_back({h, offset, data});
        });
        // The last record of each key in the segment, needed only for legacy cold-index entries.
        std::optional<std::unordered_map<Pubkey, uint64_t, PubkeyHash>> last_in_segment;
        auto is_last_in_segment = [&](const Found& r) {
            if (!last_in_segment) {
                last_in_segment.emplace();
                for (const auto& f : records) last_in_segment->insert_or_assign(f.header.pubkey, f.offset);
            }
            return last_in_segment->at(r.header.pubkey) == r.offset;
        };
        const auto& resident = resident_.get();
        const auto& cold = cold_.get();
        std::vector<const Found*> keep;
        for (const auto& r : records) {
            const Pubkey& key = r.header.pubkey;
            bool is_live = false;
            if (auto it = resident.find(key); it != resident.end()) {
                const Account& a = it->second;
                is_live = a.lamports == r.header.lamports && a.nonce == r.header.nonce &&
                          a.owner == r.header.owner && a.executable == r.header.executable &&
                          std::equal(a.data.begin(), a.data.end(), r.data.begin(), r.data.end());
            } else if (auto c = cold.find(key); c != cold.end() && c->second.segment_id == id) {
                is_live = c->second.is_legacy() ? is_last_in_segment(r) : c->second.offset == r.offset;
            }
            if (is_live) keep.push_back(&r);
        }
        std::vector<Account> accounts;
        accounts.reserve(keep.size());
        std::vector<AppendEntry> live;
        live.reserve(keep.size());
        for (const Found* r : keep) {
            accounts.push_back(account_from_record(r->header, r->data));
            live.push_back({&r->header.pubkey, &accounts.back()});
        }
        if (!live.empty()) {
            auto outcome =
                commit_queue_->with_writer([&](SegmentWriter& w) { return append_vec_append(w, live); });
            if (!outcome) {
                log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}",
                          outcome.error().message);
                return;
            }
            auto& cold_mut = cold_.mut();
            for (size_t i = 0; i < live.size(); ++i) {
                cold_mut.insert_or_assign(*live[i].key, outcome->locations[i]);
                changes.cold.emplace_back(*live[i].key, outcome->locations[i]);
            }
            for (auto& [sid, spath] : outcome->sealed) segment_paths_.insert_or_assign(sid, spath);
        }
    }
    segment_paths_.erase(id);
    compacted_.emplace_back(id, path);
}

void LedgerStore::delete_compacted_segments() {
    for (const auto& [id, path] : compacted_) {
        std::error_code ec;
        bool exists = fs::exists(path, ec);
        if (!ec && exists) fs::remove(path, ec);
        if (ec) {
            log::warn(log::target::core, "[VornDB Warning] Compaction failed: {}", os_error_text(ec.value()));
        } else {
            log::info(log::target::core, "[VornDB] Compaction complete for segment {}.", id);
        }
    }
    compacted_.clear();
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
