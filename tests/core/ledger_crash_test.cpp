// Crash safety of the ledger store: a child process committing in a loop is killed at random
// moments (with commits going to the index journal, and with the full index rewritten every few
// commits), and files are cut at every byte of their last record or frame; every reopen must give
// the state of one completed commit, never a mix, never less than what a completed commit wrote.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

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

// The deterministic workload: commit c (from 1) at slot c * 400 writes
// - the counter account (lamports = c),
// - each of 40 rotating accounts once every 5 commits, with data of varying length,
// - one new account.
// With 400 slots per commit an account idle for three commits is evicted, and a 32 KiB roll size
// seals a segment every few commits, so eviction, rolling and compaction all run.
constexpr uint32_t kRotating = 40;
constexpr uint64_t kSlotsPerCommit = 400;
constexpr uint64_t kRollSize = 32 * 1024;
const Pubkey kCounter = key_of(0, 0xCC);

bool rotating_written(uint32_t j, uint64_t c) {
    return (j * 7 + c) % 5 == 0;
}

Account rotating_account(uint32_t j, uint64_t c) {
    Account a;
    a.lamports = c * 1000 + j;
    a.data.assign((c * 13 + j) % 300, static_cast<uint8_t>(c + j));
    a.owner.fill(static_cast<uint8_t>(j));
    a.nonce = c;
    return a;
}

Account counter_account(uint64_t c) {
    Account a;
    a.lamports = c;
    a.data.assign(8, static_cast<uint8_t>(c));
    return a;
}

Account new_account(uint64_t c) {
    Account a;
    a.lamports = c;
    a.data.assign(50, 0x5A);
    return a;
}

void apply_commit(LedgerStore& s, uint64_t c) {
    s.vorndb_put_account(kCounter, counter_account(c));
    for (uint32_t j = 0; j < kRotating; ++j)
        if (rotating_written(j, c)) s.vorndb_put_account(key_of(j, 1), rotating_account(j, c));
    s.vorndb_put_account(key_of(static_cast<uint32_t>(c), 2), new_account(c));
}

State expected_state(uint64_t c) {
    State out;
    if (c == 0) return out;
    out[kCounter] = counter_account(c);
    for (uint32_t j = 0; j < kRotating; ++j) {
        for (uint64_t k = c; k >= 1; --k) {
            if (rotating_written(j, k)) {
                out[key_of(j, 1)] = rotating_account(j, k);
                break;
            }
        }
    }
    for (uint64_t k = 1; k <= c; ++k) out[key_of(static_cast<uint32_t>(k), 2)] = new_account(k);
    return out;
}

uint64_t committed_count(const LedgerStore& s) {
    auto counter = s.vorndb_get_account(kCounter);
    return counter ? counter->lamports : 0;
}

// A commit's journal frame here is a few KiB: with this limit the full index is rewritten in the
// background every few commits.
constexpr uint64_t kSmallJournalLimit = 12 * 1024;

// Runs in the child: opens the store and commits forever, reporting each completed commit.
[[noreturn]] void commit_forever(const fs::path& dir, int report_fd, std::optional<uint64_t> journal_limit) {
    auto s = LedgerStore::vorndb_new(dir);
    if (!s) _exit(2);
    s->set_segment_roll_size(kRollSize);
    if (journal_limit) s->set_index_journal_limit(*journal_limit);
    for (uint64_t c = committed_count(*s) + 1;; ++c) {
        apply_commit(*s, c);
        if (!s->vorndb_maintain(c * kSlotsPerCommit)) _exit(3);
        if (::write(report_fd, &c, sizeof c) != sizeof c) _exit(4);
    }
}

void kill_during_commits(std::optional<uint64_t> journal_limit) {
    TempDir tmp;
    auto dir = tmp / "vorn-ledger";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    uint64_t reported = 0;
    const int kKills = 60;
    int commits_seen = 0;
    for (int round = 0; round < kKills; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            commit_forever(dir, fds[1], journal_limit);
        }
        ::close(fds[1]);
        uint64_t c;
        // Every third round waits for one completed commit first, so that the store keeps growing
        // (rolling, compacting and evicting) however slow the disk is.
        if (round % 3 == 0 && ::read(fds[0], &c, sizeof c) == sizeof c) {
            ASSERT_GT(c, reported);
            reported = c;
            ++commits_seen;
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself, status " << status;
        while (::read(fds[0], &c, sizeof c) == sizeof c) {
            ASSERT_GT(c, reported);
            reported = c;
            ++commits_seen;
        }
        ::close(fds[0]);

        auto s = LedgerStore::vorndb_new(dir);
        ASSERT_TRUE(s) << s.error().message;
        uint64_t got = committed_count(*s);
        // The last reported commit completed; the next one may have completed unreported.
        ASSERT_TRUE(got == reported || got == reported + 1)
            << "round " << round << ": state of commit " << got << ", last reported " << reported;
        ASSERT_EQ(state_diff(state_of(*s), expected_state(got)), "") << "round " << round;
        reported = got;
    }
    ::testing::Test::RecordProperty("commits", commits_seen);
    EXPECT_GE(reported, static_cast<uint64_t>(kKills / 3));
}

TEST(LedgerCrash, SigkillDuringJournaledCommitsLosesNothingCommitted) {
    kill_during_commits(std::nullopt);
}

TEST(LedgerCrash, SigkillDuringIndexRewritesLosesNothingCommitted) {
    kill_during_commits(kSmallJournalLimit);  // rewritten in the background
}

TEST(LedgerCrash, SigkillDuringFullIndexWritesLosesNothingCommitted) {
    kill_during_commits(0);  // written in full by every commit
}

// A store with one new account in its last commit, written into a single segment. Its index is
// written in full by every commit (`full_index`), or only by the first, the later commits going to
// the journal.
struct CutFixture {
    TempDir tmp;
    State before_last;         // state after the second-to-last commit
    State last;                // state after the last commit
    ColdLocation last_record;  // the record at the highest offset (written by the last commit)
    Pubkey last_key{};
    uint64_t journal_before_last = 0;  // journal size after the second-to-last commit

    explicit CutFixture(bool full_index) {
        auto s = LedgerStore::vorndb_new(tmp.path());
        if (full_index) s->set_index_journal_limit(0);
        for (uint64_t c = 1; c <= 6; ++c) {
            apply_commit(*s, c);
            EXPECT_TRUE(s->vorndb_maintain(c * kSlotsPerCommit));
            if (c == 5) {
                before_last = state_of(*s);
                journal_before_last = fs::file_size(tmp / kJournalFileName);
            }
        }
        last = state_of(*s);
        for (const auto& [k, loc] : s->cold_index()) {
            if (loc.offset >= last_record.offset) {
                last_record = loc;
                last_key = k;
            }
        }
    }
};

TEST(LedgerCrash, SegmentCutAtEveryByteOfItsLastRecord) {
    CutFixture f(false);
    fs::path seg = f.tmp / "vorndb_0.vec";
    Bytes whole = read_file(seg);
    Bytes index = read_file(f.tmp / "vorndb.idx");
    Bytes journal = read_file(f.tmp / kJournalFileName);
    uint64_t end = f.last_record.offset + f.last_record.length;
    for (uint64_t cut = f.last_record.offset; cut < end; ++cut) {
        write_file(seg, ByteView(whole).first(cut));
        // With the index and its journal: the last commit's frame names a record that is not
        // intact, so the frame is dropped and the commit before it is what opens.
        {
            auto s = LedgerStore::vorndb_new(f.tmp.path());
            ASSERT_TRUE(s);
            ASSERT_EQ(state_diff(state_of(*s), f.before_last), "") << cut;
        }
        // Without them: the rebuild keeps everything but the cut record.
        fs::remove(f.tmp / "vorndb.idx");
        fs::remove(f.tmp / kJournalFileName);
        {
            auto s = LedgerStore::vorndb_new(f.tmp.path());
            ASSERT_TRUE(s);
            State expected = f.last;
            if (f.before_last.contains(f.last_key))
                expected[f.last_key] = f.before_last.at(f.last_key);
            else
                expected.erase(f.last_key);
            ASSERT_EQ(state_diff(state_of(*s), expected), "") << cut;
            for (const auto& [k, a] : f.before_last) ASSERT_TRUE(expected.contains(k));
        }
        write_file(f.tmp / "vorndb.idx", index);
        write_file(f.tmp / kJournalFileName, journal);
    }
}

TEST(LedgerCrash, IndexCutAtEveryByteOfItsLastEntry) {
    CutFixture f(true);
    fs::path idx = f.tmp / "vorndb.idx";
    Bytes whole = read_file(idx);
    Bytes seg = read_file(f.tmp / "vorndb_0.vec");
    // Every byte of the last entry (a last-modified slot, 40 bytes) and of the trailer, then a
    // sample of every 37th byte through the rest, and the end of the accounts part.
    std::set<size_t> cuts;
    const size_t tail = 40 + kIndexTrailerSize;
    for (size_t cut = whole.size() - tail; cut < whole.size(); ++cut) cuts.insert(cut);
    for (size_t cut = 0; cut < whole.size(); cut += 37) cuts.insert(cut);
    Reader r(whole);
    ASSERT_TRUE(decode_account_map(r));
    cuts.insert(r.position());
    for (size_t cut : cuts) {
        write_file(idx, ByteView(whole).first(cut));
        auto s = LedgerStore::vorndb_new(f.tmp.path());
        ASSERT_TRUE(s) << cut;
        // Every segment record of the last commit is on disk: whichever way the store is
        // restored, it is the last commit's state.
        ASSERT_EQ(state_diff(state_of(*s), f.last), "") << cut;
    }
    // Opening did not change the segment it read.
    EXPECT_TRUE(read_file(f.tmp / "vorndb_0.vec") == seg);
}

// The files of a directory by name, and the directory put back to exactly them.
std::map<std::string, Bytes> files_of(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
    return out;
}

void restore_files(const fs::path& dir, const std::map<std::string, Bytes>& files) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
}

// A torn journal tail: the last frame (a commit of the counter alone) cut at every byte. Once the
// frame's first bytes tell where its commit's records end, and nothing follows them, it is a commit
// that did not complete: nothing of it is read, with a line naming it. Cut before that (or at the
// frame's start), the counter's record that follows the last complete frame cannot be told from a
// later commit's: being whole, it is read, with a line naming the cut. Either way a commit after the
// cut replaces the torn tail and is read back.
TEST(LedgerCrash, JournalCutAtEveryByteOfItsLastFrame) {
    CutFixture f(false);
    const fs::path jnl = f.tmp / kJournalFileName;
    State before_last = f.last, last = f.last;
    before_last[kCounter] = counter_account(7);
    last[kCounter] = counter_account(8);
    uint64_t cut_from = 0;
    {
        // Reopened, the store first compacts the segment it left unsealed (mostly free space); the
        // commit after that is the counter's alone.
        auto s = LedgerStore::vorndb_new(f.tmp.path());
        ASSERT_TRUE(s);
        s->vorndb_put_account(kCounter, counter_account(7));
        ASSERT_TRUE(s->vorndb_maintain(7 * kSlotsPerCommit));
        s->wait_for_segment_deletes();
        cut_from = fs::file_size(jnl);
        s->vorndb_put_account(kCounter, counter_account(8));
        ASSERT_TRUE(s->vorndb_maintain(8 * kSlotsPerCommit));
    }
    const auto files = files_of(f.tmp.path());
    const Bytes& whole = files.at(kJournalFileName);
    ASSERT_GT(whole.size(), cut_from);
    for (uint64_t cut = cut_from; cut < whole.size(); ++cut) {
        restore_files(f.tmp.path(), files);
        write_file(jnl, ByteView(whole).first(cut));
        {
            log::Capture cap;
            auto s = LedgerStore::vorndb_new(f.tmp.path());
            ASSERT_TRUE(s) << cut;
            const bool tells_its_end = cut - cut_from >= 36;  // frame header, slot, records end
            if (!tells_its_end) {
                ASSERT_EQ(state_diff(state_of(*s), last), "") << cut;
                ASSERT_TRUE(cap.contains(
                    log::Level::Warn,
                    fmt::format("[VornDB Warning] The index journal lacks commits that the segments hold: "
                                "vorndb.jnl ends at offset {} after 7 complete frames",
                                cut_from)))
                    << cut;
            } else {
                ASSERT_EQ(state_diff(state_of(*s), before_last), "") << cut;
            }
            // Left out with a line naming the commit and its slot.
            const std::string commit = "the commit of slot 3200 did not complete";
            if (tells_its_end) {
                ASSERT_TRUE(
                    cap.contains(log::Level::Warn,
                                 fmt::format("[VornDB Warning] Index journal vorndb.jnl ends in a frame cut "
                                             "short at offset {}: {}",
                                             cut_from, commit)))
                    << cut;
            }
            if (cut % 17 != 0 && cut + 1 != whole.size()) continue;
            s->vorndb_put_account(kCounter, counter_account(8));
            ASSERT_TRUE(s->vorndb_maintain(8 * kSlotsPerCommit));
        }
        auto s = LedgerStore::vorndb_new(f.tmp.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(state_diff(state_of(*s), last), "") << cut;
    }
}

// A commit syncs its segment and its journal frame at once, so a crash can leave the frame durable
// and its records not: a new segment's directory entry lost, its bytes never written (zero) or cut,
// or a torn page inside a record. Opening drops such a last frame and opens at the commit before
// it; the next commit then replaces the dropped frame, and its own records (in segments after every
// one that the dropped frame names) are what a reopen reads.
TEST(LedgerCrash, LastFrameWithoutItsRecordsIsDropped) {
    TempDir tmp;
    State before_last, last;
    uint64_t first_of_last = 0;  // where the last commit's records begin in segment 0
    {
        auto s = LedgerStore::vorndb_new(tmp.path());
        for (uint64_t c = 1; c <= 5; ++c) {
            apply_commit(*s, c);
            ASSERT_TRUE(s->vorndb_maintain(c * kSlotsPerCommit));
        }
        before_last = state_of(*s);
        for (const auto& [k, loc] : s->cold_index())
            first_of_last = std::max(first_of_last, loc.offset + loc.length);
        // The last commit seals segment 0 after its first record and goes on in segment 1.
        s->set_segment_roll_size(first_of_last);
        apply_commit(*s, 6);
        ASSERT_TRUE(s->vorndb_maintain(6 * kSlotsPerCommit));
        last = state_of(*s);
    }
    const auto files = files_of(tmp.path());
    ASSERT_TRUE(files.contains("vorndb_1.vec"));
    const Bytes& seg0 = files.at("vorndb_0.vec");
    const Bytes& seg1 = files.at("vorndb_1.vec");
    ASSERT_GT(seg0.size(), first_of_last);  // sealed after one record of the last commit
    uint64_t last1 = 0, used1 = 0;          // segment 1's last record and the end of its records
    scan_records(seg1, [&](const AccountHeader&, uint64_t o, uint64_t stride, ByteView) {
        last1 = o;
        used1 = o + stride;
    });
    ASSERT_GT(used1, 2 * RECORD_HEADER_SIZE);

    std::vector<std::pair<std::string, std::function<void()>>> faults = {
        {"segment 1 missing", [&] { fs::remove(tmp / "vorndb_1.vec"); }},
        {"segment 1 zero", [&] { write_file(tmp / "vorndb_1.vec", Bytes(seg1.size(), 0)); }},
        {"segment 0 cut before its last record",
         [&] { write_file(tmp / "vorndb_0.vec", ByteView(seg0).first(first_of_last)); }},
        {"byte of segment 0's last record flipped",
         [&] {
             Bytes b = seg0;
             b[first_of_last + RECORD_HEADER_SIZE + 1] ^= 0x40;
             write_file(tmp / "vorndb_0.vec", b);
         }},
        {"byte of segment 1's last record flipped",
         [&] {
             Bytes b = seg1;
             b[last1] ^= 0x01;  // its lamports
             write_file(tmp / "vorndb_1.vec", b);
         }},
    };
    for (uint64_t cut = 0; cut < used1; cut += cut < RECORD_HEADER_SIZE + 2 ? 1 : 29)
        faults.push_back({"segment 1 cut at " + std::to_string(cut),
                          [&, cut] { write_file(tmp / "vorndb_1.vec", ByteView(seg1).first(cut)); }});
    for (const auto& [what, fault] : faults) {
        restore_files(tmp.path(), files);
        fault();
        {
            log::Capture cap;
            auto s = LedgerStore::vorndb_new(tmp.path());
            ASSERT_TRUE(s) << what;
            ASSERT_EQ(state_diff(state_of(*s), before_last), "") << what;
            EXPECT_TRUE(
                cap.contains(log::Level::Warn,
                             "[VornDB Warning] The last commit in index journal vorndb.jnl (slot 2400) names "
                             "records that are not intact in "))
                << what;
            EXPECT_GE(s->active_segment_id(), 2u) << what;
            apply_commit(*s, 6);
            ASSERT_TRUE(s->vorndb_maintain(6 * kSlotsPerCommit)) << what;
        }
        auto s = LedgerStore::vorndb_new(tmp.path());
        ASSERT_TRUE(s) << what;
        ASSERT_EQ(state_diff(state_of(*s), last), "") << what;
    }
    // Untouched, the frame is kept.
    restore_files(tmp.path(), files);
    auto s = LedgerStore::vorndb_new(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_EQ(state_diff(state_of(*s), last), "");
}

// The crash windows of a full index rewrite: before the rename (old index, old journal, the
// commit's records whole after its last frame), between
// the rename and the journal's new start (new index, stale journal), and during that start (new
// index, journal cut anywhere in its header).
TEST(LedgerCrash, IndexRewriteCrashWindows) {
    TempDir tmp;
    State before, after;
    Bytes old_index, old_journal;
    {
        auto s = LedgerStore::vorndb_new(tmp.path());
        for (uint64_t c = 1; c <= 5; ++c) {
            apply_commit(*s, c);
            ASSERT_TRUE(s->vorndb_maintain(c * kSlotsPerCommit));
        }
        before = state_of(*s);
        old_index = read_file(tmp / "vorndb.idx");
        old_journal = read_file(tmp / kJournalFileName);
        ASSERT_GT(old_journal.size(), kJournalHeaderSize);
        s->set_index_journal_limit(0);
        apply_commit(*s, 6);
        ASSERT_TRUE(s->vorndb_maintain(6 * kSlotsPerCommit));
        after = state_of(*s);
    }
    const Bytes new_index = read_file(tmp / "vorndb.idx");
    const Bytes new_journal = read_file(tmp / kJournalFileName);
    ASSERT_NE(new_index, old_index);
    ASSERT_EQ(new_journal.size(), kJournalHeaderSize);
    struct Case {
        std::string name;
        const Bytes& index;
        Bytes journal;
        const State& state;
    };
    std::vector<Case> cases = {
        // The commit's records are whole in the segment, after the old journal's last frame: they
        // are read as a commit that the journal lacks.
        {"before the rename", old_index, old_journal, after},
        {"stale journal", new_index, old_journal, after},
    };
    for (size_t cut = 0; cut <= kJournalHeaderSize; ++cut)
        cases.push_back({"header cut at " + std::to_string(cut), new_index,
                         Bytes(new_journal.begin(), new_journal.begin() + static_cast<ptrdiff_t>(cut)),
                         after});
    for (const auto& c : cases) {
        write_file(tmp / "vorndb.idx", c.index);
        write_file(tmp / kJournalFileName, c.journal);
        auto s = LedgerStore::vorndb_new(tmp.path());
        ASSERT_TRUE(s) << c.name;
        ASSERT_EQ(state_diff(state_of(*s), c.state), "") << c.name;
    }
}

// The crash windows of a full index rewritten in the background, with the journal moving from
// one file to the other and back: after the background part (new index in the temporary file, new
// journal started in the other file), and after the rename that puts the new index in place; a
// background part cut anywhere. Each opens to the last commit's state through an index that is
// read as such (not rebuilt from the segments), with the same resident and evicted accounts.
TEST(LedgerCrash, BackgroundIndexRewriteCrashWindows) {
    TempDir tmp;
    struct Point {
        std::map<std::string, Bytes> files;
        State state;
        AccountMap resident;
        ColdIndex cold;
    };
    std::vector<Point> points;
    {
        auto s = LedgerStore::vorndb_new(tmp.path());
        for (uint64_t c = 1; c <= 4; ++c) {
            apply_commit(*s, c);
            ASSERT_TRUE(s->vorndb_maintain(c * kSlotsPerCommit));
        }
        s->set_index_journal_limit(1);  // each commit's frame passes it: a rewrite starts
        for (uint64_t c = 5; c <= 7; ++c) {
            apply_commit(*s, c);
            // The commit puts the previous rewrite's index in place, appends its frame and starts
            // the next rewrite.
            ASSERT_TRUE(s->vorndb_maintain(c * kSlotsPerCommit));
            s->wait_for_index_rewrite();
            points.push_back({files_of(tmp.path()), state_of(*s), s->resident_accounts(), s->cold_index()});
        }
    }
    ASSERT_TRUE(points[0].files.contains(kJournalAltFileName));
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        ASSERT_TRUE(p.files.contains(kIndexTempFileName)) << i;
        const Bytes& merged = p.files.at(kIndexTempFileName);
        ASSERT_TRUE(decode_index(merged, [](uint32_t) { return true; })->id) << i;
        std::vector<std::pair<std::string, std::function<void()>>> windows = {
            {"background part done", [] {}},
            {"new index in place", [&] { write_file(tmp / "vorndb.idx", merged); }},
        };
        for (size_t cut = 0; cut < merged.size(); cut += 1 + merged.size() / 17)
            windows.push_back({"temporary index cut at " + std::to_string(cut), [&, cut] {
                                   write_file(tmp / kIndexTempFileName, ByteView(merged).first(cut));
                               }});
        for (const char* name : {kJournalFileName, kJournalAltFileName}) {
            // The journal file the rewrite started, cut anywhere before the new index is in place.
            const Bytes& jnl = p.files.at(name);
            if (read_journal(jnl, index_id_of(merged), [](JournalFrame&&) {}))
                for (size_t cut = 0; cut < jnl.size(); ++cut)
                    windows.push_back({std::string(name) + " cut at " + std::to_string(cut),
                                       [&, name, cut] { write_file(tmp / name, ByteView(jnl).first(cut)); }});
        }
        for (const auto& [what, make] : windows) {
            restore_files(tmp.path(), p.files);
            make();
            auto s = LedgerStore::vorndb_new(tmp.path());
            ASSERT_TRUE(s) << i << " " << what;
            ASSERT_EQ(state_diff(state_of(*s), p.state), "") << i << " " << what;
            ASSERT_EQ(s->resident_accounts(), p.resident) << i << " " << what;
            ASSERT_EQ(s->cold_index(), p.cold) << i << " " << what;
        }
    }
}

}  // namespace
}  // namespace vorn::core::ledger
