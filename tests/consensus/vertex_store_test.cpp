// The vertex store: vertices come back after a stop in the order they were appended, across
// segments; what a crash leaves at the end of the last segment is cut with a WARN, anything else
// fails the open and changes nothing; pruning deletes exactly the sealed segments wholly below a round
// and keeps the disk bounded; failed writes and flushes leave a store that reads.

#include "consensus/vertex_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "consensus/dag_test_network.h"
#include "core/codec.h"
#include "core/hash.h"
#include "core/log.h"

namespace vorn::consensus {
namespace {

namespace fs = std::filesystem;
using core::Bytes;
using core::DagVertex;

// Owns a new directory for one test and removes it with everything inside. Copying is deleted
// because two owners would remove the same tree.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = "/tmp/vorn-dag-store-test-XXXXXX";
        // The call writes the chosen name over the X characters in place, so the path can be taken
        // from the string only afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error code, a removal that fails is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A vertex of `round` by author `author` whose one transaction carries `data` bytes of instruction data.
DagVertex vertex(uint64_t round, uint8_t author = 1, size_t data = 40) {
    core::Pubkey key{};
    key.fill(author);
    // An author fits in one byte, so each pair of round and author gives its own number: round 2
    // and author 3 give 515.
    core::Transaction tx = test::dag_test_transaction(round * 256 + author);
    tx.instructions.push_back({2, {0, 1}, Bytes(data, static_cast<uint8_t>(round))});
    return test::dag_test_vertex(round, key, {}, {tx});
}

using Files = std::map<std::string, Bytes>;

// Reads a whole directory into a map from file name to bytes. Comparing two such maps shows an
// added, missing or altered file alike.
Files read_files(const fs::path& dir) {
    Files out;
    for (const auto& e : fs::directory_iterator(dir)) {
        Bytes bytes(fs::file_size(e.path()));
        std::ifstream in(e.path(), std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out[e.path().filename().string()] = std::move(bytes);
    }
    return out;
}

// Creates the directory if needed and replaces the named files. Other files already there are left
// as they are.
void write_files(const fs::path& dir, const Files& files) {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

// Records a test failure and returns null when the open fails. The test itself goes on, so callers
// assert the pointer before they use it.
std::unique_ptr<VertexStore> open_store(const fs::path& dir, std::vector<DagVertex>& loaded) {
    auto store = VertexStore::open(dir, loaded);
    if (!store) ADD_FAILURE() << store.error().message;
    return store ? std::move(*store) : nullptr;
}

void append_all(VertexStore& store, const std::vector<DagVertex>& vertices) {
    // A failed assertion leaves only this helper; the calling test continues with its next line.
    for (const auto& v : vertices) ASSERT_TRUE(store.append(v)) << "round " << v.round;
}

// The offsets of a segment's frames (the file must read).
std::vector<uint64_t> frame_offsets(const Bytes& seg) {
    std::vector<uint64_t> out;
    // Frames begin right after the segment magic. With an 8-byte magic, a 16-byte frame header and
    // a payload of 100 bytes, the second frame starts at 8 + 16 + 100 = 124.
    for (uint64_t at = kVertexSegmentMagic.size(); at + kVertexFrameHeaderSize <= seg.size();) {
        out.push_back(at);
        uint32_t len = 0;
        // The length is little-endian and follows the four bytes of frame magic: the bytes 2C 01
        // 00 00 give 300.
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(seg[at + 4 + i]) << (8 * i);
        at += kVertexFrameHeaderSize + len;
    }
    return out;
}

// A frame around any payload, its checksum right.
Bytes frame_of(const Bytes& payload) {
    core::Writer w;
    w.u32(kVertexFrameMagic);
    w.u32(static_cast<uint32_t>(payload.size()));
    const core::Hash32 h = core::sha256(payload);
    // The header keeps only the first 8 bytes of the SHA-256 of the payload. The length is not
    // hashed directly, but a changed length changes which bytes are hashed.
    w.raw(core::ByteView(h).first(8));
    w.raw(payload);
    return w.take();
}

// Counts the store's own warnings. Tests use the exact number to show that a repair warns once and
// that the next open finds nothing left to repair.
size_t store_warnings(const log::Capture& capture) {
    size_t n = 0;
    for (const auto& r : capture.records())
        if (r.message.starts_with("[DAG Store]") && r.level == log::Level::Warn) ++n;
    return n;
}

TEST(VertexStore, ReopensAfterACleanStopWithTheVerticesInOrderAcrossSegments) {
    TempDir tmp;
    // Neither level of this path exists yet, so the open has to create both.
    const fs::path dir = tmp.path() / "data" / std::string(kVertexStoreDir);
    log::Capture capture;
    std::vector<DagVertex> appended;
    for (uint64_t r = 1; r <= 3; ++r) appended.push_back(vertex(r, 1));
    // 147 vertices of 128 KiB come to about 18.4 MiB. At about 8 MiB a segment that fills two and
    // starts a third.
    for (uint64_t r = 4; r <= 150; ++r) appended.push_back(vertex(r, static_cast<uint8_t>(r % 4), 128 << 10));
    {
        std::vector<DagVertex> loaded;
        auto store = open_store(dir, loaded);
        ASSERT_TRUE(store);
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(store->figures().segments, 1u);
        // A new store already has its first segment, which holds nothing but the magic.
        EXPECT_EQ(store->figures().bytes, kVertexSegmentMagic.size());
        append_all(*store, appended);
        ASSERT_TRUE(store->sync());
        EXPECT_EQ(store->figures().segments, 3u);
    }
    const Files files = read_files(dir);
    ASSERT_EQ(files.size(), 3u);
    uint64_t total = 0;
    for (const char* sealed : {"dag_1.seg", "dag_2.seg"}) {
        ASSERT_TRUE(files.contains(sealed));
        // A segment is left only once it has reached the limit, and its last frame may run past
        // it. The size is therefore at least the limit and less than one frame above it; 130 KiB
        // covers a 128 KiB vertex with its headers.
        EXPECT_GE(files.at(sealed).size(), kVertexSegmentBytes) << sealed;
        EXPECT_LT(files.at(sealed).size(), kVertexSegmentBytes + (130 << 10)) << sealed;
    }
    for (const auto& [name, bytes] : files) total += bytes.size();

    std::vector<DagVertex> loaded;
    auto store = open_store(dir, loaded);
    ASSERT_TRUE(store);
    EXPECT_TRUE(loaded == appended);
    EXPECT_EQ(store->figures().segments, 3u);
    EXPECT_EQ(store->figures().bytes, total);
    EXPECT_EQ(store->dir(), dir);

    // Appends go on after a reopen, in the active segment.
    const std::vector<DagVertex> more = {vertex(151, 2), vertex(151, 3)};
    append_all(*store, more);
    // The first store is closed before the directory is opened again.
    store.reset();
    appended.insert(appended.end(), more.begin(), more.end());
    loaded.clear();
    ASSERT_TRUE(open_store(dir, loaded));
    EXPECT_TRUE(loaded == appended);
    // The two small vertices went into the third segment, so the reopen did not start a new file.
    EXPECT_EQ(read_files(dir).size(), 3u);
    EXPECT_EQ(store_warnings(capture), 0u);
}

// A store of three small vertices in one segment, written once for the tests that damage it.
struct SmallStore {
    // Two vertices share round 1, so the order that comes back must be the append order and not
    // merely that of the rounds.
    std::vector<DagVertex> vertices = {vertex(1, 1), vertex(1, 2), vertex(2, 1, 100)};
    Bytes segment;
    std::vector<uint64_t> frames;  // offsets

    SmallStore() {
        TempDir tmp;
        std::vector<DagVertex> loaded;
        auto store = open_store(tmp.path(), loaded);
        // After a failed open the offsets stay empty, and the tests stop at their check for three
        // frames.
        if (!store) return;
        append_all(*store, vertices);
        store.reset();
        // The bytes are copied out because the directory is removed when the constructor ends.
        segment = read_files(tmp.path()).at("dag_1.seg");
        frames = frame_offsets(segment);
    }
    std::vector<DagVertex> first(size_t n) const { return {vertices.begin(), vertices.begin() + n}; }
};

TEST(VertexStore, ATornLastFrameIsCutAtEveryByteAndTheStoreGoesOn) {
    const SmallStore base;
    ASSERT_EQ(base.frames.size(), 3u);
    const uint64_t last = base.frames[2];
    TempDir tmp;
    // A cut exactly at the frame's start would leave a whole file with nothing torn, so the first
    // cut keeps one byte of the frame and the last cut misses one.
    for (uint64_t cut = last + 1; cut < base.segment.size(); ++cut) {
        SCOPED_TRACE(fmt::format("cut at {}", cut));
        const fs::path dir = tmp.path() / fmt::format("cut{}", cut);
        write_files(dir, {{"dag_1.seg", Bytes(base.segment.begin(), base.segment.begin() + cut)}});
        // A new capture for each cut keeps the warning count to this directory.
        log::Capture capture;
        std::vector<DagVertex> loaded;
        auto store = open_store(dir, loaded);
        ASSERT_TRUE(store);
        EXPECT_TRUE(loaded == base.first(2));
        EXPECT_TRUE(
            capture.contains(log::Level::Warn,
                             fmt::format("[DAG Store] Cut the torn tail of {} at offset {}: {} bytes removed",
                                         (dir / "dag_1.seg").string(), last, cut - last)));
        // The torn bytes are removed from the file and not just skipped, so the next append starts
        // where the last whole frame ends.
        EXPECT_EQ(fs::file_size(dir / "dag_1.seg"), last);

        const DagVertex next = vertex(3, 1);
        ASSERT_TRUE(store->append(next));
        store.reset();
        loaded.clear();
        ASSERT_TRUE(open_store(dir, loaded));
        std::vector<DagVertex> expected = base.first(2);
        expected.push_back(next);
        EXPECT_TRUE(loaded == expected);
        // Still one warning after the second open, which therefore found no tail to cut.
        EXPECT_EQ(store_warnings(capture), 1u);
        fs::remove_all(dir);
    }
}

TEST(VertexStore, WhatACrashLeavesAtTheEndOfTheLastSegmentIsCut) {
    const SmallStore base;
    ASSERT_EQ(base.frames.size(), 3u);
    const uint64_t end = base.segment.size();
    const uint64_t last = base.frames[2];
    struct Case {
        const char* name;
        std::function<void(Files&)> mutate;
        // How many of the three vertices, counted from the start, survive the cut.
        size_t kept;
        std::string warning;  // its file name and offset, or the removal
    };
    auto zeros = [](size_t n) { return Bytes(n, 0); };
    const std::vector<Case> cases = {
        {"zero bytes after the last frame", [&](Files& f) { f["dag_1.seg"].resize(end + 4096); }, 3,
         fmt::format("dag_1.seg at offset {}: 4096 bytes removed", end)},
        {"a frame header cut short", [&](Files& f) { f["dag_1.seg"].resize(end + 7, 0x56); }, 3,
         fmt::format("dag_1.seg at offset {}: 7 bytes removed", end)},
        {"the last frame fails its checksum", [&](Files& f) { f["dag_1.seg"][end - 3] ^= 0x10; }, 2,
         fmt::format("dag_1.seg at offset {}: {} bytes removed (frame checksum mismatch)", last, end - last)},
        {"the last frame fails its checksum, zero bytes after it",
         [&](Files& f) {
             // Byte 9 of a frame is the second byte of its checksum, after 4 bytes of magic and 4
             // of length.
             f["dag_1.seg"][last + 9] ^= 0x01;
             f["dag_1.seg"].resize(end + 100);
         },
         2, fmt::format("dag_1.seg at offset {}: {} bytes removed", last, end + 100 - last)},
        {"the last frame's magic is bad", [&](Files& f) { f["dag_1.seg"][last] ^= 0xFF; }, 2,
         fmt::format("dag_1.seg at offset {}: {} bytes removed (bad frame magic", last, end - last)},
        {"a new segment whose header is cut short",
         [&](Files& f) {
             // Half of the 8-byte segment magic, as if the crash came while the new file was being
             // started.
             f["dag_2.seg"] = Bytes(kVertexSegmentMagic.begin(), kVertexSegmentMagic.begin() + 4);
         },
         3, "dag_2.seg: the segment header is incomplete (4 of 8 bytes)"},
        {"a new segment of zero bytes", [&](Files& f) { f["dag_2.seg"] = zeros(4096); }, 3,
         "dag_2.seg: the segment holds only zero bytes (4096 bytes)"},
        {"an empty only segment", [&](Files& f) { f["dag_1.seg"].clear(); }, 0,
         "dag_1.seg: the segment header is incomplete (0 of 8 bytes)"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp.path() / c.name;
        Files files = {{"dag_1.seg", base.segment}};
        // The mutation receives the whole set of files, so a case can add a second segment as well
        // as alter the first.
        c.mutate(files);
        write_files(dir, files);
        log::Capture capture;
        std::vector<DagVertex> loaded;
        auto store = open_store(dir, loaded);
        ASSERT_TRUE(store);
        EXPECT_TRUE(loaded == base.first(c.kept));
        // The expected text is only a part of the message, since the directory in the path differs
        // for each case.
        EXPECT_TRUE(capture.contains(log::Level::Warn, c.warning)) << c.warning;
        EXPECT_EQ(store_warnings(capture), 1u);
        // The cut is durable and the store appends to a valid segment: "dag_1.seg", whatever was there.
        ASSERT_TRUE(store->append(vertex(9)));
        store.reset();
        // One file is left even where the case added "dag_2.seg": a last segment without a usable
        // header is removed, and the append goes to the segment before it.
        EXPECT_EQ(read_files(dir).size(), 1u);
        loaded.clear();
        ASSERT_TRUE(open_store(dir, loaded));
        std::vector<DagVertex> expected = base.first(c.kept);
        expected.push_back(vertex(9));
        EXPECT_TRUE(loaded == expected);
        EXPECT_EQ(store_warnings(capture), 1u);
    }
}

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> mutate;
    // Where the error places the damage: the start of the bad frame, or 0 for the segment header.
    // It is not the offset of the altered byte.
    uint64_t offset;
    std::string reason;  // the start of the reason
};

// Opens a copy of `files` damaged by `c` in `dir` and checks the error and that nothing changed.
void expect_damage(const fs::path& dir, Files files, const std::string& file, const DamageCase& c) {
    SCOPED_TRACE(c.name);
    // The parameter is a copy, so the caller's files stay intact. The same damaged copy is written
    // to disk and compared with the directory at the end.
    c.mutate(files.at(file));
    write_files(dir, files);
    std::vector<DagVertex> loaded;
    auto store = VertexStore::open(dir, loaded);
    ASSERT_FALSE(store);
    const std::string& text = store.error().message;
    const std::string head =
        fmt::format("DAG store {} is damaged at offset {}: {}", (dir / file).string(), c.offset, c.reason);
    EXPECT_TRUE(text.starts_with(head)) << text << "\nexpected: " << head;
    EXPECT_TRUE(text.ends_with(fmt::format(
        "; move {} out of the data directory to take the rounds from the peers again", dir.string())))
        << text;
    // Nothing is handed out even when whole frames come before the damage, as in the cases at the
    // third frame.
    EXPECT_TRUE(loaded.empty());
    EXPECT_TRUE(read_files(dir) == files);
}

TEST(VertexStore, DamageBeforeValidFramesFailsTheOpenAndChangesNothing) {
    const SmallStore base;
    ASSERT_EQ(base.frames.size(), 3u);
    const uint64_t f0 = base.frames[0], f2 = base.frames[2], end = base.segment.size();
    // The distance between two frame starts less the header is the payload length of the first.
    const uint64_t len0 = base.frames[1] - f0 - kVertexFrameHeaderSize;
    const Bytes first_payload = core::encode_to_bytes(base.vertices[0]);
    // A valid vertex with one extra zero byte. Under a right checksum, only a check that decoding
    // used the whole payload can find it.
    Bytes trailing = first_payload;
    trailing.push_back(0);
    // Offsets inside a frame are 0 for the magic, 4 for the length, 8 for the checksum and 16 for
    // the payload. Flipping 0x10 in byte 6 therefore adds 0x10 << 16 = 1048576 to the length. The
    // frame then seems to run past the end of the file like a torn one, but its vertex is
    // complete, so the open reports damage instead of cutting.
    const std::vector<DamageCase> cases = {
        {"a bit of the first frame's magic", [&](Bytes& b) { b[f0 + 1] ^= 0x04; }, f0, "bad frame magic"},
        {"a bit of the first frame's checksum", [&](Bytes& b) { b[f0 + 12] ^= 0x80; }, f0,
         "frame checksum mismatch, with data after it"},
        {"a bit of the first frame's payload", [&](Bytes& b) { b[f0 + 50] ^= 0x01; }, f0,
         "frame checksum mismatch, with data after it"},
        {"the first frame's length off by one", [&](Bytes& b) { b[f0 + 4] ^= 0x01; }, f0,
         "frame checksum mismatch, with data after it"},
        {"the first frame's length past the end of the file", [&](Bytes& b) { b[f0 + 6] ^= 0x10; }, f0,
         fmt::format("frame length {} does not match its vertex of {} bytes", len0 | (0x10 << 16), len0)},
        {"the first frame's length over the limit", [&](Bytes& b) { b[f0 + 7] ^= 0x40; }, f0, "frame length"},
        {"the last frame's length past the end of the file", [&](Bytes& b) { b[f2 + 5] ^= 0x20; }, f2,
         "frame length"},
        {"the last frame fails its checksum, data after it",
         [&](Bytes& b) {
             // The flipped byte alone would be cut as a crash tail. The extra non-zero byte after
             // the frame is what turns it into damage, whereas trailing zero bytes would not.
             b[end - 1] ^= 0x01;
             b.push_back('x');
         },
         f2, "frame checksum mismatch, with data after it"},
        {"zero bytes between frames",
         [&](Bytes& b) { b.insert(b.begin() + static_cast<ptrdiff_t>(f2), 32, 0); }, f2,
         "bad frame magic 0x00000000, with data after it"},
        {"the segment header", [&](Bytes& b) { b[7] = '2'; }, 0, "the segment header is not \"VORNDAG1\""},
        {"a checked frame that holds no vertex",
         [&](Bytes& b) {
             // The checksum is right, so the frame was written whole and a crash does not explain
             // it. It counts as damage even though it is the last frame.
             const Bytes frame = frame_of(Bytes{'h', 'e', 'l', 'l', 'o'});
             b.insert(b.end(), frame.begin(), frame.end());
         },
         end, "the frame's vertex does not decode"},
        {"a checked frame whose vertex has a byte after it",
         [&](Bytes& b) {
             const Bytes frame = frame_of(trailing);
             b.insert(b.end(), frame.begin(), frame.end());
         },
         end,
         fmt::format("the frame's vertex takes {} of its {} bytes", first_payload.size(), trailing.size())},
    };
    TempDir tmp;
    for (const auto& c : cases)
        expect_damage(tmp.path() / c.name, {{"dag_1.seg", base.segment}}, "dag_1.seg", c);
}

// Eight vertices of about 1 MiB fill a segment: the ninth append starts the next one.
constexpr size_t kMiBVertex = 1 << 20;

TEST(VertexStore, ADamagedSealedSegmentFailsTheOpen) {
    TempDir tmp;
    const fs::path made = tmp.path() / "made";
    {
        std::vector<DagVertex> loaded;
        auto store = open_store(made, loaded);
        ASSERT_TRUE(store);
        // The first eight appends fill "dag_1.seg" and the ninth opens "dag_2.seg", which makes
        // the first segment a sealed one.
        for (uint64_t r = 1; r <= 9; ++r) ASSERT_TRUE(store->append(vertex(r, 1, kMiBVertex)));
        EXPECT_EQ(store->figures().segments, 2u);
    }
    const Files files = read_files(made);
    ASSERT_EQ(files.size(), 2u);
    const Bytes& sealed = files.at("dag_1.seg");
    const std::vector<uint64_t> frames = frame_offsets(sealed);
    ASSERT_EQ(frames.size(), 8u);
    const uint64_t last = frames.back(), end = sealed.size();
    // At the end of the last segment the first three of these would be cut with a warning. Here a
    // later segment exists, so cutting would drop vertices from the middle of the sequence, and
    // the open fails instead.
    const std::vector<DamageCase> cases = {
        {"its last frame cut short", [](Bytes& b) { b.resize(b.size() - 10); }, last, "a frame cut short"},
        {"zero bytes after its last frame", [](Bytes& b) { b.resize(b.size() + 512); }, end,
         "bad frame magic"},
        {"its last frame fails its checksum", [&](Bytes& b) { b[end - 1] ^= 0x01; }, last,
         "frame checksum mismatch"},
        {"its header cut short", [](Bytes& b) { b.resize(5); }, 0,
         "the segment header is incomplete (5 of 8 bytes)"},
    };
    for (const auto& c : cases) expect_damage(tmp.path() / c.name, files, "dag_1.seg", c);
}

TEST(VertexStore, PruningDeletesExactlyTheSealedSegmentsWhollyBelowARound) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    std::vector<uint64_t> rounds;                            // in append order: eight a segment
    for (uint64_t r = 1; r <= 8; ++r) rounds.push_back(r);   // dag_1: up to 8
    for (uint64_t r = 9; r <= 15; ++r) rounds.push_back(r);  // dag_2: up to 40 (a late high round)
    // The eighth vertex of the second segment. Its high round keeps the whole segment alive long
    // after rounds 9 to 15 could go.
    rounds.push_back(40);
    for (uint64_t r = 17; r <= 24; ++r) rounds.push_back(r);  // dag_3: up to 24, after dag_2
    rounds.push_back(25);                                     // dag_4, the active one
    std::vector<DagVertex> appended;
    for (uint64_t r : rounds) appended.push_back(vertex(r, 1, kMiBVertex));
    std::vector<DagVertex> loaded;
    auto store = open_store(dir, loaded);
    ASSERT_TRUE(store);
    append_all(*store, appended);
    ASSERT_EQ(store->figures().segments, 4u);
    auto on_disk = [&] {
        std::string names;
        // Directory iteration has no fixed order, so the names are sorted before they are joined.
        std::set<std::string> sorted;
        for (const auto& e : fs::directory_iterator(dir)) sorted.insert(e.path().filename().string());
        for (const auto& name : sorted) names += name + " ";
        return names;
    };
    // The highest round in the first segment is 8, which is not below 8, so nothing goes yet. With
    // 9 it does.
    store->prune_below(8);
    EXPECT_EQ(on_disk(), "dag_1.seg dag_2.seg dag_3.seg dag_4.seg ");
    store->prune_below(9);
    EXPECT_EQ(on_disk(), "dag_2.seg dag_3.seg dag_4.seg ");
    // The third segment ends at round 24 and is deleted, while the second stays because of round
    // 40. Segments are judged one by one, so a gap can open between them.
    store->prune_below(25);
    EXPECT_EQ(on_disk(), "dag_2.seg dag_4.seg ");
    EXPECT_EQ(store->figures().segments, 2u);
    EXPECT_EQ(store->figures().bytes, fs::file_size(dir / "dag_2.seg") + fs::file_size(dir / "dag_4.seg"));

    // A reopen reads the segments left, gap and all, and knows their rounds again.
    store.reset();
    loaded.clear();
    store = open_store(dir, loaded);
    ASSERT_TRUE(store);
    // Indexes 8 to 15 are the eight vertices of the second segment; the last one appended is alone
    // in the fourth.
    std::vector<DagVertex> expected(appended.begin() + 8, appended.begin() + 16);
    expected.push_back(appended.back());
    EXPECT_TRUE(loaded == expected);
    // Round 40 is not below 40. This also shows that the reopen worked out each segment's highest
    // round from its contents.
    store->prune_below(40);
    EXPECT_EQ(on_disk(), "dag_2.seg dag_4.seg ");
    store->prune_below(41);
    EXPECT_EQ(on_disk(), "dag_4.seg ");

    // The active segment stays, whatever the round.
    store->prune_below(UINT64_MAX);
    EXPECT_EQ(on_disk(), "dag_4.seg ");
    EXPECT_EQ(store->figures().segments, 1u);
    ASSERT_TRUE(store->append(vertex(26)));
    store.reset();
    loaded.clear();
    ASSERT_TRUE(open_store(dir, loaded));
    EXPECT_TRUE(loaded == (std::vector<DagVertex>{appended.back(), vertex(26)}));
}

TEST(VertexStore, TheDiskStaysBoundedWhileRoundsArePrunedAsTheDagDoes) {
    constexpr uint64_t kRounds = 700, kKept = 32;
    constexpr size_t kData = 24 << 10;
    TempDir tmp;
    std::vector<DagVertex> loaded;
    auto store = open_store(tmp.path(), loaded);
    ASSERT_TRUE(store);
    uint64_t appended_bytes = 0, most_bytes = 0;
    size_t most_segments = 0;
    for (uint64_t r = 1; r <= kRounds; ++r) {
        for (uint8_t author = 1; author <= 3; ++author) {
            const DagVertex v = vertex(r, author, kData);
            // Adds up what the frames would take without pruning, for the check below that the run
            // really outgrew the bound.
            appended_bytes += core::encoded_size(v) + kVertexFrameHeaderSize;
            ASSERT_TRUE(store->append(v));
        }
        if (r % 10 == 0) {
            ASSERT_TRUE(store->sync());
        }
        // After round 100 this prunes below 69, which keeps rounds 69 to 100, 32 in all. The
        // condition keeps the unsigned subtraction from wrapping in the first rounds.
        if (r >= kKept) store->prune_below(r - kKept + 1);
        most_bytes = std::max(most_bytes, store->figures().bytes);
        most_segments = std::max(most_segments, store->figures().segments);
    }
    // The kept rounds take about 2.4 MB: at most the segment that holds the oldest of them, the one
    // after it and the active one.
    EXPECT_GT(appended_bytes, 6 * kVertexSegmentBytes);
    EXPECT_LE(most_segments, 3u);
    // Each segment can pass the limit by at most its last frame, for which the data size plus 1024
    // bytes leaves room.
    EXPECT_LE(most_bytes, 3 * (kVertexSegmentBytes + kData + 1024));
    uint64_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) on_disk += fs::file_size(e.path());
    // The store's own byte count must equal the real file sizes after many deletions.
    EXPECT_EQ(on_disk, store->figures().bytes);

    store.reset();
    ASSERT_TRUE(open_store(tmp.path(), loaded));
    // Three authors in each of the 32 kept rounds make at least 96 vertices.
    ASSERT_GE(loaded.size(), 3 * kKept);
    EXPECT_LE(loaded.size(), 3 * (kVertexSegmentBytes / kData) + 3);
    // What comes back is the end of what was appended, in order: the kept rounds whole, after what
    // shares their segments.
    const uint64_t first = (loaded.front().round - 1) * 3 + (loaded.front().author[0] - 1);
    // Vertices are numbered from 0 in append order, three to a round. Round 5 and author 2 give (5
    // - 1) * 3 + 1 = 13, and back again 13 / 3 + 1 = 5 and 13 % 3 + 1 = 2. A gap or a swap breaks
    // the match at the first wrong index.
    for (size_t i = 0; i < loaded.size(); ++i) {
        ASSERT_EQ(loaded[i].round, (first + i) / 3 + 1) << i;
        ASSERT_EQ(loaded[i].author[0], (first + i) % 3 + 1) << i;
    }
    // 700 rounds of three end at number 2099, so the start number plus the count must be 2100.
    EXPECT_EQ(first + loaded.size(), 3 * kRounds);
    EXPECT_TRUE(loaded.back() == vertex(kRounds, 3, kData));
}

// The fault source the tests install: the step that fails, how often, and with what.
std::atomic<int> g_failing_step{-1};
// How many more failures to inject. At zero every step is let through.
std::atomic<int> g_failures{0};
std::atomic<int> g_errno{0};

// Returns 0 to let a step go on, or the error number it should fail with. Each failure uses up one
// of the count: after a request for one ENOSPC, the first matching step fails and the next
// succeeds.
int failing_step(VertexStoreStep step) {
    if (static_cast<int>(step) != g_failing_step.load() || g_failures.load() == 0) return 0;
    g_failures.fetch_sub(1);
    return g_errno.load();
}

// Installs the fault source for as long as the object lives. The source is global to the process,
// so the destructor takes it out again and clears the count before another test runs.
class Faults {
  public:
    Faults() { set_vertex_store_fault_source(failing_step); }
    ~Faults() {
        set_vertex_store_fault_source(nullptr);
        g_failures = 0;
    }
    void fail(VertexStoreStep step, int times, int err) {
        g_failing_step = static_cast<int>(step);
        g_errno = err;
        // Set last, so a step that sees a non-zero count also finds the new step and error number
        // in place.
        g_failures = times;
    }
};

TEST(VertexStore, AFailedWriteIsCutBackAndTheNextAppendWorks) {
    TempDir tmp;
    // Declared before the store, and so destroyed after it.
    Faults faults;
    log::Capture capture;
    std::vector<DagVertex> loaded;
    auto store = open_store(tmp.path(), loaded);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(vertex(1)));
    ASSERT_TRUE(store->append(vertex(2)));
    const fs::path seg = tmp.path() / "dag_1.seg";
    // The size after two good appends, to which the failed one must return.
    const uint64_t size = fs::file_size(seg);

    faults.fail(VertexStoreStep::WriteFrame, 1, ENOSPC);
    auto failed = store->append(vertex(3, 1, 5000));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              fmt::format("Cannot write DAG store {}: No space left on device (os error 28)", seg.string()));
    // Bytes left from the failed frame would sit in front of the next one and turn into damage at
    // the next open, so the file and the count must both be back at the old size.
    EXPECT_EQ(fs::file_size(seg), size);
    EXPECT_EQ(store->figures().bytes, size);
    ASSERT_TRUE(store->append(vertex(4)));
    ASSERT_TRUE(store->sync());
    store.reset();
    ASSERT_TRUE(open_store(tmp.path(), loaded));
    EXPECT_TRUE(loaded == (std::vector<DagVertex>{vertex(1), vertex(2), vertex(4)}));
    // The failed write was undone at once, so the reopen had no tail to cut.
    EXPECT_EQ(store_warnings(capture), 0u);
}

TEST(VertexStore, AFailedNewSegmentLeavesTheFullOneActiveUntilOneCanBeMade) {
    TempDir tmp;
    Faults faults;
    std::vector<DagVertex> loaded;
    auto store = open_store(tmp.path(), loaded);
    ASSERT_TRUE(store);
    // The instruction data alone is as large as the segment limit, so this one vertex fills the
    // segment and the next append has to create another.
    const DagVertex big = vertex(1, 1, kVertexSegmentBytes);
    ASSERT_TRUE(store->append(big));
    faults.fail(VertexStoreStep::CreateSegment, 1, ENOSPC);
    auto failed = store->append(vertex(2));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              fmt::format("Cannot write DAG store {}: No space left on device (os error 28)",
                          (tmp.path() / "dag_2.seg").string()));
    // The failed creation leaves no file behind, and the segment count does not include it.
    EXPECT_FALSE(fs::exists(tmp.path() / "dag_2.seg"));
    EXPECT_EQ(store->figures().segments, 1u);
    // The single injected failure is used up, so the same append now creates the segment and
    // succeeds.
    ASSERT_TRUE(store->append(vertex(2)));
    EXPECT_TRUE(fs::exists(tmp.path() / "dag_2.seg"));
    store.reset();
    ASSERT_TRUE(open_store(tmp.path(), loaded));
    EXPECT_TRUE(loaded == (std::vector<DagVertex>{big, vertex(2)}));
}

TEST(VertexStore, AFailedFlushFailsEveryLaterSyncAndAppend) {
    TempDir tmp;
    Faults faults;
    std::vector<DagVertex> loaded;
    auto store = open_store(tmp.path(), loaded);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(vertex(1)));
    // Only one failure is injected. The later calls would succeed if they flushed again, so their
    // errors show that the store remembers the first.
    faults.fail(VertexStoreStep::SyncSegment, 1, EIO);
    const std::string text = fmt::format("Cannot sync DAG store {}: Input/output error (os error 5)",
                                         (tmp.path() / "dag_1.seg").string());
    auto synced = store->sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message, text);
    // The pages the flush lost would not come back with a later flush that succeeds.
    synced = store->sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message, text);
    // Appends are refused with the same sync error, although no write has failed.
    auto appended = store->append(vertex(2));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, text);
}

TEST(VertexStore, SyncAndPruneRunBesideAppends) {
    constexpr uint64_t kRounds = 400;
    TempDir tmp;
    std::vector<DagVertex> appended;
    // 400 vertices of 30 KiB come to about 11.7 MiB, more than one segment, so pruning can meet a
    // sealed segment while appends go on.
    for (uint64_t r = 1; r <= kRounds; ++r) appended.push_back(vertex(r, 1, 30 << 10));
    std::vector<DagVertex> loaded;
    auto store = open_store(tmp.path(), loaded);
    ASSERT_TRUE(store);
    std::atomic<uint64_t> done{0};
    // Carries any sync failure out of the second thread, to be checked after it has ended.
    std::atomic<bool> syncs_ok{true};
    std::thread beside([&] {
        while (done.load() < kRounds) {
            if (!store->sync()) syncs_ok = false;
            const uint64_t r = done.load();
            // The counter holds only rounds whose append has returned. At 200 this prunes below
            // 150, and the condition keeps the subtraction from wrapping.
            if (r > 50) store->prune_below(r - 50);
            (void)store->figures();
        }
    });
    for (const auto& v : appended) {
        ASSERT_TRUE(store->append(v));
        done.fetch_add(1);
    }
    // The second thread uses the store, so it must end before the store is closed.
    beside.join();
    EXPECT_TRUE(syncs_ok);
    store.reset();
    loaded.clear();
    ASSERT_TRUE(open_store(tmp.path(), loaded));
    // A suffix of what was appended, at least the last 50 rounds.
    ASSERT_GE(loaded.size(), 50u);
    EXPECT_TRUE(
        std::equal(loaded.begin(), loaded.end(), appended.end() - static_cast<ptrdiff_t>(loaded.size())));
}

TEST(VertexStore, ADirectoryThatCannotBeMadeIsNamed) {
    TempDir tmp;
    const fs::path file = tmp.path() / "taken";
    // The path is taken by a regular file, so no directory can be made or opened there.
    write_files(tmp.path(), {{"taken", Bytes{1}}});
    std::vector<DagVertex> loaded;
    auto store = VertexStore::open(file, loaded);
    ASSERT_FALSE(store);
    // Only the start and the closing parenthesis are compared, which leaves the system's own
    // wording of the reason open.
    EXPECT_TRUE(store.error().message.starts_with(fmt::format("Cannot open DAG store {}: ", file.string())))
        << store.error().message;
    EXPECT_TRUE(store.error().message.ends_with(")")) << store.error().message;
}

}  // namespace
}  // namespace vorn::consensus
