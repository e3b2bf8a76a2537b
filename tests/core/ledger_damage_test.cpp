// Damage to a ledger directory between a stop and a start: the index journal deleted, cut short or
// with a byte flipped anywhere, the index deleted, a segment record damaged before live records, a segment
// deleted. Each case opens either to exactly the state of the last commit (rebuilt where it must be,
// with a line saying so) or refuses: the read of every account that a start makes fails with the
// record's error, or the open fails as damaged. Never an older state silently; and where it opens,
// commits that compact, evict and reopen after it keep every account readable (no case deletes the
// only copy of a live record).

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/hex.h"
#include "core/ledger/index_file.h"
#include "core/ledger/index_journal.h"
#include "core/ledger/ledger_store.h"
#include "core/log.h"
#include "ledger_test_util.h"

namespace vorn::core::ledger {
namespace {

namespace fs = std::filesystem;
using testing::key_of;
using testing::read_file;
using testing::state_diff;
using testing::state_of;
using testing::TempDir;
using testing::write_file;

using State = std::map<Pubkey, Account>;
using Files = std::map<std::string, Bytes>;

constexpr uint64_t kRoll = 4096;
constexpr uint32_t kIdle = 40;  // written at slot 1 only: evicted
constexpr uint32_t kHot = 12;   // written now and then; 0..5 stay resident

Pubkey idle(uint32_t i) {
    return key_of(i, 1);
}
Pubkey hot(uint32_t j) {
    return key_of(j, 2);
}

Account version(uint32_t j, uint64_t slot) {
    Account a;
    a.lamports = slot * 1000 + j;
    a.data.assign(24 + (j * 7 + slot) % 60, static_cast<uint8_t>(j + slot));
    a.owner.fill(static_cast<uint8_t>(j));
    a.nonce = slot;
    return a;
}

Files files_of(const fs::path& dir) {
    Files out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
    return out;
}

void restore_files(const fs::path& dir, const Files& files) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
}

// One record of a segment as the pristine store left it.
struct Record {
    uint32_t segment = 0;
    uint64_t offset = 0, stride = 0;
    Pubkey key{};
    bool live = false;      // the newest record of its account
    bool resident = false;  // its account is held in memory
};

// A store of several segments, with resident and evicted accounts, compacted segments, a journal of
// many frames, and one segment (`resident_only`) whose live records are all of resident accounts and
// that the last commit does not name.
struct Pristine {
    TempDir tmp;
    State last;
    Files files;
    std::vector<Record> records;
    uint32_t resident_only = 0;

    Pristine() {
        {
            auto s = testing::open_store(tmp.path());
            s.set_segment_roll_size(kRoll);
            for (uint32_t i = 0; i < kIdle; ++i) s.vorndb_put_account(idle(i), version(i, 1));
            for (uint32_t j = 0; j < kHot; ++j) s.vorndb_put_account(hot(j), version(j, 1));
            EXPECT_TRUE(s.vorndb_maintain(1));
            for (uint64_t slot = 2; slot < 10; ++slot) {
                for (uint32_t j = 0; j < kHot; ++j)
                    if ((j + slot) % 3 == 0) s.vorndb_put_account(hot(j), version(j, slot));
                EXPECT_TRUE(s.vorndb_maintain(slot));
            }
            for (uint64_t slot = 1200; slot < 1207; ++slot) {  // idle and hot 6.. evicted at 1200
                for (uint32_t j = 0; j < 6; ++j) s.vorndb_put_account(hot(j), version(j, slot));
                EXPECT_TRUE(s.vorndb_maintain(slot));
            }
        }
        // Reopened, the store appends to a new segment: the next commit fills it with resident
        // accounts alone, and the one after it writes elsewhere.
        auto s = testing::open_store(tmp.path());
        s.set_segment_roll_size(kRoll);
        resident_only = s.active_segment_id();
        for (uint32_t j = 0; j < 40; ++j) s.vorndb_put_account(hot(100 + j), version(100 + j, 1207));
        EXPECT_TRUE(s.vorndb_maintain(1207));
        s.vorndb_put_account(hot(0), version(0, 1208));
        EXPECT_TRUE(s.vorndb_maintain(1208));
        s.wait_for_segment_deletes();
        last = state_of(s);
        for (const auto& [id, path] : s.segment_paths()) add_records(id, path, s);
        const fs::path active = tmp / segment_file_name(s.active_segment_id());
        if (fs::exists(active)) add_records(s.active_segment_id(), active, s);
        files = files_of(tmp.path());
    }

    void add_records(uint32_t id, const fs::path& path, const LedgerStore& s) {
        const Bytes bytes = read_file(path);
        scan_records(bytes, [&](const AccountHeader& h, uint64_t offset, uint64_t stride, ByteView) {
            Record r{id, offset, stride, h.pubkey};
            auto loc = s.cold_index().find(h.pubkey);
            r.live = loc != s.cold_index().end() && loc->second == ColdLocation{id, offset, stride};
            r.resident = s.resident_accounts().contains(h.pubkey);
            records.push_back(r);
        });
    }

    fs::path segment(uint32_t id) const { return tmp / segment_file_name(id); }

    // A dead record followed in its segment by a live record of an evicted account.
    Record dead_before_live() const {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].live) continue;
            for (size_t k = i + 1; k < records.size() && records[k].segment == records[i].segment; ++k)
                if (records[k].live && !records[k].resident) return records[i];
        }
        ADD_FAILURE() << "no dead record before a live one";
        return {};
    }
    // The live record of an evicted account, followed by another record in its segment.
    Record live_evicted() const {
        for (size_t i = 0; i + 1 < records.size(); ++i)
            if (records[i].live && !records[i].resident && records[i + 1].segment == records[i].segment)
                return records[i];
        ADD_FAILURE() << "no live record of an evicted account before another record";
        return {};
    }
    // The live records of a segment.
    size_t live_in(uint32_t segment) const {
        size_t n = 0;
        for (const Record& r : records) n += r.segment == segment && r.live ? 1 : 0;
        return n;
    }
};

// Flips one bit of the file's byte at `at`.
void flip(const fs::path& path, uint64_t at) {
    Bytes b = read_file(path);
    ASSERT_LT(at, b.size()) << path;
    b[at] ^= 0x10;
    write_file(path, b);
}

// The frames of the pristine journal: where each begins.
std::vector<uint64_t> frame_starts(const Files& files) {
    const Bytes& index = files.at(kIndexFileName);
    std::vector<uint64_t> starts;
    uint64_t at = kJournalHeaderSize;
    walk_journal(files.at(kJournalFileName), index_id_of(index), [&](ByteView payload) {
        starts.push_back(at);
        at += 16 + payload.size();
        return true;
    });
    return starts;
}

struct Counter final : AccountTally {
    std::unique_ptr<AccountTally> clone() const override { return std::make_unique<Counter>(*this); }
    void update(const Pubkey&, const Account*, const Account&) override {}
};

// After the open: commits that write, compact and evict, then a reopen, keep every account with the
// version last written.
void later_commits_keep_everything(LedgerStore s, State expected, const fs::path& dir,
                                   const std::string& name) {
    s.set_segment_roll_size(kRoll);
    for (uint64_t slot = 5000; slot < 5016; ++slot) {
        for (uint32_t j = 0; j < 4; ++j) {
            s.vorndb_put_account(hot(j), version(j, slot));
            expected[hot(j)] = version(j, slot);
        }
        ASSERT_TRUE(s.vorndb_maintain(slot)) << name;
    }
    ASSERT_TRUE(s.vorndb_maintain(7000)) << name;  // evicts what was not written since 5999
    ASSERT_EQ(state_diff(state_of(s), expected), "") << name;
    s.wait_for_segment_deletes();
    { LedgerStore dropped = std::move(s); }
    auto reopened = LedgerStore::vorndb_new(dir);
    ASSERT_TRUE(reopened) << name << ": " << reopened.error().message;
    ASSERT_EQ(state_diff(state_of(*reopened), expected), "") << name;
}

// What a case must give: the last commit's state with a log line (its level and a part of its text),
// a refusal by the read of every account (the end of its error), or a refusal by the open (its
// error).
struct Outcome {
    enum Kind { Last, ReadFails, OpenFails } kind;
    log::Level level = log::Level::Warn;
    std::string text;
};

TEST(LedgerDamage, EveryCaseServesTheLastCommitOrRefuses) {
    Pristine p;
    const fs::path dir = p.tmp.path();
    ASSERT_TRUE(p.files.contains(kJournalFileName));
    const auto frames = frame_starts(p.files);
    ASSERT_GE(frames.size(), 10u);
    const uint64_t journal_size = p.files.at(kJournalFileName).size();
    const uint64_t middle = frames[frames.size() / 2], last_frame = frames.back();
    const Record dead = p.dead_before_live(), evicted = p.live_evicted();
    ASSERT_GT(p.live_in(p.resident_only), 10u);
    for (const Record& r : p.records) EXPECT_TRUE(r.segment != p.resident_only || !r.live || r.resident);
    const std::string untrusted = "[VornDB Warning] The index journal cannot be trusted: ";
    auto cannot_read = [&](const Record& r, const std::string& reason) {
        return fmt::format("Cannot read account 0x{} from ledger segment {}: {}", to_hex(r.key),
                           p.segment(r.segment).string(), reason);
    };
    const fs::path jnl = dir / kJournalFileName, idx = dir / kIndexFileName;

    struct Case {
        std::string name;
        std::function<void()> damage;
        Outcome outcome;
    };
    std::vector<Case> cases = {
        {"journal deleted",
         [&] { fs::remove(jnl); },
         {Outcome::Last, log::Level::Warn, untrusted + "vorndb.idx (vorndb.jnl is missing), and segment"}},
        {"index deleted",
         [&] { fs::remove(idx); },
         {Outcome::Last, log::Level::Warn, "[VornDB Warning] vorndb.idx is missing. The store is rebuilt"}},
        {"dead record damaged before live ones",
         [&] { flip(p.segment(dead.segment), dead.offset + 3); },
         {Outcome::Last, log::Level::Info, "[VornDB] Restored"}},
        {"live record of an evicted account damaged",
         [&] { flip(p.segment(evicted.segment), evicted.offset + RECORD_HEADER_SIZE + 1); },
         {Outcome::ReadFails, log::Level::Error, cannot_read(evicted, "Checksum mismatch")}},
        {"segment of a live record of an evicted account deleted",
         [&] { fs::remove(p.segment(evicted.segment)); },
         {Outcome::ReadFails, log::Level::Error,
          fmt::format(" from ledger segment {}: No such file or directory (os error 2)",
                      p.segment(evicted.segment).string())}},
        {"segment of resident accounts alone deleted",
         [&] { fs::remove(p.segment(p.resident_only)); },
         {Outcome::Last, log::Level::Error,
          fmt::format(
              "[VornDB] Segment file {} is missing but holds the newest records of {} accounts: the {} "
              "held in memory are written again by the next commit, the other 0 cannot be read",
              p.segment(p.resident_only).string(), p.live_in(p.resident_only), p.live_in(p.resident_only))}},
        {"index deleted and a dead record damaged before live ones",
         [&] {
             fs::remove(idx);
             flip(p.segment(dead.segment), dead.offset + RECORD_HEADER_SIZE + 1);
         },
         {Outcome::Last, log::Level::Error,
          fmt::format(
              "[VornDB] Segment {} is damaged at offset {}: the record of account 0x{} there is left out",
              p.segment(dead.segment).string(), dead.offset, to_hex(dead.key))}},
        {"index deleted and the live record of an evicted account damaged",
         [&] {
             fs::remove(idx);
             flip(p.segment(evicted.segment), evicted.offset + RECORD_HEADER_SIZE + 1);
         },
         {Outcome::ReadFails, log::Level::Error, cannot_read(evicted, "Checksum mismatch")}},
        {"index deleted and a record header damaged before live ones",
         [&] {
             fs::remove(idx);
             flip(p.segment(dead.segment), dead.offset + 48);  // the executable byte
         },
         {Outcome::OpenFails, log::Level::Error,
          fmt::format("Ledger segment {} is damaged at offset {}: the records after it cannot be told apart",
                      p.segment(dead.segment).string(), dead.offset)}},
    };
    // A bit flipped in the journal: its header, each field of a frame's header, a frame's payload,
    // at the first, a middle and the last frame.
    const std::vector<std::pair<std::string, uint64_t>> flips = {
        {"magic", 2},
        {"index length", 9},
        {"index hash", 20},
        {"first frame's length", frames[0]},
        {"middle frame's length, high byte", middle + 6},
        {"middle frame's hash", middle + 8},
        {"middle frame's slot", middle + 16},
        {"middle frame's payload", middle + 40},
        {"last frame's length, high byte", last_frame + 5},
        {"last frame's hash", last_frame + 12},
        {"last frame's payload", (last_frame + journal_size) / 2},
        {"journal's last byte", journal_size - 1},
    };
    for (const auto& [where, at] : flips) {
        const bool header = at < kJournalHeaderSize;
        cases.push_back({"journal byte flipped: " + where,
                         [&, at] { flip(jnl, at); },
                         {Outcome::Last, log::Level::Warn,
                          untrusted + (header ? "vorndb.idx (vorndb.jnl names another index)"
                                              : "vorndb.jnl is damaged")}});
    }

    // The journal cut short (a damaged file, a copy taken while the node ran): at the start of an
    // early, a middle and the last frame, and inside an early and a middle one. The commits after
    // the cut are in the segments: they are taken from there, never left out.
    const std::string lacks = "[VornDB Warning] The index journal lacks commits that the segments hold: ";
    const std::vector<std::pair<std::string, uint64_t>> cuts = {
        {"at the start of an early frame", frames[1]},  {"at the start of a middle frame", middle},
        {"at the start of the last frame", last_frame}, {"inside an early frame", frames[1] + 60},
        {"inside a middle frame", middle + 60},
    };
    for (const auto& [where, at] : cuts) {
        cases.push_back({"journal cut " + where,
                         [&, at] { write_file(jnl, ByteView(p.files.at(kJournalFileName)).first(at)); },
                         {Outcome::Last, log::Level::Warn, lacks}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_files(dir, p.files);
        c.damage();
        log::Capture cap;
        auto s = LedgerStore::vorndb_new(dir);
        if (c.outcome.kind == Outcome::OpenFails) {
            ASSERT_FALSE(s);
            EXPECT_TRUE(s.error().damaged);
            EXPECT_EQ(s.error().message, c.outcome.text);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message;
        // The read of every account that a start makes.
        auto read_all = s->vorndb_load_tally([] { return std::make_unique<Counter>(); });
        if (c.outcome.kind == Outcome::ReadFails) {
            ASSERT_FALSE(read_all);
            EXPECT_TRUE(read_all.error().message.starts_with("Cannot read account 0x"))
                << read_all.error().message;
            EXPECT_TRUE(read_all.error().message.ends_with(c.outcome.text)) << read_all.error().message;
            continue;
        }
        ASSERT_TRUE(read_all) << read_all.error().message;
        EXPECT_TRUE(cap.contains(c.outcome.level, c.outcome.text));
        ASSERT_EQ(state_diff(state_of(*s), p.last), "");
        later_commits_keep_everything(std::move(*s), p.last, dir, c.name);
    }
}

}  // namespace
}  // namespace vorn::core::ledger
