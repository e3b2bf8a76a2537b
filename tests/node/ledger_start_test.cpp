// The ledger a start runs on, from a data directory damaged between a stop and a start: the ledger's
// files gone (with and without a signing record), moved away with the newest snapshot cut short or
// every snapshot damaged. Each gives the last commit, the newest snapshot that can be read (each
// unreadable one named at WARN), or the start's error naming what is missing: never a genesis state
// for a validator that has run.

#include "node/ledger_start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/fs.h"
#include "core/log.h"
#include "node/snapshot.h"

namespace vorn::node {
namespace {

namespace fs = std::filesystem;

// Fills every byte with `b`, so `key(1)` in `make_run` and `key(1)` in the final check are the
// same key.
core::Pubkey key(uint8_t b) {
    core::Pubkey k;
    k.fill(b);
    return k;
}

core::Account account(uint64_t lamports) {
    core::Account a;
    a.lamports = lamports;
    return a;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, since `mkdtemp` replaces the X's in place and returns a pointer to
        // this same buffer, which `path` then copies.
        char tmpl[] = "/tmp/vorn-ledger-start-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// What the data directory held before the damage: a ledger whose last commit gave key 1 3000
// lamports, snapshots at slots 1000 (key 1 at 1000) and 2000 (key 1 at 2000), and a signing record.
void make_run(const fs::path& data) {
    // The store is local, so it is gone when `make_run` returns and the damage is done to files
    // this function no longer has open.
    auto store = core::LedgerStore::vorndb_new(data / "vorn-ledger");
    ASSERT_TRUE(store);
    // The three sources hold different balances, so the balance read after the start tells which
    // one was used: 3000 the ledger, 2000 or 1000 a snapshot.
    store->vorndb_put_account(key(1), account(3000));
    ASSERT_TRUE(store->vorndb_maintain(2500));
    write_snapshot(data.string(), 1000, {{key(1), account(1000)}});
    write_snapshot(data.string(), 2000, {{key(1), account(2000)}});
}

// Keeps only the first `keep` bytes. The whole file is read before the output stream opens,
// because `trunc` empties it, and the size check makes sure that something is really cut off.
void cut(const fs::path& file, size_t keep) {
    auto bytes = core::read_file(file, 1 << 20);
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), keep);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(keep));
}

// Empties the ledger directory but leaves the directory itself in place, unlike the cases that
// rename or remove it.
void remove_ledger_files(const fs::path& data) {
    for (const auto& e : fs::directory_iterator(data / "vorn-ledger")) fs::remove(e.path());
}

// Each case builds the same data directory, damages it, then opens it with the case's signing
// marks. Either the start fails with the expected texts, or it yields a store on disk whose
// balance for key 1 shows where the state came from.
TEST(LedgerStart, DamagedDataDirectoriesNeverStartFromGenesisUnsaid) {
    const SigningMarks signed_before{7, 5, 6};
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        SigningMarks marks;
        // Zero is not the same as none: with 0 the start must succeed and key 1 has nothing, as in
        // a genesis state.
        std::optional<uint64_t> lamports;  // key 1's balance in the store; none: the start ends
        std::vector<std::pair<log::Level, std::string>> lines;  // logged, or (none) in the error
    };
    const std::vector<Case> cases = {
        {"untouched: the ledger's last commit, not a snapshot",
         [](const fs::path&) {},
         signed_before,
         3000,
         {{log::Level::Info, "[Snapshot] Ledger already holds state; snapshot at slot 2000"}}},
        {"every ledger file removed, with a signing record",
         [](const fs::path& d) {
             remove_ledger_files(d);
             // With the snapshots gone too, nothing is left to restore from, so the signing marks
             // alone have to stop the start.
             fs::remove_all(d / "snapshots");
         },
         signed_before,
         std::nullopt,
         {{log::Level::Error,
           "holds no committed state and there is no snapshot to restore, but this validator has run "
           "before: its signing record "},
          {log::Level::Error, "holds signatures up to vertex round 7, block slot 5 and vote slot 6"},
          {log::Level::Error, "Restore the ledger directory from a backup, or start from an intact snapshot"},
          {log::Level::Error, "a new validator takes a new data directory"}}},
        {"every ledger file removed, without a signing record",
         [](const fs::path& d) {
             remove_ledger_files(d);
             fs::remove_all(d / "snapshots");
         },
         SigningMarks{},
         std::nullopt,
         {{log::Level::Error, "exists, which only a commit makes"}}},
        {"every ledger file removed, snapshots beside: the newest",
         [](const fs::path& d) { remove_ledger_files(d); },
         SigningMarks{},
         2000,
         {{log::Level::Info, "[Snapshot] Restored state from snapshot at slot 2000"}}},
        {"ledger moved away, the newest snapshot cut short: the older one, the newest named",
         [](const fs::path& d) {
             // The marks are set here as well, yet the start goes ahead: a signing record rules
             // out an empty state, not a restore from a readable snapshot.
             fs::rename(d / "vorn-ledger", d / "ledger-moved");
             cut(d / "snapshots" / "snap_2000.bin", 50);
         },
         signed_before,
         1000,
         {{log::Level::Warn, "[Snapshot] Failed to restore snapshot at slot 2000 ("},
          {log::Level::Warn, "; trying the one at slot 1000"},
          {log::Level::Info, "[Snapshot] Restored state from snapshot at slot 1000"}}},
        {"ledger moved away, every snapshot damaged",
         [](const fs::path& d) {
             fs::rename(d / "vorn-ledger", d / "ledger-moved");
             cut(d / "snapshots" / "snap_2000.bin", 50);
             // Both snapshots are now short, to different lengths. The marks are empty, so the
             // refusal has to come from the unreadable snapshot files themselves.
             cut(d / "snapshots" / "snap_1000.bin", 4);
         },
         SigningMarks{},
         std::nullopt,
         {{log::Level::Warn, "[Snapshot] Failed to restore snapshot at slot 1000 ("},
          {log::Level::Warn, "no older snapshot is left"},
          {log::Level::Error, "holds no committed state and none of its 2 snapshots can be read"},
          {log::Level::Error, "holds 2 snapshot files"}}},
        {"a data directory that never ran: the genesis state",
         [](const fs::path& d) {
             // Removes every trace of a run, leaving an empty data directory; together with empty
             // marks this is the one case where a start without state is right.
             fs::remove_all(d / "vorn-ledger");
             fs::remove_all(d / "snapshots");
         },
         SigningMarks{},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before `store`, so it is destroyed after it: the store is closed before its
        // directory is deleted.
        TempDir tmp;
        const fs::path data = tmp.path / "data";
        make_run(data);
        c.damage(data);
        // Capturing begins after the setup and the damage, so the matched lines can't come from
        // `make_run`.
        log::Capture cap;
        auto store = open_ledger_at_start(data.string(), c.marks);
        if (!c.lamports) {
            ASSERT_FALSE(store);
            for (const auto& [level, text] : c.lines) {
                // When the start fails, texts marked Error are looked for in the returned error,
                // the others in the captured log.
                if (level == log::Level::Error) {
                    EXPECT_NE(store.error().message.find(text), std::string::npos) << store.error().message;
                } else {
                    EXPECT_TRUE(cap.contains(level, text)) << text;
                }
            }
            continue;
        }
        ASSERT_TRUE(store) << store.error().message;
        for (const auto& [level, text] : c.lines) EXPECT_TRUE(cap.contains(level, text)) << text;
        const auto held = store->vorndb_get_account(key(1));
        // A missing account counts as 0, which is what the genesis case expects.
        EXPECT_EQ(held ? held->lamports : 0, *c.lamports);
        // A store held only in memory could show the right balance too, so the balance alone would
        // not prove that the state is on disk.
        EXPECT_FALSE(store->is_memory_only());
    }
}

TEST(LedgerStart, UnfinishedWritesAreRemoved) {
    TempDir tmp;
    const fs::path data = tmp.path;
    fs::create_directories(data / "snapshots");
    // One leftover in each directory, so cleaning only the top level or only `snapshots` would
    // fail.
    const std::vector<fs::path> left = {data / "signing_record.bin.tmp-0a1b2c3d",
                                        data / "snapshots" / "snap_1000.bin.tmp-00000001"};
    // The finished files must survive, and so must two near misses: a `.tmp-` ending is not enough
    // for removal when the name before it is not a signing record or a snapshot.
    const std::vector<fs::path> kept = {data / "signing_record.bin", data / "snapshots" / "snap_1000.bin",
                                        data / "notes.tmp-1", data / "snapshots" / "other.bin.tmp-1"};
    for (const auto& p : left) std::ofstream(p) << "x";
    for (const auto& p : kept) std::ofstream(p) << "x";
    log::Capture cap;
    remove_unfinished_writes(data.string());
    for (const auto& p : left) {
        EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_TRUE(cap.contains(log::Level::Info, "[Start] Removed " + p.string())) << p;
    }
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace vorn::node
